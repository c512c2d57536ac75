#pragma once

// How the task service reaches agent sessions: one session per started task, taking commands.
// Every operation is a coroutine and may throw SessionAdapterError (or the cancellation error
// of the awaiting coroutine).

#include "core/session/session_adapter_error.h"
#include "core/session/session_status.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace vorantide::core {

class AgentSessionAdapter {
public:
  virtual ~AgentSessionAdapter() = default;

  // Opens a session for the task; answers its id.
  virtual boost::asio::awaitable<std::string> startSession(std::string taskID) = 0;
  // Sends a command; answers the reply.
  virtual boost::asio::awaitable<std::string> sendCommand(std::string sessionID, std::string command) = 0;
  virtual boost::asio::awaitable<SessionStatus> getStatus(std::string sessionID) = 0;
  virtual boost::asio::awaitable<void> stopSession(std::string sessionID) = 0;
};

} // namespace vorantide::core
