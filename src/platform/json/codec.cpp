/*
 * Parses JSON text into Boost.JSON trees, writes trees back as text, and decodes tree values into
 * C++ types with errors that say where in the document they arose. A text passes through parseJSON
 * and its finiteness check; ValueReader and ObjectReader then descend the tree, extending a dotted
 * path as they go, and the Decoder specialisations turn leaves into values. Both writeJSON
 * overloads drive a Writer, which appends to one string through the same number and string
 * routines that streaming callers use. Readers hold pointers into the parsed tree, so the tree
 * must outlive them.
 */
#include "platform/json/codec.h"

#include "platform/json/utf8_sequence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vorantide::platform::json {
namespace {

// Up to this magnitude every integer has a double of its own; 2^53 + 1 is the first that has none.
constexpr double kTwoTo53 = 9007199254740992.0;

// Parser errors name the fault in the parser's words; the reader adds nothing of the input.
[[noreturn]] void notJSON(std::string description) {
  throw DecodingError(DecodingError::Kind::dataCorrupted, "", std::move(description));
}

// Refuses a literal such as 1e999, which overflows to infinity without a parser error. Recursion
// is bounded by the parser's nesting limit.
void checkFinite(const boost::json::value& v, int depth) {
  switch (v.kind()) {
  case boost::json::kind::double_:
    if (!std::isfinite(v.get_double())) notJSON("Number out of range.");
    break;
  case boost::json::kind::array:
    for (const auto& e : v.get_array()) checkFinite(e, depth + 1);
    break;
  case boost::json::kind::object:
    for (const auto& kv : v.get_object()) checkFinite(kv.value(), depth + 1);
    break;
  default: break;
  }
}

template <class I>
void appendInteger(std::string& out, I value) {
  // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
size_t validSequenceLength(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // The lead byte is read without a bounds check: i must be less than s.size().
  unsigned char c = byte(i);
  size_t n;
  uint32_t cp;
  // C0 and C1 could begin only overlong forms, and 80 to BF are continuation bytes, so two-byte
  // leads start at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed; this also keeps the loop below within
  // bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(i + k);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The right byte pattern is not enough: E0 80 80 is an overlong form of 0, ED A0 80 is the
  // surrogate D800, and F4 90 80 80 is 0x110000, past the last code point.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

// ---- writer ---------------------------------------------------------------------------------

class Writer {
public:
  explicit Writer(WriteOptions options) : options_(options) {}

  // Moves the text out, so a Writer serves for one document.
  std::string take() { return std::move(out_); }

  // `depth` is the level of the value itself: children are indented at depth + 1 and the closing
  // bracket returns to depth.
  void write(const boost::json::value& v, int depth) {
    switch (v.kind()) {
    case boost::json::kind::null: out_ += "null"; break;
    case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: appendInteger(out_, v.get_int64()); break;
    case boost::json::kind::uint64: appendInteger(out_, v.get_uint64()); break;
    case boost::json::kind::double_: appendJSONNumber(out_, v.get_double()); break;
    case boost::json::kind::string: appendJSONString(out_, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      beginContainer('[', a.empty());
      bool first = true;
      for (const auto& e : a) {
        separator(first, depth + 1);
        write(e, depth + 1);
      }
      endContainer(']', a.empty(), depth);
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      beginContainer('{', o.empty());
      // Shared by the sorted and unsorted paths, so they differ in member order alone.
      auto member = [&](std::string_view key, const boost::json::value& value, bool& first) {
        separator(first, depth + 1);
        appendJSONString(out_, key);
        out_ += options_.pretty ? " : " : ":";
        write(value, depth + 1);
      };
      bool first = true;
      // Sorts pointers, leaving the tree untouched and its values uncopied. Keys are unique within
      // an object, so the order is fully determined.
      if (options_.sortedKeys && o.size() > 1) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(o.size());
        for (const auto& kv : o) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        for (const auto* kv : members) member(kv->key(), kv->value(), first);
      } else {
        for (const auto& kv : o) member(kv.key(), kv.value(), first);
      }
      endContainer('}', o.empty(), depth);
      break;
    }
    }
  }

  void write(const JSONValue& v, int depth) {
    switch (v.kind()) {
    case JSONValue::Kind::null: out_ += "null"; break;
    case JSONValue::Kind::boolean: out_ += v.asBool() ? "true" : "false"; break;
    case JSONValue::Kind::number: appendJSONNumber(out_, v.asNumber()); break;
    case JSONValue::Kind::string: appendJSONString(out_, v.asString()); break;
    case JSONValue::Kind::array: {
      const auto& a = v.asArray();
      beginContainer('[', a.empty());
      bool first = true;
      for (const auto& e : a) {
        separator(first, depth + 1);
        write(e, depth + 1);
      }
      endContainer(']', a.empty(), depth);
      break;
    }
    case JSONValue::Kind::object: {
      // std::map keeps keys sorted by bytes, so both orders are the same here.
      const auto& o = v.asObject();
      beginContainer('{', o.empty());
      bool first = true;
      for (const auto& [key, value] : o) {
        separator(first, depth + 1);
        appendJSONString(out_, key);
        out_ += options_.pretty ? " : " : ":";
        write(value, depth + 1);
      }
      endContainer('}', o.empty(), depth);
      break;
    }
    }
  }

private:
  void beginContainer(char open, bool) { out_ += open; }

  // An empty container stays on one line, as [] or {}, even in pretty output.
  void endContainer(char close, bool empty, int depth) {
    if (options_.pretty && !empty) newline(depth);
    out_ += close;
  }

  // Called before an element, never after one, so no trailing comma can arise. `first` belongs to
  // the caller's container and is cleared here.
  void separator(bool& first, int depth) {
    if (!first) out_ += ',';
    first = false;
    if (options_.pretty) newline(depth);
  }

  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<size_t>(depth) * 2, ' ');
  }

