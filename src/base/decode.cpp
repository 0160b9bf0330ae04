/*
 * Builds the decoder's error messages and reads JSON into C++ values, either from a parsed tree
 * (Value) or from a RawValue over the text. Scalar readers check the kind and, for integers, the
 * target's range. Variant readers turn a name into its index in a given list. decode_fields drives
 * struct decoding: a Shape lists the field names, which of them are required, and the options.
 * walk_fields passes each matched field's value to the caller's apply callback together with the
 * opaque context pointer. TreeWalk and TextWalk let one template walk both kinds of input.
 */
#include "base/decode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/json_write.hpp"
#include "base/text.hpp"

namespace radu::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr const char* hex = text::kLowerHexDigits;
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

namespace {

// Backquotes each name and joins them with commas: {a, b} gives `a`, `b`.
void append_names(std::string& out, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out.append(names[i]);
    out += '`';
  }
}

// Shared wording of unknown_field and unknown_variant, for example unknown field `x`, expected one
// of `a`, `b`. With an empty list the message ends with there are no fields.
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

// Names the kind of a value as messages show it, and for scalars the value too: integer `-3`, a
// string with append_quoted escaping, floating point `NaN` or `-inf`. Arrays and objects are named
// only by their kind.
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

// With exactly one name the prefix is dropped: {a} gives `a`, while {a, b} gives one of `a`, `b`.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() != 1) out = "one of ";
  append_names(out, names);
  return out;
}

// An invalid type means the kind is wrong. invalid_value below means the kind fits but the value
// does not, as with an integer out of range.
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

// Integers of either sign are accepted as f64 too; a uint64_t above 2^53 can lose precision in the
// conversion.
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

Status read_value(const RawValue& v, bool& out) { return read_value(v.shallow(), out); }
Status read_value(const RawValue& v, std::uint64_t& out) { return read_value(v.shallow(), out); }
Status read_value(const RawValue& v, std::uint32_t& out) { return read_value(v.shallow(), out); }
Status read_value(const RawValue& v, std::uint16_t& out) { return read_value(v.shallow(), out); }
Status read_value(const RawValue& v, std::int64_t& out) { return read_value(v.shallow(), out); }
Status read_value(const RawValue& v, std::int32_t& out) { return read_value(v.shallow(), out); }
Status read_value(const RawValue& v, double& out) { return read_value(v.shallow(), out); }

Status read_value(const RawValue& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v.shallow(), "a string");
  v.string(out);
  return {};
}

Status read_value(const RawValue& v, Value& out) {
  out = v.value();
  return {};
}

Status read_value(const RawValue& v, nlohmann::json& out) {
  out = v.to_nlohmann();
  return {};
}

Status read_value(const RawValue& v, RawValue& out) {
  out = v;
  return {};
}

// Always fails with invalid type, because a RawValue target is only filled from a RawValue input.
Status read_value(const Value& v, RawValue&) { return invalid_type(v, "the text of a value"); }

// Accepts a unit variant written as "Name" or as a map with one key, such as {"Name": null}, and
// returns the name's index in `names`. A key that repeats the same name still counts as one key.
// The name is checked before the value, so {"X": 1} with X unknown fails as an unknown variant
// rather than as a wrong type.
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
  // Empty maps fail here, and so do maps with two different keys, such as {"A": null, "B": null}.
  if (!one_key) return invalid_value(v, "map with a single key");
  std::size_t index = TRY(index_of(members.back().key));
  if (!members.back().value.is_null()) return invalid_type(members.back().value, "unit");
  return index;
}

