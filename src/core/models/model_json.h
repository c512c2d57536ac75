#pragma once

// JSON coding of the task value types: a TaskID as its text, each enumeration as its raw value
// (Priority as a JSON integer). Include from the .cpp files that code records holding them; it
// pulls in Boost.JSON.
//
// Decoding a text or number that names no case fails with DecodingError::Kind::dataCorrupted;
// a task id that fails the identifier check throws TaskIDError itself, not a decoding error.

#include "core/models/priority.h"
#include "core/models/task_execution_source.h"
#include "core/models/task_id.h"
#include "core/models/task_link_type.h"
#include "core/models/task_state.h"
#include "core/models/task_type.h"
#include "platform/json/codec.h"

namespace vorantide::platform::json {

template <>
struct Decoder<core::TaskID> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "String"; }
  static core::TaskID decode(const ValueReader& in) { return core::TaskID(std::string(in.string())); }
};
template <>
struct Encoder<core::TaskID> {
  static boost::json::value encode(const core::TaskID& id) { return boost::json::string(id.rawValue()); }
};

template <>
struct Decoder<core::TaskState> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "String"; }
  static core::TaskState decode(const ValueReader& in);
};
template <>
struct Encoder<core::TaskState> {
  static boost::json::value encode(core::TaskState v) { return boost::json::string(core::rawValue(v)); }
};

template <>
struct Decoder<core::Priority> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "Int"; }
  static core::Priority decode(const ValueReader& in);
};
template <>
struct Encoder<core::Priority> {
  static boost::json::value encode(core::Priority v) { return static_cast<std::int64_t>(core::rawValue(v)); }
};

template <>
struct Decoder<core::TaskType> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "String"; }
  static core::TaskType decode(const ValueReader& in);
};
template <>
struct Encoder<core::TaskType> {
  static boost::json::value encode(core::TaskType v) { return boost::json::string(core::rawValue(v)); }
};

template <>
struct Decoder<core::TaskExecutionSource> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "String"; }
  static core::TaskExecutionSource decode(const ValueReader& in);
};
template <>
struct Encoder<core::TaskExecutionSource> {
  static boost::json::value encode(core::TaskExecutionSource v) { return boost::json::string(core::rawValue(v)); }
};

template <>
struct Decoder<core::TaskLinkType> {
  static constexpr bool acceptsNull = false;
  static std::string_view name() { return "String"; }
  static core::TaskLinkType decode(const ValueReader& in);
};
template <>
struct Encoder<core::TaskLinkType> {
  static boost::json::value encode(core::TaskLinkType v) { return boost::json::string(core::rawValue(v)); }
};

} // namespace vorantide::platform::json
