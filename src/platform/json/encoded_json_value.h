#pragma once

#include "platform/json/json_value.h"

#include <concepts>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vorantide::platform::json {

// A JSONValue kept as the compact text that writeJSON makes of it (keys sorted by their bytes,
// numbers as doubles), so that a response can carry it without building the tree. Compares as
// the JSONValue it holds.
class EncodedJSONValue {
public:
  EncodedJSONValue() : text_("null") {}
  EncodedJSONValue(const JSONValue& value);
  template <class T>
  requires std::constructible_from<JSONValue, T> &&
      (!std::same_as<std::remove_cvref_t<T>, JSONValue>)&&(!std::same_as<std::remove_cvref_t<T>, EncodedJSONValue>)
          EncodedJSONValue(T&& value)
      : EncodedJSONValue(JSONValue(std::forward<T>(value))) {}

  // The value of one JSON text, read as parseJSON reads it, in one pass. Throws what parseJSON
  // throws for a text that it refuses.
  static EncodedJSONValue fromText(std::string_view text);

  // Writes what fromText(text).text() holds to `to`, which has room for text.size() bytes, where
  // that takes one pass and is no longer than the text: the common case, texts as the database
  // renders them. Returns the length written, or none where fromText has to decide (the bytes at
  // `to` are then left in no particular state).
  static std::optional<std::size_t> writeInPlace(std::string_view text, char* to);

  const std::string& text() const { return text_; }
  JSONValue value() const;

  friend bool operator==(const EncodedJSONValue& a, const EncodedJSONValue& b);

private:
  struct Written {};
  EncodedJSONValue(Written, std::string text) : text_(std::move(text)) {}

  std::string text_;
};

} // namespace vorantide::platform::json
