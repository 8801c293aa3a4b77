// HTTP types shared by the service front and the protocol layer, and the two
// answers every layer uses: the plain error answer and the redirect answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

#include "base/context.h"
#include "base/url.h"

namespace orrery {

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// One request as the handlers see it.
struct ServerRequest {
  const HttpRequest& msg;
  std::string path;      // percent-decoded path of the target, no query
  std::string rawQuery;  // the query as sent, without "?"
  std::string peer;      // "address:port" of the client
  RequestContext ctx;
};

// "Retry-After" of a 503: the database had no connection or answer in time.
inline constexpr std::string_view kRetryAfterSeconds = "2";

// Status, "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", no stale Content-Length, body = message + "\n". Other headers
// already set on res stay.
void SetPlainError(HttpResponse& res, int code, std::string_view message);

// A redirect to target (which may carry "?query"): the path part is cleaned
// (trailing "/" kept), bytes >= 0x80, below 0x20 and DEL are percent-encoded.
// GET and HEAD get an HTML content type; GET also the small HTML body.
void SetRedirect(std::string_view method, HttpResponse& res, int code, std::string_view target);

// Lexical cleaning as paths are cleaned everywhere: runs of "/" collapse,
// "." segments go, ".." removes the segment before it (never above "/"), a
// trailing "/" goes. An empty path becomes ".".
std::string CleanPath(std::string_view p);

// The form a served path must have: leading "/", cleaned, trailing "/" kept.
std::string CanonicalRequestPath(std::string_view p);

}  // namespace orrery
