#include "sync/plan.hpp"

#include <algorithm>
#include <limits>

#include "base/decode.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"

namespace radu::sync {
namespace {

using json::Presence;
using json::Value;

constexpr json::RecordOptions kStrict{json::UnknownKeys::Refuse, json::RepeatedKeys::Refuse,
                                      /*positional=*/true};

// ---- Reading the records -------------------------------------------------------

// Reads the plan records and remembers the innermost value that was refused,
// so that the message can say where it is. Its records point back at it:
// it is neither copied nor moved.
class PlanDecoder {
 public:
  PlanDecoder();
  PlanDecoder(const PlanDecoder&) = delete;
  PlanDecoder& operator=(const PlanDecoder&) = delete;

  Status read(const Value& v, RawDownPlan& out) { return at(v, down_plan_.read_into(v, out)); }
  Status read(const Value& v, RawDownFile& out) { return at(v, down_file_.read_into(v, out)); }
  Status read(const Value& v, RawDownPack& out) { return at(v, down_pack_.read_into(v, out)); }
  Status read(const Value& v, RawUp& out) { return at(v, up_.read_into(v, out)); }
  Status read(const Value& v, RawDown& out) { return at(v, down_.read_into(v, out)); }
  Status read(const Value& v, RawLayer& out) { return at(v, layer_.read_into(v, out)); }
  Status read(const Value& v, RawExclude& out) { return at(v, exclude_.read_into(v, out)); }
  Status read(const Value& v, std::string& out) { return at(v, json::read_value(v, out)); }

  // The value whose reading failed first, innermost; null before a failure.
  const Value* refused() const { return refused_; }

 private:
  Status at(const Value& v, Status status) {
    if (!status && !refused_) refused_ = &v;
    return status;
  }

  // A scalar member, read by the shared decoder.
  template <class T, class M>
  typename json::Record<T>::Reader scalar(M T::*member) {
    return
        [this, member](T& out, const Value& v) { return at(v, json::read_value(v, out.*member)); };
  }
  // A count: any unsigned 64-bit integer, named "usize" in messages.
  template <class T>
  typename json::Record<T>::Reader count(std::uint64_t T::*member) {
    return [this, member](T& out, const Value& v) -> Status {
      switch (v.kind()) {
        case json::Kind::Uint: out.*member = v.as_uint(); return {};
        case json::Kind::Int: return at(v, json::invalid_value(v, "usize"));
        default: return at(v, json::invalid_type(v, "usize"));
      }
    };
  }
  template <class T, class E>
  typename json::Record<T>::Reader list(std::vector<E> T::*member) {
    return [this, member](T& out, const Value& v) -> Status {
      if (!v.is_array()) return at(v, json::invalid_type(v, "a sequence"));
      std::vector<E> items;
      items.reserve(v.as_array().size());
      for (const Value& item : v.as_array()) {
        items.emplace_back();
        TRY(read(item, items.back()));
      }
      out.*member = std::move(items);
      return {};
    };
  }
  // A nested record that may be absent or null.
  template <class T, class R>
  typename json::Record<T>::Reader nested(std::optional<R> T::*member) {
    return [this, member](T& out, const Value& v) -> Status {
      if (v.is_null()) {
        (out.*member).reset();
        return {};
      }
      R record{};
      TRY(read(v, record));
      out.*member = std::move(record);
      return {};
    };
  }

