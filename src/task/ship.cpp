/*
 * Checks, records and reads back a task's shipping capability. parse_ship_options splits each
 * "name=path" text, resolves relative paths and hands the result to check_ship_target, which
 * rebuilds the url and stream in their normal form and checks every file again. write_ship_config
 * encodes the checked capability as one JSON line and refuses invalid UTF-8 or an oversized record
 * before replacing <id>.ship. load_ship_config reads the record back with a bounded read, parses
 * it with the strict record readers below, and applies check_ship_target once more.
 */
#include "task/ship.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/decode.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "task/records.hpp"

namespace radu::task {
namespace {

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kLoopbackHttp = "http://127.0.0.1:";
// Bound used by check_ship_file_name, so a name is 1 to 32 bytes.
constexpr std::size_t kMaxFileName = 32;
// Each of the two stream segments may hold at most 200 bytes.
constexpr std::size_t kMaxStreamSegment = 200;

constexpr const char* kTogether = "ship url, token and stream must be given together";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "http://127.0.0.1:<port>" with a port of ASCII digits and nothing after it.
bool is_loopback_http(std::string_view url) {
  if (!url.starts_with(kLoopbackHttp)) return false;
  std::string_view port = url.substr(kLoopbackHttp.size());
  return !port.empty() && std::all_of(port.begin(), port.end(), is_digit);
}

// Strips every trailing slash, so "host//" becomes "host".
std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

// Without RADU_TEST_HOOKS at build time this answers false whatever the environment holds.
bool loopback_http_allowed() {
#ifdef RADU_TEST_HOOKS
  const char* value = std::getenv("TANDOR_RADU_TEST_LOOPBACK_HTTP");
  // Only the exact text "1" enables it; "true" or "01" do not.
  return value && std::string_view(value) == "1";
#else
  return false;
#endif
}

namespace {

Result<std::string> check_url(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with(kHttps)) {
    // The scheme's own "//" is not part of what is trimmed: "https://" alone
    // leaves an empty host.
    std::string_view host = trim_trailing_slashes(url.substr(kHttps.size()));
    // '/' rules out a path, '?' and '#' a query or fragment, and '@' user information before the
    // host.
    if (host.empty() || host.find_first_of("/?@#") != std::string_view::npos)
      return fail("ship url must be an origin without a path");
    return std::string(kHttps) + std::string(host);
  }
  std::string_view trimmed = trim_trailing_slashes(url);
  if (allow_loopback_http && is_loopback_http(trimmed)) return std::string(trimmed);
  return fail("ship url must be an https:// origin over a secure scheme");
}

// A stream segment becomes a path segment on the store, so it is held to a
// small portable alphabet and may not be "." or "..".
Status check_stream_segment(std::string_view segment, std::string_view label) {
  // Only the exact names "." and ".." are excluded, so "..." or "a.b" pass.
  bool safe = !segment.empty() && segment != "." && segment != ".." &&
              segment.size() <= kMaxStreamSegment &&
              std::all_of(segment.begin(), segment.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) ||
                       c == '.' || c == '_' || c == '-';
              });
  if (!safe) return fail("ship stream " + std::string(label) + " is not a safe path segment");
  return {};
}

Result<std::string> check_stream(std::string_view stream) {
  // Splits at the first slash: "i/t/x" leaves task "t/x", which the segment check refuses for its
  // '/'. "/t" leaves an empty instance, which is also refused.
  auto slash = stream.find('/');
  if (slash == std::string_view::npos) return fail("ship stream must be <instanceId>/<taskId>");
  std::string_view instance = stream.substr(0, slash);
  std::string_view task = stream.substr(slash + 1);
  TRY(check_stream_segment(instance, "instance"));
  TRY(check_stream_segment(task, "task"));
  return std::string(instance) + "/" + std::string(task);
}

// A linear scan, so checking n files for repeats costs on the order of n squared comparisons.
bool declared(const std::vector<ShipFile>& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(), [&](const ShipFile& f) { return f.name == name; });
}

std::unexpected<Error> declared_twice(std::string_view name) {
  return fail("ship file name " + std::string(name) + " is declared twice");
}

// <id>.ship is written by this module alone, so its reader accepts exactly
// the object form it writes: no unknown keys, no repeated ones, no array form.
constexpr json::RecordOptions kStrict{json::UnknownKeys::Refuse, json::RepeatedKeys::Refuse,
                                      /*positional=*/false};

// Built once, on the first call, and shared by every later read.
const json::Record<ShipFile>& ship_file_record() {
  static const auto record = json::Record<ShipFile>("struct ShipFile", kStrict)
                                 .field("name", &ShipFile::name)
                                 .field("path", &ShipFile::path);
  return record;
}

}  // namespace

// Found by the decoder's list reader through argument-dependent lookup.
Status read_value(const json::Value& v, ShipFile& out) {
  return ship_file_record().read_into(v, out);
}

namespace {

// url, token and stream are required fields; only "files" may be absent and then reads as an empty
// list.
const json::Record<RawShipConfig>& ship_config_record() {
  static const auto record = json::Record<RawShipConfig>("struct ShipConfig", kStrict)
                                 .field("url", &RawShipConfig::url)
                                 .field("token", &RawShipConfig::token)
                                 .field("stream", &RawShipConfig::stream)
                                 .field_or_default("files", &RawShipConfig::files);
  return record;
}

}  // namespace

