#include "base/json_read.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace radu::json {

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

bool Value::operator==(const Value& other) const { return data_ == other.data_; }

std::string SyntaxError::render() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kInvalidUtf8 = "invalid UTF-8";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text::hex_digit_value;

// Eight bytes at a time: `ones` in every byte, the high bit of every byte,
// and the high bit of each byte of `x` that is zero.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
inline std::uint64_t zero_bytes(std::uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// The high bit of each byte of `w` that is a quote or a backslash.
inline std::uint64_t quote_bytes(std::uint64_t w) {
  return zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

// True when none of the 8 bytes needs a closer look inside a string: no quote,
// backslash, control character or non-ASCII byte.
inline bool plain_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  std::uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs) | quote_bytes(w);
  return special == 0;
}

// Where the reader puts what it reads. It tells the sink what it meets, in
// document order, and the sink keeps what it wants:
//   array()/object()  the current slot holds a new, empty container
//   enter()           that container becomes the innermost open one
//   element()         a new element of the innermost array is the current slot
//   key()             a new member of the innermost object: its key's text is
//                     read into the answer; member() then makes its value the
//                     current slot
//   leave()           the innermost container is complete
//   text()            the current slot holds a new string: its text is read
//                     into the answer
//   scalar()          the current slot holds the Value this returns a
//                     reference to once done() is called (no string, no
//                     container)
// A sink's string target has append(first, last) and operator+=(char).

// Builds the Value tree. A new element is appended to its container before
// being parsed in place, so the pointers kept stay valid: a container's
// vector only grows while it is the innermost.
class TreeSink {
 public:
  explicit TreeSink(Value& root) : slot_(&root) {}
  void array() { *slot_ = Value(Array{}); }
  void object() { *slot_ = Value(Object{}); }
  void enter() { open_.push_back(slot_); }
  void element() {
    Array& items = open_.back()->as_array();
    items.emplace_back();
    slot_ = &items.back();
  }
  std::string& key() {
    Object& members = open_.back()->as_object();
    members.emplace_back();
    return members.back().key;
  }
  void member() { slot_ = &open_.back()->as_object().back().value; }
  void leave() { open_.pop_back(); }
  std::string& text() {
    *slot_ = Value(std::string());
    return slot_->as_string();
  }
  Value& scalar() { return *slot_; }
  void done() {}

 private:
  std::vector<Value*> open_;
  Value* slot_;
};

// Builds a nlohmann::json; a repeated key's later value replaces the earlier.
// Pointers stay valid as in TreeSink (object members live in a map).
class NlohmannSink {
 public:
  explicit NlohmannSink(nlohmann::json& root) : slot_(&root) {}
  void array() { *slot_ = nlohmann::json::array(); }
  void object() { *slot_ = nlohmann::json::object(); }
  void enter() { open_.push_back(slot_); }
  void element() {
    auto& items = open_.back()->get_ref<nlohmann::json::array_t&>();
    items.emplace_back();
    slot_ = &items.back();
  }
  std::string& key() {
    key_.clear();
    return key_;
  }
  void member() {
    auto& members = open_.back()->get_ref<nlohmann::json::object_t&>();
    slot_ = &members[key_];
  }
  void leave() { open_.pop_back(); }
  std::string& text() {
    *slot_ = std::string();
    return slot_->get_ref<std::string&>();
  }
  Value& scalar() { return scalar_; }
  void done() {
    const Value& v = scalar_;
    switch (v.kind()) {
      case Kind::Null: *slot_ = nullptr; break;
      case Kind::Bool: *slot_ = v.as_bool(); break;
      case Kind::Int:
        if (v.as_int() >= 0) *slot_ = static_cast<std::uint64_t>(v.as_int());
        else *slot_ = v.as_int();
        break;
      case Kind::Uint: *slot_ = v.as_uint(); break;
      case Kind::Double: *slot_ = v.as_double(); break;
      default: break;  // strings and containers do not come this way
    }
  }

 private:
  std::vector<nlohmann::json*> open_;
  nlohmann::json* slot_;
  std::string key_;
  Value scalar_;
};

// Keeps nothing: the grammar alone.
class CheckSink {
 public:
  struct Discard {
    void append(const char*, const char*) {}
    Discard& operator+=(char) { return *this; }
  };
  void array() {}
  void object() {}
  void enter() {}
  void element() {}
  Discard& key() { return discard_; }
  void member() {}
  void leave() {}
  Discard& text() { return discard_; }
  Value& scalar() { return scalar_; }
  void done() {}

