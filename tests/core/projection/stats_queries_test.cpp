/*
 * Checks the daily counts of created and done tasks, newest day first, against tasks placed
 * relative to the current UTC date. The expected dates come from a clock reading in the test,
 * while dailyStats is given only a length, so a test skips itself when the newest day no longer
 * matches that reading.
 */
#include "core/projection/database.h"
#include "core/projection/projection_fixture.h"
#include "core/projection/stats_queries.h"

#include <gtest/gtest.h>

#include <climits>

using namespace vorantide;
namespace fx = vorantide::projection_test;
using core::Database;
using core::StatsQueries;
using platform::sqlite::Connection;
using platform::time::Timestamp;

namespace {

std::string dayBack(Timestamp now, int days) { return platform::time::formatDay(now - std::chrono::days(days)); }

} // namespace

TEST(StatsQueriesTest, WindowLengthAndBounds) {
  StatsQueries stats(Database::inMemory());
  auto now = platform::time::now();
  struct Case {
    int days;
    std::size_t rows;
  };
  // Lengths below 1 still give one row, today, and INT_MAX is cut to kMaxDays. The two extremes
  // would overflow if arithmetic on the length came before the limits.
  for (const auto& c :
       {Case{7, 7}, Case{1, 1}, Case{0, 1}, Case{-5, 1}, Case{INT_MIN, 1}, Case{INT_MAX, StatsQueries::kMaxDays}}) {
    auto result = stats.dailyStats(c.days);
    // Has to stop the test on a mismatch, because front() below needs at least one row.
    ASSERT_EQ(result.size(), c.rows) << c.days;
    if (result.front().date != dayBack(now, 0)) GTEST_SKIP() << "the UTC day changed during the test";
    for (std::size_t i = 0; i < result.size(); ++i) {
      EXPECT_EQ(result[i].date, dayBack(now, static_cast<int>(i))) << c.days;
      EXPECT_EQ(result[i].created, 0);
      EXPECT_EQ(result[i].done, 0);
    }
  }
}

TEST(StatsQueriesTest, CountsFallOnTheirUtcDays) {
  fx::ScopedTimeZone zone("Asia/Tokyo"); // local days start nine hours before UTC days
  auto now = platform::time::now();
  auto at = [&](int daysBack, const char* time) { return fx::at(dayBack(now, daysBack) + " " + time); };
  Database db = Database::inMemory();
  db.write([&](Connection& c) {
    auto row = [&](const char* id, const char* state, Timestamp created, Timestamp updated) {
      auto r = fx::taskRow(id, state, 2, created);
      // taskRow gives both times the same value, so the update time is set separately.
      r.updatedAt = updated;
      r.insert(c);
    };
    row("VT-0001", "done", at(0, "00:00:00"), at(0, "00:00:01"));             // created and done today
    row("VT-0002", "captured", at(1, "23:59:59.999"), at(1, "23:59:59.999")); // yesterday, just before midnight
    row("VT-0003", "done", at(2, "12:00:00"), at(1, "08:00:00"));             // done yesterday
    row("VT-0004", "reopened", at(2, "13:00:00"), at(0, "00:00:02"));         // reopened: never counted done
    row("VT-0005", "done", at(30, "12:00:00"), at(6, "12:00:00"));            // created outside the window
  });
  auto result = StatsQueries(db).dailyStats(7);
  ASSERT_EQ(result.size(), 7u);
  if (result.front().date != dayBack(now, 0)) GTEST_SKIP() << "the UTC day changed during the test";
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
  for (const auto& s : result) got.emplace_back(s.date, s.created, s.done);
  // Creation counts by createdAt, done by updatedAt and only in state "done". VT-0005 thus counts
  // as done on day 6 although its creation on day 30 is outside the window, and day 2 has VT-0003
  // and VT-0004 created but none done.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                     {dayBack(now, 0), 1, 1},
                     {dayBack(now, 1), 1, 1},
                     {dayBack(now, 2), 2, 0},
                     {dayBack(now, 3), 0, 0},
                     {dayBack(now, 4), 0, 0},
                     {dayBack(now, 5), 0, 0},
                     {dayBack(now, 6), 0, 1},
                 }));
}
