/*
 * Reads sync plans from JSON into the record of each direction, then checks those records into the
 * plans a round runs on. One PlanDecoder registers, once, a field reader for every record type,
 * and each reader serves both a parsed tree and checked text. From checked text the decoder keeps
 * the innermost value that was refused, so a failure can name a line and column. parse_raw_plan
 * checks raw text and decodes it, refusing repeated keys; read_raw_plan decodes text that is
 * already checked, letting the last repeated key win, and only when that fails does it dump
 * compact text and parse it again to find the place. check_plan then visits the record and runs
 * the checks of its direction, stopping at the first rule that fails.
 */
#include "sync/plan.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "base/decode.hpp"
#include "base/json_read.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace radu::sync {
namespace {

using json::Presence;
using json::Value;

// ---- Reading the records -------------------------------------------------------

// The one value a reader is handed, as messages name what was found: a tree's
// value itself, or a scalar of checked text (a container as an empty one).
const Value& found_of(const Value& v) { return v; }
// Both overloads let count() and list() name what they found in the same way, whichever of the two
// inputs they were handed.
Value found_of(const json::RawValue& v) { return v.shallow(); }

// Calls `each` for every element of an array, in order, until one fails.
template <class F>
Status each_element(const Value& v, F&& each) {
  // TRY returns the first failing status at once, so no element after it is read.
  for (const Value& item : v.as_array()) TRY(each(item));
  return {};
}
template <class F>
Status each_element(const json::RawValue& v, F&& each) {
  // next() fills `item` with the following element and answers false once the array is used up.
  json::RawValue::Elements elements(v);
  for (json::RawValue item; elements.next(item);) TRY(each(item));
  return {};
}

// Reads the plan records from a parsed tree or from checked text; every
// reader serves both. From checked text it remembers the innermost value
// that was refused, so that the message can say where it is. Its records
// point back at it: it is neither copied nor moved.
class PlanDecoder {
 public:
  explicit PlanDecoder(json::RepeatedKeys repeated_keys);
  PlanDecoder(const PlanDecoder&) = delete;
  PlanDecoder& operator=(const PlanDecoder&) = delete;

  // Reads `out` from `v`: a string as the shared decoder reads it, a record
  // through its own reader.
  template <class V, class T>
  Status read(const V& v, T& out) {
    // Either way the status goes through at(), so a failure read from checked text records where
    // it happened.
    if constexpr (std::is_same_v<T, std::string>) return at(v, json::read_value(v, out));
    else return at(v, record<T>().read_into(v, out));
  }

  // The checked text's value whose reading failed first, innermost; empty
  // before a failure.
  const std::optional<json::RawValue>& refused() const { return refused_; }

 private:
  Status at(const Value&, Status status) { return status; }
  Status at(const json::RawValue& v, Status status) {
    // Only the first failure is kept. Inner readers call at() before the outer ones return through
    // it, so the innermost value wins: a bad "mode" in files[0] is recorded at the mode value, and
    // the at() calls for the file record and the plan find refused_ already set. A missing or
    // unknown field fails in read_into with no inner at(), so the record itself is recorded.
    if (!status && !refused_) refused_ = v;
    return status;
  }

  // A field whose reader serves both inputs.
  template <class T, class R>
  static void add(json::Record<T>& record, std::string name, Presence presence, R reader) {
    // The same generic lambda is passed twice: one copy is called with a tree value and one with a
    // raw value.
    record.field(std::move(name), presence, reader, reader);
  }