  WriteOptions options_;
  std::string out_;
};

} // namespace

void appendJSONNumber(std::string& out, double d) {
  if (!std::isfinite(d)) throw EncodingError("JSON cannot hold a non-finite number");
  // Whole numbers in this range are written without fraction or exponent: 1e15 becomes
  // 1000000000000000, where to_chars on the double would give 1e+15.
  if (d == std::floor(d) && std::fabs(d) <= kTwoTo53) {
    // The integer cast below would drop the sign of negative zero.
    if (d == 0 && std::signbit(d)) {
      out += "-0";
    } else {
      appendInteger(out, static_cast<std::int64_t>(d));
    }
    return;
  }
  // Without a precision, to_chars gives the shortest text that reads back as the same double, such
  // as 0.1; that fits well within 64 characters.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  out.append(buffer, result.ptr);
}

// What is appended is well-formed UTF-8 even when the input is not: valid non-ASCII text passes
// unescaped and malformed bytes are replaced.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Bytes that stand as they are (printable ASCII and well-formed UTF-8) are copied in runs.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A valid sequence is stepped over whole and stays in the current run; a malformed one falls
      // through to be replaced.
      size_t length = validSequenceLength(s, i);
      if (length != 0) {
        i += length;
        continue;
      }
    }
    // Flushes the pending run before the escape. For a"b the quote is met at i = 1: "a" is copied,
    // the escape follows, and the next run starts at 2.
    out.append(s.data() + run, i - run);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += "\xEF\xBF\xBD"; // U+FFFD for a byte that starts no valid sequence
      }
    }
    // Just one byte is consumed, so E2 82 41 yields two replacement characters and then an intact
    // A.
    ++i;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out += '"';
}

std::size_t utf8SequenceLength(std::string_view text, std::size_t i) { return validSequenceLength(text, i); }

boost::json::parse_options readerOptions() {
  boost::json::parse_options options;
  // This also bounds the recursion of functions that walk a parsed tree, such as fromBoost.
  options.max_depth = 64;
  options.allow_invalid_utf8 = false;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  return options;
}

boost::json::value parseJSON(std::string_view text) {
  boost::json::parse_options options = readerOptions();
  boost::system::error_code ec;
  // The error_code overload reports failure without throwing, so callers see a DecodingError and
  // not a Boost exception.
  boost::json::value v = boost::json::parse(text, ec, boost::json::storage_ptr(), options);
  if (ec) {
    // Text of whitespace alone is not empty here and gets the parser's own message.
    if (text.empty()) notJSON("The given data was empty.");
    notJSON(ec.message() + ".");
  }
  checkFinite(v, 0);
  return v;
}

std::string writeJSON(const boost::json::value& value, WriteOptions options) {
  Writer w(options);
  w.write(value, 0);
  return w.take();
}

std::string writeJSON(const JSONValue& value, WriteOptions options) {
  Writer w(options);
  w.write(value, 0);
  return w.take();
}

// Numbers stay doubles in the tree, yet a whole one such as 2.0 is still written as 2 by
// appendJSONNumber.
boost::json::value toBoost(const JSONValue& v) {
  switch (v.kind()) {
  case JSONValue::Kind::null: return nullptr;
  case JSONValue::Kind::boolean: return v.asBool();
  case JSONValue::Kind::number: return v.asNumber();
  case JSONValue::Kind::string: return boost::json::string(v.asString());
  case JSONValue::Kind::array: {
    boost::json::array a;
    a.reserve(v.asArray().size());
    for (const auto& e : v.asArray()) a.push_back(toBoost(e));
    return a;
  }
  case JSONValue::Kind::object: {
    boost::json::object o;
    o.reserve(v.asObject().size());
    for (const auto& [key, value] : v.asObject()) o[key] = toBoost(value);
    return o;
  }
  }
  return nullptr;
}

