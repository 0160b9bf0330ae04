// The typed decoder: turns a parsed Value, or checked text (RawValue), into
// records, with the error texts used everywhere a JSON document is read
// ("missing field `id`", "invalid type: string \"x\", expected u64", ...).
// Messages carry no position: decoding works on the parsed tree or text.
// Both inputs give the same records and the same errors; from text, only
// what the record keeps is built (Record::read_text goes that way).
//
// Scalars, strings, lists and optionals are read by the read_value()
// overloads below; a type of one's own gets its own read_value() overload in
// its namespace (found by argument-dependent lookup), usually one line that
// calls a Record or read_variant(). A record is described once by a table:
//
//   const json::Record<Plan>& plan_record() {
//     static const auto r = json::Record<Plan>("struct Plan")
//                               .field("name", &Plan::name)            // required
//                               .field("note", &Plan::note)            // std::optional: may be absent
//                               .field_or_default("retries", &Plan::retries)
//                               .field("mode", json::Presence::Required,
//                                      [](Plan& p, const json::Value& v) { return read_mode(v, p); });
//     return r;
//   }
//   Status read_value(const json::Value& v, Plan& out) { return plan_record().read_into(v, out); }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"

namespace radu::json {

// Appends `s` as a quoted literal with the usual escapes: quote, backslash,
// \t \r \n \0, and \u{..} for the other control characters (C1 included).
void append_quoted(std::string& out, std::string_view s);

// ---- Error texts -----------------------------------------------------------

// How a found value is named in messages: "null", "boolean `true`",
// "integer `-1`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
// "`a`" for one name, "one of `a`, `b`, ..." for more.
std::string one_of(std::span<const std::string_view> names);

std::unexpected<Error> invalid_type(const Value& found, std::string_view expected);
std::unexpected<Error> invalid_value(const Value& found, std::string_view expected);
std::unexpected<Error> invalid_length(std::size_t length, std::string_view expected);
std::unexpected<Error> missing_field(std::string_view name);
std::unexpected<Error> duplicate_field(std::string_view name);
std::unexpected<Error> unknown_field(std::string_view name,
                                     std::span<const std::string_view> known);
std::unexpected<Error> unknown_variant(std::string_view name,
                                       std::span<const std::string_view> known);

// ---- Values ----------------------------------------------------------------

// Integers must be JSON integers within the type's range: a fraction or
// exponent is "invalid type: floating point ...", an integer out of range
// "invalid value: integer ..., expected u64".
Status read_value(const Value& v, bool& out);
Status read_value(const Value& v, std::uint64_t& out);
Status read_value(const Value& v, std::uint32_t& out);
Status read_value(const Value& v, std::uint16_t& out);
Status read_value(const Value& v, std::int64_t& out);
Status read_value(const Value& v, std::int32_t& out);
Status read_value(const Value& v, double& out);  // any number
Status read_value(const Value& v, std::string& out);
Status read_value(const Value& v, Value& out);           // any value
Status read_value(const Value& v, nlohmann::json& out);  // any value, via to_nlohmann()
// null reads as nullopt.
template <class E>
Status read_value(const Value& v, std::optional<E>& out);
template <class E>
Status read_value(const Value& v, std::vector<E>& out);

namespace detail {
// null reads as nullopt; anything else as the element.
template <class V, class E>
Status read_optional(const V& v, std::optional<E>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  E item{};
  TRY(read_value(v, item));
  out = std::move(item);
  return {};
}
}  // namespace detail

template <class E>
Status read_value(const Value& v, std::optional<E>& out) {
  return detail::read_optional(v, out);
}

template <class E>
Status read_value(const Value& v, std::vector<E>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<E> items;
  items.reserve(v.as_array().size());
  for (const Value& item : v.as_array()) {
    items.emplace_back();
    TRY(read_value(item, items.back()));
  }
  out = std::move(items);
  return {};
}

// The same from checked text. A container where a scalar is wanted is
// refused without being built. Any other type is read from its Value, built
// for that field alone (so a type of one's own needs only its Value reader).
Status read_value(const RawValue& v, bool& out);
Status read_value(const RawValue& v, std::uint64_t& out);
Status read_value(const RawValue& v, std::uint32_t& out);
Status read_value(const RawValue& v, std::uint16_t& out);
Status read_value(const RawValue& v, std::int64_t& out);
Status read_value(const RawValue& v, std::int32_t& out);
Status read_value(const RawValue& v, double& out);
Status read_value(const RawValue& v, std::string& out);
Status read_value(const RawValue& v, Value& out);
Status read_value(const RawValue& v, nlohmann::json& out);  // built straight from the text
// A RawValue member keeps the field's text to be read later (the text must
// outlive it). A tree has no text to give: read from a Value it fails with
// "invalid type: ..., expected the text of a value".
Status read_value(const RawValue& v, RawValue& out);
Status read_value(const Value& v, RawValue& out);

template <class E>
Status read_value(const RawValue& v, std::optional<E>& out) {
  return detail::read_optional(v, out);
}

template <class E>
Status read_value(const RawValue& v, std::vector<E>& out) {
  if (!v.is_array()) return invalid_type(v.shallow(), "a sequence");
  // Not reserved ahead: the list grows only as far as its elements are good.
  std::vector<E> items;
  RawValue::Elements elements(v);
  for (RawValue item; elements.next(item);) {
    items.emplace_back();
    TRY(read_value(item, items.back()));
  }
  out = std::move(items);
  return {};
}

template <class E>
Status read_value(const RawValue& v, E& out) {
  return read_value(v.value(), out);
}

// ---- Enumerations ----------------------------------------------------------

// A variant without data, written either as its name ("merge") or as an
// object with that one key and a null value ({"merge": null}). Returns the
// index of the name. Other strings: "unknown variant `x`, expected ...";
// other types: "expected string or map"; objects with another number of keys:
// "invalid value: map, expected map with a single key"; a non-null value:
// "invalid type: ..., expected unit". A key repeated in the object counts once
// (its last value).
Result<std::size_t> read_unit_variant(const Value& v, std::span<const std::string_view> names);

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

Result<std::size_t> read_unit_variant(const RawValue& v, std::span<const std::string_view> names);

template <class E, std::size_t N, class V>
Status read_variant(const V& v, E& out, const Variant<E> (&variants)[N]) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  std::size_t index = TRY(read_unit_variant(v, names));
  out = variants[index].value;
  return {};
}

