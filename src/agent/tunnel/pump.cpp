#include "agent/tunnel/pump.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace radu::agent::tunnel {

namespace {

namespace asio = boost::asio;

struct Recorded {
  std::mutex mutex;
  std::vector<PumpStart> starts;
};

Recorded& recorded() {
  static Recorded instance;
  return instance;
}

// The placeholder pump: keeps its shares of the manager and of the outbound
// queue, as a pump does, and waits until it is aborted.
asio::awaitable<void> idle_pump(std::shared_ptr<SessionManager> manager,
                                rt::ChannelSender<nlohmann::json> outbound) {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

}  // namespace

void start_pump(TunnelLink& link, const std::string& session_id,
                std::optional<std::uint64_t> cursor) {
  rt::TaskHandle task =
      rt::TaskHandle::spawn(link.executor, idle_pump(link.manager, link.outbound), "pump failed");
  {
    Recorded& rec = recorded();
    std::lock_guard lock(rec.mutex);
    rec.starts.push_back(PumpStart{session_id, cursor, task});
  }
  rt::TaskHandle older;
  {
    std::lock_guard lock(link.pumps_mutex);
    auto [it, inserted] = link.pumps.try_emplace(session_id, task);
    if (!inserted) older = std::exchange(it->second, task);
  }
  older.abort();
}

std::vector<PumpStart> recorded_pump_starts() {
  Recorded& rec = recorded();
  std::lock_guard lock(rec.mutex);
  return rec.starts;
}

void clear_recorded_pump_starts() {
  Recorded& rec = recorded();
  std::lock_guard lock(rec.mutex);
  rec.starts.clear();
}

}  // namespace radu::agent::tunnel
