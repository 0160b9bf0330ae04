// The down round: lays every file of a down plan into the home from chunks at
// the door. One task per file with chunks of its own and one per pack chunk
// (for all the files packed into it) run at once up to the plan's
// concurrency; chunk fetches across the round are limited the same way, and
// a window of 256 permits bounds the files in progress. A file's chunks are
// written in order as they arrive, at most `concurrency` of them held beyond
// the next one to write. Each file gets its own outcome; a refused token
// fails the whole round, and so does a door that was never reached. Before
// anything is laid, the temporary files an earlier round left in the
// directories of the plan's files are removed (remove_stale_temporaries).
// Every file is flushed before its rename; each directory the round changed
// is flushed once, after the last of the plan's files in it has ended, and
// always before the round answers, so every file answered written is on
// disk by then. A round that ends otherwise (dropped at its deadline, or
// ended by a task that failed) still has the directories of the files it
// laid flushed, without waiting for it.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "sync/answer.hpp"
#include "sync/door_store.hpp"
#include "sync/lay_file.hpp"
#include "sync/plan.hpp"
#include "sync/store.hpp"

namespace radu::sync {

// Permits of the window that bounds the chunks of the files in progress.
inline constexpr std::size_t kDownWindowPermits = 256;

// Runs the round of `plan` beneath `home_dir` through `client`. The answer
// is the result object {"files": [...], "stats": {"bytesDownloaded",
// "chunksDownloaded", "ms"}}, or, marked failed, {"error": "sync down
// failed: denied"} or {"error": "sync down failed: unreachable"}. A task that
// threw or was cancelled ends the round with the error "a download task
// failed: <what>". `retry` paces the door requests; tests shorten it.
boost::asio::awaitable<Result<RoundAnswer>> sync_down(std::string home_dir, CheckedDown plan,
                                                      std::shared_ptr<DoorClient> client,
                                                      DoorRetryTiming retry = {});

}  // namespace radu::sync
