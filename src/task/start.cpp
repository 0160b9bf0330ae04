#include "task/start.hpp"

#include <sys/stat.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/files.hpp"
#include "rt/blocking.hpp"
#include "rt/process.hpp"
#include "rt/time.hpp"
#include "task/records.hpp"
#include "task/ship.hpp"

namespace radu::task {

namespace asio = boost::asio;
using Json = nlohmann::json;

std::vector<std::string> worker_command(const std::string& program_name,
                                        const std::string& tasks_dir, const std::string& id,
                                        const std::string& ring_config) {
  return {program_name, "__worker", tasks_dir, id, ring_config};
}

namespace {

// The task's working directory: canonical, and a directory.
Result<std::string> canonical_dir(const std::optional<std::string>& cwd) {
  std::string dir = TRY(files::canonical_cwd(cwd));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail_errno();
  if (!S_ISDIR(st.st_mode)) return fail("cwd is not a directory");
  return dir;
}

// Checks and files of a start, up to the running supervisor child. Answers
// the read end of the child's standard output, which it closes once its
// records are written.
Result<UniqueFd> prepare_and_launch(const wire::task::Start& req, const Context& setup) {
  if (!req.command) return fail("missing command in start request");
  TRY(validate_task_id(req.id));
  if (req.ring_session) TRY(validate_ring_session(*req.ring_session));
  if (req.max_lifetime_secs < 1 || req.max_lifetime_secs > kMaxLifetimeSecs)
    return fail("invalid max lifetime");
  std::string cwd = TRY(canonical_dir(req.cwd));
  auto ship = TRY(parse_ship_options(req.ship_url, req.ship_token, req.ship_stream, req.ship_file,
                                     cwd, setup.timing.ship.allow_loopback_http));

  const std::string& dir = setup.tasks_dir;
  if (auto reserved = files::create_exclusive(task_file_path(dir, req.id, File::Log), 0600);
      !reserved)
    return fail(
        std::move(reserved.error()).context("task id already reserved or log cannot be created"));
  TRY(write_request_record(
      task_file_path(dir, req.id, File::Request),
      {*req.command, cwd, req.max_lifetime_secs, req.stderr_mode, req.ring_session}));
  if (ship) TRY(write_ship_config(dir, req.id, *ship));

  rt::SpawnOptions spawn;
  spawn.program = setup.worker_executable;
  spawn.argv = worker_command(setup.program_name, dir, req.id, setup.ring_config);
  spawn.new_session = true;
  spawn.stdin_mode = rt::Stdio::null();
  spawn.stdout_mode = rt::Stdio::pipe();
  spawn.stderr_mode = rt::Stdio::inherit();
  // The daemon keeps no other handle: the reaper collects the child's status.
  rt::Child child = TRY(rt::spawn_process(spawn));
  return std::move(child.stdout_pipe);
}

asio::awaitable<void> readable(asio::posix::stream_descriptor& out) {
  co_await out.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

// One pause of the handshake, which ends early when the supervisor's
// standard output ends: it closes it once <id>.meta or <id>.launch-error is
// written (or it exits). After that end, pauses are plain sleeps.
asio::awaitable<void> pause_until_ready(asio::posix::stream_descriptor& out, rt::Duration pause) {
  if (!out.is_open()) {
    co_await rt::sleep(pause);
    co_return;
  }
  if (!co_await rt::with_deadline(readable(out), pause)) co_return;
  char buf[512];
  boost::system::error_code ec;
  const std::size_t n = out.read_some(asio::buffer(buf), ec);
  if (ec || n == 0) out.close(ec);
}

}  // namespace

asio::awaitable<Result<Json>> start_task(wire::task::Start request,
                                         std::shared_ptr<const Context> setup) {
  // Named, not built inside the co_await: g++ 12 would destroy the lambda twice.
  auto job = [request, setup, held = setup->hold_in_flight()] {
    return prepare_and_launch(request, *setup);
  };
  auto launched = co_await rt::run_blocking(std::move(job));
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  asio::posix::stream_descriptor out(co_await asio::this_coro::executor, launched->release());

  const std::string& dir = setup->tasks_dir;
  for (int attempt = 0; attempt < setup->timing.handshake_attempts; ++attempt) {
    if (auto meta = read_task_metadata(dir, request.id))
      co_return Json{{"id", request.id}, {"pgid", meta->pgid}, {"pid", meta->pid}};
    if (auto reason = files::read_record(task_file_path(dir, request.id, File::LaunchError)))
      co_return fail("task launch failed: " + *reason);
    co_await pause_until_ready(out, setup->timing.handshake_pause);
  }
  co_return fail("task launch handshake timed out; id remains reserved");
}

}  // namespace radu::task