  const Value* refused_ = nullptr;
  json::Record<RawDownPlan> down_plan_{"struct RawDownPlan", kStrict};
  json::Record<RawDownFile> down_file_{"struct RawDownFile", kStrict};
  json::Record<RawDownPack> down_pack_{"struct RawDownPack", kStrict};
  json::Record<RawUp> up_{"struct RawUp", kStrict};
  json::Record<RawDown> down_{"struct RawDown", kStrict};
  json::Record<RawLayer> layer_{"struct RawLayer", kStrict};
  json::Record<RawExclude> exclude_{"struct RawExclude", kStrict};
};

PlanDecoder::PlanDecoder() {
  constexpr auto kRequired = Presence::Required;
  constexpr auto kOptional = Presence::Optional;
  down_plan_.field("door", kRequired, scalar(&RawDownPlan::door))
      .field("token", kRequired, scalar(&RawDownPlan::token))
      .field("chunkBytes", kOptional, scalar(&RawDownPlan::chunk_bytes))
      .field("concurrency", kOptional, count(&RawDownPlan::concurrency))
      .field("proxy", kOptional, scalar(&RawDownPlan::proxy))
      .field("files", kRequired, list(&RawDownPlan::files));
  down_file_.field("path", kRequired, scalar(&RawDownFile::path))
      .field("size", kRequired, scalar(&RawDownFile::size))
      .field("digest", kRequired, scalar(&RawDownFile::digest))
      .field("mode", kRequired, scalar(&RawDownFile::mode))
      .field("chunks", kRequired, list(&RawDownFile::chunks))
      .field("pack", kOptional, nested(&RawDownFile::pack));
  down_pack_.field("chunk", kRequired, scalar(&RawDownPack::chunk))
      .field("offset", kRequired, scalar(&RawDownPack::offset));
  up_.field("door", kRequired, scalar(&RawUp::door))
      .field("token", kRequired, scalar(&RawUp::token))
      .field("chunkBytes", kOptional, scalar(&RawUp::chunk_bytes))
      .field("concurrency", kOptional, count(&RawUp::concurrency))
      .field("proxy", kOptional, scalar(&RawUp::proxy))
      .field("layer", kRequired, scalar(&RawUp::layer))
      .field("base", kOptional, scalar(&RawUp::base))
      .field("exclude", kOptional, nested(&RawUp::exclude));
  down_.field("door", kRequired, scalar(&RawDown::door))
      .field("token", kRequired, scalar(&RawDown::token))
      .field("concurrency", kOptional, count(&RawDown::concurrency))
      .field("proxy", kOptional, scalar(&RawDown::proxy))
      .field("layers", kRequired, list(&RawDown::layers))
      .field("exclude", kOptional, nested(&RawDown::exclude));
  layer_.field("layer", kRequired, scalar(&RawLayer::layer))
      .field("chunks", kRequired, list(&RawLayer::chunks))
      .field("deleted", kOptional, list(&RawLayer::deleted));
  exclude_.field("names", kOptional, list(&RawExclude::names))
      .field("paths", kOptional, list(&RawExclude::paths))
      .field("cacheTags", kOptional, scalar(&RawExclude::cache_tags))
      .field("suffixes", kOptional, list(&RawExclude::suffixes));
}

// Finds where a value of the parsed tree ends in the text it was read from.
class Locator {
 public:
  Locator(std::string_view text, const Value* target) : text_(text), target_(target) {}

  // The offset just past `v`, whose text begins at or after `p` (after white
  // space); records the end of the target when it passes it.
  std::size_t walk(const Value& v, std::size_t p) {
    p = skip_space(p);
    std::size_t end;
    if (v.is_array()) {
      ++p;  // "["
      const json::Array& items = v.as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) p = skip_space(p) + 1;  // ","
        p = walk(items[i], p);
      }
      end = skip_space(p) + 1;  // "]"
    } else if (v.is_object()) {
      ++p;  // "{"
      const json::Object& members = v.as_object();
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) p = skip_space(p) + 1;  // ","
        p = scalar_end(skip_space(p));     // the key
        p = skip_space(p) + 1;             // ":"
        p = walk(members[i].value, p);
      }
      end = skip_space(p) + 1;  // "}"
    } else {
      end = scalar_end(p);
    }
    end = std::min(end, text_.size());
    if (&v == target_) found_ = end;
    return end;
  }

  std::optional<std::size_t> found() const { return found_; }

 private:
  std::size_t skip_space(std::size_t p) const {
    while (p < text_.size() &&
           (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r'))
      ++p;
    return p;
  }
  std::size_t scalar_end(std::size_t p) const {
    if (p >= text_.size()) return text_.size();
    std::size_t end = 0;
    if (!json::read_prefix(text_.substr(p), end)) return text_.size();
    return p + end;
  }

  std::string_view text_;
  const Value* target_;
  std::optional<std::size_t> found_;
};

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
  std::size_t column = end >= line_start ? end - line_start : 0;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

template <class R>
Result<RawPlan> decode_as(const Value& value, std::string_view text, cli::Direction direction) {
  PlanDecoder decoder;
  R record{};
  Status read = decoder.read(value, record);
  if (read) return RawPlan(std::move(record));
  Locator locator(text, decoder.refused());
  locator.walk(value, 0);
  std::string message =
      read.error().render() + position_text(text, locator.found().value_or(text.size()));
  return fail(Error(std::move(message)).context(std::string(invalid_plan_context(direction))));
}

// ---- Text rules ------------------------------------------------------------------

// Bytes that no HTTP header value may hold: controls other than tab, and DEL.
bool has_header_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Path components as the walk and the checks compare them: an absolute path
// starts with the root "/"; empty components and "." are dropped, except a
// "." that begins a relative path; ".." is kept.
std::vector<std::string_view> components(std::string_view p) {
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
  return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// Only plain names: no root, no leading ".", no "..". Empty components and
// later "." components are ignored.
bool plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos) return false;
  for (std::string_view c : components(path))
    if (c == "." || c == "..") return false;
  return true;
}

