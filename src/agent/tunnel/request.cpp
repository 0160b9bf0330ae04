#include "agent/tunnel/request.hpp"

#include <mutex>
#include <utility>

namespace radu::agent::tunnel {

namespace {

struct Recorded {
  std::mutex mutex;
  std::vector<RequestCall> calls;
};

Recorded& recorded() {
  static Recorded instance;
  return instance;
}

}  // namespace

boost::asio::awaitable<void> tunnel_request(std::shared_ptr<TunnelLink> link,
                                            nlohmann::json frame) {
  Recorded& rec = recorded();
  std::lock_guard lock(rec.mutex);
  rec.calls.push_back(RequestCall{std::move(frame), link});
  co_return;
}

std::vector<RequestCall> recorded_requests() {
  Recorded& rec = recorded();
  std::lock_guard lock(rec.mutex);
  return rec.calls;
}

void clear_recorded_requests() {
  Recorded& rec = recorded();
  std::lock_guard lock(rec.mutex);
  rec.calls.clear();
}

}  // namespace radu::agent::tunnel
