// Status and Result<T>: how the broker's modules report failures to their callers.
// Both are values; like any value they are safe to use from one thread at a time.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace yv::broker {

enum class StatusCode {
  kOk,
  kInvalidArgument,     // the caller passed something the operation never accepts
  kNotFound,            // the thing asked for does not exist
  kFailedPrecondition,  // the object is not in a state that allows the operation
  kIncomplete,          // more bytes are needed before a packet can be read
  kMalformed,           // the bytes break the MQTT wire rules
  kTooLarge,            // a packet or field exceeds a size limit
  kProtocolRefused,     // a CONNECT with a protocol name or level the broker does not speak (CONNACK 1)
  kIdentifierRefused,   // a CONNECT whose client id the broker does not accept (CONNACK 2)
  kResourceExhausted,   // a bounded queue or table is full
  kDeadlineExceeded,    // a remote check did not answer in time
  kUnavailable,         // a remote check failed
  kPermissionDenied,    // refused by a check
};

// A success, or an error code with a text meant for the caller and for logs.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  // The error text; empty for success.
  const std::string& message() const { return message_; }
  // The error text, or "OK".
  std::string ToString() const { return ok() ? std::string("OK") : message_; }

  bool operator==(const Status&) const = default;

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

// A value of T, or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<1>, std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::in_place_index<0>, std::move(status)) {  // NOLINT: implicit by design
    assert(!std::get<0>(v_).ok() && "a Result holding no value needs an error status");
  }

  bool ok() const { return v_.index() == 1; }
  // The error; Status::Ok() when the result holds a value.
  Status status() const { return ok() ? Status::Ok() : std::get<0>(v_); }

  T& value() & {
    assert(ok());
    return std::get<1>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<1>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<Status, T> v_;
};

}  // namespace yv::broker
