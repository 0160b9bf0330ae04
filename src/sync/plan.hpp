// Sync plans: the record of each direction as the caller writes it, the
// reading of a plan into that record, and the checks that turn it into the
// checked plan a round runs on. Nothing here touches the file system or the
// network; a refused plan has moved nothing.
//
// Records are JSON objects with camelCase keys (an unknown or repeated key is
// refused), or arrays holding the fields in declaration order (positional
// form, optional fields may be left off the end). Optional fields whose
// default is "none" (`proxy`, `base`, `exclude`, `pack`) may also be null;
// those with a value as default refuse null.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "wire/records.hpp"

namespace radu::sync {

inline constexpr std::uint32_t kDefaultChunkBytes = 1048576;
inline constexpr std::uint64_t kDefaultConcurrency = 8;
inline constexpr std::uint32_t kMinChunkBytes = 65536;
inline constexpr std::uint32_t kMaxChunkBytes = 8388608;
inline constexpr std::uint64_t kMaxConcurrency = 32;
inline constexpr std::size_t kMaxPlanPathBytes = 4096;

// ---- Records as written ------------------------------------------------------

struct RawDownPack {
  std::string chunk;  // the chunk that holds the file together with others
  std::uint64_t offset = 0;
  bool operator==(const RawDownPack&) const = default;
};

struct RawDownFile {
  std::string path;  // absolute, inside the home
  std::uint64_t size = 0;
  std::string digest;  // SHA-256 of the content
  std::uint32_t mode = 0;
  std::vector<std::string> chunks;  // empty for a packed file
  std::optional<RawDownPack> pack;
  bool operator==(const RawDownFile&) const = default;
};

// Direction "down".
struct RawDownPlan {
  std::string door;
  std::string token;
  std::uint32_t chunk_bytes = kDefaultChunkBytes;
  std::uint64_t concurrency = kDefaultConcurrency;
  std::optional<std::string> proxy;
  std::vector<RawDownFile> files;
  bool operator==(const RawDownPlan&) const = default;
};

struct RawExclude {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  bool cache_tags = false;
  std::vector<std::string> suffixes;
  bool operator==(const RawExclude&) const = default;
};

// Direction "archive-up".
struct RawUp {
  std::string door;
  std::string token;
  std::uint32_t chunk_bytes = kDefaultChunkBytes;
  std::uint64_t concurrency = kDefaultConcurrency;
  std::optional<std::string> proxy;
  std::string layer;
  std::optional<std::string> base;
  std::optional<RawExclude> exclude;
  bool operator==(const RawUp&) const = default;
};

struct RawLayer {
  std::string layer;
  std::vector<std::string> chunks;   // the layer's compressed stream, in order
  std::vector<std::string> deleted;  // home-relative paths removed after it
  bool operator==(const RawLayer&) const = default;
};

// Direction "archive-down" (it has no `chunkBytes`).
struct RawDown {
  std::string door;
  std::string token;
  std::uint64_t concurrency = kDefaultConcurrency;
  std::optional<std::string> proxy;
  std::vector<RawLayer> layers;
  std::optional<RawExclude> exclude;
  bool operator==(const RawDown&) const = default;
};

using RawPlan = std::variant<RawDownPlan, RawUp, RawDown>;

// "invalid sync down plan", "invalid archive-up plan", "invalid archive-down plan".
std::string_view invalid_plan_context(wire::Direction direction);

// Reads `plan`, checked text (base/json_read.hpp), as the record of
// `direction`, building only what the record keeps; an object is read as a
// map holds it (the last of repeated keys, keys in ascending byte order). A
// plan of the wrong shape fails under invalid_plan_context() with the
// reader's message as its cause, "<message> at line 1 column C", where C is
// the position, in the plan's compact text (object keys in ascending byte
// order, as json::dump writes a plan), of the last byte of the value that
// was refused (for a missing or unknown field, or a wrong number of
// elements: the record itself).
Result<RawPlan> read_raw_plan(wire::Direction direction, const json::RawValue& plan);
// Checks text and reads it as the record of `direction`, building only what
// the record keeps; only white space may follow the value. A repeated key is
// refused ("duplicate field"), and the position of a message is in `text`
// itself.
Result<RawPlan> parse_raw_plan(wire::Direction direction, std::string_view text);

// ---- Checked forms -------------------------------------------------------------

struct TransferSettings {
  std::string door;  // as the plan wrote it: scheme and authority
  std::string token;
  std::optional<std::string> proxy;
  std::uint64_t concurrency = kDefaultConcurrency;
  std::uint32_t chunk_bytes = kDefaultChunkBytes;
  bool operator==(const TransferSettings&) const = default;
};

struct CheckedFile {
  std::string path;  // normalised, absolute, inside the home
  std::uint64_t size = 0;
  std::string digest;
  std::uint32_t mode = 0;
  std::vector<std::string> chunks;  // at least one, unless packed
  std::optional<RawDownPack> pack;  // packed files name no chunks of their own
  bool operator==(const CheckedFile&) const = default;
};

// A path compared component by component: "/a//b/" and "/a/./b" are the
// same path; the text is kept as written.
class ComponentPath {
 public:
  explicit ComponentPath(std::string text);
  const std::string& text() const { return text_; }
  bool operator==(const ComponentPath& other) const { return key_ == other.key_; }
  std::strong_ordering operator<=>(const ComponentPath& other) const { return key_ <=> other.key_; }

