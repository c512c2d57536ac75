#pragma once

// A session backend kept in memory that answers every command with a fixed mock reply after a
// short pause. Copies share their sessions; separately made stubs do not.

#include "core/session/agent_session_adapter.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vorantide::core {

class StubSessionAdapter final : public AgentSessionAdapter {
public:
  // How long a command "runs". The pause is a timer wait: it holds no thread and no lock.
  static constexpr std::chrono::milliseconds kCommandPause{100};

  StubSessionAdapter();

  // "stub-session-" and the first 8 characters of a new upper-case UUID; the session starts "idle".
  boost::asio::awaitable<std::string> startSession(std::string taskID) override;
  // Marks the session "running" with the command, pauses, marks it "idle" again and answers the
  // mock reply. A session stopped during the pause stays removed; a cancelled pause fails with
  // the cancellation error and leaves the session "running".
  boost::asio::awaitable<std::string> sendCommand(std::string sessionID, std::string command) override;
  // lastOutput is "Last command: " and the last command, none before the first.
  boost::asio::awaitable<SessionStatus> getStatus(std::string sessionID) override;
  boost::asio::awaitable<void> stopSession(std::string sessionID) override;

private:
  class SessionStore;
  std::shared_ptr<SessionStore> store_;
};

} // namespace vorantide::core
