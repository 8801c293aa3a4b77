// The steps of one request and its answer, without sockets: the session
// and the raw-bytes entry both go through these, so what a test or the
// fuzzer drives is what a connection does.
//
//   read header -> HeaderRefusal -> read body -> AnswerRequest -> FinishResponse
//          \_____________ ReadRefusal on a failed read _______/
#pragma once

#include <optional>
#include <string>

#include <boost/beast/core/error.hpp>

#include "base/http.h"
#include "front/server.h"
#include "front/stock_answers.h"

namespace orrery {

// What a failed read is answered with; nullopt when the connection is just
// closed (timeout, client gone, cut off mid-message).
std::optional<Refusal> ReadRefusal(const boost::beast::error_code& ec);

// Faults of a header block that the parser lets through but HTTP/1.1
// forbids.
std::optional<Refusal> HeaderRefusal(const HttpRequest& head);

}  // namespace orrery
