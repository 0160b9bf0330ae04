/*
 * Sends a checked plan to the round of its direction, giving each the home, the client and the
 * retry timing, and the archive rounds also the index's directory; then awaits that round and
 * answers its result unchanged.
 */
#include "sync/directions.hpp"

#include "base/overload.hpp"
#include "sync/archive_down.hpp"
#include "sync/archive_up.hpp"
#include "sync/down.hpp"

namespace radu::sync {

namespace asio = boost::asio;

asio::awaitable<Result<RoundAnswer>> run_direction(std::shared_ptr<SyncContext> context,
                                                   CheckedPlan plan,
                                                   std::shared_ptr<DoorClient> client) {
  // Read once from the context, so whichever direction runs gets the same pauses.
  const DoorRetryTiming retry = context->door_retry;
  auto round = std::visit(Overload{
                              [&](CheckedDown& down) {
                                return sync_down(context->home_dir, std::move(down), client, retry);
                              },
                              [&](CheckedArchiveUp& up) {
                                return archive_up(context->home_dir, context->sync_state_dir,
                                                  std::move(up), client, retry);
                              },
                              [&](CheckedArchiveDown& down) {
                                return archive_down(context->home_dir, context->sync_state_dir,
                                                    std::move(down), client, retry);
                              },
                          },
                          plan);
  // The visit only builds the round's awaitable; the round starts running here, when it is
  // awaited.
  co_return co_await std::move(round);
}

}  // namespace radu::sync