// The variant of an internally tagged value: an object whose member `tag`
// names it. Returns its index among `names`. A non-object is
// "invalid type: ..., expected <expecting>", a missing tag "missing field
// `op`", a tag that is not a string "expected variant identifier". With a
// repeated tag the last counts.
Result<std::size_t> read_tag(const Value& v, std::string_view tag,
                             std::span<const std::string_view> names, std::string_view expecting);
Result<std::size_t> read_tag(const RawValue& v, std::string_view tag,
                             std::span<const std::string_view> names, std::string_view expecting);
// read_tag() when the tag's value was already looked up: `found` is
// v.find(tag).
Result<std::size_t> read_found_tag(const RawValue& v, const std::optional<RawValue>& found,
                                   std::string_view tag, std::span<const std::string_view> names,
                                   std::string_view expecting);

// ---- Records ---------------------------------------------------------------

enum class Presence { Required, Optional };
enum class UnknownKeys { Ignore, Refuse };
// LastWins reads an object as a map would hold it: one entry per key with its
// last value, visited in byte order of the keys. Refuse visits the members in
// document order and refuses a declared field seen twice.
enum class RepeatedKeys { LastWins, Refuse };

struct RecordOptions {
  UnknownKeys unknown_keys = UnknownKeys::Ignore;
  RepeatedKeys repeated_keys = RepeatedKeys::LastWins;
  // Also accept the positional form: an array holding the fields in
  // declaration order, optional ones at the end may be left off.
  bool positional = true;
};

namespace detail {

struct Shape {
  std::string expecting;  // "struct Plan"
  RecordOptions options;
  std::vector<std::string> names;
  std::vector<Presence> presence;
  std::vector<std::size_t> by_name;  // field indices in byte order of their names