// Applies the same rules as the Value version, but reads them straight from the text.
Result<std::size_t> read_unit_variant(const RawValue& v, std::span<const std::string_view> names) {
  auto index_of = [&](const std::string& name) -> Result<std::size_t> {
    auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) return unknown_variant(name, names);
    return static_cast<std::size_t>(it - names.begin());
  };
  std::string name;
  if (v.is_string()) {
    v.string(name);
    return index_of(name);
  }
  if (!v.is_object()) return invalid_type(v.shallow(), "string or map");
  // One key, however often repeated; the last value counts.
  RawValue::Members members(v);
  std::string key;
  RawValue last;
  bool any = false, one_key = true;
  // The first key becomes the name. Any later key that differs marks the map as having several
  // keys. `last` ends up holding the final value read.
  while (members.next(key, last)) {
    if (!any) name = key;
    else if (key != name) one_key = false;
    any = true;
  }
  if (!any || !one_key) return invalid_value(v.shallow(), "map with a single key");
  std::size_t index = TRY(index_of(name));
  if (!last.is_null()) return invalid_type(last.shallow(), "unit");
  return index;
}

Result<std::size_t> read_tag(const RawValue& v, std::string_view tag,
                             std::span<const std::string_view> names, std::string_view expecting) {
  return read_found_tag(v, v.find(tag), tag, names, expecting);
}