 private:
  Discard discard_;
  Value scalar_;
};

template <class Out>
void append_utf8(Out& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <class Sink>
class Reader {
 public:
  Reader(std::string_view in, Sink& sink, std::size_t max_depth = kMaxDepth)
      : begin_(in.data()),
        p_(in.data()),
        end_(in.data() + in.size()),
        sink_(sink),
        max_depth_(max_depth < kMaxDepth ? max_depth : kMaxDepth) {}

  // Parses one value; false on error (see error()).
  bool value();
  // Skips whitespace; false (and an error) when anything else follows.
  bool only_whitespace_left() {
    skip_space();
    if (p_ != end_) return fail_at(kTrailingCharacters, p_);
    return true;
  }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }
  // Where the value began (after leading whitespace).
  std::size_t value_start() const { return value_start_; }

  SyntaxError error() const {
    // The reported position is the one just after the offending byte:
    // the line is 1 + the newlines before the start of its line, the column
    // the bytes between that start and the position.
    std::string_view before(begin_, error_index_);
    std::size_t nl = before.rfind('\n');
    std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i)
      if (before[i] == '\n') ++line;
    return SyntaxError{error_message_, line, error_index_ - line_start};
  }

 private:
  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }
  // Records an error at byte `at` (or at the end of input when at == end_).
  bool fail_at(const char* message, const char* at) {
    error_message_ = message;
    std::size_t size = static_cast<std::size_t>(end_ - begin_);
    std::size_t idx = static_cast<std::size_t>(at - begin_) + 1;
    error_index_ = idx > size ? size : idx;
    return false;
  }
  bool fail_eof(const char* message) { return fail_at(message, end_); }

  template <class Out>
  bool string(Out& out);
  template <class Out>
  bool escape(Out& out);
  bool hex4(std::uint32_t& cp);
  bool number(Value& out);
  bool literal(const char* rest);

  const char* begin_;
  const char* p_;
  const char* end_;
  Sink& sink_;
  const std::size_t max_depth_;  // at most kMaxDepth, the places of value()'s `open`
  std::size_t value_start_ = 0;
  const char* error_message_ = "";
  std::size_t error_index_ = 0;
};

template <class Sink>
bool Reader<Sink>::value() {
  // Kinds of the containers still open, innermost last: true for an array.
  bool open[kMaxDepth];
  std::size_t depth = 0;

  skip_space();
  value_start_ = offset();

parse_value:
  skip_space();
  if (p_ == end_) return fail_eof(kEofValue);
  switch (*p_) {
    case '[': {
      if (depth >= max_depth_) return fail_at(kRecursionLimit, p_);
      ++p_;
      sink_.array();
      skip_space();
      if (p_ == end_) return fail_eof(kEofList);
      if (*p_ == ']') {
        ++p_;
        goto after_value;
      }
      sink_.enter();
      open[depth++] = true;
      sink_.element();
      goto parse_value;
    }
    case '{': {
      if (depth >= max_depth_) return fail_at(kRecursionLimit, p_);
      ++p_;
      sink_.object();
      skip_space();
      if (p_ == end_) return fail_eof(kEofObject);
      if (*p_ == '}') {
        ++p_;
        goto after_value;
      }
      if (*p_ != '"') return fail_at(kKeyMustBeString, p_);
      sink_.enter();
      open[depth++] = false;
      goto parse_key;
    }
    case '"':
      if (!string(sink_.text())) return false;
      goto after_value;
    case 't':
      if (!literal("rue")) return false;
      sink_.scalar() = Value(true);
      sink_.done();
      goto after_value;
    case 'f':
      if (!literal("alse")) return false;
      sink_.scalar() = Value(false);
      sink_.done();
      goto after_value;
    case 'n':
      if (!literal("ull")) return false;
      sink_.scalar() = Value();
      sink_.done();
      goto after_value;
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        if (!number(sink_.scalar())) return false;
        sink_.done();
        goto after_value;
      }
      return fail_at(kExpectedValue, p_);
  }

parse_key:
  // p_ is at the opening quote of a key inside the innermost object.
  if (!string(sink_.key())) return false;
  skip_space();
  if (p_ == end_) return fail_eof(kEofObject);
  if (*p_ != ':') return fail_at(kExpectedColon, p_);
  ++p_;
  sink_.member();
  goto parse_value;

