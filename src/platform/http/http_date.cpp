/*
 * Keeps the formatted date in thread-local storage, so threads share no buffer and need no lock,
 * and rebuilds it when the clock's second differs from the cached one.
 */
#include "platform/http/http_date.h"

#include <cstdio>
#include <ctime>

namespace vorantide::platform::http {

std::string_view currentHttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm parts{};
    gmtime_r(&now, &parts);
    // English names are spelled out here because strftime would take them from the locale, while
    // HTTP dates are the same everywhere.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday], parts.tm_mday,
                          kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cachedSecond = now;
  }
  return {text, length};
}

} // namespace vorantide::platform::http
