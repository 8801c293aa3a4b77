/*
 * Writes the multistatus XML directly as text. XmlOut appends tags and escaped text to a string,
 * AppendResponse lays out one response with it, and MultistatusWriter gathers the responses in a
 * list of pieces. Each addition finds room through pieceFor and then calls maybeSend, which
 * switches to streaming once enough bytes are held and a stream exists. Finish must come last: it
 * closes the root element and either sends the remainder or joins the pieces into the body. Once
 * the stream fails, broken_ makes later additions do nothing.
 */
#include "dav/multistatus.h"

#include <algorithm>
#include <array>

#include "base/batching.h"
#include "base/error.h"
#include "base/memory.h"
#include "base/utf8.h"
#include "dav/xml.h"

namespace orrery {
namespace {

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

bool allowedInXml(char32_t c) {
  return c == 0x09 || c == 0x0a || c == 0x0d || (c >= 0x20 && c <= 0xd7ff) ||
         (c >= 0xe000 && c <= 0xfffd) || (c >= 0x10000 && c <= 0x10ffff);
}

// Bytes that cannot be copied as they are: markup, quotes, controls and
// everything outside ASCII (checked as UTF-8).
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x7f || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
  }
  return t;
}();

}  // namespace

void AppendXmlEscaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Copy the longest run that needs nothing, then handle one byte.
    size_t run = i;
    while (run < text.size() && !kSpecial[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;

    unsigned char c = static_cast<unsigned char>(text[i]);
    // Each continue goes on with the outer while loop; only bytes that need decoding or a check
    // against XML's character range leave the switch.
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    auto [cp, len] = DecodeUtf8(text.substr(i));
    // Only one byte is skipped, so decoding picks up again at the next valid character. A valid
    // but forbidden character is skipped whole below and gives a single U+FFFD.
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      if (allowedInXml(cp)) {
        out.append(text.data() + i, len);
      } else {
        out += kReplacement;
      }
      i += len;
    }
  }
}

std::string StatusLine(int code) {
  std::string line = "HTTP/1.1 ";
  line += std::to_string(code);
  line.push_back(' ');
  line += StatusReason(code);
  return line;
}

// Only the namespace and the attribute values are escaped; element and attribute names go out as
// given.
void XmlOut::Open(std::string_view ns, std::string_view local, XmlAttrs attrs) {
  out_.push_back('<');
  out_.append(local);
  if (!ns.empty()) {
    out_ += " xmlns=\"";
    AppendXmlEscaped(out_, ns);
    out_.push_back('"');
  }
  for (const auto& [name, value] : attrs) {
    out_.push_back(' ');
    out_.append(name);
    out_ += "=\"";
    AppendXmlEscaped(out_, value);
    out_.push_back('"');
  }
  out_.push_back('>');
}

void XmlOut::Close(std::string_view local) {
  out_ += "</";
  out_.append(local);
  out_.push_back('>');
}

void XmlOut::Empty(std::string_view ns, std::string_view local, XmlAttrs attrs) {
  Open(ns, local, attrs);
  Close(local);
}

void XmlOut::Leaf(std::string_view ns, std::string_view local, std::string_view text) {
  Open(ns, local);
  Text(text);
  Close(local);
}

void XmlOut::Href(std::string_view path, std::string_view ns) {
  Open(ns, "href");
  // Percent-encoding comes first; its result is then escaped as XML text.
  Text(EscapePath(path));
  Close("href");
}

namespace {

// Trimming after every piece would cost more than the pieces it returns.
constexpr size_t kPiecesPerTrim = 4;

}  // namespace

void AppendResponse(std::string& out, const DavResponse& response) {
  XmlOut x(out);
  x.Open(kDavNs, "response");
  x.Href(response.href);
  for (const Propstat& ps : response.propstats) {
    x.Open(kDavNs, "propstat");
    x.Open(kDavNs, "prop");
    // Already XML, so escaping it here would turn its tags into text. x appends to the same
    // string, which keeps the order right.
    out += ps.props;
    x.Close("prop");
    x.Leaf({}, "status", StatusLine(ps.status));
    x.Close("propstat");
  }
  if (response.hasDescription) x.Leaf({}, "responsedescription", response.description);
  if (response.status != 0) x.Leaf({}, "status", StatusLine(response.status));
  x.Close("response");
}

Error AnswerAbandoned() {
  return Error::Plain("answer abandoned: the client is gone or the write deadline has passed");
}

MultistatusWriter::MultistatusWriter(AnswerStream* stream) : stream_(stream) {
  std::string& first = pieceFor(0);
  first = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  XmlOut(first).Open(kDavNs, "multistatus");
}

// The reference holds only until the next call, as a new piece may move the strings in the vector.
// Filling reserved room spares the copying of a growing string, and a response larger than
// kPieceBytes gets a piece of its own size.
std::string& MultistatusWriter::pieceFor(size_t next) {
  if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < next) {
    pieces_.emplace_back();
    pieces_.back().reserve(std::max(kPieceBytes, next));
  }
  return pieces_.back();
}