  // A scalar member, read by the shared decoder.
  template <class T, class M>
  auto scalar(M T::*member) {
    // The lambda captures `this` so that at() can record a failure from checked text.
    return
        [this, member](T& out, const auto& v) { return at(v, json::read_value(v, out.*member)); };
  }
  // A count: any unsigned 64-bit integer, named "usize" in messages.
  template <class T>
  auto count(std::uint64_t T::*member) {
    return [this, member](T& out, const auto& v) -> Status {
      const Value& found = found_of(v);
      // A Uint is taken whole. A number of kind Int is refused as a wrong value, and any other
      // kind as a wrong type.
      switch (found.kind()) {
        case json::Kind::Uint: out.*member = found.as_uint(); return {};
        case json::Kind::Int: return at(v, json::invalid_value(found, "usize"));
        default: return at(v, json::invalid_type(found, "usize"));
      }
    };
  }
  template <class T, class E>
  auto list(std::vector<E> T::*member) {
    return [this, member](T& out, const auto& v) -> Status {
      // Elements are built into a local vector and moved in only once all of them are read, so a
      // failure leaves the member as it was.
      if (!v.is_array()) return at(v, json::invalid_type(found_of(v), "a sequence"));
      std::vector<E> items;
      TRY(each_element(v, [&](const auto& item) {
        // Each element starts default-constructed, so read() fills a record whose unset fields
        // keep their defaults.
        items.emplace_back();
        return read(item, items.back());
      }));
      out.*member = std::move(items);
      return {};
    };
  }
  // A nested record that may be absent or null.
  template <class T, class R>
  auto nested(std::optional<R> T::*member) {
    return [this, member](T& out, const auto& v) -> Status {
      // An explicit null resets the optional, so null reads the same as "none".
      if (v.is_null()) {
        (out.*member).reset();
        return {};
      }
      // The record is built apart and assigned only after it reads without failure.
      R record{};
      TRY(read(v, record));
      out.*member = std::move(record);
      return {};
    };
  }

  // options_ must be declared before the Record members, which are constructed with it; members
  // initialise in declaration order.
  const json::RecordOptions options_;
  std::optional<json::RawValue> refused_;
  json::Record<RawDownPlan> down_plan_{"struct RawDownPlan", options_};
  json::Record<RawDownFile> down_file_{"struct RawDownFile", options_};
  json::Record<RawDownPack> down_pack_{"struct RawDownPack", options_};
  json::Record<RawUp> up_{"struct RawUp", options_};
  json::Record<RawDown> down_{"struct RawDown", options_};
  json::Record<RawLayer> layer_{"struct RawLayer", options_};
  json::Record<RawExclude> exclude_{"struct RawExclude", options_};

