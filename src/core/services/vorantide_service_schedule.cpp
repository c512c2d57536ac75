#include "core/services/projection_replay.h"
#include "core/services/vorantide_service.h"

#include <boost/asio/awaitable.hpp>

namespace vorantide::core {

boost::asio::awaitable<std::vector<TaskID>> VorantideService::schedule() const { return scheduleOn(*this); }

// Takes the service by value so that the coroutine keeps what it works on even when the caller
// drops its copy while the call is suspended.
boost::asio::awaitable<std::vector<TaskID>> VorantideService::scheduleOn(VorantideService service) {
  std::vector<TaskID> started;
  std::int64_t freeSlots = kAgentSlots - service.queries_.countRunning();
  if (freeSlots <= 0) co_return started;

  std::vector<std::string> candidates;
  for (const TaskRow& row : service.queries_.listByState(TaskState::captured)) {
    TaskID id(row.id);
    if (!service.queries_.linkContext(id).hasUnresolvedBlockers()) candidates.push_back(row.id);
  }
  if (candidates.size() > static_cast<std::size_t>(freeSlots)) candidates.resize(static_cast<std::size_t>(freeSlots));

  for (const std::string& text : candidates) {
    TaskID id(text);
    service.startTask(id);
    std::string taskText = id.rawValue();
    std::string sessionID = co_await service.sessionAdapter_->startSession(std::move(taskText));
    // Kept in the projection only: no event records it, and a rebuild drops it.
    service.database_.setSessionID(sessionID, id.rawValue(), service.now());
    started.push_back(std::move(id));
  }
  co_return started;
}

void VorantideService::rebuildProjection() const {
  // No catch-up first: the rebuild replaces it, and a line that stopped an earlier rebuild would
  // stop the catch-up too, leaving no way to rebuild after mending the ledger.
  underLock([&] { ProjectionReplay::rebuild(database_, eventLog_.eventsDirectory); }, CatchUp::skip);
}

} // namespace vorantide::core