after_value:
  while (depth > 0) {
    skip_space();
    if (open[depth - 1]) {
      if (p_ == end_) return fail_eof(kEofList);
      if (*p_ == ']') {
        ++p_;
        --depth;
        sink_.leave();
        continue;
      }
      if (*p_ != ',') return fail_at(kListCommaOrEnd, p_);
      ++p_;
      skip_space();
      if (p_ == end_) return fail_eof(kEofValue);
      if (*p_ == ']') return fail_at(kTrailingComma, p_);
      sink_.element();
      goto parse_value;
    }
    if (p_ == end_) return fail_eof(kEofObject);
    if (*p_ == '}') {
      ++p_;
      --depth;
      sink_.leave();
      continue;
    }
    if (*p_ != ',') return fail_at(kObjectCommaOrEnd, p_);
    ++p_;
    skip_space();
    if (p_ == end_) return fail_eof(kEofValue);
    if (*p_ == '"') goto parse_key;
    if (*p_ == '}') return fail_at(kTrailingComma, p_);
    return fail_at(kKeyMustBeString, p_);
  }
  return true;
}

template <class Sink>
bool Reader<Sink>::literal(const char* rest) {
  ++p_;
  for (; *rest; ++rest) {
    if (p_ == end_) return fail_eof(kEofValue);
    if (*p_ != *rest) return fail_at(kExpectedIdent, p_);
    ++p_;
  }
  return true;
}

template <class Sink>
template <class Out>
bool Reader<Sink>::string(Out& out) {
  ++p_;  // opening quote
  const char* run = p_;
  // The first malformed UTF-8 byte; reported only once the string is
  // otherwise complete, so that syntax errors further on come first.
  const char* bad_utf8 = nullptr;
  for (;;) {
    while (end_ - p_ >= 8 && plain_word(p_)) p_ += 8;
    if (p_ == end_) return fail_eof(kEofString);
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (bad_utf8) return fail_at(kInvalidUtf8, bad_utf8);
      out.append(run, p_);
      ++p_;
      return true;
    }
    if (c == '\\') {
      out.append(run, p_);
      if (!escape(out)) return false;
      run = p_;
    } else if (c < 0x20) {
      return fail_at(kControlCharacter, p_);
    } else if (c >= 0x80) {
      utf8::Sequence seq =
          utf8::decode_sequence(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
      if (seq.truncated) return fail_eof(kEofString);
      if (seq.length == 0) {
        if (!bad_utf8) bad_utf8 = p_;
        ++p_;
      } else {
        p_ += seq.length;
      }
    } else {
      ++p_;
    }
  }
}

template <class Sink>
bool Reader<Sink>::hex4(std::uint32_t& cp) {
  if (end_ - p_ < 4) return fail_eof(kEofString);
  cp = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hex_digit_value(p_[k]);
    if (d < 0) return fail_at(kInvalidEscape, p_ + k);
    cp = (cp << 4) | static_cast<std::uint32_t>(d);
  }
  p_ += 4;
  return true;
}

template <class Sink>
template <class Out>
bool Reader<Sink>::escape(Out& out) {
  ++p_;  // backslash
  if (p_ == end_) return fail_eof(kEofString);
  char c = *p_;
  switch (c) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      ++p_;
      std::uint32_t cp;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(kLoneSurrogate, p_ - 1);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        if (p_ == end_) return fail_eof(kEofString);
        if (*p_ != '\\') return fail_at(kEndOfHexEscape, p_);
        ++p_;
        if (p_ == end_) return fail_eof(kEofString);
        if (*p_ != 'u') return fail_at(kEndOfHexEscape, p_);
        ++p_;
        std::uint32_t low;
        if (!hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneSurrogate, p_ - 1);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      return true;
    }
    default: return fail_at(kInvalidEscape, p_);
  }
  ++p_;
  return true;
}

// Decimal order of magnitude of a JSON number's text (digits before the point
// of its normalised form), saturated; only the sign matters to the caller.
long long magnitude(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  long long order = 0;
  bool seen_nonzero = false, after_point = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero) {
      if (c == '0') {
        if (after_point) --order;
        continue;
      }
      seen_nonzero = true;
    }
    if (!after_point && order < (1LL << 40)) ++order;
  }
  if (!seen_nonzero) return std::numeric_limits<int>::min();
  long long exp = 0;
  bool neg = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    for (; i < text.size(); ++i)
      if (exp < (1LL << 40)) exp = exp * 10 + (text[i] - '0');
  }
  return order + (neg ? -exp : exp);
}

