#include "platform/time/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorantide::platform::time {
namespace {

using namespace std::chrono;

Timestamp at(int y, unsigned m, unsigned d, int h, int mi, int s, int micros = 0) {
  return Timestamp{sys_days{year{y} / month{m} / day{d}}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

TEST(TimestampText, FormatsWholeSecondsFloored) {
  struct Case {
    Timestamp t;
    std::string iso, day, sqlite;
  };
  const std::vector<Case> cases = {
      {at(2024, 2, 29, 10, 30, 0, 999999), "2024-02-29T10:30:00Z", "2024-02-29", "2024-02-29 10:30:00.999"},
      {at(2025, 12, 31, 23, 59, 59, 500), "2025-12-31T23:59:59Z", "2025-12-31", "2025-12-31 23:59:59.000"},
      {at(1969, 12, 31, 23, 59, 59, 250000), "1969-12-31T23:59:59Z", "1969-12-31", "1969-12-31 23:59:59.250"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01", "1970-01-01 00:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatISO8601(c.t), c.iso);
    EXPECT_EQ(formatDay(c.t), c.day);
    EXPECT_EQ(formatSQLite(c.t), c.sqlite);
  }
  // Half a second before 1970 lies in the last second of 1969.
  EXPECT_EQ(toUnixSeconds(Timestamp{microseconds{-500000}}), -1);
}

TEST(TimestampText, ParsesOnlyTheInternetDateTimeForm) {
  EXPECT_EQ(parseISO8601("2024-02-29T10:30:00Z"), at(2024, 2, 29, 10, 30, 0));
  EXPECT_EQ(parseISO8601("2024-03-01T02:00:00+08:00"), at(2024, 2, 29, 18, 0, 0));
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-02-29T24:00:00Z", "2024-02-29 10:30:00Z", "2024-02-29T10:30:00",
                          "2024-02-29T10:30:00.5Z", "2024-2-29T10:30:00Z", "", "2024-02-29T10:30:00Z "}) {
    EXPECT_FALSE(parseISO8601(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseSQLite("2024-02-29 10:30:00.999"), at(2024, 2, 29, 10, 30, 0, 999000));
  EXPECT_EQ(parseSQLite("2024-02-29 10:30:00"), at(2024, 2, 29, 10, 30, 0));
}

TEST(TimestampText, IgnoresTheProcessTimeZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(formatISO8601(at(2024, 1, 1, 23, 0, 0)), "2024-01-01T23:00:00Z");
  EXPECT_EQ(formatDay(at(2024, 1, 1, 23, 0, 0)), "2024-01-01");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

} // namespace
} // namespace vorantide::platform::time
