#include "sync/round.hpp"

#include <boost/asio/this_coro.hpp>

#include "rt/blocking.hpp"
#include "sync/plan.hpp"
#include "sync/directions.hpp"

namespace radu::sync {

namespace asio = boost::asio;

namespace {

// The client of a plan's proxy: the one built for the same text before, or a
// new one, kept for later rounds. The lock is held for the lookup, the build
// and the insertion only; nothing waits under it.
Result<std::shared_ptr<net::HttpClient>> proxy_client(SyncContext& context,
                                                      const std::string& proxy) {
  std::lock_guard lock(context.proxy_clients_mutex);
  if (auto it = context.proxy_clients.find(proxy); it != context.proxy_clients.end())
    return it->second;
  auto url = net::parse_url(proxy);
  if (!url) return fail(std::move(url.error()).context("invalid proxy " + proxy));
  static constexpr std::string_view kCannotBuild = "cannot build the sync HTTP client";
  if (!context.build_client)
    return fail(Error("this daemon has no HTTP client").context(std::string(kCannotBuild)));
  net::ClientSettings settings{std::move(*url), kProxyClientIdle, kProxyClientKeepalive};
  auto client = context.build_client(settings);
  if (!client) return fail(std::move(client.error()).context(std::string(kCannotBuild)));
  if (!*client) return fail(Error("the builder made no client").context(std::string(kCannotBuild)));
  context.proxy_clients.emplace(proxy, *client);
  return *client;
}

Result<std::shared_ptr<ChunkStore>> choose_store(SyncContext& context,
                                                 const TransferSettings& settings) {
  if (context.store_override) return context.store_override;
  if (!context.door_client || !context.door_store) return fail("no sync door is configured");
  std::shared_ptr<net::HttpClient> client = context.door_client;
  if (settings.proxy) client = TRY(proxy_client(context, *settings.proxy));
  std::shared_ptr<ChunkStore> store = context.door_store(std::move(client));
  if (!store) return fail("no sync door is configured");
  return store;
}

// The plan read as the record of its direction and checked: a short plan
// here, a long one on the blocking pool. The request, and with it the line
// that holds the plan's text, is let go with the reading.
asio::awaitable<Result<CheckedPlan>> read_plan(wire::PendingSync request, std::string home) {
  const bool inline_plan = request.plan_bytes() <= wire::kInlineFrameBytes;
  auto read = [request = std::move(request), home = std::move(home)]() -> Result<CheckedPlan> {
    RawPlan raw = TRY(read_raw_plan(request.direction, request.plan));
    return check_plan(raw, home);
  };
  if (inline_plan) co_return read();
  co_return co_await rt::run_blocking(std::move(read));
}

RoundAnswer failed_answer(const Error& error) {
  return RoundAnswer{wire::error_value(error.render()), true};
}

}  // namespace

asio::awaitable<RoundAnswer> run_sync_round(std::shared_ptr<SyncContext> context,
                                            wire::PendingSync request) {
  // However the round ends (its deadline included), the memory it used is
  // given back once the daemon has been without rounds for a moment.
  // (The executor is awaited on a line of its own: g++ 12 copies a value
  // made around a co_await bitwise and destroys it twice.)
  auto executor = co_await asio::this_coro::executor;
  const rt::TrimAfterBurst::Client trim = context->trim_after_rounds.enter(executor);
  auto plan = co_await read_plan(std::move(request), context->home_dir);
  if (!plan) co_return failed_answer(plan.error());
  const TransferSettings settings = transfer_settings(*plan);
  auto store = choose_store(*context, settings);
  if (!store) co_return failed_answer(store.error());
  auto client = std::make_shared<DoorClient>(std::move(*store));

  if (context->hold_round > rt::Duration::zero()) co_await rt::sleep(context->hold_round);
  auto outcome = co_await run_direction(context, std::move(*plan), client);

  // Only a round that ran to here counts: one dropped by its deadline never
  // gets this far.
  if (context->door_client) {
    std::lock_guard lock(context->last_door_mutex);
    context->last_door = LastDoor{settings.door, settings.proxy, std::chrono::steady_clock::now()};
  }
  RoundAnswer answer = outcome ? std::move(*outcome) : failed_answer(outcome.error());
  if (answer.failed) answer.door_answer = client->failure_note();
  co_return answer;
}

}  // namespace radu::sync
