/*
 * Turns JSON strings and numbers into the task enumerations by handing the raw value to the lookup
 * function of the type and reporting one that names no case as corrupted data. The four text
 * enumerations share one template, while Priority goes through the integer decoder.
 */
#include "core/models/model_json.h"

namespace vorantide::platform::json {
namespace {

template <class E, class Parse>
E decodeRawText(const ValueReader& in, std::string_view typeName, Parse parse) {
  std::string_view text = in.string();
  if (auto value = parse(text)) return *value;
  // Has to throw: no return follows, so coming back from here would run off the end of a function
  // that owes a value.
  in.dataCorrupted("\"" + std::string(text) + "\" names no " + std::string(typeName) + ".");
}

} // namespace

core::TaskState Decoder<core::TaskState>::decode(const ValueReader& in) {
  return decodeRawText<core::TaskState>(in, "TaskState", core::taskStateFromRawValue);
}

core::Priority Decoder<core::Priority>::decode(const ValueReader& in) {
  // The integer decoder runs first, then the lookup: 4 is a good number but lies outside 0 to 3,
  // so the error reads "4 names no Priority."
  std::int64_t value = Decoder<int>::decode(in);
  if (auto priority = core::priorityFromRawValue(value)) return *priority;
  in.dataCorrupted(std::to_string(value) + " names no Priority.");
}

core::TaskType Decoder<core::TaskType>::decode(const ValueReader& in) {
  return decodeRawText<core::TaskType>(in, "TaskType", core::taskTypeFromRawValue);
}

core::TaskExecutionSource Decoder<core::TaskExecutionSource>::decode(const ValueReader& in) {
  return decodeRawText<core::TaskExecutionSource>(in, "TaskExecutionSource", core::taskExecutionSourceFromRawValue);
}

core::TaskLinkType Decoder<core::TaskLinkType>::decode(const ValueReader& in) {
  return decodeRawText<core::TaskLinkType>(in, "TaskLinkType", core::taskLinkTypeFromRawValue);
}

} // namespace vorantide::platform::json
