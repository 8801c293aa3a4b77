/*
 * Answers WebDAV and CalDAV requests. Serve takes off the path prefix, dispatch picks a handler by
 * method, and the handler either fills the response or returns an error, which Serve passes to
 * answerError to be written as the reply. PROPPATCH, COPY and MOVE check the request first and end
 * in 501, so a malformed request gets its own error instead. The functions that return optional
 * text check the syntax of the Destination URL: they give the fault found, or nothing when the
 * text passes.
 */
#include "dav/dav.h"

#include <array>
#include <optional>

#include "base/quote.h"
#include "base/url.h"
#include "dav/handlers.h"
#include "dav/resource.h"
#include "dav/xml.h"

namespace orrery {
namespace {

using Handler = Status (*)(CalendarStore&, const ServerRequest&, HttpResponse&);

// Sets the 204 only after ServeDelete succeeds; on failure the response is left for answerError.
Status answerDelete(CalendarStore& store, const ServerRequest& req, HttpResponse& res) {
  if (auto st = ServeDelete(store, req, res); !st) return st;
  res.result(http::status::no_content);
  return OkStatus();
}

Status answerMkcol(CalendarStore& store, const ServerRequest& req, HttpResponse& res) {
  if (auto st = ServeMkcol(store, req, res); !st) return st;
  res.result(http::status::created);
  return OkStatus();
}

// The Allow list depends on the path. Paths that are not calendar objects get the collection list
// without a lookup; for an object path the store is asked whether the object exists.
Status serveOptions(CalendarStore& store, const ServerRequest& req, HttpResponse& res) {
  static constexpr std::string_view kCollection = "OPTIONS, PROPFIND, REPORT, DELETE, MKCOL";
  static constexpr std::string_view kExisting = "OPTIONS, HEAD, GET, PUT, DELETE, PROPFIND";
  static constexpr std::string_view kMissing = "OPTIONS, PUT";

  std::string_view allow = kCollection;
  if (ClassifyPath(req.path) == ResourceClass::Object) {
    auto obj = store.GetCalendarObject(req.ctx, req.path, DataRequest{});
    if (obj) {
      allow = kExisting;
    } else if (const StatusError* s = obj.error().AsStatus(); s != nullptr && s->code == 404) {
      // A 404 is a normal outcome here: nothing is stored at the path yet, so PUT is offered.
      allow = kMissing;
    } else {
      // Other failures are passed on, as they do not tell whether the object exists.
      return obj.error();
    }
  }
  res.result(http::status::no_content);
  res.set("Dav", "1, 3, calendar-access");
  res.set(http::field::allow, allow);
  res.body().clear();
  return OkStatus();
}

// Checks the body down to the "prop" elements and then refuses. The local name is compared before
// the namespace, so an unknown element is skipped, while a "set", "remove" or "prop" that fails
// CheckNamespace ends the request with that error.
Status serveProppatch(CalendarStore&, const ServerRequest& req, HttpResponse&) {
  auto root = ReadRequiredXmlBody(req, kDavNs, "propertyupdate");
  if (!root) return root.error();
  for (const XmlElement& change : root->children) {
    if (change.local != "set" && change.local != "remove") continue;
    if (auto st = CheckNamespace(change, kDavNs); !st) return st;
    for (const XmlElement& prop : change.children) {
      if (prop.local != "prop") continue;
      if (auto st = CheckNamespace(prop, kDavNs); !st) return st;
    }
  }
  return Error::Status(501, "caldav: PropPatch not implemented");
}

// The checks a URL parser makes on a URL reference (absolute or relative):
// no control bytes, a well-formed scheme, authority and escapes. The host
// itself is not compared with anything.
std::optional<std::string> badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
      // The quoted escape is cut at the end of the text: "%zz9" gives "%zz", and a trailing "%4"
      // gives "%4".
      std::string_view esc = s.substr(i, std::min<size_t>(3, s.size() - i));
      return "invalid URL escape " + Quote(esc);
    }
    // Steps over the two hex digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return std::nullopt;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Takes the port with its colon. Nothing at all and a lone ":" both pass, ":8080" passes, and
// ":80a" does not. Text without a leading colon fails, which catches "[::1]x".
bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Bytes from 0x80 up are let through, so UTF-8 names pass. The percent sign is allowed here
// because checkAuthority runs badEscape over the host afterwards.
bool validHostChar(unsigned char c) {
  return c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
         std::string_view("-._~!$&'()*+,;=:[]<>\"%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validUserinfoChar(unsigned char c) {
  return c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
         std::string_view("-._~!$&'()*+,;=:%@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> checkAuthority(std::string_view authority) {
  std::string_view host = authority;
  // Splits at the last "@", so "a@b@host" has the userinfo "a@b" and the host "host". This is why
  // "@" is among the valid userinfo characters.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    for (unsigned char c : user) {
      if (!validUserinfoChar(c)) return std::string("invalid userinfo");
    }
    if (auto e = badEscape(user)) return e;
    host = authority.substr(at + 1);
  }
  // A bracketed host has colons of its own, so its port is looked for only after the "]":
  // "[::1]:8080" gives the host "[::1]" and the port ":8080".
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!validPort(port)) return "invalid port " + Quote(port) + " after host";
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validPort(port)) return "invalid port " + Quote(port) + " after host";
    host = host.substr(0, colon);
  }
  for (unsigned char c : host) {
    if (!validHostChar(c)) return "invalid character " + Quote(std::string(1, static_cast<char>(c))) + " in host name";
  }
  return badEscape(host);
}

