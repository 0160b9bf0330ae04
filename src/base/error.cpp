/*
 * Builds errors from OS error numbers, wraps an error under an outer message by moving the old
 * message to the front of its causes, and renders the chain joined by ": ".
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace radu {

Error Error::os(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(std::string(text) + " (os error " + std::to_string(errnum) + ")", ErrorKind::Os);
  e.os_code_ = errnum;
  return e;
}

Error Error::last_os() { return os(errno); }

Error Error::context(std::string outer) && {
  // Inserting at the front keeps the causes outermost first: "b" wrapped by "a", then by "top",
  // renders "top: a: b".
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return std::move(*this);
}

Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

std::string Error::render() const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += ": ";
    out += c;
  }
  return out;
}

}  // namespace radu