// Reads an internally tagged variant: the tag field's string must be one of `names`, and its index
// is returned. `found` is the tag field already looked up, so a caller that has it does not search
// again. The checks run in this order: v is not an object, the tag is missing, the tag is not a
// string, the name is unknown.
Result<std::size_t> read_found_tag(const RawValue& v, const std::optional<RawValue>& found,
                                   std::string_view tag, std::span<const std::string_view> names,
                                   std::string_view expecting) {
  if (!v.is_object()) return invalid_type(v.shallow(), expecting);
  if (!found) return missing_field(tag);
  if (!found->is_string()) return invalid_type(found->shallow(), "variant identifier");
  std::string name;
  found->string(name);
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return unknown_variant(name, names);
  return static_cast<std::size_t>(it - names.begin());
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

// Appends a field and keeps by_name as field indices ordered by name; upper_bound puts an equal
// name after the existing ones. Adding b, a, c gives names [b, a, c] and by_name [1, 0, 2].
void Shape::add(std::string name, Presence p) {
  auto at = std::upper_bound(by_name.begin(), by_name.end(), name,
                             [&](const std::string& n, std::size_t i) { return n < names[i]; });
  by_name.insert(at, names.size());
  names.push_back(std::move(name));
  presence.push_back(p);
}

namespace {

// The two inputs, walked alike.
struct TreeWalk {
  using Item = const Value*;
  static const Value& value(Item item) { return *item; }
  static const Value& shallow(const Value& v) { return v; }

  struct Elements {
    explicit Elements(const Value& v) : items(v.as_array()) {}
    bool next(Item& out) {
      if (i == items.size()) return false;
      out = &items[i++];
      return true;
    }
    const Array& items;
    std::size_t i = 0;
  };
  struct Members {
    explicit Members(const Value& v) : members(v.as_object()) {}
    bool next(std::string_view& key, Item& out) {
      if (i == members.size()) return false;
      key = members[i].key;
      out = &members[i++].value;
      return true;
    }
    const Object& members;
    std::size_t i = 0;
  };
};

// Items are RawValues handed out by RawValue's own iterators. Members keeps the key in `text`, so
// the key view stays valid until the next call.
struct TextWalk {
  using Item = RawValue;
  static const RawValue& value(const Item& item) { return item; }
  static Value shallow(const RawValue& v) { return v.shallow(); }

  struct Elements {
    explicit Elements(const RawValue& v) : items(v) {}
    bool next(Item& out) { return items.next(out); }
    RawValue::Elements items;
  };
  struct Members {
    explicit Members(const RawValue& v) : members(v) {}
    bool next(std::string_view& key, Item& out) {
      if (!members.next(text, out)) return false;
      key = text;
      return true;
    }
    RawValue::Members members;
    std::string text;
  };
};

// Decodes an array or object into the fields of `shape`, calling apply(context, index, value) for
// each field that is present. The first error from apply stops the walk and is returned.
template <class Walk, class V, class Apply>
Status walk_fields(const V& v, const Shape& shape, void* context, Apply apply) {
  using Item = typename Walk::Item;
  const std::size_t count = shape.names.size();
  // An array is read positionally only when the shape allows it; otherwise it fails below as an
  // invalid type.
  if (v.is_array() && shape.options.positional) {
    typename Walk::Elements elements(v);
    std::size_t seen_items = 0;
    Item item{};
    for (std::size_t i = 0; i < count; ++i) {
      if (elements.next(item)) {
        ++seen_items;
        TRY(apply(context, i, Walk::value(item)));
      } else if (shape.presence[i] == Presence::Required) {
        // Here i equals the number of elements seen. A three-field shape given two elements fails
        // with invalid length 2 and expected … with 3 elements. Optional trailing fields with no
        // element are simply not applied.
        return invalid_length(i, shape.expecting + " with " + std::to_string(count) +
                                     (count == 1 ? " element" : " elements"));
      }
    }
    // Extra elements are counted only when every field got one: five elements for three fields
    // give invalid length 5, expected fewer elements in array.
    if (seen_items == count) {
      std::size_t extra = 0;
      while (elements.next(item)) ++extra;
      if (extra > 0) return invalid_length(count + extra, "fewer elements in array");
    }
    return {};
  }
  if (!v.is_object()) return invalid_type(Walk::shallow(v), shape.expecting);

  auto index_of = [&](std::string_view key) -> std::size_t {
    auto it = std::find(shape.names.begin(), shape.names.end(), key);
    return static_cast<std::size_t>(it - shape.names.begin());
  };
  std::vector<bool> seen(count, false);
  typename Walk::Members members(v);
  std::string_view key;
  Item item{};

  if (shape.options.repeated_keys == RepeatedKeys::Refuse) {
    // Document order: the first problem met is the error.
    while (members.next(key, item)) {
      std::size_t i = index_of(key);
      if (i == count) {
        if (shape.options.unknown_keys == UnknownKeys::Refuse)
          return unknown_field(key, views(shape.names));
        continue;
      }
      // Only known keys are tracked, so a repeated unknown key is ignored when unknown keys are
      // allowed.
      if (seen[i]) return duplicate_field(key);
      seen[i] = true;
      TRY(apply(context, i, Walk::value(item)));
    }
  } else {
    // As a map holds the object: one entry per key with its last value,
    // visited in byte order of the keys. Only the last value of each field
    // and the first unknown key in that order matter, so that is all that
    // is kept.
    std::vector<Item> last(count);
    std::optional<std::string> first_unknown;
    while (members.next(key, item)) {
      std::size_t i = index_of(key);
      if (i < count) {
        last[i] = item;
        seen[i] = true;
      } else if (shape.options.unknown_keys == UnknownKeys::Refuse &&
                 (!first_unknown || key < *first_unknown)) {
        first_unknown = std::string(key);
      }
    }
    // Fields are applied in name order, stopping at the first name past the smallest unknown key
    // when unknown keys are refused. With fields a and z and keys {z, m, a}, a is applied, then z
    // sorts after m, so the walk stops and fails with unknown field `m`.
    for (std::size_t i : shape.by_name) {
      if (first_unknown && shape.names[i] > *first_unknown) break;
      if (seen[i]) TRY(apply(context, i, Walk::value(last[i])));
    }
    if (first_unknown) return unknown_field(*first_unknown, views(shape.names));
  }
  // Required fields are checked last, in declaration order. In the last-wins mode an unknown key
  // is reported before them.
  for (std::size_t i = 0; i < count; ++i)
    if (!seen[i] && shape.presence[i] == Presence::Required) return missing_field(shape.names[i]);
  return {};
}

}  // namespace

Status decode_fields(const Value& v, const Shape& shape, void* context, ApplyField apply) {
  return walk_fields<TreeWalk>(v, shape, context, apply);
}

Status decode_fields(const RawValue& v, const Shape& shape, void* context, ApplyRawField apply) {
  return walk_fields<TextWalk>(v, shape, context, apply);
}

}  // namespace detail
}  // namespace radu::json
