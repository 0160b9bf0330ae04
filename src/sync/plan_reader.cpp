/*
 * Turns a sync plan's bytes into a request for the daemon. read_plan gets the bytes from a file or
 * from standard input and hands them to plan_request. plan_request checks the size and the JSON,
 * then walks a top-level object's members once. It sets a valid "roundTimeoutSecs" aside into the
 * request and copies every other member into the request's plan.
 */
#include "sync/plan_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"

namespace radu::sync {

namespace {

constexpr std::string_view kRoundTimeoutKey = "roundTimeoutSecs";

}  // namespace

Result<wire::SyncRequest> read_plan(wire::Direction direction, const std::string& plan_path) {
  std::string bytes;
  // Only the exact text "-" means standard input, so a file actually named "-" has to be given as
  // "./-".
  if (plan_path == "-") {
    auto read = files::read_bounded(STDIN_FILENO, kMaxPlanBytes);
    if (!read) return fail(std::move(read.error()).context("cannot read the plan from stdin"));
    bytes = std::move(*read);
  } else {
    auto context = [&] { return "cannot read the plan at " + plan_path; };
    // O_CLOEXEC keeps the plan's descriptor out of any process started later; UniqueFd closes it
    // when the function returns.
    const UniqueFd file(::open(plan_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail(Error::last_os().context(context()));
    auto read = files::read_bounded(file.get(), kMaxPlanBytes);
    if (!read) return fail(std::move(read.error()).context(context()));
    bytes = std::move(*read);
  }
  return plan_request(direction, bytes);
}

Result<wire::SyncRequest> plan_request(wire::Direction direction, std::string_view bytes) {
  // Checked here too because a caller can pass bytes that read_bounded never limited.
  if (bytes.size() > kMaxPlanBytes) return fail("plan exceeds 8388608 bytes");
  auto checked = json::check_text(bytes);
  if (!checked) return fail(std::move(checked.error()).context("plan is not JSON"));
  const json::RawValue plan = *checked;

  wire::SyncRequest request;
  request.direction = direction;
  // A plan that is not an object (an array, a string, a number) has no time-out to take out, so it
  // goes on as it is.
  if (!plan.is_object()) {
    request.plan = plan.to_nlohmann();
    return request;
  }
  // One walk over the plan's members, building nothing: a repeated key
  // counts with its last value, as everywhere a plan is read, and every copy
  // of the time-out leaves the plan. The plan's value is built only once the
  // time-out passed.
  std::vector<std::pair<std::string, json::RawValue>> kept;
  std::optional<json::RawValue> timeout;
  json::RawValue::Members members(plan);
  std::string key;
  for (json::RawValue value; members.next(key, value);) {
    // With the key given twice, the second value replaces the first, and neither copy reaches
    // `kept`.
    if (key == kRoundTimeoutKey) timeout = value;
    else kept.emplace_back(key, value);
  }
  // Only Uint values from 1 to 3600 pass: 0 and 3601 fail, and a negative or fractional number is
  // not Uint.
  if (timeout) {
    const json::Value secs = timeout->shallow();
    if (secs.kind() != json::Kind::Uint || secs.as_uint() < 1 ||
        secs.as_uint() > kMaxRoundTimeoutSecs)
      return fail("roundTimeoutSecs must be a whole number of seconds between 1 and 3600");
    request.round_timeout_secs = secs.as_uint();
  }
  request.plan = nlohmann::json::object();
  // A member name repeated in `kept` is assigned again, so its last value is the one kept.
  for (const auto& [name, value] : kept) request.plan[name] = value.to_nlohmann();
  return request;
}

Error no_answer_from_daemon() { return Error("no answer from the daemon"); }

}  // namespace radu::sync
