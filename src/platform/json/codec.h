#pragma once

// Reading and writing JSON records. This header pulls in Boost.JSON: include it from the .cpp
// files that implement a record's coding, not from widely included headers.
//
// A record opts in with two members, declared against the forward declarations of
// "platform/json/codec_fwd.h":
//
//   static MyRecord decode(const platform::json::ObjectReader& in);
//   void encode(platform::json::ObjectWriter& out) const;
//
// Fields are read in declaration order so that the first failing field decides the error.
// Types without such members (enumerations, say) specialise Decoder<T> / Encoder<T>.

#include "platform/json/codec_fwd.h"
#include "platform/json/decoding_error.h"
#include "platform/json/encoded_json_value.h"
#include "platform/json/json_value.h"
#include "platform/time/timestamp.h"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorantide::platform::json {

struct WriteOptions {
  bool pretty = false;
  bool sortedKeys = false; // by the bytes of the keys
};

// Thrown when a value cannot be written as JSON (a non-finite number).
class EncodingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The settings of every JSON reader here (parseJSON and EncodedJSONValue::fromText alike).
boost::json::parse_options readerOptions();

// Parses one JSON text. Refuses invalid UTF-8, nesting deeper than 64 levels and numbers out of
// the range of a double, with DecodingError::Kind::dataCorrupted at the top.
boost::json::value parseJSON(std::string_view text);

std::string writeJSON(const boost::json::value& value, WriteOptions options = {});
std::string writeJSON(const JSONValue& value, WriteOptions options = {});

// The pieces of compact output, for writers that stream a record instead of building a tree:
// a number as the writer writes a double (throws EncodingError when not finite), a text as a
// JSON string.
void appendJSONNumber(std::string& out, double value);
void appendJSONString(std::string& out, std::string_view text);

boost::json::value toBoost(const JSONValue& value);
// Every number becomes a double.
JSONValue fromBoost(const boost::json::value& value);

// Joins a path and a key (or an array index) with ".".
std::string childPath(const std::string& parent, std::string_view key);

template <class T, class Enable = void>
struct Decoder;
template <class T, class Enable = void>
struct Encoder;

class ValueReader {
public:
  ValueReader(const boost::json::value& value, std::string path) : value_(&value), path_(std::move(path)) {}

  const boost::json::value& value() const { return *value_; }
  const std::string& path() const { return path_; }

  [[noreturn]] void typeMismatch(std::string_view expectedType) const;
  [[noreturn]] void dataCorrupted(std::string description) const;

  // The value as an object; a type mismatch naming `typeName` otherwise.
  ObjectReader object(std::string_view typeName = "Object") const;
  // The JSON string (valid while the parsed value lives), or a type mismatch "String".
  std::string_view string() const;

  template <class T>
  T as() const {
    return Decoder<T>::decode(*this);
  }

private:
  const boost::json::value* value_;
  std::string path_;
};

class ObjectReader {
public:
  ObjectReader(const boost::json::object& object, std::string path) : object_(&object), path_(std::move(path)) {}

  const boost::json::object& raw() const { return *object_; }
  const std::string& path() const { return path_; }

  // The key must be present; null is refused unless the type takes null itself (JSONValue).
  template <class T>
  T required(std::string_view key) const {
    const boost::json::value* v = object_->if_contains(key);
    if (!v) throw DecodingError(DecodingError::Kind::keyNotFound, childPath(path_, key), std::string(key));
    if (v->is_null() && !Decoder<T>::acceptsNull) {
      throw DecodingError(DecodingError::Kind::valueNotFound, childPath(path_, key), std::string(Decoder<T>::name()));
    }
    return Decoder<T>::decode(ValueReader(*v, childPath(path_, key)));
  }

  // A missing key and null both give none.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const boost::json::value* v = object_->if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    return Decoder<T>::decode(ValueReader(*v, childPath(path_, key)));
  }

  // A missing key gives the fallback; null and other values are read as T.
  template <class T>
  T valueOr(std::string_view key, T fallback) const {
    const boost::json::value* v = object_->if_contains(key);
    if (!v) return fallback;
    return required<T>(key);
  }

  bool contains(std::string_view key) const { return object_->contains(key); }
  ValueReader at(std::string_view key) const; // the key must be present (keyNotFound otherwise)

private:
  const boost::json::object* object_;
  std::string path_;
};

class ObjectWriter {
public:
  explicit ObjectWriter(boost::json::object& target) : object_(&target) {}

  template <class T>
  void field(std::string_view key, const T& value) {
    (*object_)[key] = Encoder<T>::encode(value);
  }
  // An absent optional is left out.
  template <class T>
  void field(std::string_view key, const std::optional<T>& value) {
    if (value) field(key, *value);
  }
  // An absent optional is written as null.
  template <class T>
  void fieldOrNull(std::string_view key, const std::optional<T>& value) {
    if (value) {
      field(key, *value);
    } else {
      (*object_)[key] = nullptr;
    }
  }
  void raw(std::string_view key, boost::json::value value) { (*object_)[key] = std::move(value); }