  // The reader of the record type T.
  template <class T>
  json::Record<T>& record() {
    // The branch is picked at compile time; the final branch serves RawExclude.
    if constexpr (std::is_same_v<T, RawDownPlan>) return down_plan_;
    else if constexpr (std::is_same_v<T, RawDownFile>) return down_file_;
    else if constexpr (std::is_same_v<T, RawDownPack>) return down_pack_;
    else if constexpr (std::is_same_v<T, RawUp>) return up_;
    else if constexpr (std::is_same_v<T, RawDown>) return down_;
    else if constexpr (std::is_same_v<T, RawLayer>) return layer_;
    else return exclude_;
  }
};

PlanDecoder::PlanDecoder(json::RepeatedKeys repeated_keys)
    : options_{json::UnknownKeys::Refuse, repeated_keys, /*positional=*/true} {
  constexpr auto kRequired = Presence::Required;
  constexpr auto kOptional = Presence::Optional;
  // Fields are added in the order their structs declare them, which is the order the positional
  // form reads.
  add(down_plan_, "door", kRequired, scalar(&RawDownPlan::door));
  add(down_plan_, "token", kRequired, scalar(&RawDownPlan::token));
  add(down_plan_, "chunkBytes", kOptional, scalar(&RawDownPlan::chunk_bytes));
  add(down_plan_, "concurrency", kOptional, count(&RawDownPlan::concurrency));
  add(down_plan_, "proxy", kOptional, scalar(&RawDownPlan::proxy));
  add(down_plan_, "files", kRequired, list(&RawDownPlan::files));
  add(down_file_, "path", kRequired, scalar(&RawDownFile::path));
  add(down_file_, "size", kRequired, scalar(&RawDownFile::size));
  add(down_file_, "digest", kRequired, scalar(&RawDownFile::digest));
  add(down_file_, "mode", kRequired, scalar(&RawDownFile::mode));
  add(down_file_, "chunks", kRequired, list(&RawDownFile::chunks));
  add(down_file_, "pack", kOptional, nested(&RawDownFile::pack));
  add(down_pack_, "chunk", kRequired, scalar(&RawDownPack::chunk));
  add(down_pack_, "offset", kRequired, scalar(&RawDownPack::offset));
  add(up_, "door", kRequired, scalar(&RawUp::door));
  add(up_, "token", kRequired, scalar(&RawUp::token));
  add(up_, "chunkBytes", kOptional, scalar(&RawUp::chunk_bytes));
  add(up_, "concurrency", kOptional, count(&RawUp::concurrency));
  add(up_, "proxy", kOptional, scalar(&RawUp::proxy));
  add(up_, "layer", kRequired, scalar(&RawUp::layer));
  add(up_, "base", kOptional, scalar(&RawUp::base));
  add(up_, "exclude", kOptional, nested(&RawUp::exclude));
  add(down_, "door", kRequired, scalar(&RawDown::door));
  add(down_, "token", kRequired, scalar(&RawDown::token));
  add(down_, "concurrency", kOptional, count(&RawDown::concurrency));
  add(down_, "proxy", kOptional, scalar(&RawDown::proxy));
  add(down_, "layers", kRequired, list(&RawDown::layers));
  add(down_, "exclude", kOptional, nested(&RawDown::exclude));
  add(layer_, "layer", kRequired, scalar(&RawLayer::layer));
  add(layer_, "chunks", kRequired, list(&RawLayer::chunks));
  add(layer_, "deleted", kOptional, list(&RawLayer::deleted));
  add(exclude_, "names", kOptional, list(&RawExclude::names));
  add(exclude_, "paths", kOptional, list(&RawExclude::paths));
  add(exclude_, "cacheTags", kOptional, scalar(&RawExclude::cache_tags));
  add(exclude_, "suffixes", kOptional, list(&RawExclude::suffixes));
}

// " at line L column C" for the last byte before offset `end`.
std::string position_text(std::string_view text, std::size_t end) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  std::size_t last = end == 0 ? 0 : end - 1;
  for (std::size_t i = 0; i < last && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // When end is 0, line_start is also 0, so the column is 0.
  std::size_t column = end >= line_start ? end - line_start : 0;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Reads `value`, checked text that lies in `text`, refusing a repeated key;
// a refused plan's message ends with where the refused value ends in `text`.
template <class R>
Result<RawPlan> decode_placed(const json::RawValue& value, std::string_view text,
                              wire::Direction direction) {
  // Text read directly refuses a repeated key, so its positions match the text as written.
  PlanDecoder decoder(json::RepeatedKeys::Refuse);
  R record{};
  Status read = decoder.read(value, record);
  if (read) return RawPlan(std::move(record));
  // The position falls back to the end of the text when no refused value was recorded.
  std::size_t end = text.size();
  if (const auto& refused = decoder.refused())
    end = static_cast<std::size_t>(refused->text().data() + refused->text().size() - text.data());
  std::string message = read.error().render() + position_text(text, end);
  return fail(Error(std::move(message)).context(std::string(invalid_plan_context(direction))));
}

// Reads checked text as a map holds each object: the last of repeated keys,
// fields in ascending byte order of their names. The message of a failure
// has no position.
template <class R>
Result<RawPlan> decode_checked(const json::RawValue& value) {
  // Checked text reads the way a map holds it, so the last repeated key wins and gives no failure.
  PlanDecoder decoder(json::RepeatedKeys::LastWins);
  R record{};
  TRY(decoder.read(value, record));
  return RawPlan(std::move(record));
}

// ---- Text rules ------------------------------------------------------------------

bool all_digits(std::string_view text) {
  // Empty text is refused: "host:" has no port digits.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Path components as the walk and the checks compare them: an absolute path
// starts with the root "/"; empty components and "." are dropped, except a
// "." that begins a relative path; ".." is kept.
std::vector<std::string_view> components(std::string_view p) {
  // Examples: "./a" gives [".", "a"]; "/a/../b/" gives ["/", "a", "..", "b"]; "a/./b//" gives
  // ["a", "b"]; "" gives []. The loop runs while start <= size, so the piece after a trailing
  // slash is seen and dropped as empty.
  std::vector<std::string_view> out;
  const bool absolute = !p.empty() && p.front() == '/';
  if (absolute) out.push_back("/");
  std::size_t start = 0;
  bool first = true;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view c = p.substr(start, slash - start);
    if (c == ".") {
      // A leading "." is kept in a relative path so that plain_relative() refuses "./x".
      if (first && !absolute) out.push_back(c);
    } else if (!c.empty()) {
      out.push_back(c);
    }
    first = false;
    start = slash + 1;
  }
  return out;
}

bool starts_with_components(std::string_view path, std::string_view prefix) {
  auto a = components(path);
  auto b = components(prefix);
  // Whole components are compared, so "/home/ab" is not inside "/home/a".
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// Only plain names: no root, no leading ".", no "..". Empty components and
// later "." components are ignored.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // Paths containing a NUL byte are refused.
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::string_view c : components(path))
    if (c == "." || c == "..") return false;
  return true;
}

Result<ExcludeRules> check_exclude_rules(const RawExclude& raw, std::string_view home) {
  ExcludeRules rules;
  for (const std::string& name : raw.names) {
    // A name must be a single component: no slash, not empty, not "." and not "..".
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return fail("exclude.names must be plain directory names");
    rules.names.insert(name);
  }
  for (const std::string& p : raw.paths) {
    ComponentPath path(p);
    // Paths are compared by components against home, and home itself is refused as an excluded
    // path.
    if (p.empty() || p.front() != '/' || !starts_with_components(p, home) ||
        path == ComponentPath(std::string(home)))
      return fail("exclude.paths must be absolute directories inside home");
    rules.paths.insert(std::move(path));
  }
  for (const std::string& s : raw.suffixes) {
    if (!plain_relative(s)) return fail("exclude.suffixes must be relative directory paths");
    std::string_view kept = s;
    while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
    rules.suffixes.emplace_back(kept);
  }
  // cache_tags is copied as given; it needs no check.
  rules.cache_tags = raw.cache_tags;
  return rules;
}

}  // namespace

