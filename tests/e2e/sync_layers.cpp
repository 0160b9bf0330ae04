/*
 * Support for the end-to-end archive-round tests. store_layer turns a tar stream into one zstd
 * chunk at the fake door and returns its plan entry. SyncDaemon runs the daemon in a machine
 * directory of its own and, for each round, writes the plan there and runs the `sync` client
 * against it. trouble() and stop() then read the daemon's output and its answers to report
 * sanitizer findings, silence or a bad exit.
 */
#include "e2e/sync_layers.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "base/digest.hpp"

namespace radu::e2e {

using nlohmann::json;

json store_layer(fakes::FakeDoor& door, const std::string& id, const std::string& tar) {
  // ZSTD_compressBound is the worst-case size, so the compression fits in one pass; the buffer is
  // then cut to the size ZSTD_compress returns.
  std::string compressed(ZSTD_compressBound(tar.size()), '\0');
  compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), tar.data(), tar.size(), 3));
  // The chunk is named by the SHA-256 of its compressed bytes, so storing the same stream twice
  // yields the same name.
  const std::string name = digest::sha256_hex(compressed);
  door.put_chunk(name, compressed);
  return {{"layer", id}, {"chunks", json::array({name})}};
}

void empty_dir(const std::string& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    std::filesystem::remove_all(entry.path());
}

SyncDaemon::SyncDaemon(const std::string& home, const TarMode& mode, uid_t user) : home_(home) {
  EnvChanges env = mode.env;
  env["TANDOR_RADU_TEST_SYNC_HOME"] = home;
  if (user == 0) {
    daemon_.emplace(machine_.path(), RADU_BINARY, env);
    return;
  }
  ::chmod(machine_.path().c_str(), 0755);
  ::chown(machine_.path().c_str(), user, user);
  const std::string id = std::to_string(user);
  daemon_.emplace(machine_.path(), "/usr/bin/setpriv", env,
                  std::vector<std::string>{"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                           RADU_BINARY, "serve"});
}

json SyncDaemon::round(const std::string& direction, const json& plan) {
  // Each round overwrites the same plan file.
  const std::string path = machine_ / "plan.json";
  write_file(path, plan.dump());
  const RunResult r = daemon_->client({"sync", "--direction", direction, "--plan", path});
  try {
    return r.json();
  } catch (const std::exception&) {
    return {{"unreadable answer", r.out + r.err}};
  }
}

json SyncDaemon::archive_down(const std::vector<json>& layers) {
  return round("archive-down",
               {{"door", door.origin()}, {"token", door.token()}, {"layers", layers}});
}

json SyncDaemon::archive_up(const std::string& layer) {
  return round("archive-up", {{"door", door.origin()}, {"token", door.token()}, {"layer", layer}});
}

namespace {

// The daemon's output, or its last part when long, for a failure message.
std::string output_end(const Daemon& daemon) {
  constexpr std::size_t kShown = 6000;
  std::string log = daemon.log();
  // Keeps only the last 6000 bytes, marked by a leading "...".
  if (log.size() > kShown) log = "..." + log.substr(log.size() - kShown);
  return log;
}

// The first sanitizer report in the daemon's output, from its first line
// on; empty when there is none.
std::string sanitizer_report(const Daemon& daemon) {
  constexpr std::size_t kShown = 4000;
  const std::string log = daemon.log();
  std::size_t at = std::string::npos;
  for (const char* marker : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"})
    at = std::min(at, log.find(marker));
  if (at == std::string::npos) return {};
  at = log.rfind('\n', at) + 1;  // npos + 1 == 0
  return "the daemon's output holds a sanitizer report:\n" + log.substr(at, kShown);
}

}  // namespace

std::string SyncDaemon::trouble() const {
  if (std::string report = sanitizer_report(*daemon_); !report.empty()) return report;
  // A list request serves as a liveness probe: any answer not opening a JSON array counts as a
  // failure.
  const std::string answer = request(daemon_->socket(), "{\"op\":\"list\"}\n");
  if (!answer.starts_with("["))
    return "the daemon did not answer a list request (it answered \"" + answer +
           "\"); its output:\n" + output_end(*daemon_);
  return {};
}

std::string SyncDaemon::stop() {
  const int status = daemon_->stop();
  // Read after the daemon has exited, so a report written at exit is caught too; it takes
  // precedence over the exit status.
  if (std::string report = sanitizer_report(*daemon_); !report.empty()) return report;
  if (status != 0)
    return "the daemon ended with status " + std::to_string(status) + "; its output:\n" +
           output_end(*daemon_);
  return {};
}

}  // namespace radu::e2e
