/*
 * Simulates agent sessions as entries in a mutex-guarded map. startSession comes first, since the
 * id it returns is the key for the other operations, which throw sessionNotFound when the map has
 * no such entry. sendCommand updates the map before and after its timer wait, so in between
 * getStatus can see the running state and stopSession can remove the entry.
 */
#include "core/session/stub_session_adapter.h"

#include "platform/text/uuid.h"
#include "platform/time/timestamp.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <unordered_map>

namespace vorantide::core {

namespace {

constexpr const char* kIdle = "idle";
constexpr const char* kRunning = "running";

struct SessionInfo {
  std::string taskID;
  std::string state;
  std::optional<std::string> lastCommand;
  std::int64_t commandCount = 0;
};

} // namespace

// Every operation takes the lock for a few map accesses only, never across a pause, so the
// operations run one at a time and none waits for a command to finish.
class StubSessionAdapter::SessionStore {
public:
  void insert(const std::string& id, SessionInfo info) {
    std::lock_guard guard(mutex_);
    sessions_.insert_or_assign(id, std::move(info));
  }

  std::optional<SessionInfo> find(const std::string& id) const {
    std::lock_guard guard(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::nullopt;
    // Returns a copy, because a reference into the map could dangle once the lock is released and
    // another thread removes the entry.
    return it->second;
  }

  bool remove(const std::string& id) {
    std::lock_guard guard(mutex_);
    return sessions_.erase(id) > 0;
  }

  // Nothing happens for an id without an entry (a session stopped meanwhile).
  void updateSession(const std::string& id, const std::string& state, const std::optional<std::string>& lastCommand) {
    std::lock_guard guard(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    it->second.state = state;
    // sendCommand passes the command when it starts and nullopt when it goes back to idle, so one
    // command raises the count by 1, not 2, and its text stays available to getStatus.
    if (lastCommand) {
      it->second.lastCommand = lastCommand;
      it->second.commandCount += 1;
    }
  }

private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SessionInfo> sessions_;
};

StubSessionAdapter::StubSessionAdapter() : store_(std::make_shared<SessionStore>()) {}

boost::asio::awaitable<std::string> StubSessionAdapter::startSession(std::string taskID) {
  // Eight characters end just before the first hyphen of a UUID. Should two sessions draw the same
  // eight, insert replaces the older entry.
  std::string id = "stub-session-" + platform::text::newUUIDUpper().substr(0, 8);
  store_->insert(id, SessionInfo{std::move(taskID), kIdle, std::nullopt, 0});
  co_return id;
}

boost::asio::awaitable<std::string> StubSessionAdapter::sendCommand(std::string sessionID, std::string command) {
  // Held by the coroutine so the store outlives a pause even if the adapter does not.
  std::shared_ptr<SessionStore> store = store_;
  if (!store->find(sessionID)) throw SessionAdapterError::sessionNotFound(sessionID);
  store->updateSession(sessionID, kRunning, command);

  // The timer runs on the awaiting coroutine's own executor.
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kCommandPause);
  co_await pause.async_wait(boost::asio::use_awaitable);

  store->updateSession(sessionID, kIdle, std::nullopt);
  co_return "Mock response to command: \"" + command +
      "\"\nStatus: Command executed successfully\nOutput: [Simulated output]";
}

boost::asio::awaitable<SessionStatus> StubSessionAdapter::getStatus(std::string sessionID) {
  auto info = store_->find(sessionID);
  if (!info) throw SessionAdapterError::sessionNotFound(sessionID);
  std::optional<std::string> lastOutput;
  // Reads the snapshot taken above, so state and command belong to the same moment even if a
  // command starts meanwhile.
  if (info->lastCommand) lastOutput = "Last command: " + *info->lastCommand;
  co_return SessionStatus{std::move(sessionID), info->state, std::move(lastOutput), platform::time::now()};
}

boost::asio::awaitable<void> StubSessionAdapter::stopSession(std::string sessionID) {
  if (!store_->remove(sessionID)) throw SessionAdapterError::sessionNotFound(sessionID);
  co_return;
}

} // namespace vorantide::core
