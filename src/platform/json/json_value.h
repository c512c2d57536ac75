#pragma once

// Any JSON value, as a tree with value semantics. Every number is a double: integers keep their
// exact value up to 2^53 in magnitude.

#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorantide::platform::json {

class JSONValue {
public:
  using Object = std::map<std::string, JSONValue>;
  using Array = std::vector<JSONValue>;
  enum class Kind { object, array, string, number, boolean, null };

  JSONValue() : storage_(nullptr) {}
  JSONValue(std::nullptr_t) : storage_(nullptr) {}
  JSONValue(Object o) : storage_(std::move(o)) {}
  JSONValue(Array a) : storage_(std::move(a)) {}
  JSONValue(std::string s) : storage_(std::move(s)) {}
  JSONValue(const char* s) : storage_(std::string(s)) {}
  JSONValue(double d) : storage_(d) {}
  JSONValue(int i) : storage_(static_cast<double>(i)) {}
  JSONValue(long long i) : storage_(static_cast<double>(i)) {}
  JSONValue(long i) : storage_(static_cast<double>(i)) {}
  JSONValue(bool b) : storage_(b) {}

  static JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> entries) {
    return JSONValue(Object(entries));
  }
  static JSONValue array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool isObject() const { return kind() == Kind::object; }
  bool isArray() const { return kind() == Kind::array; }
  bool isString() const { return kind() == Kind::string; }
  bool isNumber() const { return kind() == Kind::number; }
  bool isBool() const { return kind() == Kind::boolean; }
  bool isNull() const { return kind() == Kind::null; }

  // Throw std::bad_variant_access when the value holds another case.
  const Object& asObject() const { return std::get<Object>(storage_); }
  const Array& asArray() const { return std::get<Array>(storage_); }
  const std::string& asString() const { return std::get<std::string>(storage_); }
  double asNumber() const { return std::get<double>(storage_); }
  bool asBool() const { return std::get<bool>(storage_); }
  Object& asObject() { return std::get<Object>(storage_); }
  Array& asArray() { return std::get<Array>(storage_); }

  // Member of an object, or nullptr when this is not an object or has no such key.
  const JSONValue* find(const std::string& key) const;

  // Different cases are never equal; numbers by IEEE equality (0 equals -0); texts under Unicode
  // canonical equivalence; objects by key set and values, regardless of order.
  friend bool operator==(const JSONValue& a, const JSONValue& b);
  friend bool operator!=(const JSONValue& a, const JSONValue& b) { return !(a == b); }

private:
  std::variant<Object, Array, std::string, double, bool, std::nullptr_t> storage_;
};

} // namespace vorantide::platform::json
