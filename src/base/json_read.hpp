// The strict JSON reader. Bytes become a Value tree that keeps object members
// in document order, repeated keys included; to_nlohmann() turns it into a
// nlohmann::json where the last of repeated keys wins.
//
// check() reads the same grammar without building anything and answers the
// value as a RawValue: a view of text that is known to be valid, which can be
// walked (elements, members) and turned into a Value or a nlohmann::json
// piece by piece. Decoding a large document that way costs the text itself
// and what the decoder keeps, not a tree several times the text's size.
//
// Numbers: an integer without fraction or exponent stays exact (non-negative
// ones as unsigned 64-bit, negative ones as signed 64-bit); anything else, an
// integer beyond those ranges, and "-0" become doubles. A double that
// overflows is "number out of range"; one that underflows becomes zero.
//
// Errors read "<message> at line L column C": lines count from 1, columns
// count bytes and name the offending byte (1-based); at the end of the input
// the column is the number of bytes on the last line, so empty input gives
// "EOF while parsing a value at line 1 column 0". Nesting is limited to
// kMaxDepth arrays/objects, or fewer where the caller asks (max_depth);
// parsing never recurses, so deep input is refused rather than exhausting the
// stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace radu::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };

// One JSON value. Int holds negative integers only when produced by the
// reader; Uint holds the non-negative ones.
class Value {
 public:
  // Defined below Member: the variant needs it complete.
  Value();
  explicit Value(std::nullptr_t);
  explicit Value(bool b);
  explicit Value(std::int64_t i);
  explicit Value(std::uint64_t u);
  explicit Value(double d);
  explicit Value(std::string s);
  explicit Value(const char* s);
  explicit Value(Array a);
  explicit Value(Object o);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(data_); }
  double as_double() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The value of the last member named `key` of an object; nullptr when there
  // is none or this is not an object.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const;

 private:
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      data_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(std::int64_t i) : data_(i) {}
inline Value::Value(std::uint64_t u) : data_(u) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}

// The most arrays/objects a document may nest, and the default of every
// max_depth below. A max_depth above it counts as kMaxDepth.
inline constexpr std::size_t kMaxDepth = 128;

// A syntax error: the bare message ("expected value") and where it is.
struct SyntaxError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // "<message> at line L column C"
  std::string render() const;
};

// Parses one JSON value that may be followed only by space, tab, CR and LF.
// Containers nested more than `max_depth` deep are refused ("recursion limit
// exceeded" at the bracket that opens one level too many).
std::expected<Value, SyntaxError> read(std::string_view bytes, std::size_t max_depth = kMaxDepth);
// read() with the error rendered into an Error.
Result<Value> parse(std::string_view bytes, std::size_t max_depth = kMaxDepth);
// Parses the JSON value at the start of `bytes` (after any whitespace) and
// stops right after it; `end` receives the offset of the first byte not
// consumed. Whatever follows is left to the caller.
std::expected<Value, SyntaxError> read_prefix(std::string_view bytes, std::size_t& end);

// Converts to nlohmann::json: the last of repeated keys wins, non-negative
// integers become number_unsigned, negative ones number_integer.
nlohmann::json to_nlohmann(const Value& value);

// A JSON value as its text, inside a document that check() accepted (a
// RawValue only ever comes from check() or from walking another RawValue).
// Reading it again cannot fail. A view: the text must outlive it.
class RawValue {
 public:
  RawValue() = default;  // the text "null" is not needed: an empty view reads as null

  std::string_view text() const { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }
  bool is_null() const { return begin_ == end_ || *begin_ == 'n'; }
  bool is_bool() const { return begin_ != end_ && (*begin_ == 't' || *begin_ == 'f'); }
  bool is_string() const { return begin_ != end_ && *begin_ == '"'; }
  bool is_array() const { return begin_ != end_ && *begin_ == '['; }
  bool is_object() const { return begin_ != end_ && *begin_ == '{'; }

