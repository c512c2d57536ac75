#pragma once

// Points in time and their fixed text forms. Everything here is UTC and independent of TZ and
// the locale.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::platform::time {

// Microseconds: the precision PostgreSQL keeps.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

Timestamp now();

// Whole seconds since 1970 (floored) and back.
std::int64_t toUnixSeconds(Timestamp t);
Timestamp fromUnixSeconds(std::int64_t seconds);

// Floors to the whole second (towards the past, before 1970 too).
Timestamp floorToSecond(Timestamp t);

// "YYYY-MM-DDTHH:MM:SSZ", the fraction floored.
std::string formatISO8601(Timestamp t);
// The same text appended to `out`, for writers that build a response in one buffer.
void appendISO8601(std::string& out, Timestamp t);
// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset, nothing else;
// none when the text is not such a date (or names a day that does not exist).
std::optional<Timestamp> parseISO8601(std::string_view text);

// "yyyy-MM-dd" of the UTC day.
std::string formatDay(Timestamp t);

// "yyyy-MM-dd HH:mm:ss.SSS", the UTC time floored to the millisecond.
std::string formatSQLite(Timestamp t);
std::optional<Timestamp> parseSQLite(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" for log lines.
std::string formatLog(Timestamp t);

} // namespace vorantide::platform::time
