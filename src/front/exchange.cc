/*
 * Decides how one HTTP request is answered, working on parsed messages and never on a socket. The
 * early checks return a Refusal, while AdmitRequest writes its own answer into the response and
 * returns nullopt. What it admits is held apart from the message, so the body can be read before
 * ServeAdmitted joins the two again for the handler. FinishResponse must come last, since it
 * settles the framing and tells the caller whether the connection stays open.
 */
#include "front/exchange.h"

#include <chrono>
#include <cstdint>
#include <iterator>

#include "base/http_date.h"
#include "base/url.h"
#include "front/request_parser.h"

namespace orrery {
namespace {

namespace beast = boost::beast;

bool hasCloseToken(const HttpResponse& res) {
  // Beast keeps fields of one name next to each other, so the walk can stop at the first other
  // name. Repeated Connection lines are all searched, and "keep-alive, Close" counts as close.
  for (auto it = res.find(http::field::connection); it != res.end() && it->name() == http::field::connection;
       ++it) {
    for (auto token : http::token_list{it->value()}) {
      if (beast::iequals(token, "close")) return true;
    }
  }
  return false;
}

}  // namespace

void ConfigureRequestParser(RequestParser& parser, const ServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(options.headerLimit));
  // Beast's default body limit is switched off; the bound lives in BodyRefusal for declared
  // lengths and in BodyTooLarge for bodies that grow.
  parser.body_limit(boost::none);
}

std::optional<Refusal> ReadRefusal(const beast::error_code& ec) {
  // Any http::error value would do here: it only supplies the category that sets parse errors
  // apart from socket errors and timeouts, which get no answer.
  static const beast::error_code parseError = http::error::bad_target;
  if (ec == http::error::header_limit) return Refusal{431, {}};
  if (ec.category() == parseError.category() && ec != http::error::end_of_stream &&
      ec != http::error::partial_message && ec != http::error::need_more) {
    return Refusal{400, ec.message()};
  }
  return std::nullopt;
}

std::optional<Refusal> HeaderRefusal(const HttpRequest& head) {
  if (head.version() >= 11) {
    auto hosts = head.equal_range(http::field::host);
    const auto count = std::distance(hosts.first, hosts.second);
    if (count == 0) return Refusal{400, "missing required Host header"};
    if (count > 1) return Refusal{400, "too many Host headers"};
  }
  // The body's end must be where every reader sees it: only a final, single
  // chunked coding frames it, and HTTP/1.0 has no transfer codings at all.
  auto codings = head.equal_range(http::field::transfer_encoding);
  if (codings.first != codings.second) {
    if (head.version() < 11) return Refusal{400, "Transfer-Encoding in an HTTP/1.0 request"};
    // Tokens are counted across all Transfer-Encoding lines: "gzip, chunked" ends with a count of
    // 1 and passes, "chunked, gzip" fails on its last token, "chunked, chunked" on the count, and
    // an empty value on both.
    size_t chunked = 0;
    bool lastChunked = false;
    for (auto it = codings.first; it != codings.second; ++it) {
      for (auto coding : http::token_list{it->value()}) {
        lastChunked = beast::iequals(coding, "chunked");
        if (lastChunked) ++chunked;
      }
    }
    if (!lastChunked || chunked != 1) return Refusal{400, "unsupported Transfer-Encoding"};
  }
  return std::nullopt;
}

std::optional<Refusal> BodyRefusal(std::optional<uint64_t> declaredLength, uint64_t maxBodyBytes) {
  // A chunked body declares no length and passes here. With a bound of 10, a length of 10 passes
  // and 11 is refused.
  if (declaredLength && *declaredLength > maxBodyBytes) return BodyTooLarge(maxBodyBytes);
  return std::nullopt;
}

Refusal BodyTooLarge(uint64_t maxBodyBytes) {
  return Refusal{413, "request body larger than " + std::to_string(maxBodyBytes) + " bytes"};
}

std::optional<AdmittedRequest> AdmitRequest(
    const HttpRequest& msg, const std::string& peer, const RequestAdmission& admission,
    HttpResponse& res, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::string_view target = msg.target();
  if (target == "*") {
    AnswerAsteriskTarget(msg, res);
    return std::nullopt;
  }

  std::optional<TargetParts> parts = SplitRequestTarget(target, msg.method() == http::verb::connect);
  if (!parts) {
    SetRefusal(res, 400, "malformed request target");
    return std::nullopt;
  }
  std::optional<std::string> path = PercentDecode(parts->rawPath);
  if (!path) {
    SetRefusal(res, 400, "invalid URL escape");
    return std::nullopt;
  }

  if (msg.method() != http::verb::connect) {
    // Compared in decoded form, so percent-escapes alone cause no redirect. CONNECT names a host
    // and port rather than a path, hence the exception.
    std::string canonical = CanonicalRequestPath(*path);
    if (canonical != *path) {
      std::string location = EscapePath(canonical);
      if (parts->hasQuery) {
        location += "?";
        location += parts->rawQuery;
      }
      SetRedirect(msg.method_string(), res, 301, location);
      return std::nullopt;
    }
  }

  ServerRequest req{msg, std::move(*path), std::string(parts->rawQuery), peer, {}};
  // Set before admission runs, so that its lookups can see the deadline.
  req.ctx.deadline = deadline;
  if (admission && !admission(req, res)) return std::nullopt;
  // Taken from req after admission, so what it changed in the path or the context reaches the
  // handler.
  return AdmittedRequest{std::move(req.path), std::move(req.rawQuery), std::move(req.ctx)};
}

void ServeAdmitted(const HttpRequest& msg, const AdmittedRequest& admitted, const std::string& peer,
                   const RequestHandler& handler, HttpResponse& res) {
  const ServerRequest req{msg, admitted.path, admitted.rawQuery, peer, admitted.ctx};
  handler(req, res);
}

void AnswerRequest(const HttpRequest& msg, const std::string& peer, const RequestHandler& handler,
                   HttpResponse& res) {
  if (auto admitted = AdmitRequest(msg, peer, nullptr, res)) ServeAdmitted(msg, *admitted, peer, handler, res);
}

bool FinishResponse(const HttpRequest& req, HttpResponse& res) {
  // Must be read before keep_alive rewrites the Connection header, or the handler's own close
  // would be lost.
  const bool keep = req.keep_alive() && !hasCloseToken(res);
  // The version goes first because keep_alive writes by it: HTTP/1.1 needs a token only to close,
  // HTTP/1.0 only to stay open.
  res.version(req.version() >= 11 ? 11 : 10);
  res.keep_alive(keep);
  res.set(http::field::date, HttpDate(std::chrono::system_clock::now()));

  const unsigned status = res.result_int();
  const bool bodyForbidden = (status >= 100 && status < 200) || status == 204 || status == 304;
  // prepare_payload throws for these statuses when a body is present, so they are settled apart
  // from it.
  if (bodyForbidden) {
    res.body().clear();
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
  } else if (req.method() == http::verb::head) {
    // The length of the body a GET would get, unless the handler said so.
    if (res.find(http::field::content_length) == res.end() && !res.body().empty()) {
      // Has to happen before the body is cleared below, which would make the length 0.
      res.content_length(res.body().size());
    }
    res.erase(http::field::transfer_encoding);
    res.body().clear();
  } else {
    res.prepare_payload();
  }
  return keep;
}

}  // namespace orrery
