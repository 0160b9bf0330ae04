// libFuzzer target: arbitrary bytes through the JSON reader, the typed
// decoders of the daemon protocol and request routing. Besides memory and
// undefined-behaviour errors it checks that what is read survives being
// written and read again, and that frames written by the client side read back
// as the same request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/decode.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "cli/protocol.hpp"

namespace {

using namespace radu;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_task_round_trip(const cli::Task& task) {
  cli::Incoming in = cli::read_request_line(cli::task_frame(task, "/fuzz"));
  check(std::holds_alternative<cli::Task>(in));
  cli::Task expected = task;
  if (auto* start = std::get_if<cli::task::Start>(&expected)) start->cwd = "/fuzz";
  check(std::get<cli::Task>(in) == expected);
}

void check_sync_round_trip(const cli::SyncRequest& request) {
  std::string frame = cli::sync_frame(request);
  cli::Incoming in = cli::read_request_line(frame);
  check(std::holds_alternative<cli::SyncRequest>(in));
  check(cli::sync_frame(std::get<cli::SyncRequest>(in)) == frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto value = json::read(bytes);
  std::size_t end = 0;
  auto prefix = json::read_prefix(bytes, end);
  check(end <= size);
  if (value) {
    // A whole value is also a prefix, followed only by whitespace.
    check(prefix.has_value() && *prefix == *value);
    check(bytes.find_first_not_of(" \t\r\n", end) == std::string_view::npos);

    // Written compactly and read again, the tree is the same.
    std::string text = json::to_text(*value);
    auto again = json::read(text);
    check(again.has_value() && *again == *value);
    (void)json::dump(json::to_nlohmann(*value));

    if (auto task = cli::parse_task_frame(*value)) check_task_round_trip(*task);
    if (auto sync = cli::parse_sync_frame(*value)) check_sync_round_trip(*sync);
    if (value->is_object()) {
      json::Object members = value->as_object();
      std::size_t before = members.size();
      auto taken = cli::take_sync_fields(members);
      check(members.size() <= before);
      for (const json::Member& m : members)
        check(m.key != "direction" && m.key != "plan" && m.key != "roundTimeoutSecs");
      if (taken) check_sync_round_trip(*taken);
    }
    cli::Request routed = cli::route_request(*value);
    (void)routed;
  } else {
    check(!value.error().message.empty() && value.error().line >= 1);
  }

  cli::Incoming in = cli::read_request_line(bytes);
  if (auto* rejected = std::get_if<cli::Rejected>(&in)) check(!rejected->message.empty());
  (void)json::dump(cli::error_value(std::holds_alternative<cli::Rejected>(in)
                                        ? std::get<cli::Rejected>(in).message
                                        : std::string()));
  return 0;
}