  // A scalar as its Value; an array or object as an empty one of its kind
  // (enough to name what was found in a message).
  Value shallow() const;
  // The whole tree.
  Value value() const;
  // As to_nlohmann(value()), built straight from the text.
  nlohmann::json to_nlohmann() const;
  // Appends what json::dump(to_nlohmann()) gives, written straight from the
  // text: object keys in byte order with the last of repeated keys, strings
  // and numbers as the writer writes them.
  void append_dump(std::string& out) const;
  // A string's text, unescaped, into `out` (replacing what it held).
  void string(std::string& out) const;
  // A string's text: a view into the document when it holds no escape (the
  // common case, nothing copied), otherwise unescaped into `scratch`.
  std::string_view unescaped(std::string& scratch) const;
  // The number of elements of an array (0 for anything else).
  std::size_t size() const;
  // The value of the last member named `key` of an object; nullopt when there
  // is none or this is not an object.
  std::optional<RawValue> find(std::string_view key) const;
  // find() of several keys in one walk: found[i] receives the value of the
  // last member named keys[i], nullopt when there is none or this is not an
  // object. The spans have the same size.
  void find_each(std::span<const std::string_view> keys,
                 std::span<std::optional<RawValue>> found) const;
  // The elements of an array in order.
  class Elements {
   public:
    explicit Elements(const RawValue& array);
    bool next(RawValue& element);

   private:
    const char* p_;
    const char* end_;
  };
  // The members of an object in document order, repeated keys included.
  // A walk may step into a member's value instead of skipping it, so that a
  // reader that wants members at several depths reads the text once.
  class Members {
   public:
    explicit Members(const RawValue& object);
    // Steps into the value `outer` stopped at (next_key): walks its members
    // when it is an object, none otherwise. Once this walk has answered
    // false, `outer` goes on after the value, which its value() then
    // answers whole; left earlier, `outer` skips the value itself.
    explicit Members(Members& outer);
    // `key` receives the unescaped key.
    bool next(std::string& key, RawValue& value);
    // The next member's key, stopping before its value: a view of the text
    // when it holds no escape, otherwise unescaped into `scratch`. The value
    // is taken by value() or stepped into by Members(*this); else the next
    // call skips it.
    bool next_key(std::string_view& key, std::string& scratch);
    // The value of the member next_key() stopped at.
    RawValue value();

   private:
    const char* p_;
    const char* end_;
    Members* outer_ = nullptr;     // the walk this one stepped in from, until it ends
    const char* value_ = nullptr;  // where the current member's value begins
    bool at_value_ = false;        // the walk stands before that value, not past it
  };

 private:
  friend std::expected<RawValue, SyntaxError> check(std::string_view bytes, std::size_t max_depth);
  struct PathWalk;
  RawValue(const char* begin, const char* end) : begin_(begin), end_(end) {}

  const char* begin_ = nullptr;
  const char* end_ = nullptr;
};

// Reads `bytes` like read() (the same errors at the same positions, the same
// depth limit) without building a tree; answers the value's text, without
// surrounding whitespace.
std::expected<RawValue, SyntaxError> check(std::string_view bytes,
                                           std::size_t max_depth = kMaxDepth);
// check() with the error rendered into an Error.
Result<RawValue> check_text(std::string_view bytes, std::size_t max_depth = kMaxDepth);
// Checked text that holds its bytes: they live on the heap, so `value`, a
// view of the whole document or of a value inside it, survives a move.
struct OwnedValue {
  std::unique_ptr<const std::string> bytes;
  RawValue value;
};
// check() of `bytes`, which the answer then holds.
std::expected<OwnedValue, SyntaxError> check_owned(std::string bytes,
                                                   std::size_t max_depth = kMaxDepth);

// Compact JSON text of the tree, members in their order, repeated keys kept.
std::string to_text(const Value& value);

}  // namespace radu::json
