// Files that tests lay out and read back: one writer with the few ways the
// tests need (a mode, missing parents, a file that must be new) and one reader,
// for a path or a descriptor; and one sender of bytes on a socket.
// The writer throws when it cannot write, so a fixture that did not land
// fails the test where it was made; the reader answers what is there.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace radu::test_support {

struct WriteOptions {
  // Given to the file after the write (chmod), whatever the umask. Without
  // it a new file gets 0666 less the umask and an existing one keeps its own.
  std::optional<mode_t> mode{};
  // Creates the missing parent directories first.
  bool make_parents = false;
  // The file must be new: an existing file or a symbolic link in its place
  // is an error (O_EXCL | O_NOFOLLOW).
  bool exclusive = false;
};

// Writes `bytes` to `path`, created or truncated. Throws std::system_error
// when the file cannot be opened, written or given its mode.
void write_file(const std::string& path, std::string_view bytes, const WriteOptions& options = {});
inline void write_file(const std::string& path, std::string_view bytes, mode_t mode) {
  write_file(path, bytes, WriteOptions{.mode = mode});
}

// What make_beneath() lays at the end of its path.
enum class PathKind { File, Directory, Link };

// Lays the relative path `rel` under `root` one name at a time from
// descriptors (mkdirat, openat), so that it may be longer than any path the
// kernel takes whole: every name but the last a directory (an existing one is
// used), the last a file holding `content`, an empty directory or a link to
// `content`. Throws std::system_error when a step fails.
void make_beneath(const std::string& root, const std::string& rel, PathKind kind,
                  std::string_view content = {});

// Adds `bytes` at the end of `path`, creating it when missing.
void append_file(const std::string& path, std::string_view bytes);

// The bytes of `path`; empty when it cannot be opened (missing, say), and
// what was read up to a read error.
std::string read_file(const std::string& path);

// Everything `fd` gives up to its end or a read error (an interrupted read
// is retried); the descriptor stays open.
std::string read_to_end(int fd);

// Sends all of `bytes` on the socket `fd`, retrying interrupted and short
// sends, without SIGPIPE; false when the peer is gone or a send fails.
bool send_all(int fd, std::string_view bytes);

// The bytes of `path`, or `fallback` when reading it fails (missing, a
// directory, a FIFO ...), so that "absent" and "empty" read apart.
std::string read_file_or(const std::string& path, std::string fallback = "<missing>");

// Everything beneath `dir`, keyed by its path relative to `dir`: type and
// mode (in octal), owner, modification time, link count, and content or
// link target. Compared before and after to show that nothing there changed.
std::map<std::string, std::string> snapshot_tree(const std::string& dir);

// What differs between two snapshots (or any two such maps), one line per
// path: "<path>: <before> -> <after>", a missing side written "(none)";
// empty when they are equal.
std::string snapshot_differences(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after);

// Every line of a JSON-lines file parsed; throws on a line that is not JSON.
// A missing file reads as no lines.
std::vector<nlohmann::json> read_json_lines(const std::string& path);

}  // namespace radu::test_support
