#include "base/decode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_write.hpp"

namespace radu::json {
namespace {

// A string as a quoted literal with the usual escapes: quote, backslash,
// \t \r \n \0, and \u{..} for the other control characters.
void append_quoted(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 0xF];
          out += '}';
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
          // U+0080..U+009F, the C1 control characters.
          unsigned char cp = static_cast<unsigned char>(s[i + 1]);
          out += "\\u{";
          out += hex[cp >> 4];
          out += hex[cp & 0xF];
          out += '}';
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_names(std::string& out, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
}

std::unexpected<Error> unknown(std::string_view what, std::string_view plural,
                               std::string_view name, std::span<const std::string_view> known) {
  std::string msg = "unknown ";
  msg += what;
  msg += " `";
  msg += name;
  msg += "`, ";
  if (known.empty()) {
    msg += "there are no ";
    msg += plural;
  } else {
    msg += "expected ";
    msg += one_of(known);
  }
  return fail(std::move(msg));
}

template <class I>
Status read_integer(const Value& v, I& out, std::string_view expected) {
  using L = std::numeric_limits<I>;
  switch (v.kind()) {
    case Kind::Uint:
      if (v.as_uint() > static_cast<std::uint64_t>(L::max())) return invalid_value(v, expected);
      out = static_cast<I>(v.as_uint());
      return {};
    case Kind::Int: {
      std::int64_t i = v.as_int();
      if (i >= 0) {
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(L::max()))
          return invalid_value(v, expected);
      } else if (!L::is_signed || i < static_cast<std::int64_t>(L::min())) {
        return invalid_value(v, expected);
      }
      out = static_cast<I>(i);
      return {};
    }
    default: return invalid_type(v, expected);
  }
}

std::vector<std::string_view> views(const std::vector<std::string>& names) {
  return std::vector<std::string_view>(names.begin(), names.end());
}

}  // namespace

std::string describe(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case Kind::Uint: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Kind::Double: {
      double d = v.as_double();
      out = "floating point `";
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d < 0 ? "-inf" : "inf";
      else append_double(out, d);
      out += '`';
      return out;
    }
    case Kind::String:
      out = "string ";
      append_quoted(out, v.as_string());
      return out;
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() != 1) out = "one of ";
  append_names(out, names);
  return out;
}

std::unexpected<Error> invalid_type(const Value& found, std::string_view expected) {
  return fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

std::unexpected<Error> invalid_value(const Value& found, std::string_view expected) {
  return fail("invalid value: " + describe(found) + ", expected " + std::string(expected));
}

std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::unexpected<Error> missing_field(std::string_view name) {
  return fail("missing field `" + std::string(name) + "`");
}

std::unexpected<Error> duplicate_field(std::string_view name) {
  return fail("duplicate field `" + std::string(name) + "`");
}

std::unexpected<Error> unknown_field(std::string_view name,
                                     std::span<const std::string_view> known) {
  return unknown("field", "fields", name, known);
}

std::unexpected<Error> unknown_variant(std::string_view name,
                                       std::span<const std::string_view> known) {
  return unknown("variant", "variants", name, known);
}

Status read_value(const Value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

Status read_value(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Status read_value(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Status read_value(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
Status read_value(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }
Status read_value(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }

Status read_value(const Value& v, double& out) {
  switch (v.kind()) {
    case Kind::Uint: out = static_cast<double>(v.as_uint()); return {};
    case Kind::Int: out = static_cast<double>(v.as_int()); return {};
    case Kind::Double: out = v.as_double(); return {};
    default: return invalid_type(v, "f64");
  }
}

Status read_value(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return {};
}

Status read_value(const Value& v, Value& out) {
  out = v;
  return {};
}

Status read_value(const Value& v, nlohmann::json& out) {
  out = to_nlohmann(v);
  return {};
}

Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names) {
  auto index_of = [&](const std::string& name) -> Result<std::size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return unknown_variant(name, names);
    return static_cast<std::size_t>(it - names.begin());
  };
  if (v.is_string()) return index_of(v.as_string());
  if (!v.is_object()) return invalid_type(v, "string or map");
  const Object& members = v.as_object();
  bool one_key =
      !members.empty() && std::all_of(members.begin(), members.end(),
                                      [&](const Member& m) { return m.key == members.back().key; });
  if (!one_key) return invalid_value(v, "map with a single key");
  std::size_t index = TRY(index_of(members.back().key));
  if (!members.back().value.is_null()) return invalid_type(members.back().value, "unit");
  return index;
}

Result<std::size_t> read_tag(const Value& v, std::string_view tag,
                             std::span<const std::string_view> names, std::string_view expecting) {
  if (!v.is_object()) return invalid_type(v, expecting);
  const Value* name = v.find(tag);
  if (!name) return missing_field(tag);
  if (!name->is_string()) return invalid_type(*name, "variant identifier");
  auto it = std::find(names.begin(), names.end(), name->as_string());
  if (it == names.end()) return unknown_variant(name->as_string(), names);
  return static_cast<std::size_t>(it - names.begin());
}

namespace detail {

Status decode_fields(const Value& v, const Shape& shape, void* context, ApplyField apply) {
  const std::size_t count = shape.names.size();
  if (v.is_array() && shape.options.positional) {
    const Array& items = v.as_array();
    for (std::size_t i = 0; i < count; ++i) {
      if (i < items.size()) {
        TRY(apply(context, i, items[i]));
      } else if (shape.presence[i] == Presence::Required) {
        return invalid_length(i, shape.expecting + " with " + std::to_string(count) +
                                     (count == 1 ? " element" : " elements"));
      }
    }
    if (items.size() > count) return invalid_length(items.size(), "fewer elements in array");
    return {};
  }
  if (!v.is_object()) return invalid_type(v, shape.expecting);

  const Object& members = v.as_object();
  std::vector<const Member*> order;
  order.reserve(members.size());
  for (const Member& m : members) order.push_back(&m);
  if (shape.options.repeated_keys == RepeatedKeys::LastWins) {
    // One entry per key, holding its last value, in byte order of the keys.
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->key < b->key; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
      order[kept++] = order[i];
    }
    order.resize(kept);
  }

  std::vector<bool> seen(count, false);
  for (const Member* m : order) {
    auto it = std::find(shape.names.begin(), shape.names.end(), m->key);
    if (it == shape.names.end()) {
      if (shape.options.unknown_keys == UnknownKeys::Refuse)
        return unknown_field(m->key, views(shape.names));
      continue;
    }
    auto i = static_cast<std::size_t>(it - shape.names.begin());
    if (seen[i]) return duplicate_field(m->key);  // only reachable with RepeatedKeys::Refuse
    seen[i] = true;
    TRY(apply(context, i, m->value));
  }
  for (std::size_t i = 0; i < count; ++i)
    if (!seen[i] && shape.presence[i] == Presence::Required) return missing_field(shape.names[i]);
  return {};
}

}  // namespace detail
}  // namespace radu::json
