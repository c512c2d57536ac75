/*
 * Counts the tasks created and finished per day for a window ending today. The query generates the
 * days itself and joins the counts to them, so days without tasks still appear, with zeros, newest
 * first.
 */
#include "core/projection/stats_queries.h"

#include <algorithm>

namespace vorantide::core {

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Row;

// Day n runs from 0 to the bound value inclusive. DATE('now') is UTC, so the window turns at UTC
// midnight. A finished task is counted by updated_at, so a later change, say of its priority,
// moves it to another day.
constexpr const char* kDailyStats = R"(
    WITH RECURSIVE dates(day, n) AS (
        SELECT DATE('now'), 0
        UNION ALL
        SELECT DATE(day, '-1 day'), n + 1
        FROM dates
        WHERE n < ?
    ),
    created_stats AS (
        SELECT DATE(created_at) AS day, COUNT(*) AS count
        FROM tasks
        GROUP BY DATE(created_at)
    ),
    done_stats AS (
        SELECT DATE(updated_at) AS day, COUNT(*) AS count
        FROM tasks
        WHERE state = 'done'
        GROUP BY DATE(updated_at)
    )
    SELECT
        dates.day AS day,
        COALESCE(created_stats.count, 0) AS created,
        COALESCE(done_stats.count, 0) AS done
    FROM dates
    LEFT JOIN created_stats ON created_stats.day = dates.day
    LEFT JOIN done_stats ON done_stats.day = dates.day
    ORDER BY dates.day DESC
)";

} // namespace

std::vector<DailyStat> StatsQueries::dailyStats(int days) const {
  // Clamped before the subtraction: the minimum int would overflow, and a huge count would have
  // the recursive table generate rows for minutes.
  int window = std::clamp(days, 1, kMaxDays);
  return database_.read([&](Connection& db) {
    // Day 0 is already one row, hence the minus one: a window of 7 binds 6 and yields days 0 to 6.
    return db.fetchAll(kDailyStats, {window - 1}, [](const Row& r) {
      return DailyStat{r.get<std::string>("day"), r.get<std::int64_t>("created"), r.get<std::int64_t>("done")};
    });
  });
}

} // namespace vorantide::core
