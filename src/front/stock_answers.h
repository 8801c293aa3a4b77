// The answers the server gives itself, before or instead of the handler.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"

namespace orrery {

// A request the server will not serve: the status and what is wrong.
struct Refusal {
  int code = 400;
  std::string detail;
};

// Text body "<code> <reason>[: detail]", and the connection is closed
// afterwards.
void SetRefusal(HttpResponse& res, int code, std::string_view detail = {});

// The refusal in the form it goes out in: version of the request (1.1 when
// none was read), Date, Content-Length. head may be null.
void FinishRefusal(const HttpRequest* head, const Refusal& refusal, HttpResponse& res);

// "OPTIONS *" is answered with an empty 200, any other method on "*" with
// 400.
void AnswerAsteriskTarget(const HttpRequest& msg, HttpResponse& res);

}  // namespace orrery