JSONValue fromBoost(const boost::json::value& v) {
  switch (v.kind()) {
  case boost::json::kind::null: return nullptr;
  case boost::json::kind::bool_: return v.get_bool();
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  case boost::json::kind::int64: return static_cast<double>(v.get_int64());
  case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
  case boost::json::kind::double_: return v.get_double();
  case boost::json::kind::string: return std::string(v.get_string());
  case boost::json::kind::array: {
    JSONValue::Array a;
    a.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) a.push_back(fromBoost(e));
    return a;
  }
  case boost::json::kind::object: {
    JSONValue::Object o;
    for (const auto& kv : v.get_object()) o.insert_or_assign(std::string(kv.key()), fromBoost(kv.value()));
    return o;
  }
  }
  return nullptr;
}

std::string childPath(const std::string& parent, std::string_view key) {
  // The top has no name, so no leading dot is written: "items" under the top stays "items", and
  // index 0 below it gives "items.0".
  if (parent.empty()) return std::string(key);
  std::string out;
  out.reserve(parent.size() + 1 + key.size());
  out += parent;
  out += '.';
  out += key;
  return out;
}

// Never returns, which lets the decoders use a pointer or optional straight after their check.
void ValueReader::typeMismatch(std::string_view expectedType) const {
  throw DecodingError(DecodingError::Kind::typeMismatch, path_, std::string(expectedType));
}

void ValueReader::dataCorrupted(std::string description) const {
  throw DecodingError(DecodingError::Kind::dataCorrupted, path_, std::move(description));
}

ObjectReader ValueReader::object(std::string_view typeName) const {
  const auto* o = value_->if_object();
  if (!o) typeMismatch(typeName);
  // The path is passed on unchanged, since the object sits where this value does.
  return ObjectReader(*o, path_);
}

std::string_view ValueReader::string() const {
  const auto* s = value_->if_string();
  if (!s) typeMismatch("String");
  return std::string_view(s->data(), s->size());
}

ValueReader ObjectReader::at(std::string_view key) const {
  const boost::json::value* v = object_->if_contains(key);
  // The path in the error includes the missing key. A key that is present with null is not missing
  // and gets a reader.
  if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, childPath(path_, key), std::string(key));
  return ValueReader(*v, childPath(path_, key));
}

bool Decoder<bool>::decode(const ValueReader& in) {
  const auto* b = in.value().if_bool();
  // There is no coercion: 0, 1 and "true" are refused.
  if (!b) in.typeMismatch("Bool");
  return *b;
}

namespace {

template <class I>
I readInteger(const ValueReader& in, std::string_view typeName) {
  const auto& v = in.value();
  if (v.is_int64()) {
    auto x = v.get_int64();
    // Both bounds convert to int64 without loss, so the comparison is exact for either
    // instantiation.
    if (x < std::numeric_limits<I>::min() || x > std::numeric_limits<I>::max()) {
      in.dataCorrupted("Number " + std::to_string(x) + " does not fit in " + std::string(typeName) + ".");
    }
    return static_cast<I>(x);
  }
  // The parser uses uint64 just for values above the int64 maximum, which neither integer type
  // here can hold.
  if (v.is_uint64()) {
    in.dataCorrupted("Number " + std::to_string(v.get_uint64()) + " does not fit in " + std::string(typeName) + ".");
  }
  if (v.is_double()) {
    double d = v.get_double();
    // The bounds are exact powers of two, so the comparisons are exact.
    if (d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      // The cast is defined only because the range was checked first; 2^63 itself is excluded. A
      // 32-bit int still needs the second check: 3e9 passes the first and fails here.
      auto x = static_cast<std::int64_t>(d);
      if (x >= std::numeric_limits<I>::min() && x <= std::numeric_limits<I>::max()) return static_cast<I>(x);
    }
    // Reached by fractions as well as by values out of range, so 2.5 read as Int reports "Number
    // 2.5 does not fit in Int."
    char buffer[64];
    auto written = std::to_chars(buffer, buffer + sizeof buffer, d);
    in.dataCorrupted("Number " + std::string(buffer, written.ptr) + " does not fit in " + std::string(typeName) + ".");
  }
  in.typeMismatch(typeName);
}

} // namespace

std::int64_t Decoder<std::int64_t>::decode(const ValueReader& in) { return readInteger<std::int64_t>(in, "Int64"); }

int Decoder<int>::decode(const ValueReader& in) { return readInteger<int>(in, "Int"); }

double Decoder<double>::decode(const ValueReader& in) {
  const auto& v = in.value();
  if (v.is_double()) return v.get_double();
  // Whole numbers are accepted too, since the parser stores 2 as an integer; very large ones are
  // rounded to the nearest double.
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  in.typeMismatch("Double");
}

time::Timestamp Decoder<time::Timestamp>::decode(const ValueReader& in) {
  const auto* s = in.value().if_string();
  if (!s) in.typeMismatch("Date");
  auto t = time::parseISO8601(std::string_view(s->data(), s->size()));
  if (!t) in.typeMismatch("Date");
  return *t;
}

} // namespace vorantide::platform::json
