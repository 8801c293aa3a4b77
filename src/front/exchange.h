// The steps of one request and its answer, without sockets: the session
// and the raw-bytes entry both go through these, so what a test or the
// fuzzer drives is what a connection does.
//
//   read header -> HeaderRefusal -> AdmitRequest -> BodyRefusal -> read body -> ServeAdmitted
//          \______ ReadRefusal on a failed read ______/                          -> FinishResponse
//
// AnswerRequest is AdmitRequest and ServeAdmitted on a request read whole.
#pragma once

#include <cstdint>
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
// forbids, framing that a proxy in front could read differently among them.
std::optional<Refusal> HeaderRefusal(const HttpRequest& head);

// 413 for a body declared (Content-Length) longer than the bound.
std::optional<Refusal> BodyRefusal(std::optional<uint64_t> declaredLength, uint64_t maxBodyBytes);
// The refusal of a body that grew past the bound while it was read.
Refusal BodyTooLarge(uint64_t maxBodyBytes);

}  // namespace orrery
