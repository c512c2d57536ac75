#include "server/import/jsonl_event_importer.h"

#include "core/ledger/day_files.h"
#include "core/models/event.h"
#include "core/models/event_json.h"
#include "platform/async/offload.h"
#include "platform/pg/binary_array_param.h"
#include "platform/pg/client.h"
#include "server/database/event_append_lock.h"
#include "server/database/sanitized_error_detail.h"
#include "server/import/import_error.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace vorantide::server {
namespace {

namespace fs = std::filesystem;
namespace pg = platform::pg;
namespace arrayoid = pg::arrayoid;
using boost::asio::awaitable;
using pg::BinaryArrayParam;
using platform::time::Timestamp;
using namespace boost::asio::experimental::awaitable_operators;

// The largest event file an import reads. A day of events is far below it; a file beyond it is
// almost surely not a day file, and the server would hold it whole in memory while it serves.
constexpr std::uintmax_t kMaxFileBytes = 256u * 1024u * 1024u;

// A batch's rows travel as one binary array per column, so that a batch costs the same few round
// trips whatever its size. WITH ORDINALITY and ORDER BY keep the events' ids in line order.
constexpr std::string_view kInsertEvents =
    "INSERT INTO events (task_id, event_type, payload, created_at, import_source, import_sequence) "
    "SELECT r.task_id, r.event_type, r.payload, r.created_at, $1, r.import_sequence "
    "FROM unnest($2::text[], $3::text[], $4::jsonb[], $5::timestamptz[], $6::bigint[]) WITH ORDINALITY "
    "AS r(task_id, event_type, payload, created_at, import_sequence, n) ORDER BY r.n";
constexpr std::string_view kInsertTasks =
    "INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type, "
    "is_auto_executable, execution_source, created_at, updated_at) "
    "SELECT r.id, r.title, r.body, r.original_body, 'captured', r.priority, r.project, r.source, r.task_type, "
    "r.is_auto_executable, r.execution_source, r.created_at, r.created_at "
    "FROM unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], $8::text[], "
    "$9::boolean[], $10::text[], $11::timestamptz[]) WITH ORDINALITY "
    "AS r(id, title, body, original_body, priority, project, source, task_type, is_auto_executable, "
    "execution_source, created_at, n) ORDER BY r.n";

// The `tasks` row of a task_created event. Creator and assignee stay in the payload only.
struct TaskRow {
  std::string id;
  std::string title;
  std::string body;
  std::string originalBody;
  std::string priority; // decimal text of the priority's value
  std::string project;
  std::string source;
  std::string taskType;
  bool isAutoExecutable = false;
  std::optional<std::string> executionSource;
  Timestamp createdAt;
};

// One decoded line, ready to be written.
struct PreparedEvent {
  std::int64_t line = 0;     // within its file, counting non-empty lines
  std::int64_t sequence = 0; // within the import
  std::string taskID;
  std::string eventType;
  std::string payload; // written anew from the decoded event: defaults filled in are stored too
  Timestamp createdAt;
  std::optional<TaskRow> task;
};

PreparedEvent prepare(const core::Event& event, std::int64_t line, std::int64_t sequence) {
  PreparedEvent prepared{
      .line = line,
      .sequence = sequence,
      .taskID = event.taskID().rawValue(),
      .eventType = std::string(event.wireName()),
      .payload = core::encodeEventText(event, {}),
      .createdAt = event.timestamp(),
      .task = std::nullopt,
  };
  if (const auto* created = event.getIf<core::Event::TaskCreated>()) {
    prepared.task = TaskRow{
        .id = created->taskID.rawValue(),
        .title = created->title,
        .body = created->body,
        .originalBody = created->originalBody.value_or(created->body),
        .priority = std::to_string(core::rawValue(created->priority)),
        .project = created->project,
        .source = created->source,
        .taskType = std::string(core::rawValue(created->taskType)),
        .isAutoExecutable = created->isAutoExecutable,
        .executionSource = created->executionSource
                               ? std::optional<std::string>(core::rawValue(*created->executionSource))
                               : std::nullopt,
        .createdAt = created->timestamp,
    };
  }
  return prepared;
}

// The parameters of the two inserts for some prepared events, all from one file.
struct InsertParams {
  std::vector<pg::Param> events; // kInsertEvents
  std::vector<pg::Param> tasks;  // kInsertTasks; empty when no event creates a task
};

InsertParams insertParams(const std::string& source, std::span<const PreparedEvent> prepared) {
  BinaryArrayParam taskIDs(arrayoid::text, pg::oid::text), eventTypes(arrayoid::text, pg::oid::text),
      payloads(arrayoid::jsonb, pg::oid::jsonb), createdAts(arrayoid::timestamptz, pg::oid::timestamptz),
      sequences(arrayoid::int8, pg::oid::int8);
  BinaryArrayParam ids(arrayoid::text, pg::oid::text), titles(arrayoid::text, pg::oid::text),
      bodies(arrayoid::text, pg::oid::text), originalBodies(arrayoid::text, pg::oid::text),
      priorities(arrayoid::text, pg::oid::text), projects(arrayoid::text, pg::oid::text),
      sources(arrayoid::text, pg::oid::text), taskTypes(arrayoid::text, pg::oid::text),
      autoExecutable(arrayoid::boolean, pg::oid::boolean), executionSources(arrayoid::text, pg::oid::text),
      taskCreatedAts(arrayoid::timestamptz, pg::oid::timestamptz);
  for (const PreparedEvent& e : prepared) {
    taskIDs.addText(e.taskID);
    eventTypes.addText(e.eventType);
    payloads.addJSONB(e.payload);
    createdAts.addTimestamp(e.createdAt);
    sequences.addInt64(e.sequence);
    if (const auto& t = e.task) {
      ids.addText(t->id);
      titles.addText(t->title);
      bodies.addText(t->body);
      originalBodies.addText(t->originalBody);
      priorities.addText(t->priority);
      projects.addText(t->project);
      sources.addText(t->source);
      taskTypes.addText(t->taskType);
      autoExecutable.addBool(t->isAutoExecutable);
      if (t->executionSource)
        executionSources.addText(*t->executionSource);
      else
        executionSources.addNull();
      taskCreatedAts.addTimestamp(t->createdAt);
    }
  }
  InsertParams params;
  params.events = {pg::toParam(source), taskIDs.param(),    eventTypes.param(),
                   payloads.param(),    createdAts.param(), sequences.param()};
  if (ids.size() > 0) {
    params.tasks = {
        ids.param(),           titles.param(),  bodies.param(),    originalBodies.param(), priorities.param(),
        projects.param(),      sources.param(), taskTypes.param(), autoExecutable.param(), executionSources.param(),
        taskCreatedAts.param()};
  }
  return params;
}

// The next lines of one file, decoded, and what ends them early.
struct Batch {
  std::string source; // the file's name
  std::vector<PreparedEvent> events;
  InsertParams params; // of all events
  // The line after the events, which did not decode, and why.
  std::optional<std::pair<std::int64_t, std::string>> undecodable;
  // The file could not be read: nothing of it was decoded.
  std::exception_ptr readFailure;
};

// The day files of the events directory, in date order. Blocks. Nothing at the path (a dangling
// link included): ImportError::ledgerNotFound with the path; a path that cannot be examined or
// listed: std::filesystem::filesystem_error.
std::vector<fs::path> eventFiles(const fs::path& eventsDirectory) {
  std::error_code code;
  fs::file_status status = fs::status(eventsDirectory, code);
  if (status.type() == fs::file_type::not_found) throw ImportError::ledgerNotFound(eventsDirectory.string());
  if (code) throw fs::filesystem_error("Cannot inspect the events directory", eventsDirectory, code);
  return core::listDayFiles(eventsDirectory);
}

// Walks the lines of the event files, batch by batch. Blocks (it reads and decodes): its calls
// run on the blocking pool, one at a time.
class BatchCursor {
public:
  BatchCursor(const std::vector<fs::path>& files, JSONLEventImporter::Options options)
      : files_(files), options_(options) {}

