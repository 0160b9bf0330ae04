// libFuzzer target: arbitrary bytes through the JSON reader, the typed
// decoders of the daemon protocol and request routing, the sync plan reader
// and the plan checks of every direction, and the URL reader. Besides memory
// and undefined-behaviour errors it checks that what is read survives being
// written and read again, that frames written by the client side read back
// as the same request, that a plan the checks pass holds every promise of a
// checked plan, and that a serialised URL reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/decode.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "wire/protocol.hpp"
#include "net/url.hpp"
#include "sync/plan.hpp"
#include "sync/plan_reader.hpp"

namespace {

using namespace radu;

void check(bool ok) {
  if (!ok) std::abort();
}

// The task request a routed line stands for, when it is one.
std::optional<wire::Task> task_of(const wire::Routed& routed) {
  if (auto* task = std::get_if<wire::Task>(&routed)) return *task;
  if (auto* ids = std::get_if<wire::StatusIds>(&routed))
    return wire::Task(wire::task::Status{ids->to_vector()});
  return std::nullopt;
}

void check_task_round_trip(const wire::Task& task) {
  auto read = task_of(wire::route_line(wire::task_frame(task, "/fuzz")));
  check(read.has_value());
  wire::Task expected = task;
  if (auto* start = std::get_if<wire::task::Start>(&expected)) start->cwd = "/fuzz";
  check(*read == expected);
}

void check_sync_round_trip(const wire::SyncRequest& request) {
  std::string frame = wire::sync_frame(request);
  wire::Routed in = wire::route_line(frame);
  check(std::holds_alternative<wire::PendingSync>(in));
  check(wire::sync_frame(std::get<wire::PendingSync>(in).request()) == frame);
}

constexpr std::string_view kHome = "/home/fuzz";
constexpr wire::Direction kDirections[] = {wire::Direction::Down, wire::Direction::ArchiveUp,
                                           wire::Direction::ArchiveDown};

bool all_hex(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (!sync::is_sha256_hex(name)) return false;
  return true;
}

// "/home/fuzz" or below it, made of plain components only.
bool normal_inside_home(const std::string& path) {
  if (path != kHome && !path.starts_with(std::string(kHome) + "/")) return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string_view c = std::string_view(path).substr(start, slash - start);
    if (c.empty() || c == "." || c == "..") return false;
    start = slash + 1;
  }
  return true;
}

// What every checked plan promises the rounds.
void check_checked_plan(const sync::CheckedPlan& plan) {
  const sync::TransferSettings& s = sync::transfer_settings(plan);
  check(!s.token.empty());
  check(s.chunk_bytes >= 65536 && s.chunk_bytes <= 8388608);
  check(s.concurrency >= 1 && s.concurrency <= 32);
  check(s.door.starts_with("http://") || s.door.starts_with("https://"));
  if (s.proxy) check(s.proxy->starts_with("http://"));
  if (auto* down = std::get_if<sync::CheckedDown>(&plan)) {
    for (const sync::CheckedFile& f : down->files) {
      check(normal_inside_home(f.path));
      check(sync::check_plan_path(f.path, kHome).value_or("") == f.path);
      check(sync::is_sha256_hex(f.digest));
      if (f.pack) {
        check(f.chunks.empty() && sync::is_sha256_hex(f.pack->chunk));
        check(f.pack->offset <= s.chunk_bytes && f.size <= s.chunk_bytes - f.pack->offset);
      } else {
        check(!f.chunks.empty() && all_hex(f.chunks));
        std::uint64_t n = f.chunks.size();
        // Exactly n chunks are needed: (n-1) * chunkBytes < size <= n * chunkBytes.
        if (n <= UINT64_MAX / s.chunk_bytes) check(f.size <= n * s.chunk_bytes);
        if (n >= 2) check(f.size > (n - 1) * s.chunk_bytes);
      }
    }
  } else if (auto* up = std::get_if<sync::CheckedArchiveUp>(&plan)) {
    check(sync::check_layer_id(up->layer).has_value());
    if (up->base) check(sync::check_layer_id(*up->base).has_value());
  } else {
    const auto& down = std::get<sync::CheckedArchiveDown>(plan);
    check(!down.layers.empty());
    check(s.chunk_bytes == sync::kDefaultChunkBytes);
    for (const sync::RawLayer& layer : down.layers) {
      check(sync::check_layer_id(layer.layer).has_value() && all_hex(layer.chunks));
      for (const std::string& d : layer.deleted) check(sync::check_deleted_path(d).has_value());
    }
  }
}

// A refused plan names its context and, when the reader refused it, a place
// inside the text.
void check_plan_error(wire::Direction direction, const Error& error, std::size_t text_size) {
  check(error.message() == sync::invalid_plan_context(direction));
  check(error.causes().size() == 1);
  const std::string& cause = error.causes()[0];
  std::size_t at = cause.rfind(" at line ");
  check(at != std::string::npos);
  std::size_t column = cause.rfind(" column ");
  check(column != std::string::npos && column > at);
  std::size_t value = std::strtoull(cause.c_str() + column + 8, nullptr, 10);
  check(value <= text_size);
}

void check_plans(std::string_view bytes, const json::Value* value) {
  for (wire::Direction direction : kDirections) {
    // The command line's reader.
    auto request = sync::plan_request(direction, bytes);
    if (request) {
      check(request->direction == direction);
      if (request->round_timeout_secs)
        check(*request->round_timeout_secs >= 1 && *request->round_timeout_secs <= 3600);
      if (request->plan.is_object()) check(!request->plan.contains("roundTimeoutSecs"));
      // What the daemon receives, read and checked as it does.
      std::string compact = json::dump(request->plan);
      auto text = json::check(compact);
      check(text.has_value());
      auto raw = sync::read_raw_plan(direction, *text);
      if (!raw) {
        check_plan_error(direction, raw.error(), compact.size());
      } else if (auto checked = sync::check_plan(*raw, kHome)) {
        check_checked_plan(*checked);
      }
    }
    // The bytes as written, repeated keys and white space included.
    auto raw = sync::parse_raw_plan(direction, bytes);
    if (!raw) {
      check(raw.error().message() == sync::invalid_plan_context(direction));
    } else {
      check(value != nullptr);
      if (auto checked = sync::check_plan(*raw, kHome)) check_checked_plan(*checked);
    }
  }
}

void check_url(std::string_view bytes) {
  auto url = net::parse_url(bytes);
  if (!url) {
    check(!url.error().message().empty());
    return;
  }
  std::string href = url->serialize();
  auto again = net::parse_url(href);
  check(again.has_value() && again->serialize() == href && again->host == url->host &&
        again->port == url->port && again->path == url->path);
  if (url->special() && url->scheme != "file") check(!url->host.empty());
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

  } else {
    check(!value.error().message.empty() && value.error().line >= 1);
  }
  check_plans(bytes, value ? &*value : nullptr);
  check_url(bytes);

  // A request the line stands for is written back and read again the same.
  wire::Routed in = wire::route_line(std::string(bytes));
  if (auto task = task_of(in)) check_task_round_trip(*task);
  if (auto* sync = std::get_if<wire::PendingSync>(&in)) check_sync_round_trip(sync->request());
  if (auto* rejected = std::get_if<wire::Rejected>(&in)) check(!rejected->message.empty());
  (void)json::dump(wire::error_value(std::holds_alternative<wire::Rejected>(in)
                                         ? std::get<wire::Rejected>(in).message
                                         : std::string()));
  return 0;
}
