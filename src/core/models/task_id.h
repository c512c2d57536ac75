#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace vorantide::core {

// A task id that failed the identifier check. Carries the rejected text exactly as given.
class TaskIDError : public std::exception {
public:
  enum class Kind { invalidFormat };

  static TaskIDError invalidFormat(std::string text) { return TaskIDError(Kind::invalidFormat, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const TaskIDError& a, const TaskIDError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

private:
  TaskIDError(Kind kind, std::string text);

  Kind kind_;
  std::string text_;
  std::string message_;
};

// "VT-" and exactly four ASCII digits. No TaskID holds any other text.
class TaskID {
public:
  // Throws TaskIDError::invalidFormat carrying `rawValue` when it is not an identifier.
  explicit TaskID(std::string rawValue);

  // "VT-" and the number in four digits; numbers outside 0...9999 throw invalidFormat carrying
  // what "%04d" would have made of them ("VT-10000", "VT--001").
  static TaskID generate(std::int64_t nextSeq);

  static bool isValid(std::string_view text);

  const std::string& rawValue() const { return rawValue_; }

  friend bool operator==(const TaskID&, const TaskID&) = default;
  friend auto operator<=>(const TaskID&, const TaskID&) = default;

private:
  std::string rawValue_;
};

} // namespace vorantide::core

template <>
struct std::hash<vorantide::core::TaskID> {
  std::size_t operator()(const vorantide::core::TaskID& id) const noexcept {
    return std::hash<std::string>()(id.rawValue());
  }
};