Status check_ship_file_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= kMaxFileName &&
            std::all_of(name.begin(), name.end(),
                        [](char c) { return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-'; });
  if (!ok) return fail("ship file name must match [a-z0-9-]{1,32}");
  // Checked after the pattern, since "output" itself matches it.
  if (name == "output") return fail("ship file name output is reserved for the task's own output");
  return {};
}

Result<std::optional<RawShipConfig>> parse_ship_options(std::optional<std::string> url,
                                                        std::optional<std::string> token,
                                                        std::optional<std::string> stream,
                                                        const std::vector<std::string>& files,
                                                        const std::string& base_dir,
                                                        bool allow_loopback_http) {
  // A token or stream without a url, or files without a url, is refused. Only when all are absent
  // does the task ship nothing.
  if (!url) {
    if (token || stream) return fail(kTogether);
    if (files.empty()) return std::optional<RawShipConfig>();
    return fail("ship files need a ship url, token and stream");
  }
  if (!token || !stream) return fail(kTogether);

  RawShipConfig config{std::move(*url), std::move(*token), std::move(*stream), {}};
  for (const std::string& text : files) {
    // Splits at the first '=', so "log=a=b" gives name "log" and path "a=b".
    auto eq = text.find('=');
    if (eq == std::string::npos) return fail("ship file must be given as name=path");
    std::string name = text.substr(0, eq);
    std::string file_path = text.substr(eq + 1);
    TRY(check_ship_file_name(name));
    // A path holding a NUL byte is refused with the same message as an empty one.
    if (file_path.empty() || file_path.find('\0') != std::string::npos)
      return fail("ship file path must not be empty");
    // An absolute path is kept as given; a relative one is joined onto the task's base directory.
    if (!file_path.starts_with('/')) file_path = path::join(base_dir, file_path);
    if (declared(config.files, name)) return declared_twice(name);
    config.files.push_back({std::move(name), std::move(file_path)});
  }
  // check_ship_target repeats the name and duplicate checks and normalizes url and stream; its
  // result is wrapped as present.
  return std::optional<RawShipConfig>(
      TRY(check_ship_target(std::move(config), allow_loopback_http)));
}

// `out` is built from scratch, so only checked values reach the result. The checks run in the
// order url, stream, token, files, and the first failure is the answer.
Result<RawShipConfig> check_ship_target(RawShipConfig config, bool allow_loopback_http) {
  RawShipConfig out;
  out.url = TRY(check_url(config.url, allow_loopback_http));
  out.stream = TRY(check_stream(config.stream));
  if (config.token.empty()) return fail("ship token must not be empty");
  out.token = std::move(config.token);
  for (ShipFile& file : config.files) {
    if (auto named = check_ship_file_name(file.name); !named)
      return fail(std::move(named.error()).context("ship file " + utf8::lossy(file.path)));
    if (declared(out.files, file.name)) return declared_twice(file.name);
    // parse_ship_options never lets an empty path through, but a hand-edited record can hold one.
    if (file.path.empty()) return fail("ship file " + file.name + " has no path");
    out.files.push_back(std::move(file));
  }
  return out;
}

// ordered_json keeps insertion order, so the keys come out as url, token, stream, files. "files"
// is written even when empty.
std::string encode_ship_config(const RawShipConfig& config) {
  json::ordered_json files = json::ordered_json::array();
  for (const ShipFile& file : config.files) {
    json::ordered_json entry;
    entry["name"] = file.name;
    entry["path"] = file.path;
    files.push_back(std::move(entry));
  }
  json::ordered_json o;
  o["url"] = config.url;
  o["token"] = config.token;
  o["stream"] = config.stream;
  o["files"] = std::move(files);
  return json::dump(o) + "\n";
}

Status write_ship_config(const std::string& tasks_dir, std::string_view id,
                         const RawShipConfig& config) {
  // The JSON writer would quietly replace invalid UTF-8, and the shipper would
  // then read a file other than the one named.
  for (const ShipFile& file : config.files)
    if (!utf8::valid(file.path)) return fail("path contains invalid UTF-8 characters");
  // Encoded once, so the size bound is measured on the exact bytes that are written.
  const std::string record = encode_ship_config(config);
  // Refused here rather than by the shipping worker later, when the task
  // already runs and nothing would be shipped.
  if (record.size() > kMaxShipRecordBytes)
    return fail("ship record would hold more than " + std::to_string(kMaxShipRecordBytes) +
                " bytes");
  return write_ship_record(task_file_path(tasks_dir, id, File::Ship), record);
}

Status write_ship_record(const std::string& target, std::string_view bytes) {
  return files::replace(target, bytes, files::Flush::File);
}

Result<RawShipConfig> read_ship_config(std::string_view bytes) {
  return ship_config_record().read_text(bytes);
}

Result<RawShipConfig> load_ship_config(const std::string& tasks_dir, std::string_view id,
                                       bool allow_loopback_http) {
  // read_record opens without blocking, so a FIFO planted at the path is
  // refused instead of waiting for a writer, and a huge file is not read.
  std::string bytes =
      TRY(files::read_record(task_file_path(tasks_dir, id, File::Ship), kMaxShipRecordBytes));
  auto config = read_ship_config(bytes);
  // The parser's own message is kept as the cause under "invalid ship fact".
  if (!config) return fail(std::move(config.error()).context("invalid ship fact"));
  // A record read back passes the same target checks as fresh options.
  return check_ship_target(std::move(*config), allow_loopback_http);
}

}  // namespace radu::task
