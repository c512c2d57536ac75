#pragma once

#include "platform/log/logger.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorantide::platform::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080; // 0 picks a free port (see Server::port)
  std::string serverName = "VorantideServer";
  int backlog = 256;
  bool reuseAddress = true;

  // Request-head limits, answered 431 and close. A field counts its name and value bytes; the
  // head counts the target and every field.
  std::size_t maxHeaderFieldBytes = 81920;
  std::size_t maxHeaderBytes = 1048576;
  std::size_t maxHeaderFields = 256;
  // Larger bodies are flagged, not refused: Request::body() raises the 413.
  std::size_t maxBodyBytes = 2 * 1024 * 1024;

  // A request must arrive whole within this time of its first byte.
  std::chrono::milliseconds requestTimeout{60'000};
  // A request's head must arrive within this time of its first byte, and a new connection's first
  // head within this time of the accept: a head is a few hundred bytes, so a slow one is cut off
  // long before the whole-request time-out (the shorter of the two applies).
  std::chrono::milliseconds headerTimeout{10'000};
  // Once its head is in, a body must come at this average rate, counted from the head's end (or
  // from the "100 Continue"), after the grace; otherwise it is answered 408 and the connection
  // closed. A client dripping a large body would otherwise hold a connection for the whole
  // request time-out. 240 bytes a second is far below any working link, and 5 s let a small body
  // that stalls briefly (a mobile client changing cells) still arrive; a body of up to 1200 bytes
  // only has to arrive whole within the grace. 0 turns the check off.
  std::size_t minBodyBytesPerSecond = 240;
  std::chrono::milliseconds bodyGrace{5'000};
  // An answer must go out at this rate too, whatever its size, for a client that asks for a large
  // answer and never reads it would otherwise hold the answer's memory and its connection for the
  // whole request time-out. The server looks at what the client has taken every second (a fifth
  // of the grace when that is shorter; the first look a quarter of that after the answer began):
  // each byte buys it 1/rate of a second, never more than the grace ahead, so the socket buffers'
  // first gulp pays for no more than the grace. A client that falls behind is closed; one that
  // took less than the rate between two looks is the first closed to make room at the connection
  // cap. 0 turns the check off.
  std::size_t minAnswerBytesPerSecond = 240;
  std::chrono::milliseconds answerGrace{5'000};
  std::chrono::milliseconds answerPaceInterval() const {
    return std::clamp(answerGrace / 5, std::chrono::milliseconds(20), std::chrono::milliseconds(1'000));
  }
  // An open connection may wait this long for the first byte of its next request.
  std::chrono::milliseconds idleTimeout{75'000};
  // After refusing an unread body, how long the rest is drained before closing, so the client
  // still reads the answer instead of a reset.
  std::chrono::milliseconds lingerTimeout{2'000};

  // Connections held at once. Beyond them a new connection is accepted and closed at once, so that
  // a flood of connections can neither use up the process's descriptors nor leave established
  // clients unserved. 0: derived when the server starts from the descriptor limit (see
  // connectionCapacity), keeping `reservedDescriptors` for what opens later: database sessions,
  // outbound calls, files.
  std::size_t maxConnections = 0;
  std::size_t reservedDescriptors = 64;

  log::Level logLevel = log::Level::info;
};

// The level named exactly (trace, debug, info, notice, warning, error, critical); info otherwise.
log::Level logLevelFromName(std::optional<std::string_view> name);
// The level named by the LOG_LEVEL environment variable, as above.
log::Level logLevelFromEnvironment();

} // namespace vorantide::platform::http
