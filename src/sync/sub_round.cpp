/*
 * Runs the round that matches the checked plan's direction. The plan is a variant: down and
 * archive-up plans go to their rounds with the daemon's directories and the shared client. An
 * archive-down plan fails with an error answer instead.
 */
#include "sync/sub_round.hpp"

#include "base/overload.hpp"
#include "sync/archive_up.hpp"
#include "sync/down.hpp"

namespace radu::sync {

namespace asio = boost::asio;

namespace {

// A direction whose round this build does not carry.
asio::awaitable<Result<RoundAnswer>> not_in_this_build(std::string round) {
  co_return fail("the " + round + " round is not available in this build");
}

}  // namespace

asio::awaitable<Result<RoundAnswer>> run_direction(std::shared_ptr<SyncContext> context,
                                                   CheckedPlan plan,
                                                   std::shared_ptr<DoorClient> client) {
  // Each branch returns the same awaitable type, so the round is only built inside visit and is
  // started by the co_await below.
  auto round = std::visit(
      Overload{
          [&](CheckedDown& down) { return sync_down(context->home_dir, std::move(down), client); },
          [&](CheckedArchiveUp& up) {
            return archive_up(context->home_dir, context->sync_state_dir, std::move(up), client);
          },
          [&](CheckedArchiveDown&) { return not_in_this_build("archive-down"); },
      },
      plan);
  // The awaitable is moved because an asio awaitable cannot be copied.
  co_return co_await std::move(round);
}

}  // namespace radu::sync
