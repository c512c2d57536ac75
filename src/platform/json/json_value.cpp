/*
 * Looks up object members and compares two JSON trees by recursion, going down through nested
 * objects and arrays and stopping at the first difference.
 */
#include "platform/json/json_value.h"

#include "platform/text/unicode.h"

namespace vorantide::platform::json {

const JSONValue* JSONValue::find(const std::string& key) const {
  if (!isObject()) return nullptr;
  const auto& o = asObject();
  auto it = o.find(key);
  // Points into this object's own map, so it is valid only while that member exists.
  return it == o.end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
  case JSONValue::Kind::object: {
    const auto& x = a.asObject();
    const auto& y = b.asObject();
    if (x.size() != y.size()) return false;
    // std::map iterates in key order, so equal key sets line up pair by pair; the size check above
    // lets j go without an end test.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !(i->second == j->second)) return false;
    }
    return true;
  }
  case JSONValue::Kind::array: return a.asArray() == b.asArray();
  case JSONValue::Kind::string: return text::canonicallyEqual(a.asString(), b.asString());
  case JSONValue::Kind::number: return a.asNumber() == b.asNumber();
  case JSONValue::Kind::boolean: return a.asBool() == b.asBool();
  case JSONValue::Kind::null: return true;
  }
  return false;
}

} // namespace vorantide::platform::json
