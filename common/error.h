// Error values shared by every unit: a fallible operation returns a Status or
// a Result<T>; callers pass the message up unchanged or with a short prefix.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ql {

// A failure with its message. Messages are the system's own texts and are
// shown to users and peers unchanged.
struct Error {
  std::string message;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error e) : err_(std::move(e.message)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  const std::string& message() const { return err_; }
  // This failure, with `prefix` in front of its message, for passing up from
  // a function that returns a Result. Only for a failed Status.
  Error error(std::string_view prefix = {}) const { return Error{std::string(prefix) + err_}; }

 private:
  std::string err_;
  bool failed_ = false;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}  // NOLINT
  Result(Error e) : v_(std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const std::string& message() const { return std::get<1>(v_).message; }
  // As Status::error; only for a failed Result.
  Error error(std::string_view prefix = {}) const {
    return Error{std::string(prefix) + std::get<1>(v_).message};
  }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

// The system's reason for errno `err` in lower case, as peers see it
// ("no such file or directory").
std::string errnoText(int err);

// "op path: reason" for a failed file-system call, the form logs and answers use.
Error pathError(std::string_view op, std::string_view path, int err);

// "op: reason" for a failed call that has no path.
Error sysError(std::string_view op, int err);

}  // namespace ql