  // None once every line was taken, or after a batch that ends the import.
  std::optional<Batch> next() {
    if (stopped_) return std::nullopt;
    while (!file_ || nextLine_ >= file_->lines.size()) {
      if (nextFile_ == files_.size()) return std::nullopt;
      const fs::path& path = files_[nextFile_++];
      source_ = path.filename().string();
      nextLine_ = 0;
      file_.reset();
      try {
        file_ = core::readDayFile(path, kMaxFileBytes);
      } catch (...) {
        stopped_ = true;
        Batch failed{.source = source_};
        failed.readFailure = std::current_exception();
        return failed;
      }
    }

    Batch batch{.source = source_};
    const auto& lines = file_->lines;
    std::size_t bytes = 0;
    for (; nextLine_ < lines.size() && batch.events.size() < options_.batchLines && bytes < options_.batchBytes;
         ++nextLine_) {
      const auto lineNumber = static_cast<std::int64_t>(nextLine_ + 1);
      std::optional<core::Event> event;
      try {
        event.emplace(core::decodeEvent(lines[nextLine_]));
      } catch (const std::exception& e) {
        batch.undecodable.emplace(lineNumber, e.what());
        stopped_ = true;
        break;
      }
      bytes += batch.events.emplace_back(prepare(*event, lineNumber, ++sequence_)).payload.size();
    }
    batch.params = insertParams(source_, batch.events);
    return batch;
  }

private:
  const std::vector<fs::path>& files_;
  JSONLEventImporter::Options options_;
  std::size_t nextFile_ = 0;
  std::unique_ptr<const core::DayFileText> file_;
  std::string source_;
  std::size_t nextLine_ = 0;
  std::int64_t sequence_ = 0;
  bool stopped_ = false;
};

// The text that explains why a line's rows were not written: the database's error itself, not
// the transaction wrapped around it.
std::string failureReason(const std::exception_ptr& error) { return sanitizedErrorDetail(pg::lookThrough(error)); }

// Whether a failed write says nothing about its lines: the database was away, slow or unsure
// whether the rows were stored. Such a failure ends the import as itself: blaming a line would
// be wrong, and writing the lines again could store them twice.
bool databaseFault(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(pg::lookThrough(error));
  } catch (const pg::TransactionError&) {
    // Not the body's refusal: BEGIN or COMMIT failed, the outcome is in doubt, or the rollback
    // failed too; the database's doing, whatever the lines hold.
    return true;
  } catch (const pg::ServerError& e) {
    return e.databaseFault();
  } catch (const pg::ConnectionError&) {
    return true;
  } catch (const boost::system::system_error&) {
    return true; // the wait for the database was cancelled
  } catch (...) {
    return false;
  }
}

