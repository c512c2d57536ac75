#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vorantide::platform::pg::detail {

// One life of the PostgreSQL server: from its start, or from its last crash restart, to its end.
// A transaction id says nothing across lives: after a crash, or an immediate stop, the server
// hands out again every id whose records it had not yet written to disk, so an id is looked up
// only in the life it was taken in. Read by every session once it opens; two sessions run in
// the same life when their values are equal.
class ServerLife {
public:
  // An expression for the value, in any statement: the postmaster's start and the moment shared
  // statistics were last reset, which a crash restart without a new postmaster resets too (so
  // does an operator's reset of them, which can only make a settlement answer "unknown").
  static constexpr std::string_view kExpression =
      "extract(epoch FROM pg_postmaster_start_time())::text || ' ' || "
      "coalesce(extract(epoch FROM pg_stat_get_bgwriter_stat_reset_time())::text, '')";

  ServerLife() = default;
  explicit ServerLife(std::string marks) : marks_(std::move(marks)) {}

  friend bool operator==(const ServerLife&, const ServerLife&) = default;

private:
  std::string marks_;
};

// Who a session is on the server, by which another session can find it there, and in which life
// of the server it runs.
struct SessionIdentity {
  std::int32_t pid = 0;
  // The server process's start, microseconds since 1970, so that a process number given again
  // never matches. None when PostgreSQL hides it from the session's role (a login role whose
  // sessions switch to another role, which then may not see its own sessions' details): the
  // session's process cannot then be told from another that was given its number.
  std::optional<std::int64_t> startedMicros;
  ServerLife life;
  // Whether the session's role may end its own sessions' server processes (EXECUTE on
  // pg_terminate_backend, and the rights of the role the sessions logged in as).
  bool mayEndSessions = false;

  // Why a lost session's server process cannot be found and ended from another session; none
  // when it can.
  std::optional<std::string> whyLostSessionsStay() const {
    if (!startedMicros) {
      return "PostgreSQL does not show the session's role when its own sessions' server processes started "
             "(the role differs from the one the session logged in as)";
    }
    if (!mayEndSessions) return "the session's role may not end its own sessions' server processes";
    return std::nullopt;
  }
};

} // namespace vorantide::platform::pg::detail