// Peels the URL from the outside in: fragment, scheme, query, authority, path. The order matters,
// since a "?" or ":" inside the fragment must not be taken for a query or a scheme.
std::optional<std::string> urlFault(std::string_view url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return std::string("invalid control character in URL");
  }
  std::string_view rest = url;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto e = badEscape(rest.substr(hash + 1))) return e;
    rest = rest.substr(0, hash);
  }
  bool hasScheme = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::string("missing protocol scheme");
      hasScheme = true;
      rest = rest.substr(i + 1);
    }
    break;
  }
  // The query is dropped without looking at its escapes; only the control character test above has
  // covered it.
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest.front() != '/') {
    if (hasScheme) return std::nullopt;  // opaque, as in "mailto:x"
    // Without a scheme, a colon before the first slash would be ambiguous. "a_b:c" ends up here,
    // because the underscore stopped the scheme scan.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return std::string("first path segment in URL cannot contain colon");
    }
  }
  if ((hasScheme || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view afterSlashes = rest.substr(2);
    const size_t end = afterSlashes.find('/');
    // When no slash follows, end is npos and the whole remainder is the authority.
    if (auto e = checkAuthority(afterSlashes.substr(0, end))) return e;
    rest = end == std::string_view::npos ? std::string_view() : afterSlashes.substr(end);
  }
  return badEscape(rest);
}

struct TransferHeaders {
  bool overwrite = true;
  Depth depth = Depth::Infinity;
};

// Destination, Overwrite and Depth, in that order.
Result<TransferHeaders> readTransferHeaders(const HttpRequest& msg, bool isMove) {
  // The order of the checks decides which error a request with several faults gets. A missing
  // header reads as empty text.
  const std::string_view dest = msg["Destination"];
  if (dest.empty()) {
    return Error::Status(400, isMove ? "webdav: missing Destination header in MOVE request"
                                     : "webdav: missing Destination header in COPY request");
  }
  if (auto fault = urlFault(dest)) {
    const std::string why = "parse " + Quote(dest) + ": " + *fault;
    return Error::Status(400, isMove ? "webdav: marlformed Destination header in MOVE request: " + why
                                     : "webdav: malformed Destination header in COPY request: " + why);
  }
  TransferHeaders h;
  const std::string_view overwrite = msg["Overwrite"];
  // The comparison is case-sensitive: "F" turns overwriting off, "T" or no header keeps the
  // default of true, and "f" is a 400.
  if (overwrite == "F") {
    h.overwrite = false;
  } else if (!overwrite.empty() && overwrite != "T") {
    return Error::Status(400, "webdav: invalid Overwrite value");
  }
  auto depth = ReadDepth(msg);
  if (!depth) return depth.error();
  h.depth = *depth;
  return h;
}

