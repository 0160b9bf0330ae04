// The shipping capability of a task: where its output is shipped (the origin
// of an HTTPS store), the bearer token, the stream name
// "<instanceId>/<taskId>" and extra files, each under a short name.
//
// The command-line client checks the options with parse_ship_options before
// it contacts the daemon, and the daemon's start checks them again. The
// checked capability is kept beside the task as <id>.ship; whoever reads it
// back (load_ship_config) applies the same target check, so a record edited by
// hand cannot point the shipper somewhere the options would have refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "task/records.hpp"

namespace radu::task {

// Whether plain http to 127.0.0.1 passes as a shipping target. Never in the
// product; a test build admits it when its environment holds
// TANDOR_RADU_TEST_LOOPBACK_HTTP=1, so that tests can ship to a local fake.
bool loopback_http_allowed();

// One extra file shipped with the task's output.
struct ShipFile {
  std::string name;  // 1-32 bytes of a-z 0-9 "-", never "output"
  std::string path;  // absolute once parse_ship_options has resolved it
};

// The capability as given and as recorded; the field order is the key order
// of <id>.ship.
struct RawShipConfig {
  std::string url;
  std::string token;
  std::string stream;
  std::vector<ShipFile> files;
};

// Checks and resolves the shipping options of a start. No url, token, stream
// or file gives nullopt (the task ships nothing). Each `files` text is
// "name=path"; a relative path is joined onto `base_dir` as given.
Result<std::optional<RawShipConfig>> parse_ship_options(std::optional<std::string> url,
                                                        std::optional<std::string> token,
                                                        std::optional<std::string> stream,
                                                        const std::vector<std::string>& files,
                                                        const std::string& base_dir,
                                                        bool allow_loopback_http);

// A ship file name: 1-32 bytes of a-z 0-9 "-", and not "output", which names
// the task's own output.
Status check_ship_file_name(std::string_view name);

// Checks a capability and returns it in its recorded form: url without
// trailing "/", stream rebuilt from its two checked segments.
Result<RawShipConfig> check_ship_target(RawShipConfig config, bool allow_loopback_http);

// The most <id>.ship and <id>.ship-progress may hold. Both spell out what one
// start request declared (each file's name and path, the path joined onto
// the working directory when relative; a cursor per file), so they share
// the bound of the request record: a frame of up to 8 MiB declares at most
// about a million files, and their cursors fit in it. write_ship_config
// refuses a capability whose record would be larger, so whatever a start
// writes, the shipping worker can read back.
inline constexpr std::size_t kMaxShipRecordBytes = kMaxRequestRecordBytes;

// <id>.ship: one compact JSON line with keys url, token, stream, files.
std::string encode_ship_config(const RawShipConfig& config);
// Writes <id>.ship in `tasks_dir`. File paths must be valid UTF-8, and the
// record may hold at most kMaxShipRecordBytes ("ship record would hold more
// than <bound> bytes").
Status write_ship_config(const std::string& tasks_dir, std::string_view id,
                         const RawShipConfig& config);
// Replaces `target` with `bytes`: temporary "<name>.<pid>.tmp", mode 0600,
// full flush, rename; the directory is not flushed.
Status write_ship_record(const std::string& target, std::string_view bytes);

// Strict reader of <id>.ship: unknown or repeated keys and missing url, token
// or stream are refused; a missing "files" means none.
Result<RawShipConfig> read_ship_config(std::string_view bytes);
// Reads <id>.ship (a regular file of at most kMaxShipRecordBytes, opened
// without blocking), parses it strictly ("invalid ship fact", with the
// parser's message as its cause) and checks the target again.
Result<RawShipConfig> load_ship_config(const std::string& tasks_dir, std::string_view id,
                                       bool allow_loopback_http);

}  // namespace radu::task