std::string_view invalid_plan_context(wire::Direction direction) {
  switch (direction) {
    case wire::Direction::Down: return "invalid sync down plan";
    case wire::Direction::ArchiveUp: return "invalid archive-up plan";
    case wire::Direction::ArchiveDown: return "invalid archive-down plan";
  }
  // This is reached only for a value outside the named directions.
  return "invalid sync plan";
}

Result<RawPlan> parse_raw_plan(wire::Direction direction, std::string_view text) {
  // A text that fails the check is reported with the checker's own message, under the direction's
  // context.
  auto value = json::check(text);
  if (!value)
    return fail(
        Error(value.error().render()).context(std::string(invalid_plan_context(direction))));
  switch (direction) {
    case wire::Direction::Down: return decode_placed<RawDownPlan>(*value, text, direction);
    case wire::Direction::ArchiveUp: return decode_placed<RawUp>(*value, text, direction);
    case wire::Direction::ArchiveDown: return decode_placed<RawDown>(*value, text, direction);
  }
  // This is reached only for a direction outside the three handled.
  return fail(std::string(invalid_plan_context(direction)));
}

Result<RawPlan> read_raw_plan(wire::Direction direction, const json::RawValue& plan) {
  // The lambda is invoked at once, so that every case yields one Result.
  Result<RawPlan> read = [&] {
    switch (direction) {
      case wire::Direction::Down: return decode_checked<RawDownPlan>(plan);
      case wire::Direction::ArchiveUp: return decode_checked<RawUp>(plan);
      case wire::Direction::ArchiveDown: return decode_checked<RawDown>(plan);
    }
    return Result<RawPlan>(fail(std::string(invalid_plan_context(direction))));
  }();
  if (read) return read;
  // A refused plan is named by where the refused value ends in its compact
  // text, the text the client writes on the socket (keys in ascending byte
  // order, the last of repeated keys): only then is that text written,
  // straight from the checked text, and read again to find the place.
  std::string compact;
  // The dump holds one key per object, so the parse that refuses repeated keys reads the same
  // fields the checked read did.
  plan.append_dump(compact);
  // The fresh decoder in parse_raw_plan records the refused value inside `compact`, and that gives
  // the position.
  return parse_raw_plan(direction, compact);
}

