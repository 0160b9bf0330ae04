/*
 * Reads request lines into Routed values and writes the client's request frames. route_line checks
 * the line once with json::check; the Record tables, built once as function-local statics, then
 * read fields from that checked text. Status ids and sync plans stay as RawValue views into a
 * shared copy of the line, so StatusIds, its Cursor and PendingSync each hold a shared_ptr that
 * keeps those bytes alive. The frame writers build nlohmann::ordered_json objects so keys come out
 * in insertion order, except list_frame and sync_frame, which assemble text by hand.
 */
#include "wire/protocol.hpp"

#include <algorithm>
#include <array>

#include "base/json_write.hpp"

namespace radu::wire {
namespace {

using json::Record;
using json::Value;

const Record<task::Start>& start_record() {
  // The keys match the ones start_frame writes, besides "op", so a frame the client writes reads
  // back through this record.
  static const auto r = Record<task::Start>("struct variant Task::Start")
                            .field("id", &task::Start::id)
                            .field("command", &task::Start::command)
                            .field("cwd", &task::Start::cwd)
                            .field("max_lifetime_secs", &task::Start::max_lifetime_secs)
                            .field_or_default("stderr", &task::Start::stderr_mode)
                            .field("ring_session", &task::Start::ring_session)
                            .field("ship_url", &task::Start::ship_url)
                            .field("ship_token", &task::Start::ship_token)
                            .field("ship_stream", &task::Start::ship_stream)
                            .field_or_default("ship_file", &task::Start::ship_file);
  return r;
}

const Record<task::Status>& status_record() {
  static const auto r =
      Record<task::Status>("struct variant Task::Status").field("id", &task::Status::id);
  return r;
}

const Record<task::Log>& log_record() {
  static const auto r = Record<task::Log>("struct variant Task::Log")
                            .field("id", &task::Log::id)
                            .field("offset", &task::Log::offset)
                            .field("max_bytes", &task::Log::max_bytes);
  return r;
}

const Record<task::Signal>& signal_record() {
  static const auto r = Record<task::Signal>("struct variant Task::Signal")
                            .field("id", &task::Signal::id)
                            .field("grace_ms", &task::Signal::grace_ms);
  return r;
}

const Record<task::List>& list_record() {
  static const auto r = Record<task::List>("struct variant Task::List");
  return r;
}

// The fields of a sync request, read into SyncRequest or into PendingSync
// (whose plan is left as text).
template <class R>
const Record<R>& sync_record_of() {
  // One static is made per R. The keys are the camelCase ones sync_frame writes, unlike the
  // snake_case task keys.
  static const auto r = Record<R>("struct SyncRequest")
                            .field("direction", &R::direction)
                            .field("plan", &R::plan)
                            .field("roundTimeoutSecs", &R::round_timeout_secs);
  return r;
}

// A status request whose ids are left as text: the same checks, and so the
// same errors, as reading them into a list of strings.
struct StatusText {
  // The checked text of the "id" array, pointing into the request line.
  json::RawValue id;
  // The number of strings, counted while checking, so StatusIds::size() needs no second pass.
  std::size_t count = 0;
};

// Walks the array once, checking each element is a string and counting it, without decoding any.
// For example, ["a","b"] gives a count of 2, while ["a",3] fails at the 3, expecting "a string".
Status read_id_text(StatusText& out, const json::RawValue& v) {
  if (!v.is_array()) return json::invalid_type(v.shallow(), "a sequence");
  std::size_t count = 0;
  json::RawValue::Elements elements(v);
  for (json::RawValue item; elements.next(item); ++count)
    if (!item.is_string()) return json::invalid_type(item.shallow(), "a string");
  out.id = v;
  out.count = count;
  return {};
}

const Record<StatusText>& status_text_record() {
  static const auto r =
      Record<StatusText>("struct variant Task::Status")
          .field(
              "id", json::Presence::Required,
              [](StatusText& out, const Value& v) { return read_value(v, out.id); }, read_id_text);
  return r;
}

// Positions matter: task_of switches on these same indexes, and kStatusOp must stay the index of
// "status".
constexpr std::array<std::string_view, 5> kTaskOps = {"start", "status", "log", "signal", "list"};
constexpr std::string_view kTaskExpecting = "internally tagged enum Task";
constexpr std::size_t kStatusOp = 1;

template <class T>
Result<Task> as_task(Result<T>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Task(std::move(*r));
}

// The text of `op` when it is a string.
std::optional<std::string> string_of(const std::optional<json::RawValue>& op) {
  // An absent "op" or one that is not a string gives nullopt, so routing falls to the task path,
  // where read_found_tag reports it.
  if (!op || !op->is_string()) return std::nullopt;
  std::string text;
  op->string(text);
  return text;
}

// The task record named by the index of its "op".
template <class V>
Result<Task> task_of(std::size_t op, const V& frame) {
  switch (op) {
    case 0: return as_task(start_record().read(frame));
    case 1: return as_task(status_record().read(frame));
    case 2: return as_task(log_record().read(frame));
    case 3: return as_task(signal_record().read(frame));
    // The default branch is the "list" entry, index 4.
    default: return as_task(list_record().read(frame));
  }
}

nlohmann::ordered_json optional_string(const std::optional<std::string>& s) {
  // An absent string becomes JSON null, so the key is written either way.
  if (s) return *s;
  return nullptr;
}

}  // namespace

Status read_value(const Value& v, StderrMode& out) {
  // The Value and RawValue overloads each carry their own copy of these names, so a new mode must
  // be added to both.
  static constexpr json::Variant<StderrMode> kModes[] = {{"merge", StderrMode::Merge},
                                                         {"separate", StderrMode::Separate}};
  return json::read_variant(v, out, kModes);
}

Status read_value(const Value& v, Direction& out) {
  static constexpr json::Variant<Direction> kDirections[] = {
      {"down", Direction::Down},
      {"archive-up", Direction::ArchiveUp},
      {"archive-down", Direction::ArchiveDown}};
  return json::read_variant(v, out, kDirections);
}

Status read_value(const json::RawValue& v, StderrMode& out) {
  static constexpr json::Variant<StderrMode> kModes[] = {{"merge", StderrMode::Merge},
                                                         {"separate", StderrMode::Separate}};
  return json::read_variant(v, out, kModes);
}

Status read_value(const json::RawValue& v, Direction& out) {
  static constexpr json::Variant<Direction> kDirections[] = {
      {"down", Direction::Down},
      {"archive-up", Direction::ArchiveUp},
      {"archive-down", Direction::ArchiveDown}};
  return json::read_variant(v, out, kDirections);
}

// list_ is declared before count_, so it is already built when count_ reads its size.
StatusIds::StatusIds(std::vector<std::string> ids)
    : list_(std::make_shared<const std::vector<std::string>>(std::move(ids))),
      count_(list_->size()) {}

StatusIds::StatusIds(std::shared_ptr<const std::string> line, json::RawValue array,
                     std::size_t count)
    : line_(std::move(line)), array_(array), count_(count) {}

// The cursor copies the shared pointers, so it keeps the line or the list alive by itself.
StatusIds::Cursor StatusIds::cursor() const { return Cursor(line_, array_, list_); }

std::vector<std::string> StatusIds::to_vector() const {
  std::vector<std::string> ids;
  // count_ is known up front, so one reserve suffices.
  ids.reserve(count_);
  Cursor c = cursor();
  for (std::string id; c.next(id);) ids.push_back(id);
  return ids;
}

StatusIds::Cursor::Cursor(std::shared_ptr<const std::string> line, json::RawValue array,
                          std::shared_ptr<const std::vector<std::string>> list)
    : line_(std::move(line)), elements_(array), list_(std::move(list)) {}

bool StatusIds::Cursor::next(std::string& id) {
  // A StatusIds built from a vector has list_ set and is read from it. Otherwise the elements are
  // walked in the line's text.
  if (list_) {
    if (index_ == list_->size()) return false;
    id = (*list_)[index_++];
    return true;
  }
  json::RawValue item;
  if (!elements_.next(item)) return false;
  // Each element was already checked to be a string by read_id_text, so no type check is made
  // here.
  item.string(id);
  return true;
}

SyncRequest PendingSync::request() const {
  // The plan tree is built only here, so a request refused before this point never pays for it.
  return SyncRequest{direction, plan.to_nlohmann(), round_timeout_secs};
}

Routed route_line(std::string line) {
  // Shared, so that what a request keeps as text (status ids, a sync plan)
  // can hold the line; the bytes never move.
  auto text = std::make_shared<const std::string>(std::move(line));
  auto frame = json::check(*text);
  if (!frame) return Rejected{"invalid request frame: " + frame.error().render()};
  // Routing and the tag look at the same member: found once.
  const std::optional<json::RawValue> op_value = frame->find("op");
  if (auto op = string_of(op_value)) {
    // "reexec" is answered before any other key is read, so the rest of the object is never
    // checked.
    if (*op == "reexec") return ReexecFrame{};
    if (*op == "sync") {
      auto sync = sync_record_of<PendingSync>().read(*frame);
      if (!sync) return Rejected{"invalid sync request: " + sync.error().render()};
      // The record read from *frame points into *text, so the request stores text to keep its plan
      // valid.
      sync->line = text;
      return std::move(*sync);
    }
  }
  // The already-found op_value is passed in, so "op" is not searched for again. A missing,
  // non-string or unknown op is reported with kTaskExpecting.
  auto op = json::read_found_tag(*frame, op_value, "op", kTaskOps, kTaskExpecting);
  if (!op) return Rejected{op.error().render()};
  // A status request skips status_record, which would decode the ids. Its ids stay as text with
  // their count.
  if (*op == kStatusOp) {
    auto status = status_text_record().read(*frame);
    if (!status) return Rejected{status.error().render()};
    return StatusIds(text, status->id, status->count);
  }
  auto task = task_of(*op, *frame);
  if (!task) return Rejected{task.error().render()};
  return std::move(*task);
}

nlohmann::json error_value(std::string_view message) {
  return nlohmann::json{{"error", std::string(message)}};
}

void write_stderr_entry(nlohmann::ordered_json& obj, StderrMode mode) {
  obj["stderr"] = std::string(to_string(mode));
}

std::string start_frame(const task::Start& start, std::string_view cwd) {
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["op"] = "start";
  f["id"] = start.id;
  f["command"] = optional_string(start.command);
  f["cwd"] = std::string(cwd);
  f["max_lifetime_secs"] = start.max_lifetime_secs;
  write_stderr_entry(f, start.stderr_mode);
  f["ring_session"] = optional_string(start.ring_session);
  f["ship_url"] = optional_string(start.ship_url);
  if (start.ship_token) f["ship_token"] = *start.ship_token;
  f["ship_stream"] = optional_string(start.ship_stream);
  f["ship_file"] = start.ship_file;
  return json::dump(f);
}

std::string status_frame(const task::Status& status) {
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["op"] = "status";
  f["id"] = status.id;
  return json::dump(f);
}

std::string log_frame(const task::Log& log) {
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["op"] = "log";
  f["id"] = log.id;
  f["offset"] = log.offset;
  f["max_bytes"] = log.max_bytes;
  return json::dump(f);
}

std::string signal_frame(const task::Signal& signal) {
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["op"] = "signal";
  f["id"] = signal.id;
  f["grace_ms"] = signal.grace_ms;
  return json::dump(f);
}

// A fixed literal, since the list request carries no fields.
std::string list_frame() { return "{\"op\":\"list\"}"; }

std::string task_frame(const Task& task, std::string_view cwd) {
  struct Writer {
    std::string_view cwd;
    std::string operator()(const task::Start& t) const { return start_frame(t, cwd); }
    std::string operator()(const task::Status& t) const { return status_frame(t); }
    std::string operator()(const task::Log& t) const { return log_frame(t); }
    std::string operator()(const task::Signal& t) const { return signal_frame(t); }
    std::string operator()(const task::List&) const { return list_frame(); }
  };
  // Only the Start case uses cwd. The other writers ignore it.
  return std::visit(Writer{cwd}, task);
}

std::string sync_frame(const SyncRequest& request) {
  // Built by hand so the key order is fixed without an ordered tree around the plan.
  std::string out = "{\"op\":\"sync\",\"direction\":";
  json::append_string(out, to_string(request.direction));
  out += ",\"plan\":";
  out += json::dump(request.plan);
  // An absent timeout omits the key entirely. A timeout of 30 appends ,"roundTimeoutSecs":30
  // before the closing brace.
  if (request.round_timeout_secs) {
    out += ",\"roundTimeoutSecs\":";
    out += std::to_string(*request.round_timeout_secs);
  }
  out += '}';
  return out;
}

}  // namespace radu::wire