// Without a stream this stays false, since only a failed stream call sets broken_.
bool MultistatusWriter::Gone() const { return broken_ || (stream_ != nullptr && stream_->Gone()); }

void MultistatusWriter::Add(const DavResponse& response) {
  if (broken_) return;
  // An estimate, not a limit: percent-encoding makes three bytes of one, XML escaping at most
  // five, as in "&amp;", and ps.props is escaped already. If it falls short, the string grows.
  size_t next = 128 + response.href.size() * 3 + response.description.size() * 6;
  for (const Propstat& ps : response.propstats) next += 128 + ps.props.size();
  std::string& out = pieceFor(next);
  const size_t before = out.size();
  AppendResponse(out, response);
  // Counts the bytes really written, not the estimate; the opening from the constructor is not
  // included.
  held_ += out.size() - before;
  maybeSend();
}

void MultistatusWriter::AddWritten(std::string_view bytes) {
  if (broken_) return;
  pieceFor(bytes.size()).append(bytes);
  held_ += bytes.size();
  maybeSend();
}

void MultistatusWriter::AddSyncToken(std::string_view token) {
  if (broken_) return;
  std::string& out = pieceFor(64 + token.size() * 6);
  const size_t before = out.size();
  XmlOut(out).Leaf(kDavNs, "sync-token", token);
  held_ += out.size() - before;
  maybeSend();
}

bool MultistatusWriter::send(std::string& piece) {
  // After a failure nothing more is written, but pieces are still emptied.
  if (!broken_ && !piece.empty() && !stream_->Write(piece)) broken_ = true;
  piece.clear();
  // A piece grown for one huge response is not kept for the small ones.
  if (piece.capacity() > 2 * kPieceBytes) std::string().swap(piece);
  return !broken_;
}

void MultistatusWriter::maybeSend() {
  if (stream_ == nullptr) return;
  if (!streaming_) {
    if (held_ <= kHeldAnswerBytes) return;
    // Status and headers go to the stream before the document is complete, so from here on Finish
    // leaves res alone.
    HttpResponse head;
    head.set(http::field::content_type, kMultistatusContentType);
    head.result(http::status::multi_status);
    streaming_ = true;
    if (!stream_->Begin(head)) {
      broken_ = true;
      pieces_.clear();
      return;
    }
    // Everything but the piece being filled goes now; that one keeps its
    // room for what follows.
    for (size_t i = 0; i + 1 < pieces_.size(); ++i) {
      send(pieces_[i]);
      std::string().swap(pieces_[i]);
    }
    // The last piece exists, as the caller has just written to it, so end() - 1 is valid.
    pieces_.erase(pieces_.begin(), pieces_.end() - 1);
  }
  // The piece is full once a response had to open a new one.
  while (pieces_.size() > 1) {
    send(pieces_.front());
    std::string().swap(pieces_.front());
    pieces_.erase(pieces_.begin());
  }
  // One large response can fill the last piece by itself; it is sent now instead of waiting for
  // the next addition.
  if (pieces_.back().size() >= kPieceBytes) send(pieces_.back());
  // Finish and the adding methods test broken_ first, so the empty list is not written to again.
  if (broken_) pieces_.clear();
}

Status MultistatusWriter::Finish(HttpResponse& res) {
  if (streaming_) {
    if (!broken_) {
      XmlOut(pieceFor(32)).Close("multistatus");
      for (std::string& piece : pieces_) send(piece);
    }
    pieces_.clear();
    // End is called only on an unbroken stream; a failed one is reported as an abandoned answer.
    const bool ended = !broken_ && stream_->End();
    // What a large answer was built from is freed by now, but would stay
    // resident and add up over the reports that follow. The client has its
    // answer before this runs.
    ReturnFreedMemory();
    if (!ended) return AnswerAbandoned();
    return OkStatus();
  }
  XmlOut(pieceFor(32)).Close("multistatus");
  std::string body;
  if (pieces_.size() == 1) {
    // A single piece is moved, which spares the copy that joining needs.
    body = std::move(pieces_.front());
  } else {
    size_t total = 0;
    for (const std::string& piece : pieces_) total += piece.size();
    body.reserve(total);
    for (size_t i = 0; i < pieces_.size(); ++i) {
      // Each piece is released as soon as it is copied. With ten pieces, memory is handed back
      // after the fourth and the eighth.
      body += pieces_[i];
      std::string().swap(pieces_[i]);
      // Pieces freed inside the heap stay resident unless handed back, and
      // the joined copy would then hold the document twice.
      if (i % kPiecesPerTrim == kPiecesPerTrim - 1) ReturnFreedMemory();
    }
  }
  pieces_.clear();
  res.set(http::field::content_type, kMultistatusContentType);
  res.result(http::status::multi_status);
  res.body() = std::move(body);
  return OkStatus();
}

}  // namespace orrery
