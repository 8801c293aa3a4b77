// The multistatus document, written byte for byte in one fixed form: the XML
// declaration and a line feed, then elements with no white space between
// them, every namespaced element declaring its namespace as its first
// attribute, no prefixes and no self-closing tags.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/answer_stream.h"
#include "base/error.h"
#include "base/http.h"

namespace orrery {

inline constexpr std::string_view kMultistatusContentType = "application/xml; charset=\"utf-8\"";

// Appends text escaped for character data and attribute values: & < > " '
// tab, LF and CR as references; invalid UTF-8 (each bad byte) and characters
// XML does not allow as U+FFFD.
void AppendXmlEscaped(std::string& out, std::string_view text);

// "HTTP/1.1 <code> <reason>".
std::string StatusLine(int code);

using XmlAttrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Appends elements to a string. An empty namespace writes no declaration, so
// the element belongs to its parent's namespace.
class XmlOut {
 public:
  explicit XmlOut(std::string& out) : out_(out) {}

  void Open(std::string_view ns, std::string_view local, XmlAttrs attrs = {});
  void Close(std::string_view local);
  void Text(std::string_view text) { AppendXmlEscaped(out_, text); }
  // Open and Close with nothing between them.
  void Empty(std::string_view ns, std::string_view local, XmlAttrs attrs = {});
  // An element holding escaped text.
  void Leaf(std::string_view ns, std::string_view local, std::string_view text);
  // An "href" element (no declaration of its own unless ns is given) holding
  // the percent-encoded path.
  void Href(std::string_view path, std::string_view ns = {});

  std::string& Buffer() { return out_; }

 private:
  std::string& out_;
};

// The property elements answered with one status, already written.
struct Propstat {
  int status = 200;
  std::string props;
};

// One response: its href, then its propstats; or, for a resource that could
// not be answered, a description and a status of its own.
struct DavResponse {
  std::string href;  // the path, not yet encoded
  std::vector<Propstat> propstats;
  std::string description;
  bool hasDescription = false;
  int status = 0;  // 0: no status element
};

// Appends the bytes of one response element.
void AppendResponse(std::string& out, const DavResponse& response);

// What a handler gives back when it stopped because nobody waits for its
// answer any more.
Error AnswerAbandoned();

// Writes the document as responses arrive, so no response is held once
// written. A document that stays small is held whole and answered with its
// length; once it outgrows kHeldAnswerBytes and a stream is at hand, it is
// sent as it is written, a piece at a time, so one answer holds about a
// piece however large it gets. The bytes are the same either way. Not
// thread-safe; one writer per answer.
class MultistatusWriter {
 public:
  // stream: where a large document goes; nullptr holds every document whole.
  explicit MultistatusWriter(AnswerStream* stream = nullptr);

  void Add(const DavResponse& response);
  // A response already written by AppendResponse.
  void AddWritten(std::string_view bytes);
  // The "sync-token" element that ends a sync answer, after every response.
  void AddSyncToken(std::string_view token);

  // Ends the document. Held whole, it is moved into res: status 207 and the
  // XML Content-Type. Sent as a stream, the rest goes out and res is left
  // alone; a stream that broke off is a failure. The writer is spent
  // afterwards.
  Status Finish(HttpResponse& res);

  // Nobody will read the document: whatever is added is dropped.
  bool Gone() const;

 private:
  // The piece to write the next `next` bytes into.
  std::string& pieceFor(size_t next);
  // Starts streaming once the document is large enough, then sends each
  // piece as it fills.
  void maybeSend();
  bool send(std::string& piece);

  AnswerStream* stream_;
  bool streaming_ = false;
  bool broken_ = false;
  size_t held_ = 0;
  std::vector<std::string> pieces_;
};

}  // namespace orrery
