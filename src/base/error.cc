/*
 * Builds error values and finds the HTTP status inside them. Wrapping puts a phrase in front and
 * keeps a copy of the whole error as the cause, so a chain grows outward; the search for a status
 * walks it from the outermost error inward.
 */
#include "base/error.h"

namespace orrery {

std::string_view StatusReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

Error Error::Plain(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::Status(int code, std::string inner) {
  Error e;
  // Code 404 with inner "gone" reads "404 Not Found: gone". A code without a reason phrase still
  // gets the blank after its number.
  e.message_ = std::to_string(code) + " " + std::string(StatusReason(code));
  if (!inner.empty()) e.message_ += ": " + inner;
  // The move must come after the message is built, since that step still reads inner.
  e.status_ = StatusError{code, std::move(inner)};
  return e;
}

Error Error::Wrap(std::string_view phrase) const {
  Error e;
  e.message_ = std::string(phrase) + ": " + message_;
  // The wrapper's own status_ stays empty, so AsStatus on it gives null while FindStatus still
  // reaches the code.
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

const StatusError* Error::AsStatus() const {
  return status_ ? &*status_ : nullptr;
}

// The result points into this error or a cause it holds, so it must not be used after the error is
// gone.
const StatusError* Error::FindStatus() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->status_) return &*e->status_;
  }
  return nullptr;
}

}  // namespace orrery
