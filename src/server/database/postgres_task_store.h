#pragma once

// The server's one object for tasks, their events, links and confirmations in PostgreSQL.
//
// Every change is one transaction that appends the change's events to `events` (the payload is
// the event's JSON form) and changes the task's rows, then reads the task back. A failure inside a
// transaction (the sync reads' too) rolls the whole transaction back and arrives as the client's
// platform::pg::TransactionError carrying the cause (TaskIDError, StoreError, a ServerError, ...);
// the error responses look through it (server/errors/error_responses.h), so the event feed's
// expired cursor is answered as the StoreError it carries.
//
// Device ids are UUID text (any letter case); they are stored only with the appended events.

#include "core/models/priority.h"
#include "core/models/task_execution_source.h"
#include "core/models/task_link_type.h"
#include "core/models/task_state.h"
#include "core/models/task_type.h"
#include "platform/async/async_semaphore.h"
#include "platform/log/logger.h"
#include "server/api/sync_records.h"
#include "server/api/task_records.h"
#include "server/database/store_error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorantide::core {
class Event;
}
namespace vorantide::platform::pg {
class Client;
class Connection;
} // namespace vorantide::platform::pg

namespace vorantide::server {

class PostgresTaskStore {
public:
  // The values of a new task, defaults already filled in by the caller.
  struct NewTask {
    std::string title;
    std::string body;
    std::string originalBody;
    std::string source;
    core::TaskType taskType;
    core::Priority priority;
    std::string project;
    bool isAutoExecutable;
    std::optional<core::TaskExecutionSource> executionSource;
    std::optional<std::string> creator;
    std::optional<std::string> assignee;
  };

  // The fields an update changes; an absent one stays as it is (an empty text is a value).
  struct TaskUpdate {
    std::optional<std::string> body;
    std::optional<std::string> project;
    std::optional<core::Priority> priority;
    std::optional<std::string> creator;
    std::optional<std::string> assignee;
    std::optional<bool> isAutoExecutable;
  };

  // The client is shared with the rest of the server and must outlive the store.
  explicit PostgresTaskStore(platform::pg::Client& client);

  // ---- writes (each one transaction) ----

  // Takes the task-number lock, gives the task the next number ("VT-0001" on an empty table;
  // above 9999 throws TaskIDError), appends task_created and inserts the row in state captured.
  // Creations wait for their turn in the process first (see kCreationsAtTheLock).
  boost::asio::awaitable<RemoteTask> createTask(NewTask task, std::optional<std::string> deviceID);

  // task_queued and task_started at one instant; state running.
  boost::asio::awaitable<RemoteTask> startTask(std::string id, std::optional<std::string> deviceID);
  // One event and one UPDATE per supplied field, in the order of TaskUpdate; nothing supplied
  // writes nothing.
  boost::asio::awaitable<RemoteTask> updateTask(std::string id, TaskUpdate update, std::optional<std::string> deviceID);
  // task_waiting_for_confirmation; state waitingForConfirmation; a new pending confirmation.
  boost::asio::awaitable<RemoteTask> submitTask(std::string id, std::string plan, std::vector<std::string> changes,
                                                std::optional<std::string> deviceID);
  // task_completed; state done, done_at and updated_at now.
  boost::asio::awaitable<RemoteTask> completeTask(std::string id, std::string outcome,
                                                  std::optional<std::string> deviceID);
  // task_state_updated; any state may follow any state; done_at untouched.
  boost::asio::awaitable<RemoteTask> setState(std::string id, core::TaskState state,
                                              std::optional<std::string> deviceID);
  // Both tasks must exist. Stored as (blocked, "blockedBy", blocking); an existing link stays one
  // row while the event is still recorded. A task linked with itself: StoreError::invalidTaskLink.
  boost::asio::awaitable<RemoteTask> linkTask(std::string id, core::TaskLinkType relation, std::string linkedTaskID,
                                              std::optional<std::string> deviceID);
  // Removing an absent link is no error; only the task named by `id` must exist.
  boost::asio::awaitable<RemoteTask> unlinkTask(std::string id, core::TaskLinkType relation, std::string linkedTaskID,
                                                std::optional<std::string> deviceID);

  // ---- reads ----

  // Any text is looked up; no such task throws StoreError::taskNotFound (unwrapped).
  boost::asio::awaitable<RemoteTask> getTask(std::string id);
  // Each present argument filters, the empty text included; q matches title, body or original body
  // case-insensitively as an ILIKE pattern ("%" and "_" keep their meaning). Open tasks first,
  // then done, rejected and abandoned ones; newest first within each group.
  boost::asio::awaitable<std::vector<RemoteTask>> listTasks(std::optional<std::string> state,
                                                            std::optional<std::string> project,
                                                            std::optional<std::string> q);
  // Every event with an id above sinceID, ascending.
  boost::asio::awaitable<std::vector<RemoteEvent>> listEvents(std::int64_t sinceID);

  // ---- sync (each one read-only repeatable-read transaction) ----

  // Every task (newest first), every link, the newest event id; deviceID must be UUID text.
  boost::asio::awaitable<SyncBootstrapAPIResponse> bootstrapSnapshot(std::string serverID, std::string deviceID);
  // Up to `limit` (clamped to 1...1000) events with ids above `after`. A cursor from 1 up to two
  // below the oldest kept id fails with StoreError::syncCursorExpired (inside the TransactionError).
  boost::asio::awaitable<EventPageAPIResponse> listEventPage(std::int64_t after, std::int64_t limit);
  // The same page as the event feed answers it: the JSON text that writeEventPage makes of
  // listEventPage's record, written straight from the rows.
  boost::asio::awaitable<std::string> writtenEventPage(std::int64_t after, std::int64_t limit);

private:
  class Write;

  // Creations take the task-number lock one after another anyway. Those beyond this many wait for
  // their turn here, holding no session, so that a lock held long (a LOCK TABLE, a stalled holder)
  // ties up at most this many of the pool's sessions and reads keep the rest. Two: one at work
  // under the lock, one waiting on it with its BEGIN already sent, so that the lock passes on
  // without a session to fetch first.
  static constexpr std::size_t kCreationsAtTheLock = 2;

  platform::pg::Client& client_;
  platform::log::Logger logger_;
  platform::async::AsyncSemaphore creationTurns_{kCreationsAtTheLock};
};

} // namespace vorantide::server