template <class Sink>
bool Reader<Sink>::number(Value& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return fail_eof(kEofValue);
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail_at(kInvalidNumber, p_);
  } else if (is_digit(*p_)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (p_ != end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!overflow && mag > (kMax - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++p_;
    }
  } else {
    return fail_at(kInvalidNumber, p_);
  }
  bool is_float = false;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_eof(kEofValue);
    if (!is_digit(*p_)) return fail_at(kInvalidNumber, p_);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_eof(kEofValue);
    if (!is_digit(*p_)) return fail_at(kInvalidNumber, p_);
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      out = Value(mag);
      return true;
    }
    // Negative integers that fit stay exact; -0 and magnitudes beyond
    // 2^63 become doubles.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      out = Value(static_cast<std::int64_t>(0 - mag));
      return true;
    }
    out = Value(-static_cast<double>(mag));
    return true;
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(d))) {
    if (magnitude(std::string_view(start, static_cast<std::size_t>(p_ - start))) > 0)
      return fail_at(kNumberOutOfRange, p_ - 1);
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p_) {
    return fail_at(kInvalidNumber, start);  // not reached: the grammar was checked above
  }
  out = Value(d);
  return true;
}

std::expected<Value, SyntaxError> run(std::string_view bytes, bool whole, std::size_t* end,
                                      std::size_t max_depth = kMaxDepth) {
  Value v;
  TreeSink sink(v);
  Reader reader(bytes, sink, max_depth);
  if (!reader.value() || (whole && !reader.only_whitespace_left()))
    return std::unexpected(reader.error());
  if (end) *end = reader.offset();
  return v;
}

void append_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Kind::Int: out += std::to_string(v.as_int()); break;
    case Kind::Uint: out += std::to_string(v.as_uint()); break;
    case Kind::Double: append_double(out, v.as_double()); break;
    case Kind::String: append_string(out, v.as_string()); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out += ',';
        first = false;
        append_text(out, item);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const Member& m : v.as_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, m.key);
        out += ':';
        append_text(out, m.value);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::expected<Value, SyntaxError> read(std::string_view bytes, std::size_t max_depth) {
  return run(bytes, true, nullptr, max_depth);
}

Result<Value> parse(std::string_view bytes, std::size_t max_depth) {
  auto v = read(bytes, max_depth);
  if (!v) return fail(v.error().render());
  return std::move(*v);
}

std::expected<Value, SyntaxError> read_prefix(std::string_view bytes, std::size_t& end) {
  return run(bytes, false, &end);
}

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.as_bool();
    case Kind::Int:
      if (v.as_int() >= 0) return static_cast<std::uint64_t>(v.as_int());
      return v.as_int();
    case Kind::Uint: return v.as_uint();
    case Kind::Double: return v.as_double();
    case Kind::String: return v.as_string();
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Value& item : v.as_array()) a.push_back(to_nlohmann(item));
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const Member& m : v.as_object()) o[m.key] = to_nlohmann(m.value);
      return o;
    }
  }
  return nullptr;
}

std::string to_text(const Value& value) {
  std::string out;
  append_text(out, value);
  return out;
}

// ---- Checked text -------------------------------------------------------------

namespace {

// True when none of the 8 bytes is a quote or a backslash.
inline bool no_quote_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return quote_bytes(w) == 0;
}

// The walkers below only ever see text that check() accepted, so they look
// at structure alone: no byte is validated twice.

// Past the closing quote of the string whose opening quote is at p; sets
// `escaped` when the string holds an escape. The first quote or backslash is
// looked for a word at a time (most keys and ids end within the first word);
// from there it goes byte by byte, and a long run again a word at a time.
inline const char* skip_string(const char* p, const char* end, bool& escaped) {
  ++p;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t found = quote_bytes(w);
    if (found == 0) {
      p += 8;
      continue;
    }
    p += std::countr_zero(found) / 8;
    break;
  }
  for (int plain = 0;;) {
    const char c = *p;
    if (c == '"') return p + 1;
    if (c == '\\') {
      escaped = true;
      p += 2;
      continue;
    }
    ++p;
    if (++plain == 16) {
      while (end - p >= 8 && no_quote_word(p)) p += 8;
      plain = 0;
    }
  }
}

inline const char* skip_string(const char* p, const char* end) {
  bool escaped = false;
  return skip_string(p, end, escaped);
}

const char* skip_space_in(const char* p, const char* end) {
  while (p != end && is_space(*p)) ++p;
  return p;
}

