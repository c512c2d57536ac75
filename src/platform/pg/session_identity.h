#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorantide::platform::pg::detail {

// An expression for SessionIdentity::serverLife, in any statement.
inline constexpr std::string_view kServerLife =
    "extract(epoch FROM pg_postmaster_start_time())::text || ' ' || "
    "coalesce(extract(epoch FROM pg_stat_get_bgwriter_stat_reset_time())::text, '')";

// Who a session is on the server, by which another session can find it there (its server process
// and when that started, so that a process number given again never matches), and in which life
// of the server it runs. A transaction id says nothing across lives: after a crash, or an
// immediate stop, the server hands out again every id whose records it had not yet written to
// disk, so an id is looked up only in the life it was taken in.
struct SessionIdentity {
  std::int32_t pid = 0;
  std::int64_t startedMicros = 0; // the server process's start, microseconds since 1970
  // The postmaster's start and the moment shared statistics were last reset, which a crash
  // restart without a new postmaster resets too (an operator's reset of them only makes a
  // settlement answer "unknown").
  std::string serverLife;
};

} // namespace vorantide::platform::pg::detail