awaitable<void> insertRows(pg::Client& client, const platform::log::Logger& logger, const InsertParams& params) {
  co_await client.withTransaction(logger, [&](pg::Connection& c) -> awaitable<void> {
    co_await takeEventAppendLock(c, logger);
    const std::string insertEvents(kInsertEvents);
    co_await c.execute(insertEvents, params.events, logger);
    if (params.tasks.empty()) co_return;
    const std::string insertTasks(kInsertTasks);
    co_await c.execute(insertTasks, params.tasks, logger);
  });
}

// Writes a batch in one transaction. When the database refused it, nothing of it was written:
// its lines are written again one by one, which keeps those before the culprit and names the
// culprit with its own error.
awaitable<void> writeBatch(pg::Client& client, const platform::log::Logger& logger, const Batch& batch) {
  std::exception_ptr failure;
  try {
    co_await insertRows(client, logger, batch.params);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (databaseFault(failure)) std::rethrow_exception(failure);
  if (batch.events.size() == 1) {
    throw ImportError::invalidLine(batch.source, batch.events.front().line, failureReason(failure));
  }
  for (std::size_t i = 0; i < batch.events.size(); ++i) {
    failure = nullptr;
    const InsertParams one = insertParams(batch.source, std::span(batch.events).subspan(i, 1));
    try {
      co_await insertRows(client, logger, one);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (databaseFault(failure)) std::rethrow_exception(failure);
    throw ImportError::invalidLine(batch.source, batch.events[i].line, failureReason(failure));
  }
}

} // namespace

JSONLEventImporter::JSONLEventImporter(pg::Client& client) : JSONLEventImporter(client, Options{}) {}

JSONLEventImporter::JSONLEventImporter(pg::Client& client, Options options)
    : client_(client), options_(options), logger_("VorantideServer.JSONLEventImporter") {}

awaitable<ImportResult> JSONLEventImporter::importLedger(fs::path ledgerRoot) const {
  const fs::path eventsDirectory = ledgerRoot / "events";
  auto listing = [&eventsDirectory] { return eventFiles(eventsDirectory); };
  const std::vector<fs::path> files = co_await platform::async::offload(std::move(listing));

  BatchCursor cursor(files, options_);
  auto nextBatch = [&cursor] { return platform::async::offload([&cursor] { return cursor.next(); }); };
  std::int64_t imported = 0;
  std::optional<Batch> batch = co_await nextBatch();
  while (batch) {
    if (batch->readFailure) std::rethrow_exception(batch->readFailure);
    std::optional<Batch> following;
    if (batch->undecodable) {
      if (!batch->events.empty()) co_await writeBatch(client_, logger_, *batch);
    } else {
      // The next batch is read and decoded while this one is written. A failed write waits for it
      // and then ends the import; the cursor never runs twice at once.
      awaitable<void> writing = writeBatch(client_, logger_, *batch);
      awaitable<std::optional<Batch>> reading = nextBatch();
      auto both = std::move(writing) && std::move(reading);
      following = co_await std::move(both);
    }
    imported += static_cast<std::int64_t>(batch->events.size());
    if (batch->undecodable) {
      throw ImportError::invalidLine(batch->source, batch->undecodable->first, batch->undecodable->second);
    }
    batch = std::move(following);
  }
  co_return ImportResult{.importedEvents = imported, .importedFiles = static_cast<std::int64_t>(files.size())};
}

} // namespace vorantide::server
