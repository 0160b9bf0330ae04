/*
 * Turns the arguments of `agent connect` into a running connection loop. setup_tunnel runs
 * prepare_tunnel on the blocking pool, with a ledger restore hook bound to the caller's executor.
 * dial_loop then awaits one tunnel_session after another and sorts each TunnelEnd. Two counters
 * live only in the loop: consecutive failures, which feed backoff_pause and reset whenever a
 * session reached ready, and consecutive replaced closes, which end the loop on the third. An end
 * that does not stop the loop goes to the status file and the log through debug_form and
 * pause_text before the sleep.
 */
#include "agent/tunnel/dial.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agent/ledger.hpp"
#include "agent/restore.hpp"
#include "agent/timing.hpp"
#include "agent/tunnel/frames.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "rt/blocking.hpp"

namespace radu::agent::tunnel {

namespace {

namespace asio = boost::asio;

// The digits of `value`, padded to `width`, without trailing zeros; empty
// when all of them are zeros.
std::string fraction_digits(std::uint64_t value, int width) {
  char buffer[32];
  // %0*llu pads with leading zeros to `width`, so 5 at width 9 becomes 000000005; the 32-byte
  // buffer holds any 64-bit value's 20 digits.
  std::snprintf(buffer, sizeof buffer, "%0*llu", width, static_cast<unsigned long long>(value));
  std::string digits(buffer);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// The text in double quotes, quotes and backslashes escaped, control
// characters written as escapes.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The unsigned copy matters: with a signed char, bytes from 0x80 up would be negative and
    // would pass the < 0x20 test below.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // NUL gets its own case, so it is written as \0 rather than falling to the generic escape.
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", byte);
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string revoked_at_upgrade(std::uint16_t status) {
  return "the device credential was revoked or the platform no longer knows this device (HTTP " +
         std::to_string(status) +
         " at the upgrade); run `tandor agent connect` again to pair it anew";
}

constexpr std::string_view kRevokedByOwner =
    "the device credential was revoked (the owner disconnected this device); run `tandor agent "
    "connect` again to pair it anew";

constexpr std::string_view kReplaced =
    "another tandor-radu connected with this device credential 3 times in a row; stop the other "
    "one (`tandor agent connect status` shows which) and start this one again";

}  // namespace

std::string debug_form(const TunnelEnd& end) {
  struct Visit {
    std::string operator()(const Closed& c) const {
      return c.code ? "Closed(Some(" + std::to_string(*c.code) + "))" : "Closed(None)";
    }
    std::string operator()(const UpgradeRejected& u) const {
      return "UpgradeRejected(" + std::to_string(u.status) + ")";
    }
    std::string operator()(const Dead&) const { return "Dead"; }
    std::string operator()(const Io& io) const { return "Io(" + quoted_text(io.text) + ")"; }
  };
  return std::visit(Visit{}, end);
}

std::string pause_text(rt::Duration pause) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(pause).count();
  // A negative pause counts as zero and is written 0ms.
  const std::uint64_t n = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  std::string whole;
  std::string fraction;
  std::string unit;
  // Worked cases: 2,000,000,000 ns gives whole 2 and an empty fraction, so "2s"; 999,999 ns gives
  // whole 0 and fraction 999999, so "0.999999ms".
  if (n >= 1'000'000'000) {
    whole = std::to_string(n / 1'000'000'000);
    fraction = fraction_digits(n % 1'000'000'000, 9);
    unit = "s";
  } else {
    whole = std::to_string(n / 1'000'000);
    fraction = fraction_digits(n % 1'000'000, 6);
    unit = "ms";
  }
  return fraction.empty() ? whole + unit : whole + "." + fraction + unit;
}

rt::Duration backoff_pause(std::uint32_t failures, std::chrono::system_clock::time_point now,
                           rt::Duration floor, const TunnelTiming& timing) {
  using Rep = rt::Duration::rep;
  // Capping the exponent at 30 keeps the shift small. The division test then saturates to
  // Duration::max instead of letting base * multiplier overflow. With a 1s base, failures 0, 1, 2
  // give 1s, 2s, 4s before the cap and the jitter.
  const std::uint32_t n = std::min<std::uint32_t>(failures, 30);
  const Rep multiplier = Rep{1} << n;
  const Rep base = timing.backoff_base.count();
  rt::Duration d = base > std::numeric_limits<Rep>::max() / multiplier
                       ? rt::Duration::max()
                       : rt::Duration(base * multiplier);
  d = std::min(d, timing.backoff_cap);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // With d = 8s and `now` ending in 250,000 ns, r = 0.25, so the pause is 8s × 0.625 = 5s; the
  // scale always lies between half of d and d.
  double r = ns < 0 ? 0.0 : static_cast<double>(ns % 1'000'000) / 1'000'000.0;
  r = std::min(r, 1.0);
  const std::chrono::duration<double> scaled = std::chrono::duration<double>(d) * (0.5 + 0.5 * r);
  const rt::Duration pause = std::chrono::duration_cast<rt::Duration>(scaled);
  // The floor wins over the jitter: after a replaced close the pause is at least replaced_wait
  // even when the back-off is shorter.
  return std::max(pause, floor);
}

Result<TunnelSetup> prepare_tunnel(const TunnelArgs& args, AgentTiming timing, RestoreHook restore,
                                   AgentCollaborators collaborators) {
  // TRY returns the first error at once, so each later step only runs once the steps before it
  // have succeeded.
  auto checked = TRY(check_connect_flags(args.socket_url, args.credential_file));
  // The credential is checked with its "Bearer " prefix as one header value, so a credential
  // holding characters a header cannot carry fails the setup rather than every dial.
  if (!text::is_header_value("Bearer " + checked.credential))
    return fail("the credential is not a valid header value");
  Endpoint endpoint{std::move(checked.url), std::move(checked.credential)};
  AgentConfig config = TRY(build_agent_config(args.dirs, args.adapter, args.adapter_runtime));
  config.ledger_root = credential_ledger_root(args.credential_file);
  config.tandor_cli = args.command;
  config.tandor_env = args.tandor_env;
  config.allow_bypass = args.allow_bypass;
  // A configuration with bindings but no CLI command is refused before the manager is built.
  if (!config.bindings.empty() && !config.tandor_cli)
    return fail(
        "--dir path=agent needs --tandor-cli (how to start the Tandor CLI for the MCP server)");
  return TunnelSetup{SessionManager::create(std::move(config), std::move(restore),
                                            std::move(timing), std::move(collaborators)),
                     std::move(endpoint), args.status_file};
}

asio::awaitable<Result<TunnelSetup>> setup_tunnel(TunnelArgs args, AgentTiming timing) {
  // The executor is read here, on the caller's coroutine, so the restore hook gets it rather than
  // the blocking pool the job runs on.
  auto executor = co_await asio::this_coro::executor;
  auto job = [args = std::move(args), timing = std::move(timing),
              restore = ledger_restore_hook(executor)]() mutable {
    AgentCollaborators collaborators;
    // Only the ledger writer is set; every other collaborator keeps its default.
    collaborators.ledger_writer = &write_ledger;
    return prepare_tunnel(args, std::move(timing), std::move(restore), std::move(collaborators));
  };
  co_return co_await rt::run_blocking(std::move(job));
}

asio::awaitable<Status> dial_loop(TunnelSetup setup, TunnelTiming timing) {
  // Created once before the loop, so acknowledged cursors carry over from one connection to the
  // next.
  const std::shared_ptr<AckedCursors> acked = AckedCursors::create(setup.manager);
  std::uint32_t failures = 0;
  std::uint32_t replaced_count = 0;
  for (;;) {
    auto session = tunnel_session(setup.manager, setup.endpoint, acked, setup.status_file, timing);
    SessionOutcome outcome = co_await std::move(session);
    // A ready session resets the back-off. Its end is still counted further down, after the pause
    // is computed, so the pause right after it uses 2^0, i.e. backoff_base.
    if (outcome.reached_ready) failures = 0;
    const auto* closed = std::get_if<Closed>(&outcome.end);
    // code is an optional compared with a value, so a close without a code never counts as
    // replaced.
    const bool replaced_end = closed != nullptr && closed->code == kCloseReplaced;
    if (replaced_end) {
      // Saturating count; any other end resets it, so only replaced closes in an unbroken row are
      // counted.
      if (replaced_count < std::numeric_limits<std::uint32_t>::max()) ++replaced_count;
    } else {
      replaced_count = 0;
    }

    const auto* rejected = std::get_if<UpgradeRejected>(&outcome.end);
    // Revocation is checked before the replaced rule and stops the loop at once, after the status
    // file has recorded it, so no further dial happens.
    if (rejected != nullptr && upgrade_status_revokes(rejected->status)) {
      const std::string message = revoked_at_upgrade(rejected->status);
      co_await publish_connect_status(setup.status_file, "revoked", message);
      co_return fail(Error(message, ErrorKind::Revoked));
    }
    if (closed != nullptr && closed->code == kCloseRevoked) {
      co_await publish_connect_status(setup.status_file, "revoked", std::string(kRevokedByOwner));
      co_return fail(Error(std::string(kRevokedByOwner), ErrorKind::Revoked));
    }
    rt::Duration floor = rt::Duration::zero();
    if (replaced_end) {
      // The third replaced close in a row stops the loop; the first two only raise the floor of
      // the next pause.
      if (replaced_count > 2) {
        co_await publish_connect_status(setup.status_file, "replaced", std::string(kReplaced));
        co_return fail(std::string(kReplaced));
      }
      floor = timing.replaced_wait;
    }

    // The same text serves as the status detail and in the log line.
    const std::string form = debug_form(outcome.end);
    co_await publish_connect_status(setup.status_file, "reconnecting", form);
    const rt::Duration pause =
        backoff_pause(failures, std::chrono::system_clock::now(), floor, timing);
    log::warn(log::target::agent_tunnel,
              "tunnel ended (" + form + "); redialling in " + pause_text(pause));
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    co_await rt::sleep(pause);
  }
}

TunnelTiming process_tunnel_timing() {
  TunnelTiming timing;
#ifdef RADU_TEST_HOOKS
  // Only builds with RADU_TEST_HOOKS read the variable; without it the defaults are returned
  // unchanged.
  const char* value = std::getenv("TANDOR_RADU_TEST_TUNNEL_TIMING_MS");
  if (value == nullptr) return timing;
  replace_millis(value, {&timing.ping_interval, &timing.silence_limit, &timing.ready_timeout,
                         &timing.backoff_base, &timing.backoff_cap, &timing.replaced_wait});
#endif
  return timing;
}

}  // namespace radu::agent::tunnel
