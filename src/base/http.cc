/*
 * Fills in error and redirect answers and cleans paths without touching the file system. A
 * redirect sends only the path part of its target through the cleaner, puts the query back as it
 * was, and then encodes the bytes a header cannot carry. The canonical request path rests on the
 * same cleaner and restores the trailing slash it drops.
 */
#include "base/http.h"

#include <vector>

#include "base/error.h"

namespace orrery {
namespace {

// Both kinds of quote are escaped as well, so the result can stand inside a quoted attribute such
// as the href of the redirect body.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void SetPlainError(HttpResponse& res, int code, std::string_view message) {
  res.erase(http::field::content_length);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.result(static_cast<unsigned>(code));
  std::string body(message);
  body.push_back('\n');
  res.body() = std::move(body);
}

void SetRedirect(std::string_view method, HttpResponse& res, int code, std::string_view target) {
  std::string_view pathPart = target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    pathPart = target.substr(0, q);
    query = target.substr(q);
  }
  std::string cleaned = CleanPath(pathPart);
  // CleanPath never returns an empty string, so back() is valid. "/a/../" cleans to "/" and gets
  // no second slash.
  if (!pathPart.empty() && pathPart.back() == '/' && cleaned.back() != '/') cleaned.push_back('/');
  cleaned.append(query);

  // Control bytes are encoded too, so no target can split the answer.
  std::string location;
  for (unsigned char c : cleaned) {
    // "%" passes unchanged, so an escape already in the target is not encoded twice: "/a%2Fb"
    // stays as it is.
    if (c >= 0x80 || c < 0x20 || c == 0x7f) {
      AppendPercentEscape(location, c);
    } else {
      location.push_back(static_cast<char>(c));
    }
  }

  res.result(static_cast<unsigned>(code));
  res.set(http::field::location, location);
  // This has to be read before the type is set below. A type set beforehand also suppresses the
  // HTML body, even for GET.
  const bool hadType = res.find(http::field::content_type) != res.end();
  if (!hadType && (method == "GET" || method == "HEAD")) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (!hadType && method == "GET") {
    res.body() = "<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusReason(code)) + "</a>.\n\n";
  } else {
    res.body().clear();
  }
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A rooted path drops a ".." that has nothing to remove, so "/../a" gives "/a". A relative
      // one keeps it, and a kept ".." is not removed by the next: "../../a" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string CanonicalRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  // The slash is added before cleaning so that a leading ".." cannot survive: "../a" becomes "/a".
  std::string rooted = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string cleaned = CleanPath(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

}  // namespace orrery