// What a byte means to skip_value() inside a container.
enum : unsigned char { kPlain, kQuote, kOpen, kClose };
constexpr auto kStructure = [] {
  std::array<unsigned char, 256> t{};
  t['"'] = kQuote;
  t['['] = t['{'] = kOpen;
  t[']'] = t['}'] = kClose;
  return t;
}();

// Past the value that starts at p.
const char* skip_value(const char* p, const char* end) {
  switch (*p) {
    case '"': return skip_string(p, end);
    case '[':
    case '{': {
      std::size_t depth = 1;
      ++p;
      for (;;) {
        switch (kStructure[static_cast<unsigned char>(*p)]) {
          case kPlain: ++p; break;
          case kQuote: p = skip_string(p, end); break;
          case kOpen:
            ++depth;
            ++p;
            break;
          default:
            ++p;
            if (--depth == 0) return p;
        }
      }
    }
    default:
      while (p != end && *p != ',' && *p != ']' && *p != '}' && !is_space(*p)) ++p;
      return p;
  }
}

}  // namespace

std::expected<RawValue, SyntaxError> check(std::string_view bytes, std::size_t max_depth) {
  CheckSink sink;
  Reader reader(bytes, sink, max_depth);
  if (!reader.value()) return std::unexpected(reader.error());
  const char* begin = bytes.data() + reader.value_start();
  const char* end = bytes.data() + reader.offset();
  if (!reader.only_whitespace_left()) return std::unexpected(reader.error());
  return RawValue(begin, end);
}

std::expected<OwnedValue, SyntaxError> check_owned(std::string bytes, std::size_t max_depth) {
  auto held = std::make_unique<const std::string>(std::move(bytes));
  auto checked = check(*held, max_depth);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return OwnedValue{std::move(held), *checked};
}

Result<RawValue> check_text(std::string_view bytes, std::size_t max_depth) {
  auto v = check(bytes, max_depth);
  if (!v) return fail(v.error().render());
  return *v;
}

Value RawValue::shallow() const {
  if (is_array()) return Value(Array{});
  if (is_object()) return Value(Object{});
  return value();
}

Value RawValue::value() const {
  Value v;
  if (begin_ == end_) return v;
  TreeSink sink(v);
  Reader reader(text(), sink);
  reader.value();  // cannot fail: the text was checked
  return v;
}

nlohmann::json RawValue::to_nlohmann() const {
  nlohmann::json out;
  if (begin_ == end_) return out;
  NlohmannSink sink(out);
  Reader reader(text(), sink);
  reader.value();
  return out;
}

void RawValue::append_dump(std::string& out) const {
  if (is_array()) {
    out += '[';
    Elements elements(*this);
    bool first = true;
    for (RawValue item; elements.next(item); first = false) {
      if (!first) out += ',';
      item.append_dump(out);
    }
    out += ']';
    return;
  }
  if (is_object()) {
    struct Found {
      std::string key;
      std::size_t at;  // in document order
      RawValue value;
    };
    std::vector<Found> members;
    Members walk(*this);
    std::string key;
    for (RawValue value; walk.next(key, value);) members.push_back({key, members.size(), value});
    // As a map assigned in document order keeps them.
    std::sort(members.begin(), members.end(), [](const Found& a, const Found& b) {
      return a.key != b.key ? a.key < b.key : a.at < b.at;
    });
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (!first) out += ',';
      first = false;
      append_string(out, members[i].key);
      out += ':';
      members[i].value.append_dump(out);
    }
    out += '}';
    return;
  }
  if (is_string()) {
    std::string text;
    string(text);
    append_string(out, text);
    return;
  }
  radu::json::append_dump(out, to_nlohmann());
}

void RawValue::string(std::string& out) const {
  // The text was checked: escapes are whole and well formed, and the bytes
  // between them valid UTF-8, so runs are copied as they are.
  out.clear();
  const char* p = begin_ + 1;
  const char* end = end_ - 1;  // the closing quote
  for (;;) {
    const void* found = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
    const char* backslash = found ? static_cast<const char*>(found) : end;
    out.append(p, backslash);
    if (backslash == end) return;
    p = backslash + 1;
    switch (*p++) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&] {
          std::uint32_t cp = 0;
          for (int k = 0; k < 4; ++k)
            cp = (cp << 4) | static_cast<std::uint32_t>(hex_digit_value(*p++));
          return cp;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          p += 2;  // the "\u" of the trailing surrogate
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: out += p[-1];  // '"', '\\' or '/'
    }
  }
}