  void add(std::string name, Presence p);
};

using ApplyField = Status (*)(void* context, std::size_t field, const Value& value);
using ApplyRawField = Status (*)(void* context, std::size_t field, const RawValue& value);

// Walks the members (or elements) of `v` against `shape`, calling `apply` for
// each field present, and reports what is wrong with the shape. What it keeps
// is one entry per field, whatever the number of members.
Status decode_fields(const Value& v, const Shape& shape, void* context, ApplyField apply);
Status decode_fields(const RawValue& v, const Shape& shape, void* context, ApplyRawField apply);

template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;

}  // namespace detail

template <class T>
class Record {
 public:
  using Reader = std::function<Status(T& out, const Value& value)>;
  using RawReader = std::function<Status(T& out, const RawValue& value)>;

  // `expecting` names the record in messages, e.g. "struct Plan".
  explicit Record(std::string expecting, RecordOptions options = {}) {
    shape_.expecting = std::move(expecting);
    shape_.options = options;
  }

  // A field stored in `member`. Required, except for a std::optional member,
  // which is left empty when the field is absent (and by null).
  template <class M>
  Record& field(std::string name, M T::*member) {
    return field(std::move(name), detail::is_optional<M> ? Presence::Optional : Presence::Required,
                 member_reader(member), member_raw_reader(member));
  }
  // A field that may be absent; the member then keeps the value the record
  // started with.
  template <class M>
  Record& field_or_default(std::string name, M T::*member) {
    return field(std::move(name), Presence::Optional, member_reader(member),
                 member_raw_reader(member));
  }
  // A field read by a function of one's own. From text, the field's Value is
  // built and handed to it.
  Record& field(std::string name, Presence presence, Reader reader) {
    RawReader from_text = [reader](T& out, const RawValue& value) {
      return reader(out, value.value());
    };
    return field(std::move(name), presence, std::move(reader), std::move(from_text));
  }
  // A field read by functions of one's own, one for each input.
  Record& field(std::string name, Presence presence, Reader reader, RawReader raw_reader) {
    shape_.add(std::move(name), presence);
    readers_.push_back(std::move(reader));
    raw_readers_.push_back(std::move(raw_reader));
    return *this;
  }

  // Reads `v` into `out`, whose present members serve as defaults.
  Status read_into(const Value& v, T& out) const {
    struct Context {
      const Record* self;
      T* out;
    } context{this, &out};
    return detail::decode_fields(v, shape_, &context,
                                 [](void* c, std::size_t i, const Value& value) -> Status {
                                   auto* ctx = static_cast<Context*>(c);
                                   return ctx->self->readers_[i](*ctx->out, value);
                                 });
  }
  Status read_into(const RawValue& v, T& out) const {
    struct Context {
      const Record* self;
      T* out;
    } context{this, &out};
    return detail::decode_fields(v, shape_, &context,
                                 [](void* c, std::size_t i, const RawValue& value) -> Status {
                                   auto* ctx = static_cast<Context*>(c);
                                   return ctx->self->raw_readers_[i](*ctx->out, value);
                                 });
  }
  // Reads `v` into a value-initialised T.
  Result<T> read(const Value& v) const {
    T out{};
    TRY(read_into(v, out));
    return out;
  }
  Result<T> read(const RawValue& v) const {
    T out{};
    TRY(read_into(v, out));
    return out;
  }
  // Checks `bytes` and reads the record from the text, building no tree;
  // syntax errors carry their position.
  Result<T> read_text(std::string_view bytes) const {
    RawValue v = TRY(check_text(bytes));
    return read(v);
  }

  const std::string& expecting() const { return shape_.expecting; }

 private:
  template <class M>
  static Reader member_reader(M T::*member) {
    return [member](T& out, const Value& value) { return read_value(value, out.*member); };
  }
  template <class M>
  static RawReader member_raw_reader(M T::*member) {
    return [member](T& out, const RawValue& value) { return read_value(value, out.*member); };
  }

  detail::Shape shape_;
  std::vector<Reader> readers_;
  std::vector<RawReader> raw_readers_;
};

}  // namespace radu::json