  boost::json::object& object() { return *object_; }

private:
  boost::json::object* object_;
};

// ---- records (members decode/encode) --------------------------------------------------------

template <class T, class Enable>
struct Decoder {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Object"; }
  static T decode(const ValueReader& in) { return T::decode(in.object()); }
};

template <class T, class Enable>
struct Encoder {
  static boost::json::value encode(const T& value) {
    boost::json::object o;
    ObjectWriter out(o);
    value.encode(out);
    return o;
  }
};

// ---- primitives -----------------------------------------------------------------------------

template <>
struct Decoder<std::string> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "String"; }
  static std::string decode(const ValueReader& in) { return std::string(in.string()); }
};
template <>
struct Encoder<std::string> {
  static boost::json::value encode(const std::string& v) { return boost::json::string(v); }
};

template <>
struct Decoder<bool> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Bool"; }
  static bool decode(const ValueReader& in);
};
template <>
struct Encoder<bool> {
  static boost::json::value encode(bool v) { return v; }
};

// Integers accept a JSON number with an exact integral value in range (2, 2.0 and 2e0 alike).
template <>
struct Decoder<std::int64_t> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Int64"; }
  static std::int64_t decode(const ValueReader& in);
};
template <>
struct Encoder<std::int64_t> {
  static boost::json::value encode(std::int64_t v) { return v; }
};
template <>
struct Decoder<int> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Int"; }
  static int decode(const ValueReader& in);
};
template <>
struct Encoder<int> {
  static boost::json::value encode(int v) { return static_cast<std::int64_t>(v); }
};

template <>
struct Decoder<double> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Double"; }
  static double decode(const ValueReader& in);
};
template <>
struct Encoder<double> {
  static boost::json::value encode(double v) { return v; }
};

// Dates travel as ISO 8601 text with whole seconds; text in another form is a type mismatch.
template <>
struct Decoder<time::Timestamp> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Date"; }
  static time::Timestamp decode(const ValueReader& in);
};
template <>
struct Encoder<time::Timestamp> {
  static boost::json::value encode(time::Timestamp v) { return boost::json::string(time::formatISO8601(v)); }
};

template <>
struct Decoder<JSONValue> {
  static constexpr bool acceptsNull = true;
  static std::string_view name() { return "JSONValue"; }
  static JSONValue decode(const ValueReader& in) { return fromBoost(in.value()); }
};
template <>
struct Encoder<JSONValue> {
  static boost::json::value encode(const JSONValue& v) { return toBoost(v); }
};

template <>
struct Decoder<EncodedJSONValue> {
  static constexpr bool acceptsNull = true;
  static std::string_view name() { return "JSONValue"; }
  static EncodedJSONValue decode(const ValueReader& in) { return EncodedJSONValue(fromBoost(in.value())); }
};
template <>
struct Encoder<EncodedJSONValue> {
  static boost::json::value encode(const EncodedJSONValue& v) { return toBoost(v.value()); }
};

template <class T>
struct Decoder<std::vector<T>> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Array"; }
  static std::vector<T> decode(const ValueReader& in) {
    const auto* array = in.value().if_array();
    if (!array) in.typeMismatch("Array");
    std::vector<T> out;
    out.reserve(array->size());
    for (std::size_t i = 0; i < array->size(); ++i) {
      const auto& element = (*array)[i];
      std::string path = childPath(in.path(), std::to_string(i));
      if (element.is_null() && !Decoder<T>::acceptsNull) {
        throw DecodingError(DecodingError::Kind::valueNotFound, path, std::string(Decoder<T>::name()));
      }
      out.push_back(Decoder<T>::decode(ValueReader(element, std::move(path))));
    }
    return out;
  }
};
template <class T>
struct Encoder<std::vector<T>> {
  static boost::json::value encode(const std::vector<T>& v) {
    boost::json::array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Encoder<T>::encode(e));
    return a;
  }
};

// ---- whole texts ----------------------------------------------------------------------------

template <class T>
T decode(std::string_view text) {
  boost::json::value root = parseJSON(text);
  if (root.is_null() && !Decoder<T>::acceptsNull) {
    throw DecodingError(DecodingError::Kind::valueNotFound, "", std::string(Decoder<T>::name()));
  }
  return Decoder<T>::decode(ValueReader(root, ""));
}

template <class T>
boost::json::value toJSON(const T& value) {
  return Encoder<T>::encode(value);
}

template <class T>
std::string encode(const T& value, WriteOptions options = {}) {
  return writeJSON(Encoder<T>::encode(value), options);
}

} // namespace vorantide::platform::json
