#include "front/stock_answers.h"

#include <chrono>

#include "base/error.h"
#include "base/http_date.h"

namespace orrery {

void SetRefusal(HttpResponse& res, int code, std::string_view detail) {
  res.result(static_cast<unsigned>(code));
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  std::string body = std::to_string(code) + " " + std::string(StatusReason(code));
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  res.body() = std::move(body);
}

void FinishRefusal(const HttpRequest* head, const Refusal& refusal, HttpResponse& res) {
  SetRefusal(res, refusal.code, refusal.detail);
  res.version(head != nullptr && head->version() == 10 ? 10 : 11);
  res.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  res.prepare_payload();
}

void AnswerAsteriskTarget(const HttpRequest& msg, HttpResponse& res) {
  if (msg.method() == http::verb::options) {
    res.result(http::status::ok);
    res.set(http::field::content_length, "0");
  } else {
    res.result(http::status::bad_request);
    if (msg.version() >= 11) res.set(http::field::connection, "close");
  }
}

}  // namespace orrery
