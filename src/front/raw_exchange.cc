// One request read from bytes in memory and answered through the session's
// own steps, for the fuzzer and tests.
#include <sstream>

#include <boost/asio/buffer.hpp>

#include "front/exchange.h"
#include "front/request_parser.h"

namespace orrery {

// Feeds the parser until one request is complete, an error comes up or the bytes run out; used
// then tells how far the parser got.
RawExchange ExchangeRawBytes(std::string_view bytes, const RequestHandler& handler, const ServerOptions& options,
                             const std::string& peer) {
  RawExchange ex;
  RequestParser parser;
  ConfigureRequestParser(parser, options);
  // Eager parsing goes on past the header into the body within one put.
  parser.eager(true);
  boost::beast::error_code ec;
  while (!parser.is_done() && ex.used < bytes.size()) {
    const size_t n = parser.put(boost::asio::buffer(bytes.data() + ex.used, bytes.size() - ex.used), ec);
    ex.used += n;
    if (ec || n == 0) break;
  }
  // The bytes are all there is: what is still missing never comes.
  if (!ec && !parser.is_done()) parser.put_eof(ec);

  std::optional<Refusal> refusal;
  if (ec || !parser.is_done()) {
    refusal = ReadRefusal(ec);
    // Nothing is sent for such a read, for example input cut off mid-message, so answered and wire
    // are left untouched.
    if (!refusal) return ex;
  } else {
    refusal = HeaderRefusal(parser.get());
  }
  std::ostringstream out;
  if (refusal) {
    FinishRefusal(parser.is_header_done() ? &parser.get() : nullptr, *refusal, ex.response);
    out << ex.response;
    ex.wire = out.str();
    ex.answered = true;
    return ex;
  }
  // Moved out only after the refusals, which still read the head from the parser.
  ex.request = parser.release();
  const HttpRequest& req = *ex.request;
  AnswerRequest(req, peer, handler, ex.response);
  ex.keepOpen = FinishResponse(req, ex.response);
  ex.answered = true;
  if (req.method() == http::verb::head) {
    // FinishResponse may have left a Content-Length for a body that is not sent, so only the
    // header is written.
    out << ex.response.base();
  } else {
    out << ex.response;
  }
  ex.wire = out.str();
  return ex;
}

// Returns just the bytes of the answer; ExchangeRawBytes also tells whether there was one and
// whether the connection would stay open.
std::string AnswerRawRequest(std::string_view bytes, const RequestHandler& handler, size_t headerLimit) {
  ServerOptions options;
  options.headerLimit = headerLimit;
  return ExchangeRawBytes(bytes, handler, options, "127.0.0.1:0").wire;
}

}  // namespace orrery
