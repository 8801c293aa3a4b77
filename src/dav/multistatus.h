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

// Writes the document as responses arrive, so no response is held once
// written. The text is kept in pieces of about a megabyte and joined once at
// the end, so a large document never sits in memory twice over while it
// grows. Not thread-safe; one writer per answer.
class MultistatusWriter {
 public:
  MultistatusWriter();

  void Add(const DavResponse& response);
  // The "sync-token" element that ends a sync answer, after every response.
  void AddSyncToken(std::string_view token);

  // Ends the document and moves it into res: status 207 and the XML
  // Content-Type. The writer is spent afterwards.
  void Finish(HttpResponse& res);

 private:
  // The piece to write the next `next` bytes into.
  std::string& pieceFor(size_t next);

  std::vector<std::string> pieces_;
};

}  // namespace orrery