Status serveCopy(CalendarStore&, const ServerRequest& req, HttpResponse&) {
  auto h = readTransferHeaders(req.msg, false);
  if (!h) return h.error();
  // Depth zero and infinity go on to the 501.
  if (h->depth == Depth::One) {
    return Error::Status(400, "webdav: \"Depth: 1\" is not supported in COPY request");
  }
  return Error::Status(501, "caldav: Copy not implemented");
}

Status serveMove(CalendarStore&, const ServerRequest& req, HttpResponse&) {
  auto h = readTransferHeaders(req.msg, true);
  if (!h) return h.error();
  // Stricter than COPY: zero is refused as well as one.
  if (h->depth != Depth::Infinity) {
    return Error::Status(400, "webdav: only \"Depth: infinity\" is accepted in MOVE request");
  }
  return Error::Status(501, "caldav: Move not implemented");
}

struct Route {
  std::string_view method;
  Handler handler;
};

// Methods whose handlers fit the Handler signature. REPORT and PROPFIND are matched in dispatch
// instead, because their handlers also take the executor.
constexpr std::array kRoutes = {
    Route{"GET", &ServeGetHead},      Route{"HEAD", &ServeGetHead},
    Route{"PUT", &ServePut},          Route{"DELETE", &answerDelete},
    Route{"MKCOL", &answerMkcol},     Route{"OPTIONS", &serveOptions},
    Route{"PROPPATCH", &serveProppatch},
    Route{"COPY", &serveCopy},        Route{"MOVE", &serveMove},
};

Status dispatch(CalendarStore& store, WorkerPool* executor, const ServerRequest& req,
                HttpResponse& res) {
  const std::string_view method = req.msg.method_string();
  // The two that answer many objects build their responses on the executor.
  if (method == "REPORT") return ServeReport(store, req, res, executor);
  if (method == "PROPFIND") return ServePropfind(store, req, res, executor);
  for (const Route& r : kRoutes) {
    // An exact, case-sensitive match, so "get" falls through to the 405.
    if (r.method == method) return r.handler(store, req, res);
  }
  return Error::Status(405, "webdav: unsupported method");
}

// The one place where a failure becomes an answer: the first StatusError in
// the chain gives the code, and the body is the failure's own text.
void answerError(HttpResponse& res, const Error& err) {
  const StatusError* s = err.FindStatus();
  // An error with no StatusError in its chain is answered as 500.
  const int code = s != nullptr ? s->code : 500;
  if (code == 503) res.set(http::field::retry_after, kRetryAfterSeconds);
  SetPlainError(res, code, err.Message());
}

}  // namespace

DavHandler::DavHandler(CalendarStore& store, std::string prefix, WorkerPool* executor)
    : store_(store), prefix_(std::move(prefix)), executor_(executor) {}

void DavHandler::Serve(const ServerRequest& req, HttpResponse& res) {
  Status st;
  if (prefix_.empty()) {
    // With no prefix the request is passed on as it is, which saves the copy made below.
    st = dispatch(store_, executor_, req, res);
  } else if (req.path.compare(0, prefix_.size(), prefix_) == 0) {
    // The request is const, so the shortened path goes into a copy. With the prefix "/dav", the
    // path "/dav/cal/" reaches the handlers as "/cal/".
    ServerRequest stripped = req;
    stripped.path = req.path.substr(prefix_.size());
    st = dispatch(store_, executor_, stripped, res);
  } else {
    // Covers a path shorter than the prefix too, since compare then finds a difference. The reply
    // is complete here, so the error step below is skipped.
    SetPlainError(res, 404, "404 page not found");
    return;
  }
  if (!st) answerError(res, st.error());
}

}  // namespace orrery
