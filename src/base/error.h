// Errors as values. Every fallible function returns Result<T>; a lower-level
// error travels up unchanged or behind a fixed phrase ("phrase: cause").
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orrery {

// An error that carries an HTTP status code and an optional inner message.
// Text form: "<code> <reason>" or "<code> <reason>: <inner>".
struct StatusError {
  int code = 500;
  std::string inner;
};

// Standard reason phrase of an HTTP status code ("" for unknown codes).
std::string_view StatusReason(int code);

class Error {
 public:
  static Error Plain(std::string message);
  static Error Status(int code, std::string inner = {});

  // A new error whose message is "phrase: <this message>"; this error stays
  // reachable as the cause, so FindStatus still sees a wrapped StatusError.
  Error Wrap(std::string_view phrase) const;

  // The StatusError of this error itself, or null.
  const StatusError* AsStatus() const;
  // The first StatusError in the chain of causes, or null.
  const StatusError* FindStatus() const;
  const std::string& Message() const { return message_; }

 private:
  Error() = default;
  std::string message_;
  std::optional<StatusError> status_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace orrery
