#include "agent/tunnel/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/decode.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/path.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace radu::agent::tunnel {
namespace {

constexpr std::string_view kFlagsWithFile =
    "--config and --config-env take every argument from the file; pass no other connect flag";
constexpr std::string_view kInvalidFile = "connect.json is not a valid connect configuration";
// A connect file is a few hundred bytes; this bound keeps a link to a device
// that never ends (/dev/zero) from filling memory.
constexpr std::size_t kMaxConnectFileBytes = 16 * 1024 * 1024;

// Every value must read into a string, or the read fails at the first bad entry; out.env is
// replaced only after all entries have read.
Status read_env_map(ConnectConfig& out, const json::Value& v) {
  if (!v.is_object()) return json::invalid_type(v, "a map");
  std::map<std::string, std::string> env;
  for (const json::Member& member : v.as_object()) {
    std::string value;
    TRY(json::read_value(member.value, value));
    env[member.key] = std::move(value);  // a repeated name: the last value counts
  }
  out.env = std::move(env);
  return {};
}

// Built once on first use; members added with field_or_default may be absent from the file, and
// env is optional and read by read_env_map.
const json::Record<ConnectConfig>& connect_record() {
  static const auto record =
      json::Record<ConnectConfig>(
          "struct ConnectConfig",
          json::RecordOptions{json::UnknownKeys::Refuse, json::RepeatedKeys::Refuse, false})
          .field("socket_url", &ConnectConfig::socket_url)
          .field("credential_file", &ConnectConfig::credential_file)
          .field("dirs", &ConnectConfig::dirs)
          .field("tandor_cli", &ConnectConfig::tandor_cli)
          .field_or_default("tandor_cli_args", &ConnectConfig::tandor_cli_args)
          .field("tandor_env", &ConnectConfig::tandor_env)
          .field("adapter", &ConnectConfig::adapter)
          .field_or_default("adapter_runtime", &ConnectConfig::adapter_runtime)
          .field_or_default("allow_bypass", &ConnectConfig::allow_bypass)
          .field("status_file", &ConnectConfig::status_file)
          .field("env", json::Presence::Optional, read_env_map)
          .field("log_file", &ConnectConfig::log_file);
  return record;
}

// Any flag given refuses a --config or --config-env source, so one source never mixes with
// another.
bool any_flag(const ConnectFlags& f) {
  return f.socket_url || f.credential_file || !f.dirs.empty() || f.tandor_cli ||
         !f.tandor_cli_args.empty() || f.tandor_env || f.adapter || f.adapter_runtime ||
         f.allow_bypass || f.status_file;
}

// The required flags are checked in the order dir, socket-url, credential-file, adapter, so only
// the first missing one is reported; adapter_runtime falls back to default_adapter_runtime() and
// allow_bypass to false.
Result<LoadOutcome> from_flags(const ConnectFlags& f) {
  auto required = [](std::string_view name) {
    return fail("--" + std::string(name) + " is required (or pass --config / --config-env)");
  };
  if (f.dirs.empty()) return required("dir");
  if (!f.socket_url) return required("socket-url");
  if (!f.credential_file) return required("credential-file");
  if (!f.adapter) return required("adapter");
  ConnectConfig c;
  c.socket_url = *f.socket_url;
  c.credential_file = *f.credential_file;
  c.dirs = f.dirs;
  c.tandor_cli = f.tandor_cli;
  c.tandor_cli_args = f.tandor_cli_args;
  c.tandor_env = f.tandor_env;
  c.adapter = *f.adapter;
  c.adapter_runtime = f.adapter_runtime.value_or(std::string(default_adapter_runtime()));
  c.allow_bypass = f.allow_bypass.value_or(false);
  c.status_file = f.status_file;
  return c;
}

// Only lowercase ASCII letters, digits and '-', not empty and not starting with '-', so the name
// is a single path component that cannot look like a flag; e.g. "staging-2" passes, while "Prod",
// "../x" and "-a" fail.
bool is_environment_name(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// The whole content of a connect file. It is opened without blocking, so a
// FIFO without a writer cannot hold the open; a FIFO, pipe or device then
// has `wait` to deliver everything up to its end. Errors carry no path.
Result<std::string> read_connect_file(const std::string& path, std::chrono::milliseconds wait) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fail_errno();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  // Built up front so both the regular-file and the stream branches report the same overflow
  // message.
  const std::string too_long =
      "the file holds more than " + std::to_string(kMaxConnectFileBytes) + " bytes";
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    // A regular file always has data or its end at hand; a directory fails
    // the read with its own error.
    std::string text = TRY(files::read_bounded(fd.get(), kMaxConnectFileBytes));
    // A text longer than the bound is refused, never cut.
    if (text.size() > kMaxConnectFileBytes) return fail(too_long);
    return text;
  }
  return files::read_ready_within(fd.get(), wait, kMaxConnectFileBytes, too_long);
}

