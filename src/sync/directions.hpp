// The round of each direction, started by the round driver once the plan is
// checked and the round's door client is made: "down" lays files from
// chunks, "archive-up" packs the home into a layer, "archive-down" lays
// layers into the home. This is the one place where a direction is tied to
// its round.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "sync/answer.hpp"
#include "sync/context.hpp"
#include "sync/plan.hpp"
#include "sync/store.hpp"

namespace radu::sync {

// The answer of the direction's round with its failure mark, or an error
// that the driver turns into the error answer.
boost::asio::awaitable<Result<RoundAnswer>> run_direction(std::shared_ptr<SyncContext> context,
                                                          CheckedPlan plan,
                                                          std::shared_ptr<DoorClient> client);

}  // namespace radu::sync
