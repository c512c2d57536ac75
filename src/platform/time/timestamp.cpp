/*
 * Converts UTC time points to and from ISO 8601, SQLite and log text, and to and from Unix
 * seconds. The formatters get their calendar fields from split(), and the parsers check fixed
 * character positions and hand the numbers to compose(), which validates the date. Malformed text
 * gives an empty optional. The parsers take exactly four year digits, so the wider years that the
 * formatters can write do not read back.
 */
#include "platform/time/timestamp.h"

#include <fmt/format.h>

#include <iterator>

namespace vorantide::platform::time {
namespace {

using namespace std::chrono;

struct Fields {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t micros; // 0...999999
};

Fields split(Timestamp t) {
  // Floors instead of truncating so that times before 1970 work: half a second before the epoch
  // gives day -1 and a rest of 86399.5 seconds, hence 23:59:59 and 500000 microseconds on
  // 1969-12-31. Truncation would give day 0 and a negative rest.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto rest = t - day; // non-negative
  auto secs = duration_cast<seconds>(rest);
  auto micros = (rest - secs).count();
  hh_mm_ss<seconds> hms{secs};
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(hms.hours().count()),
          static_cast<unsigned>(hms.minutes().count()),
          static_cast<unsigned>(hms.seconds().count()),
          micros};
}

// Accepts ASCII digits only, with no sign or blank, and leaves out untouched on failure. Callers
// ask for at most four digits, so the sum cannot overflow.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::optional<Timestamp> compose(int y, int mo, int d, int h, int mi, int s, std::int64_t micros) {
  // Hours, minutes and seconds need only an upper limit because digits() yields no negative
  // numbers. A leap second written as 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Catches days the month does not have, such as February 30, before the conversion to sys_days,
  // whose result is unspecified for such dates.
  if (!ymd.ok()) return std::nullopt;
  return Timestamp{sys_days{ymd}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

} // namespace

Timestamp now() { return time_point_cast<microseconds>(system_clock::now()); }

// Rounds toward the past, so half a second before the epoch is -1 and not 0.
std::int64_t toUnixSeconds(Timestamp t) { return floor<seconds>(t).time_since_epoch().count(); }

Timestamp fromUnixSeconds(std::int64_t s) { return Timestamp{seconds{s}}; }

Timestamp floorToSecond(Timestamp t) { return floor<seconds>(t); }

std::string formatISO8601(Timestamp t) {
  std::string out;
  appendISO8601(out, t);
  return out;
}

// Appends to what out already holds and drops any fraction of a second.
void appendISO8601(std::string& out, Timestamp t) {
  auto f = split(t);
  if (f.year < 0 || f.year > 9999) {
    // Years of other widths are rare enough to leave to the formatter.
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour,
                   f.minute, f.second);
    return;
  }
  char text[20];
  // Writes exactly two digits, so value must be below 100; that is why the year goes in as two
  // halves, 2024 as 20 and 24.
  auto two = [&](int at, unsigned value) {
    text[at] = static_cast<char>('0' + value / 10);
    text[at + 1] = static_cast<char>('0' + value % 10);
  };
  const auto year = static_cast<unsigned>(f.year);
  two(0, year / 100);
  two(2, year % 100);
  text[4] = '-';
  two(5, f.month);
  text[7] = '-';
  two(8, f.day);
  text[10] = 'T';
  two(11, f.hour);
  text[13] = ':';
  two(14, f.minute);
  text[16] = ':';
  two(17, f.second);
  text[19] = 'Z';
  // The array has no terminating NUL, so its size is passed along.
  out.append(text, sizeof text);
}

std::optional<Timestamp> parseISO8601(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // Nineteen characters of date and time plus at least one of zone; this also makes the fixed
  // positions below valid to read.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  // Everything after the seconds must be the zone, so a fraction such as ".123Z" is refused, as is
  // a lower-case "z".
  auto zone = s.substr(19);
  int offsetMinutes = 0;
  if (zone == "Z") {
    offsetMinutes = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int oh, om;
    if (!digits(zone, 1, 2, oh) || !digits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // The sign applies to hours and minutes together, so "-00:30" is -30.
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  auto t = compose(y, mo, d, h, mi, sec, 0);
  if (!t) return std::nullopt;
  // Local time minus its offset is UTC: 01:30 at +02:00 on January 1 becomes 23:30 on December 31.
  return *t - minutes{offsetMinutes};
}

std::string formatDay(Timestamp t) {
  auto f = split(t);
  return fmt::format("{:04}-{:02}-{:02}", f.year, f.month, f.day);
}

std::string formatSQLite(Timestamp t) {
  auto f = split(t);
  // Every stored date goes through here (a rebuild formats hundreds of thousands), so the usual
  // four-digit years are written by hand; other years keep the general formatting.
  if (f.year >= 0 && f.year <= 9999) {
    std::string text(23, '0');
    auto put = [&](std::size_t at, unsigned value, int width) {
      // Fills from the right and pads with zeros: 7 in width 2 writes "7", then "0" before it.
      for (std::size_t i = at + static_cast<std::size_t>(width); i-- > at; value /= 10)
        text[i] = static_cast<char>('0' + value % 10);
    };
    put(0, static_cast<unsigned>(f.year), 4);
    text[4] = '-';
    put(5, f.month, 2);
    text[7] = '-';
    put(8, f.day, 2);
    text[10] = ' ';
    put(11, f.hour, 2);
    text[13] = ':';
    put(14, f.minute, 2);
    text[16] = ':';
    put(17, f.second, 2);
    text[19] = '.';
    // Integer division cuts the microseconds, so 999999 becomes 999 and never carries into the
    // next second.
    put(20, static_cast<unsigned>(f.micros / 1000), 3);
    return text;
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", f.year, f.month, f.day, f.hour, f.minute, f.second,
                     f.micros / 1000);
}

std::optional<Timestamp> parseSQLite(std::string_view s) {
  int y, mo, d, h, mi, sec, ms = 0;
  // The two lengths are the form without a fraction, where ms stays 0, and the form with exactly
  // three decimals.
  if (s.size() != 19 && s.size() != 23) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != ' ' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  if (s.size() == 23 && (s[19] != '.' || !digits(s, 20, 3, ms))) return std::nullopt;
  return compose(y, mo, d, h, mi, sec, static_cast<std::int64_t>(ms) * 1000);
}

// Keeps all six decimals, unlike the stored form, which stops at milliseconds.
std::string formatLog(Timestamp t) {
  auto f = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", f.year, f.month, f.day, f.hour, f.minute, f.second,
                     f.micros);
}

} // namespace vorantide::platform::time
