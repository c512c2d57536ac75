/*
 * Translates execution sources between the enumeration and two sets of spellings, the raw values
 * and the looser command-line ones. The command-line parser takes the raw values too, plus
 * hyphenated forms and the short "ai". Going back through rawValue() loses the spelling: "ai"
 * comes out as "ai_recommended".
 */
#include "core/models/task_execution_source.h"

namespace vorantide::core {

std::optional<TaskExecutionSource> taskExecutionSourceFromRawValue(std::string_view text) {
  if (text == "manual") return TaskExecutionSource::manual;
  if (text == "ai_recommended") return TaskExecutionSource::aiRecommended;
  if (text == "ai_confirmed") return TaskExecutionSource::aiConfirmed;
  return std::nullopt;
}

std::optional<TaskExecutionSource> taskExecutionSourceFromCLIValue(std::string_view text) {
  if (text == "manual") return TaskExecutionSource::manual;
  if (text == "ai" || text == "ai-recommended" || text == "ai_recommended") return TaskExecutionSource::aiRecommended;
  if (text == "ai-confirmed" || text == "ai_confirmed") return TaskExecutionSource::aiConfirmed;
  return std::nullopt;
}

std::string_view rawValue(TaskExecutionSource source) {
  switch (source) {
  case TaskExecutionSource::manual: return "manual";
  case TaskExecutionSource::aiRecommended: return "ai_recommended";
  case TaskExecutionSource::aiConfirmed: return "ai_confirmed";
  }
  // Only a value cast from outside the enumerators gets here.
  return "manual";
}

} // namespace vorantide::core
