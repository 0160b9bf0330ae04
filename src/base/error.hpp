// Failures as values: an Error carries a message, the chain of causes below it
// and a kind; Result<T> is the value or the error. render() joins the message
// and every cause with ": ", the form in which errors leave the program.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace radu {

enum class ErrorKind {
  Ordinary,
  Os,        // an operating-system error; os_code() holds the errno value
  Revoked,   // a credential the platform no longer accepts
  Answered,  // the command already printed its answer; only the exit status is left
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Ordinary)
      : message_(std::move(message)), kind_(kind) {}

  // A command that printed its own answer and ends with `status`.
  static Error answered(int status) {
    Error e("answered", ErrorKind::Answered);
    e.exit_status_ = status;
    return e;
  }

  // "<C library message> (os error N)", e.g. "Permission denied (os error 13)".
  static Error os(int errnum);
  // os(errno), read at the call.
  static Error last_os();

  // Wraps this error under a new outer message; the old message becomes the
  // first cause. Kind and os code stay those of the root.
  Error context(std::string outer) &&;
  Error context(std::string outer) const&;

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  ErrorKind kind() const { return kind_; }
  int os_code() const { return os_code_; }
  bool is_os(int errnum) const { return kind_ == ErrorKind::Os && os_code_ == errnum; }
  // The process exit status when this error ends a command (1 unless set).
  int exit_status() const { return exit_status_; }
  Error with_exit_status(int status) && {
    exit_status_ = status;
    return std::move(*this);
  }

  // Message and causes joined by ": ".
  std::string render() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;  // outermost first
  ErrorKind kind_ = ErrorKind::Ordinary;
  int os_code_ = 0;
  int exit_status_ = 1;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_os(int errnum) { return std::unexpected(Error::os(errnum)); }
inline std::unexpected<Error> fail_errno() { return std::unexpected(Error::last_os()); }

// Adds an outer message to the error of a failed result.
template <class T>
Result<T> with_context(Result<T>&& r, std::string outer) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
  return std::move(r);
}

namespace detail {
template <class T>
T take(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void take(std::expected<void, Error>&&) {}
}  // namespace detail

}  // namespace radu

// Evaluates a Result; on failure returns its error from the enclosing function,
// otherwise yields the value (nothing for Status).
#define TRY(expr)                                                      \
  ({                                                                   \
    auto radu_try_result_ = (expr);                                    \
    if (!radu_try_result_.has_value())                                 \
      return ::std::unexpected(::std::move(radu_try_result_).error()); \
    ::radu::detail::take(::std::move(radu_try_result_));               \
  })

// There is no coroutine form: g++ 12 cannot compile a statement expression
// holding co_return. Coroutines test the result and co_return the error.