std::string_view RawValue::unescaped(std::string& scratch) const {
  const std::string_view inner(begin_ + 1, static_cast<std::size_t>(end_ - begin_ - 2));
  if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) return inner;
  string(scratch);
  return scratch;
}

void RawValue::find_each(std::span<const std::string_view> keys,
                         std::span<std::optional<RawValue>> found) const {
  for (std::optional<RawValue>& slot : found) slot.reset();
  Members members(*this);
  std::string name;
  for (RawValue value; members.next(name, value);)
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (name == keys[i]) found[i] = value;
}

std::optional<RawValue> RawValue::find(std::string_view key) const {
  std::optional<RawValue> found;
  Members members(*this);
  std::string name;
  for (RawValue value; members.next(name, value);)
    if (name == key) found = value;
  return found;
}

std::size_t RawValue::size() const {
  if (!is_array()) return 0;
  std::size_t n = 0;
  Elements items(*this);
  for (RawValue item; items.next(item);) ++n;
  return n;
}

RawValue::Elements::Elements(const RawValue& array)
    : p_(array.is_array() ? array.begin_ + 1 : array.end_), end_(array.end_) {}

bool RawValue::Elements::next(RawValue& element) {
  p_ = skip_space_in(p_, end_);
  if (p_ == end_ || *p_ == ']') {
    p_ = end_;
    return false;
  }
  const char* first = p_;
  p_ = skip_value(p_, end_);
  element = RawValue(first, p_);
  p_ = skip_space_in(p_, end_);
  if (p_ != end_ && *p_ == ',') ++p_;
  return true;
}

RawValue::Members::Members(const RawValue& object)
    : p_(object.is_object() ? object.begin_ + 1 : object.end_), end_(object.end_) {}

RawValue::Members::Members(Members& outer) : p_(outer.end_), end_(outer.end_) {
  if (!outer.at_value_ || *outer.p_ != '{') return;  // `outer` skips the value
  p_ = outer.p_ + 1;
  outer_ = &outer;
}

bool RawValue::Members::next_key(std::string_view& key, std::string& scratch) {
  const char* p = at_value_ ? skip_value(p_, end_) : p_;
  at_value_ = false;
  if (p != end_ && is_space(*p)) p = skip_space_in(p, end_);
  if (p != end_ && *p == ',') {
    ++p;
    if (is_space(*p)) p = skip_space_in(p, end_);
  }
  if (p == end_ || *p == '}') [[unlikely]] {
    // The end of a walk stepped into: its outer walk goes on after it.
    if (outer_ != nullptr && p != end_) {
      outer_->p_ = p + 1;
      outer_->at_value_ = false;
      outer_ = nullptr;
    }
    p_ = end_;
    return false;
  }
  bool escaped = false;
  const char* key_end = skip_string(p, end_, escaped);
  if (escaped) [[unlikely]] {
    RawValue(p, key_end).string(scratch);
    key = scratch;
  } else {
    key = std::string_view(p + 1, static_cast<std::size_t>(key_end - p - 2));
  }
  p = key_end;
  if (*p != ':') p = skip_space_in(p, end_);
  ++p;  // the colon
  if (is_space(*p)) p = skip_space_in(p, end_);
  p_ = value_ = p;
  at_value_ = true;
  return true;
}

RawValue RawValue::Members::value() {
  if (at_value_) {
    p_ = skip_value(p_, end_);
    at_value_ = false;
  }
  return RawValue(value_, p_);
}

bool RawValue::Members::next(std::string& key, RawValue& value) {
  // next_key() and value() in one step, for the walks that take every value.
  if (at_value_) [[unlikely]] {
    std::string_view found;
    if (!next_key(found, key)) return false;
    if (found.data() != key.data()) key.assign(found);
    value = this->value();
    return true;
  }
  p_ = skip_space_in(p_, end_);
  if (p_ != end_ && *p_ == ',') p_ = skip_space_in(p_ + 1, end_);
  if (p_ == end_ || *p_ == '}') {
    std::string_view found;
    return next_key(found, key);  // the end of the walk
  }
  const char* key_end = skip_string(p_, end_);
  RawValue(p_, key_end).string(key);
  p_ = skip_space_in(skip_space_in(key_end, end_) + 1, end_);  // past the colon
  const char* first = p_;
  p_ = skip_value(p_, end_);
  value_ = first;
  value = RawValue(first, p_);
  return true;
}

}  // namespace radu::json
