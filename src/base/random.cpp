/*
 * Calls getrandom in a loop, advancing past each partial count and retrying on EINTR; any other
 * failure returns fail_errno().
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace radu::random {

Status fill(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace radu::random
