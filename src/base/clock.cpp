/*
 * Implements system_clock() as one function-local static that reads std::chrono::system_clock.
 */
#include "base/clock.hpp"

#include <chrono>

namespace radu {
namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_time_ms() const override {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A negative count, meaning a time before the epoch, gives 0 instead of wrapping as unsigned.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
};

}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace radu