// Only an environment source turns a missing file (ENOENT) into NotConnected with its path; a
// missing --config file fails. Every other failure gets the path, shown lossily as UTF-8, as
// context.
Result<LoadOutcome> from_file(const std::string& path, bool environment,
                              const LoadOptions& options) {
  const std::string context = "reading " + utf8::lossy(path);
  auto text = read_connect_file(path, options.pipe_wait);
  if (!text) {
    if (environment && text.error().is_os(ENOENT)) return NotConnected{path};
    return fail(std::move(text.error()).context(context));
  }
  // Checked before parsing, so a non-UTF-8 file gets its own message instead of a parse error.
  if (!utf8::valid(*text))
    return fail(Error("stream did not contain valid UTF-8").context(context));
  auto config = parse_connect_config(*text);
  if (!config) return fail(std::move(config.error()).context(context));
  // The record accepts an empty dirs list, so at least one directory is required here.
  if (config->dirs.empty()) return fail(Error("connect.json names no directory").context(context));
  return std::move(*config);
}

// The quoted form of a text in messages: double quotes around it, quote and
// backslash escaped, control characters as escapes (\t \r \n \0 \u{1b}).
std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

bool starts_with_wss(std::string_view url) {
  static constexpr std::string_view scheme = "wss://";
  if (url.size() <= scheme.size() || url[scheme.size()] == '/') return false;
  return text::starts_with_ignoring_ascii_case(url, scheme);
}

Result<std::string> read_credential(const std::string& file) {
  const std::string shown = "--credential-file " + utf8::lossy(file);
  // Not following a link in the last component; non-blocking, so a FIFO
  // without a writer cannot hold the open and is refused below.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail(shown + " is a symlink; it must be a regular file");
    return fail(Error::last_os().context(shown + " is not readable"));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return fail(shown + " is not a regular file");
  // The file must belong to the effective uid of this process, not merely be readable by it.
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid)
    return fail(shown + " is owned by uid " + std::to_string(st.st_uid) +
                ", not by the user running radu (uid " + std::to_string(euid) + ")");
  // Any group or other bit refuses the file; e.g. 0640 fails while 0600 and 0400 pass, and the
  // message shows the permission bits in octal.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
    return fail(shown + " has mode " + mode + "; it must be 0600 or tighter");
  }
  const std::string text = TRY(files::read_to_end(fd.get()));
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  // Surrounding white space such as a trailing newline is dropped, and a file of only white space
  // counts as empty.
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return fail("--credential-file is empty");
  return std::string(trimmed);
}

}  // namespace

std::string_view default_adapter_runtime() { return "node"; }

// Parse errors carry kInvalidFile as their context.
Result<ConnectConfig> parse_connect_config(std::string_view text) {
  auto config = connect_record().read_text(text);
  if (!config) return fail(std::move(config.error()).context(std::string(kInvalidFile)));
  return config;
}

// For an environment source, HOME must be set and the name valid before flags are checked; the
// file read is connect.json in the directory of that name under the connect directory of HOME. The
// final fail is reached only for a kind outside the enumerators.
Result<LoadOutcome> load_connect_config(const ConfigSource& source, const ConnectFlags& flags,
                                        const std::optional<std::string>& home,
                                        const LoadOptions& options) {
  switch (source.kind) {
    case ConfigSource::Kind::Flags: return from_flags(flags);
    case ConfigSource::Kind::Environment: {
      if (!home) return fail("HOME is not set, so --config-env has no file to read");
      const std::string& name = source.value;
      if (!is_environment_name(name))
        return fail("--config-env " + utf8::lossy(name) + " is not an environment name");
      if (any_flag(flags)) return fail(std::string(kFlagsWithFile));
      std::string file =
          path::join(path::join(path::join(*home, ".tandor/cli/connect"), name), "connect.json");
      return from_file(file, true, options);
    }
    case ConfigSource::Kind::File:
      if (any_flag(flags)) return fail(std::string(kFlagsWithFile));
      return from_file(source.value, false, options);
  }
  return fail("unknown configuration source");
}

Result<CheckedConnect> check_connect_flags(std::string_view socket_url,
                                           const std::string& credential_file) {
  if (!starts_with_wss(socket_url))
    return fail("--socket-url must be a wss:// URL, got " + quoted(socket_url));
  std::string credential = TRY(read_credential(credential_file));
  return CheckedConnect{std::string(socket_url), std::move(credential)};
}

// Splits at the first '='; the binding is kept only when both sides are non-empty and the agent
// has no '/'. E.g. "/src=web" gives /src bound to web, while "/a=b/c", "/x=" and "=web" stay whole
// paths with no agent.
DirEntry split_dir_binding(std::string_view entry) {
  auto eq = entry.find('=');
  if (eq != std::string_view::npos) {
    std::string_view dir = entry.substr(0, eq);
    std::string_view agent = entry.substr(eq + 1);
    if (!dir.empty() && !agent.empty() && agent.find('/') == std::string_view::npos)
      return DirEntry{std::string(dir), std::string(agent)};
  }
  return DirEntry{std::string(entry), std::nullopt};
}

TunnelArgs tunnel_args(const ConnectConfig& config) {
  TunnelArgs args;
  args.socket_url = config.socket_url;
  args.credential_file = config.credential_file;
  for (const std::string& entry : config.dirs) args.dirs.push_back(split_dir_binding(entry));
  args.adapter = config.adapter;
  args.adapter_runtime = config.adapter_runtime;
  // A command is set only when tandor_cli is present, carrying its argument list.
  if (config.tandor_cli) args.command = CliCommand{*config.tandor_cli, config.tandor_cli_args};
  args.tandor_env = config.tandor_env;
  args.status_file = config.status_file;
  args.allow_bypass = config.allow_bypass;
  return args;
}

}  // namespace radu::agent::tunnel
