#include "daemon/ship_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/decode.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/path.hpp"
#include "daemon/log_upload.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "task/names.hpp"
#include "task/records.hpp"

namespace radu::daemon {

namespace asio = boost::asio;

namespace {

// The tasks whose worker runs in this process, keyed by tasks directory and
// id. The mutex is held only to look up, insert or remove.
struct Registry {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> running;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: workers may outlive statics
  return *r;
}

// Holds a task's place in the registry until the worker is gone, on every
// way out (also when the daemon ends and drops the suspended worker).
class RegistryEntry {
 public:
  explicit RegistryEntry(std::pair<std::string, std::string> key) : key_(std::move(key)) {}
  RegistryEntry(RegistryEntry&& other) noexcept : key_(std::move(other.key_)), owns_(other.owns_) {
    other.owns_ = false;
  }
  RegistryEntry& operator=(RegistryEntry&&) = delete;
  ~RegistryEntry() {
    if (!owns_) return;
    std::lock_guard lock(registry().mutex);
    registry().running.erase(key_);
  }

 private:
  std::pair<std::string, std::string> key_;
  bool owns_ = true;
};

std::optional<std::uint64_t> unsigned_value(const json::Value& value) {
  if (value.kind() == json::Kind::Uint) return value.as_uint();
  return std::nullopt;
}

std::optional<Cursor> read_cursor(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::uint64_t> seq, offset;
  for (const json::Member& member : value.as_object()) {
    std::optional<std::uint64_t>* slot = member.key == "seq"      ? &seq
                                         : member.key == "offset" ? &offset
                                                                  : nullptr;
    if (!slot || *slot) return std::nullopt;  // unknown or repeated
    *slot = unsigned_value(member.value);
    if (!*slot) return std::nullopt;
  }
  if (!seq || !offset) return std::nullopt;
  return Cursor{*seq, *offset};
}

// The current size of a source; a failed lookup (not there yet) counts as 0.
std::uint64_t source_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Exactly `length` bytes of `path` from `offset`; runs on the blocking pool.
Result<std::string> read_piece(const std::string& path, std::uint64_t offset,
                               std::uint64_t length) {
  // O_NONBLOCK: a FIFO put in a source's place does not hold the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_errno();
  std::string bytes(length, '\0');
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n =
        ::pread(fd.get(), bytes.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    if (n == 0)
      return fail("the source ended after " + std::to_string(offset + got) + " bytes, expected " +
                  std::to_string(offset + length));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

// One worker's state.
struct ShipState {
  task::RawShipConfig config;
  std::shared_ptr<const ShipContext> context;
  std::string id;
  Progress progress;
  // As recorded in <id>.ship-flight; the stopped streams are those of
  // earlier workers and this one's.
  Flight flight;
  bool halted = false;

  const std::string& tasks_dir() const { return context->tasks_dir; }
  std::string file(task::File kind) const { return task::task_file_path(tasks_dir(), id, kind); }
  // Whether the stream gets no more pieces: stopped, or its final marker
  // is recorded.
  bool closed(const std::string& name) const {
    return flight.stopped.contains(name) ||
           (flight.finals && flight.finals->streams.contains(name));
  }
  ShipUpload upload(const std::string& name, std::optional<PiecePlace> piece, std::string body,
                    std::optional<std::uint64_t> end_ms) const {
    // An upload needs the target alone, not the declared files: copying
    // them for every piece would cost a task with many files dearly.
    task::RawShipConfig target{config.url, config.token, config.stream, {}};
    return ShipUpload{std::move(target), context->timing, tasks_dir(), id, name, piece,
                      std::move(body),   end_ms};
  }
};

// The task's end, when its record is there and valid.
std::optional<task::ExitFact> read_end(const ShipState& state) {
  auto bytes = files::read_record(state.file(task::File::Exit));
  if (!bytes) return std::nullopt;
  auto fact = task::read_exit_fact(*bytes);
  if (!fact || !task::check_exit_fact(*fact)) return std::nullopt;
  return std::move(*fact);
}

// Replaces <id>.ship-flight with the state's record, flushed with its
// directory: what it says must hold after a crash before anything it
// covers is sent.
asio::awaitable<Status> record_flight(const ShipState& state) {
  auto job = [path = state.file(task::File::ShipFlight), record = encode_flight(state.flight)] {
    return files::write_atomic(path, record);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

// Gives up on a stream for good: the message goes to <id>.ship-error and
// the stream into the record, so that no later worker sends it more.
asio::awaitable<Status> stop_stream(ShipState& state, std::string name, std::string message) {
  if (!message.empty()) write_ship_error(state.tasks_dir(), state.id, message);
  state.flight.stopped.insert(name);
  co_return co_await record_flight(state);
}

// Ships the stream's pieces until it is caught up with its source, closed,
// or the task halted. Fails only when a record cannot be written.
asio::awaitable<Status> drain(ShipState& state, const std::string& name,
                              std::optional<std::uint64_t> end_ms) {
  const std::string source = ship_source_path(state.config, state.tasks_dir(), state.id, name);
  for (;;) {
    if (state.halted || state.closed(name)) co_return Status{};
    const Cursor cursor = state.progress.names[name];
    const std::uint64_t size = source_size(source);
    // A piece recorded in flight at the cursor goes again as it went, not
    // cut anew from a source that has grown since.
    const std::optional<PieceInFlight>& sent = state.flight.piece;
    const bool again =
        sent && sent->name == name && sent->seq == cursor.seq && sent->offset == cursor.offset;
    if (size < cursor.offset) {
      co_return co_await stop_stream(state, name,
                                     name + ": source shrank from " +
                                         std::to_string(cursor.offset) + " to " +
                                         std::to_string(size) + " bytes; shipping stopped");
    }
    if (again && size - cursor.offset < sent->length) {
      co_return co_await stop_stream(
          state, name,
          name + ": source shrank to " + std::to_string(size) + " bytes under chunk " +
              std::to_string(cursor.seq) + " sent before (" + std::to_string(sent->length) +
              " bytes from " + std::to_string(cursor.offset) + "); shipping stopped");
    }
    if (!again && size == cursor.offset) co_return Status{};
    const std::uint64_t length =
        again ? sent->length : std::min(size - cursor.offset, kMaxPieceBytes);

    auto read_job = [source, offset = cursor.offset, length] {
      return read_piece(source, offset, length);
    };
    Result<std::string> bytes = co_await rt::run_blocking(std::move(read_job));
    if (!bytes) {
      co_return co_await stop_stream(state, name,
                                     name + ": reading chunk " + std::to_string(cursor.seq) +
                                         " failed: " + bytes.error().render());
    }

    if (!again) {
      state.flight.piece = PieceInFlight{name, cursor.seq, cursor.offset, length};
      Status recorded = co_await record_flight(state);
      if (!recorded) co_return recorded;
    }
    const UploadOutcome outcome = co_await ship_put_piece(
        state.context->client,
        state.upload(name, PiecePlace{cursor.seq, cursor.offset}, std::move(*bytes), end_ms));
    if (outcome == UploadOutcome::StreamStopped)
      co_return co_await stop_stream(state, name, std::string());
    if (outcome == UploadOutcome::Halted) state.halted = true;
    if (outcome != UploadOutcome::Delivered) co_return Status{};

    state.progress.names[name] = Cursor{cursor.seq + 1, cursor.offset + length};
    auto write_job = [path = state.file(task::File::ShipProgress),
                      record = encode_progress(state.progress)] {
      return task::write_ship_record(path, record);
    };
    Status written = co_await rt::run_blocking(std::move(write_job));
    if (!written) co_return written;
  }
}

// The final markers, after a pass that knew the task's end. They are all
// recorded before the first is sent, and a marker recorded by an earlier
// worker is sent as it was: a stream the door may have seen closed is never
// closed again with other numbers, nor sent more pieces.
asio::awaitable<Status> send_final_markers(ShipState& state, const task::ExitFact& end) {
  const std::vector<std::string> names = ship_stream_names(state.config);
  if (!state.flight.finals) {
    Flight::Finals finals{end.code, {}};
    for (const std::string& name : names)
      if (!state.closed(name)) finals.streams.emplace(name, state.progress.names[name]);
    state.flight.finals = std::move(finals);
    Status recorded = co_await record_flight(state);
    if (!recorded) co_return recorded;
  }
  const Flight::Finals& finals = *state.flight.finals;
  for (const std::string& name : names) {
    if (state.halted) co_return Status{};
    const auto closed_at = finals.streams.find(name);
    if (state.flight.stopped.contains(name) || closed_at == finals.streams.end()) continue;
    const UploadOutcome outcome = co_await ship_put_piece(
        state.context->client,
        state.upload(name, std::nullopt, final_marker(closed_at->second, finals.exit_code),
                     end.ended_at));
    if (outcome == UploadOutcome::Halted) state.halted = true;
    if (outcome == UploadOutcome::StreamStopped) {
      Status stopped = co_await stop_stream(state, name, std::string());
      if (!stopped) co_return stopped;
    }
  }
  co_return Status{};
}

// What a worker starts from: the checked capability and the recorded
// cursors (empty when the progress record is missing, unreadable or
// invalid); or nothing to do, when an earlier worker has marked the task
// done.
struct WorkerStart {
  bool done = false;
  task::RawShipConfig config;
  Progress progress;
  Flight flight;  // empty when the record is missing, unreadable or invalid
};

// Reads the records, which hold an entry per declared file and may be as
// large as a start request allows; runs on the blocking pool.
Result<WorkerStart> read_worker_start(const std::string& tasks_dir, const std::string& id,
                                      bool allow_loopback_http) {
  WorkerStart start;
  // The sweep chose the task from a scan; a worker that ended since then
  // has marked it done.
  if (files::exists(task::task_file_path(tasks_dir, id, task::File::ShipDone), false)) {
    start.done = true;
    return start;
  }
  start.config = TRY(task::load_ship_config(tasks_dir, id, allow_loopback_http));
  if (auto record =
          files::read_record(task::task_file_path(tasks_dir, id, task::File::ShipProgress),
                             task::kMaxShipRecordBytes)) {
    if (auto progress = read_progress(*record)) start.progress = std::move(*progress);
  }
  if (auto record = files::read_record(task::task_file_path(tasks_dir, id, task::File::ShipFlight),
                                       task::kMaxShipRecordBytes)) {
    if (auto flight = read_flight(*record)) start.flight = std::move(*flight);
  }
  return start;
}

// Ships the task, or answers nullopt without shipping when it is done
// already.
asio::awaitable<std::optional<Status>> run_worker(std::shared_ptr<const ShipContext> context,
                                                  std::string id) {
  ShipState state;
  state.context = context;
  state.id = id;
  auto read_job = [tasks_dir = context->tasks_dir, id,
                   loopback = context->timing.allow_loopback_http] {
    return read_worker_start(tasks_dir, id, loopback);
  };
  Result<WorkerStart> start = co_await rt::run_blocking(std::move(read_job));
  if (!start) co_return fail(std::move(start.error()));
  if (start->done) co_return std::nullopt;
  state.config = std::move(start->config);
  state.progress = std::move(start->progress);
  state.flight = std::move(start->flight);

  const std::vector<std::string> names = ship_stream_names(state.config);
  for (const std::string& name : names) state.progress.names.try_emplace(name);

  // A piece that an earlier worker handed to the door is settled first: the
  // record holds one piece, and another stream's would take its place.
  if (state.flight.piece &&
      std::find(names.begin(), names.end(), state.flight.piece->name) != names.end()) {
    const std::optional<task::ExitFact> end = read_end(state);
    const std::string name = state.flight.piece->name;
    Status drained = co_await drain(state, name, end ? std::optional(end->ended_at) : std::nullopt);
    if (!drained) co_return drained;
  }

  for (;;) {
    const std::optional<task::ExitFact> end = read_end(state);
    const std::optional<std::uint64_t> end_ms =
        end ? std::optional<std::uint64_t>(end->ended_at) : std::nullopt;
    for (const std::string& name : names) {
      if (state.halted) co_return Status{};
      Status drained = co_await drain(state, name, end_ms);
      if (!drained) co_return drained;
    }
    if (state.halted) co_return Status{};
    if (end) co_return co_await send_final_markers(state, *end);
    co_await rt::sleep(context->timing.poll_pause);
  }
}

asio::awaitable<void> registered_worker(RegistryEntry entry,
                                        std::shared_ptr<const ShipContext> context,
                                        std::string id) {
  co_await ship_worker(std::move(context), std::move(id));
}

// Starts the task's worker unless one runs already; answers whether it did.
bool start_worker(const asio::any_io_executor& executor, std::shared_ptr<const ShipContext> context,
                  const std::string& id) {
  auto key = std::pair(context->tasks_dir, id);
  {
    std::lock_guard lock(registry().mutex);
    if (!registry().running.insert(key).second) return false;
  }
  rt::start_detached(executor, registered_worker(RegistryEntry(std::move(key)), context, id),
                     "log shipping failed");
  return true;
}

}  // namespace

namespace {

// `cursors` as a JSON object, each name to {"<seq_key>":seq,"<offset_key>":
// offset}, in the map's order. Written out directly: the records holding it
// are rewritten after every piece, and an ordered_json would look up each
// name among those inserted before it.
void append_cursors(std::string& record, const std::map<std::string, Cursor>& cursors,
                    std::string_view seq_key, std::string_view offset_key) {
  record += '{';
  bool first = true;
  for (const auto& [name, cursor] : cursors) {
    if (!first) record += ',';
    first = false;
    json::append_string(record, name);
    record += ":{\"";
    record += seq_key;
    record += "\":" + std::to_string(cursor.seq) + ",\"";
    record += offset_key;
    record += "\":" + std::to_string(cursor.offset) + "}";
  }
  record += '}';
}

}  // namespace

std::string encode_progress(const Progress& progress) {
  std::string record = R"({"names":)";
  append_cursors(record, progress.names, "seq", "offset");
  record += "}\n";
  return record;
}

std::optional<Progress> read_progress(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* names = nullptr;
  for (const json::Member& member : value->as_object()) {
    if (member.key != "names" || names) return std::nullopt;
    names = &member.value;
  }
  if (!names || !names->is_object()) return std::nullopt;
  Progress progress;
  for (const json::Member& member : names->as_object()) {
    auto cursor = read_cursor(member.value);
    if (!cursor || !progress.names.try_emplace(member.key, *cursor).second) return std::nullopt;
  }
  return progress;
}

namespace {

// <id>.ship-flight is read leniently: keys it does not know are skipped, so
// that a later worker can add one without an earlier one dropping the record
// (and with it the piece in flight) the way the progress reader would.
constexpr json::RecordOptions kFlightKeys{json::UnknownKeys::Ignore, json::RepeatedKeys::Refuse,
                                          /*positional=*/false};

const json::Record<PieceInFlight>& piece_record() {
  static const auto record = json::Record<PieceInFlight>("struct PieceInFlight", kFlightKeys)
                                 .field("name", &PieceInFlight::name)
                                 .field("seq", &PieceInFlight::seq)
                                 .field("offset", &PieceInFlight::offset)
                                 .field("length", &PieceInFlight::length);
  return record;
}

}  // namespace

// Found by the decoder's optional reader through argument-dependent lookup.
Status read_value(const json::Value& v, PieceInFlight& out) {
  return piece_record().read_into(v, out);
}

namespace {

const json::Record<Cursor>& closed_at_record() {
  static const auto record = json::Record<Cursor>("struct ClosedAt", kFlightKeys)
                                 .field("chunks", &Cursor::seq)
                                 .field("size", &Cursor::offset);
  return record;
}

Status read_closed_streams(Flight::Finals& out, const json::Value& v) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  for (const json::Member& member : v.as_object()) {
    Cursor closed_at = TRY(closed_at_record().read(member.value));
    if (!out.streams.emplace(member.key, closed_at).second)
      return json::duplicate_field(member.key);
  }
  return {};
}

const json::Record<Flight::Finals>& finals_record() {
  // The exit code is required, and may be null (a task ended by a signal).
  static const auto record = json::Record<Flight::Finals>("struct Finals", kFlightKeys)
                                 .field("exitCode", json::Presence::Required,
                                        [](Flight::Finals& out, const json::Value& v) {
                                          return json::read_value(v, out.exit_code);
                                        })
                                 .field("streams", json::Presence::Required, read_closed_streams);
  return record;
}

Status read_finals(Flight& out, const json::Value& v) {
  if (v.is_null()) {
    out.finals.reset();
    return {};
  }
  out.finals = TRY(finals_record().read(v));
  return {};
}

Status read_stopped(Flight& out, const json::Value& v) {
  std::vector<std::string> names;
  TRY(json::read_value(v, names));
  out.stopped = std::set<std::string>(names.begin(), names.end());
  return {};
}

const json::Record<Flight>& flight_record() {
  static const auto record = json::Record<Flight>("struct Flight", kFlightKeys)
                                 .field("piece", &Flight::piece)
                                 .field("finals", json::Presence::Optional, read_finals)
                                 .field("stopped", json::Presence::Optional, read_stopped);
  return record;
}

}  // namespace

std::string encode_flight(const Flight& flight) {
  std::string record = R"({"piece":)";
  if (const auto& piece = flight.piece) {
    record += R"({"name":)";
    json::append_string(record, piece->name);
    record += R"(,"seq":)" + std::to_string(piece->seq) + R"(,"offset":)" +
              std::to_string(piece->offset) + R"(,"length":)" + std::to_string(piece->length) + "}";
  } else {
    record += "null";
  }
  record += R"(,"finals":)";
  if (const auto& finals = flight.finals) {
    record += R"({"exitCode":)";
    record += finals->exit_code ? std::to_string(*finals->exit_code) : "null";
    record += R"(,"streams":)";
    append_cursors(record, finals->streams, "chunks", "size");
    record += "}";
  } else {
    record += "null";
  }
  record += R"(,"stopped":[)";
  bool first = true;
  for (const std::string& name : flight.stopped) {
    if (!first) record += ',';
    first = false;
    json::append_string(record, name);
  }
  record += "]}\n";
  return record;
}

std::optional<Flight> read_flight(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  auto flight = flight_record().read(*value);
  if (!flight) return std::nullopt;
  if (flight->piece && (flight->piece->length == 0 || flight->piece->length > kMaxPieceBytes))
    return std::nullopt;
  return std::move(*flight);
}

std::string final_marker(const Cursor& closed_at, std::optional<std::int32_t> exit_code) {
  nlohmann::json marker = {{"chunks", closed_at.seq}, {"size", closed_at.offset}};
  marker["exitCode"] = exit_code ? nlohmann::json(*exit_code) : nlohmann::json(nullptr);
  return json::dump(marker);
}

std::vector<std::string> ship_stream_names(const task::RawShipConfig& config) {
  std::vector<std::string> names = {"output"};
  for (const task::ShipFile& file : config.files) names.push_back(file.name);
  return names;
}

std::string ship_source_path(const task::RawShipConfig& config, const std::string& tasks_dir,
                             std::string_view id, std::string_view name) {
  for (const task::ShipFile& file : config.files)
    if (file.name == name) return file.path;
  return task::task_file_path(tasks_dir, id, task::File::Log);
}

bool ship_worker_due(const task::TaskEntries& task) {
  // Without <id>.meta or <id>.exit the supervisor child has not reported the
  // task yet.
  return task.ship && !task.ship_done && !task.launch_error && (task.meta || task.exit_entry);
}

bool spawn_ship_worker(const asio::any_io_executor& executor,
                       std::shared_ptr<const ShipContext> context, const std::string& id) {
  const auto there = [&](task::File kind) {
    return files::exists(task::task_file_path(context->tasks_dir, id, kind), false);
  };
  task::TaskEntries entries;
  entries.ship = there(task::File::Ship);
  entries.ship_done = there(task::File::ShipDone);
  entries.launch_error = there(task::File::LaunchError);
  entries.meta = there(task::File::Meta);
  entries.exit_entry = there(task::File::Exit);
  if (!ship_worker_due(entries)) return false;
  return start_worker(executor, std::move(context), id);
}

void start_ship_workers(const asio::any_io_executor& executor,
                        std::shared_ptr<const ShipContext>& context, const std::string& tasks_dir,
                        const task::ShipTiming& timing, const std::vector<std::string>& due_ids) {
  if (!context) {
    auto client = net::make_client(executor, ship_client_settings());
    if (!client) {
      log::warn(log::target::ship, "cannot build the shipping client",
                {{"error", client.error().render()}});
      return;
    }
    context =
        std::make_shared<const ShipContext>(ShipContext{tasks_dir, timing, std::move(*client)});
  }
  for (const std::string& id : due_ids) start_worker(executor, context, id);
}

bool ship_worker_running(const std::string& tasks_dir, const std::string& id) {
  std::lock_guard lock(registry().mutex);
  return registry().running.contains(std::pair(tasks_dir, id));
}

asio::awaitable<void> ship_worker(std::shared_ptr<const ShipContext> context, std::string id) {
  auto done_job = [path = task::task_file_path(context->tasks_dir, id, task::File::ShipDone)] {
    return task::write_ship_record(path, "true\n");
  };
  Status outcome;
  try {
    std::optional<Status> shipped = co_await run_worker(context, id);
    if (!shipped) co_return;  // done by an earlier worker
    outcome = std::move(*shipped);
    // Every end is marked, so later sweeps leave the task alone; a failed
    // write of the mark is ignored.
    (void)co_await rt::run_blocking(std::move(done_job));
  } catch (const boost::system::system_error& e) {
    // The daemon is ending (its blocking pool stopped): not an end of the
    // worker, so the next daemon resumes it.
    if (e.code() == asio::error::operation_aborted) co_return;
    throw;
  }
  if (!outcome)
    log::warn(log::target::ship, "log shipping failed",
              {{"error", outcome.error().message()}, {"id", id}});
}

}  // namespace radu::daemon
