#include "platform/time/timestamp.h"

#include <fmt/format.h>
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

TEST(TimestampText, AppendsTheDateTextAfterWhatIsThere) {
  // Years of four digits are written by hand, others by the formatter: the edges of both.
  struct Case {
    Timestamp t;
    std::string iso;
  };
  const std::vector<Case> cases = {
      {at(-1, 12, 31, 23, 59, 59), "-001-12-31T23:59:59Z"},
      {at(0, 1, 1, 0, 0, 0), "0000-01-01T00:00:00Z"},
      {at(7, 3, 4, 5, 6, 7, 800000), "0007-03-04T05:06:07Z"},
      {at(999, 10, 9, 8, 7, 6), "0999-10-09T08:07:06Z"},
      {at(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59Z"},
      {at(10000, 1, 1, 0, 0, 0), "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    std::string out = "\"at\":\"";
    appendISO8601(out, c.t);
    EXPECT_EQ(out, "\"at\":\"" + c.iso) << c.iso;
    EXPECT_EQ(formatISO8601(c.t), c.iso);
  }
}

// The stored form is written by hand for four-digit years: it matches the general formatting and
// reads back, over every month length, leap days, the ends of days and years and the edges of
// the four-digit range.
TEST(TimestampText, StoredFormMatchesTheGeneralFormattingAndReadsBack) {
  std::vector<Timestamp> times = {at(0, 1, 1, 0, 0, 0),
                                  at(9, 9, 9, 9, 9, 9, 9000),
                                  at(99, 10, 10, 10, 10, 10, 10000),
                                  at(999, 12, 31, 23, 59, 59, 999999),
                                  at(1000, 1, 1, 0, 0, 0, 1000),
                                  at(2000, 2, 29, 12, 0, 0, 999),
                                  at(9999, 12, 31, 23, 59, 59, 999999)};
  // A day and a few microseconds apart, over two centuries.
  for (Timestamp t = at(1900, 1, 1, 0, 0, 0); t < at(2100, 1, 1, 0, 0, 0);
       t += hours{24 * 17 + 7} + microseconds{123457}) {
    times.push_back(t);
  }
  for (Timestamp t : times) {
    auto d = floor<days>(t);
    year_month_day ymd{d};
    hh_mm_ss<microseconds> hms{t - d};
    std::string expected =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                    hms.minutes().count(), hms.seconds().count(), hms.subseconds().count() / 1000);
    ASSERT_EQ(formatSQLite(t), expected);
    ASSERT_EQ(parseSQLite(formatSQLite(t)), floor<milliseconds>(t));
  }
  // Outside four digits the general formatting still answers.
  EXPECT_EQ(formatSQLite(at(10000, 1, 1, 0, 0, 0)), "10000-01-01 00:00:00.000");
  EXPECT_EQ(formatSQLite(at(-1, 12, 31, 23, 59, 59)), "-001-12-31 23:59:59.000");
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