Result<ExcludeRules> check_exclude_rules(const RawExclude& raw, std::string_view home) {
  ExcludeRules rules;
  for (const std::string& name : raw.names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return fail("exclude.names must be plain directory names");
    rules.names.insert(name);
  }
  for (const std::string& p : raw.paths) {
    ComponentPath path(p);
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
  rules.cache_tags = raw.cache_tags;
  return rules;
}

}  // namespace

std::string_view invalid_plan_context(cli::Direction direction) {
  switch (direction) {
    case cli::Direction::Down: return "invalid sync down plan";
    case cli::Direction::ArchiveUp: return "invalid archive-up plan";
    case cli::Direction::ArchiveDown: return "invalid archive-down plan";
  }
  return "invalid sync plan";
}

Result<RawPlan> parse_raw_plan(cli::Direction direction, std::string_view text) {
  auto value = json::read(text);
  if (!value)
    return fail(
        Error(value.error().render()).context(std::string(invalid_plan_context(direction))));
  switch (direction) {
    case cli::Direction::Down: return decode_as<RawDownPlan>(*value, text, direction);
    case cli::Direction::ArchiveUp: return decode_as<RawUp>(*value, text, direction);
    case cli::Direction::ArchiveDown: return decode_as<RawDown>(*value, text, direction);
  }
  return fail(std::string(invalid_plan_context(direction)));
}

Result<RawPlan> read_raw_plan(cli::Direction direction, const nlohmann::json& plan) {
  return parse_raw_plan(direction, json::dump(plan));
}

ComponentPath::ComponentPath(std::string text) : text_(std::move(text)) {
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
  return std::visit([](const auto& p) -> const TransferSettings& { return p.settings; }, plan);
}

Result<TransferSettings> check_transfer_settings(std::string door, std::string token,
                                                 std::uint32_t chunk_bytes,
                                                 std::uint64_t concurrency,
                                                 std::optional<std::string> proxy) {
  if (token.empty()) return fail("plan carries no token");
  // The token travels in the Authorization header: a line break in it would
  // start a header of the plan's choosing.
  if (has_header_control(token)) return fail("plan token holds a control character");
  if (chunk_bytes < kMinChunkBytes || chunk_bytes > kMaxChunkBytes)
    return fail("chunkBytes must be between 65536 and 8388608");
  if (concurrency < 1 || concurrency > kMaxConcurrency)
    return fail("concurrency must be between 1 and 32");

  std::string_view authority;
  if (door.starts_with("https://")) authority = std::string_view(door).substr(8);
  else if (door.starts_with("http://")) authority = std::string_view(door).substr(7);
  else return fail("door must be an http(s) URL");
  if (authority.empty() || authority.find_first_of("/?@#") != std::string_view::npos ||
      utf8::has_white_space(authority))
    return fail("door must be an origin without a path");
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (!all_digits(authority.substr(colon + 1))) return fail("door port is not a number");
  }

  if (proxy) {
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
    std::uint64_t end = file.pack->offset > kMax - file.size ? kMax : file.pack->offset + file.size;
    if (end > chunk_bytes) return fail("a packed file must lie inside one chunk");
    return {};
  }
  const std::uint64_t n = file.chunks.size();
  if (n == 0) return fail("a file needs at least one chunk");
  for (const std::string& chunk : file.chunks)
    if (!is_sha256_hex(chunk)) return fail("chunk name is not a sha256 hex string");
  auto times = [&](std::uint64_t count) {
    return count > kMax / chunk_bytes ? kMax : count * chunk_bytes;
  };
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
                          checked.files.reserve(p.files.size());
                          for (const RawDownFile& file : p.files) {
                            std::string path = TRY(check_plan_path(file.path, home));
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
