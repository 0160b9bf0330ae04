// The login refresh: the machine user's command-line logins for "develop" and
// "production" live in credential files under `.tandor/cli/` of the user's
// home. When the platform manages them and none is still fresh, the daemon
// asks the ring target for a new one ("agent.machine.login"), checks the
// answer closely, and writes the credential file in place (mode 0600, owned
// by the daemon's user, flushed, renamed over the old one).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.hpp"
#include "task/timing.hpp"

namespace radu::daemon {

struct DaemonState;

// The environments whose logins are kept, in the order they are looked at.
inline constexpr std::string_view kLoginEnvironments[] = {"develop", "production"};
// A managed credential with more than this left before its expiry is fresh.
inline constexpr std::uint64_t kLoginFreshMarginMs = 20 * 60 * 1000;

// <home>/.tandor/cli/<environment>.json
std::string credential_path(std::string_view home, std::string_view environment);

// Whether the credential file at `path` reads as a JSON object whose
// "managed" is true and whose "expires_at" (ms since the epoch) is more than
// the margin after `now_ms`.
bool credential_fresh(const std::string& path, std::uint64_t now_ms);

// One refresh at `now_ms`: nothing to do (a fresh credential, no
// configuration, no usable target, no login offered), or the file written.
// Errors are single messages: "client unavailable", "invalid ring
// credential", "request failed", "request refused", "invalid response",
// "stale answer", "refused path", "unmanaged content", "write failed".
Status login_refresh(const std::string& home, const std::string& config_path, std::uint64_t now_ms,
                     const task::RingTiming& timing);

// The blocking job of a login tick: login_refresh at the timing's clock; an
// error is logged as the warning "login refresh failed: <message>" (target
// tandor_radu::login).
void refresh_login_task(const std::string& home, const std::string& config_path,
                        const task::Timing& timing);

// The login tick's part: starts refresh_login_task on the blocking pool for
// the state's user home and ring configuration, without waiting, unless the
// previous refresh still runs (two refreshes would write the same temporary
// file, and one could publish it half written). Answers whether it started
// one. Call on the scheduler thread.
bool start_login_refresh(const boost::asio::any_io_executor& executor,
                         const std::shared_ptr<DaemonState>& state);

}  // namespace radu::daemon