 private:
  std::string text_;
  std::string key_;
};

struct ExcludeRules {
  std::set<std::string> names;        // directory names skipped wherever they occur
  std::set<ComponentPath> paths;      // absolute directories inside the home
  std::vector<std::string> suffixes;  // relative directory paths, no trailing "/"
  bool cache_tags = false;
  bool operator==(const ExcludeRules&) const = default;
};

struct CheckedDown {
  TransferSettings settings;
  std::vector<CheckedFile> files;  // in plan order
};
struct CheckedArchiveUp {
  TransferSettings settings;
  std::string layer;
  std::optional<std::string> base;
  ExcludeRules exclude;
};
struct CheckedArchiveDown {
  TransferSettings settings;     // chunk_bytes is the default
  std::vector<RawLayer> layers;  // at least one, in plan order
  ExcludeRules exclude;
};
using CheckedPlan = std::variant<CheckedDown, CheckedArchiveUp, CheckedArchiveDown>;

const TransferSettings& transfer_settings(const CheckedPlan& plan);

// ---- Checks --------------------------------------------------------------------
// Each returns the message of its first failed rule alone.

// Token, chunk size, concurrency, door origin and proxy, in this order.
Result<TransferSettings> check_transfer_settings(std::string door, std::string token,
                                                 std::uint32_t chunk_bytes,
                                                 std::uint64_t concurrency,
                                                 std::optional<std::string> proxy);
// The normalised form of an absolute path that must lie in `home`.
Result<std::string> check_plan_path(std::string_view path, std::string_view home);
// Digest, pack or chunk names, and the size against the chunks that carry it.
Status check_down_file(const RawDownFile& file, std::uint32_t chunk_bytes);
// 1 to 128 bytes of [A-Za-z0-9._-].
Status check_layer_id(std::string_view id);
// 64 bytes of [0-9a-f]: chunks are named by their digests in lower case, so
// no other spelling is accepted.
bool is_sha256_hex(std::string_view text);
// A relative path of plain components.
Status check_deleted_path(std::string_view path);
// Absent means no rules.
Result<ExcludeRules> check_exclude(const std::optional<RawExclude>& exclude, std::string_view home);

// Every check of the plan's direction, in order, with `home` as the home
// directory.
Result<CheckedPlan> check_plan(const RawPlan& plan, std::string_view home);

}  // namespace radu::sync