ComponentPath::ComponentPath(std::string text) : text_(std::move(text)) {
  // key_ joins the components with "/" after a root "/": "/a//b/" and "/a/./b" both give the key
  // "/a/b", while "./a" keeps its "." as "./a".
  auto parts = components(text_);
  std::size_t first = 0;
  if (!parts.empty() && parts.front() == "/") {
    key_ = "/";
    first = 1;
  }
  for (std::size_t i = first; i < parts.size(); ++i) {
    if (i > first) key_ += '/';
    key_ += parts[i];
  }
}

const TransferSettings& transfer_settings(const CheckedPlan& plan) {
  // Every checked plan variant carries `settings`, so the generic lambda serves all three.
  return std::visit([](const auto& p) -> const TransferSettings& { return p.settings; }, plan);
}

Result<TransferSettings> check_transfer_settings(std::string door, std::string token,
                                                 std::uint32_t chunk_bytes,
                                                 std::uint64_t concurrency,
                                                 std::optional<std::string> proxy) {
  if (token.empty()) return fail("plan carries no token");
  // The token travels in the Authorization header: a line break in it would
  // start a header of the plan's choosing.
  if (!text::is_header_value(token)) return fail("plan token holds a control character");
  // Within bounds, chunk_bytes is never zero, which the multiplication and division in
  // check_down_file rely on.
  if (chunk_bytes < kMinChunkBytes || chunk_bytes > kMaxChunkBytes)
    return fail("chunkBytes must be between 65536 and 8388608");
  if (concurrency < 1 || concurrency > kMaxConcurrency)
    return fail("concurrency must be between 1 and 32");

  std::string_view authority;
  // authority is whatever follows the scheme; the rest of the text is checked as an origin.
  if (door.starts_with("https://")) authority = std::string_view(door).substr(8);
  else if (door.starts_with("http://")) authority = std::string_view(door).substr(7);
  else return fail("door must be an http(s) URL");
  // "/", "?", "@" and "#" would begin a path, a query, user info or a fragment, so an origin holds
  // none of them.
  if (authority.empty() || authority.find_first_of("/?@#") != std::string_view::npos ||
      utf8::has_white_space(authority))
    return fail("door must be an origin without a path");
  // Only text after the last colon is taken as the port, and it must be all digits.
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(authority.substr(colon + 1))) return fail("door port is not a number");
  }

  if (proxy) {
    // A proxy is accepted only as http, and must be a bare host and port.
    if (!proxy->starts_with("http://")) return fail("proxy must be an http URL");
    std::string_view rest = std::string_view(*proxy).substr(7);
    if (rest.empty() || rest.find_first_of("/?#") != std::string_view::npos ||
        utf8::has_white_space(rest))
      return fail("proxy must be a host and port");
  }
  return TransferSettings{std::move(door), std::move(token), std::move(proxy), concurrency,
                          chunk_bytes};
}

Result<std::string> check_plan_path(std::string_view path, std::string_view home) {
  if (!utf8::valid(path)) return fail("path in the plan is not valid UTF-8");
  if (path.size() > kMaxPlanPathBytes) return fail("path in the plan is too long");
  if (path.find('\0') != std::string_view::npos)
    return fail("path in the plan contains a NUL byte");
  if (path.empty() || path.front() != '/') return fail("path in the plan must be absolute");
  // The path is rebuilt from its components: "/home/u/./a//b" becomes "/home/u/a/b". Any ".." is
  // refused outright, even when it would stay inside home.
  std::string normal;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view c = path.substr(start, slash - start);
    if (c == "..") return fail("path in the plan leaves the home directory");
    if (!c.empty() && c != ".") {
      normal += '/';
      normal += c;
    }
    start = slash + 1;
  }
  // A path such as "/" or "//." has no components left and becomes "/".
  if (normal.empty()) normal = "/";
  if (!starts_with_components(normal, home))
    return fail("path in the plan is outside " + std::string(home));
  return normal;
}

bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Status check_down_file(const RawDownFile& file, std::uint32_t chunk_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (!is_sha256_hex(file.digest)) return fail("digest is not a sha256 hex string");
  if (file.pack) {
    if (!is_sha256_hex(file.pack->chunk)) return fail("pack name is not a sha256 hex string");
    if (!file.chunks.empty()) return fail("a packed file names no chunks of its own");
    // The addition saturates: an offset plus size that would overflow becomes the maximum, which
    // exceeds every chunk size. Example: offset 1000 and size 500 end at 1500, inside a chunk of
    // 1048576.
    std::uint64_t end = file.pack->offset > kMax - file.size ? kMax : file.pack->offset + file.size;
    if (end > chunk_bytes) return fail("a packed file must lie inside one chunk");
    return {};
  }
  const std::uint64_t n = file.chunks.size();
  if (n == 0) return fail("a file needs at least one chunk");
  for (const std::string& chunk : file.chunks)
    if (!is_sha256_hex(chunk)) return fail("chunk name is not a sha256 hex string");
  auto times = [&](std::uint64_t count) {
    // The product saturates at the maximum in the same way.
    return count > kMax / chunk_bytes ? kMax : count * chunk_bytes;
  };
  // Together these rules fix the count of chunks. With chunk_bytes 65536 and two chunks, the size
  // must lie in (65536, 131072]; a size of 65536 fits in one chunk and is refused. A single chunk
  // allows size 0.
  if (file.size > times(n)) return fail("declared size exceeds the chunks that carry it");
  if (n >= 2 && file.size <= times(n - 1))
    return fail("declared size needs fewer chunks than the plan lists");
  return {};
}

Status check_layer_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  if (!ok) return fail("layer ids are 1-128 characters of [A-Za-z0-9._-]");
  return {};
}

Status check_deleted_path(std::string_view path) {
  if (!plain_relative(path))
    return fail("a deleted path must be relative to home and stay inside it");
  return {};
}

Result<ExcludeRules> check_exclude(const std::optional<RawExclude>& exclude,
                                   std::string_view home) {
  if (!exclude) return ExcludeRules{};
  return check_exclude_rules(*exclude, home);
}

Result<CheckedPlan> check_plan(const RawPlan& plan, std::string_view home) {
  return std::visit(Overload{
                        [&](const RawDownPlan& p) -> Result<CheckedPlan> {
                          CheckedDown checked;
                          checked.settings = TRY(check_transfer_settings(
                              p.door, p.token, p.chunk_bytes, p.concurrency, p.proxy));
                          // At most one entry is added per plan file, so the reservation covers
                          // every push.
                          checked.files.reserve(p.files.size());
                          for (const RawDownFile& file : p.files) {
                            std::string path = TRY(check_plan_path(file.path, home));
                            // p.chunk_bytes is used here only after check_transfer_settings has
                            // accepted it, so it is at least 65536 and the division in
                            // check_down_file is defined.
                            TRY(check_down_file(file, p.chunk_bytes));
                            checked.files.push_back(CheckedFile{
                                std::move(path), file.size, file.digest, file.mode,
                                file.pack ? std::vector<std::string>{} : file.chunks, file.pack});
                          }
                          return checked;
                        },
                        [&](const RawUp& p) -> Result<CheckedPlan> {
                          CheckedArchiveUp checked;
                          checked.settings = TRY(check_transfer_settings(
                              p.door, p.token, p.chunk_bytes, p.concurrency, p.proxy));
                          TRY(check_layer_id(p.layer));
                          if (p.base) TRY(check_layer_id(*p.base));
                          checked.exclude = TRY(check_exclude(p.exclude, home));
                          checked.layer = p.layer;
                          checked.base = p.base;
                          return checked;
                        },
                        [&](const RawDown& p) -> Result<CheckedPlan> {
                          CheckedArchiveDown checked;
                          checked.settings = TRY(check_transfer_settings(
                              p.door, p.token, kDefaultChunkBytes, p.concurrency, p.proxy));
                          if (p.layers.empty())
                            return fail("an archive-down plan names at least one layer");
                          for (const RawLayer& layer : p.layers) {
                            TRY(check_layer_id(layer.layer));
                            // Chunk names must be lower-case SHA-256 hex, as in the down plan.
                            for (const std::string& chunk : layer.chunks)
                              if (!is_sha256_hex(chunk))
                                return fail("chunk name is not a sha256 hex string");
                            for (const std::string& deleted : layer.deleted)
                              TRY(check_deleted_path(deleted));
                          }
                          checked.exclude = TRY(check_exclude(p.exclude, home));
                          checked.layers = p.layers;
                          return checked;
                        },
                    },
                    plan);
}

}  // namespace radu::sync
