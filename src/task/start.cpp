#include "task/start.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "task/ship.hpp"
#include "task/records.hpp"
#include "rt/blocking.hpp"
#include "rt/process.hpp"
#include "rt/time.hpp"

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

// Checks and files of a start, up to the running supervisor child.
Status prepare_and_launch(const cli::task::Start& req, const Context& setup) {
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
  spawn.stdout_mode = rt::Stdio::null();
  spawn.stderr_mode = rt::Stdio::inherit();
  // The daemon keeps no handle: the reaper collects the child's status.
  TRY(rt::spawn_process(spawn));
  return {};
}

}  // namespace

asio::awaitable<Result<Json>> start_task(cli::task::Start request,
                                         std::shared_ptr<const Context> setup) {
  // Named, not built inside the co_await: g++ 12 would destroy the lambda twice.
  auto job = [request, setup] { return prepare_and_launch(request, *setup); };
  auto launched = co_await rt::run_blocking(std::move(job));
  if (!launched) co_return std::unexpected(std::move(launched.error()));

  const std::string& dir = setup->tasks_dir;
  for (int attempt = 0; attempt < setup->timing.handshake_attempts; ++attempt) {
    if (auto meta = read_task_metadata(dir, request.id))
      co_return Json{{"id", request.id}, {"pgid", meta->pgid}, {"pid", meta->pid}};
    if (auto reason = files::read_all(task_file_path(dir, request.id, File::LaunchError)))
      co_return fail("task launch failed: " + *reason);
    co_await rt::sleep(setup->timing.handshake_pause);
  }
  co_return fail("task launch handshake timed out; id remains reserved");
}

}  // namespace radu::task
