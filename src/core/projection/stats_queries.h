#pragma once

// Per-day counts of created and finished tasks, read from the projection.

#include "core/projection/daily_stat.h"
#include "core/projection/database.h"

#include <vector>

namespace vorantide::core {

class StatsQueries {
public:
  // The longest window answered, about ten years; longer requests are cut to it.
  static constexpr int kMaxDays = 3660;

  explicit StatsQueries(Database database) : database_(std::move(database)) {}

  // The last `days` UTC days, today first. Fewer than 1 day counts as 1, more than kMaxDays as
  // kMaxDays. A task counts as done on the day of its last change (updated_at) while its state is
  // "done".
  std::vector<DailyStat> dailyStats(int days) const;

private:
  Database database_;
};

} // namespace vorantide::core
