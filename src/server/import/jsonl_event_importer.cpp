#include "server/import/jsonl_event_importer.h"

#include "core/models/event.h"
#include "core/models/event_json.h"
#include "platform/async/offload.h"
#include "platform/json/codec.h"
#include "platform/pg/client.h"
#include "server/database/event_append_lock.h"
#include "server/database/sanitized_error_detail.h"
#include "server/import/event_files.h"

#include <boost/json.hpp>

#include <optional>
#include <string_view>
#include <utility>

// GCC 12 takes the recycling allocator of Asio's coroutine frames for a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vorantide::server {

namespace fs = std::filesystem;
namespace pg = platform::pg;
using boost::asio::awaitable;

namespace {

// The rows of a batch travel as one JSON array per table, so that a batch costs the same few
// round trips whatever its size. WITH ORDINALITY and ORDER BY keep the events' ids in line order.
constexpr std::string_view kInsertEvents =
    "INSERT INTO events (task_id, event_type, payload, created_at, import_source, import_sequence) "
    "SELECT e->>'task_id', e->>'event_type', e->'payload', (e->>'created_at')::timestamptz, $2, "
    "(e->>'import_sequence')::bigint "
    "FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS batch(e, n) ORDER BY n";
constexpr std::string_view kInsertTasks =
    "INSERT INTO tasks (id, title, body, original_body, state, priority, project, source, task_type, "
    "is_auto_executable, execution_source, created_at, updated_at) "
    "SELECT t->>'id', t->>'title', t->>'body', t->>'original_body', 'captured', t->>'priority', t->>'project', "
    "t->>'source', t->>'task_type', (t->>'is_auto_executable')::boolean, t->>'execution_source', "
    "(t->>'created_at')::timestamptz, (t->>'created_at')::timestamptz "
    "FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS batch(t, n) ORDER BY n";

std::string jsonArray(const std::vector<std::string>& objects) {
  std::size_t size = 2;
  for (const auto& o : objects) size += o.size() + 1;
  std::string text;
  text.reserve(size);
  text += '[';
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) text += ',';
    text += objects[i];
  }
  text += ']';
  return text;
}

std::string oneElementArray(const std::string& object) { return object.empty() ? std::string() : "[" + object + "]"; }

// The text that explains why a line's rows were not written: the database's error itself, not
// the transaction wrapped around it.
std::string failureReason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const pg::TransactionError& e) {
    return sanitizedErrorDetail(e.cause());
  } catch (...) {
    return sanitizedErrorDetail(std::current_exception());
  }
}

} // namespace

struct JSONLEventImporter::PreparedEvent {
  std::int64_t line = 0; // the line's number within its file
  std::string row;       // the `events` row as a JSON object
  std::string taskRow;   // for task_created, the `tasks` row as a JSON object; empty otherwise
};

// The next lines of a file, decoded and encoded, with the arrays that write them in one go.
struct JSONLEventImporter::Batch {
  std::vector<PreparedEvent> events;
  std::string eventRows;
  std::string taskRows; // empty when the batch creates no task
  std::size_t end = 0;  // index of the first line after the batch
  // The line that ended the batch by not decoding, and why.
  std::optional<std::pair<std::int64_t, std::string>> undecodable;
};

JSONLEventImporter::JSONLEventImporter(pg::Client& client) : JSONLEventImporter(client, Options{}) {}

JSONLEventImporter::JSONLEventImporter(pg::Client& client, Options options)
    : client_(client), options_(options), logger_("VorantideServer.JSONLEventImporter") {}

awaitable<ImportResult> JSONLEventImporter::importLedger(fs::path ledgerRoot) const {
  fs::path eventsDirectory = ledgerRoot / "events";
  std::vector<fs::path> files =
      co_await platform::async::offload([&eventsDirectory] { return listEventFiles(eventsDirectory); });
  std::int64_t sequence = 0;
  for (const fs::path& file : files) co_await importFile(file, sequence);
  co_return ImportResult{.importedEvents = sequence, .importedFiles = static_cast<std::int64_t>(files.size())};
}

awaitable<void> JSONLEventImporter::importFile(fs::path path, std::int64_t& sequence) const {
  std::unique_ptr<const EventFileText> file = co_await platform::async::offload([&path] { return readEventFile(path); });
  const std::string source = path.filename().string();
  const auto& lines = file->lines;

  std::size_t next = 0;
  while (next < lines.size()) {
    Batch batch = co_await platform::async::offload([&]() {
      Batch b;
      std::vector<std::string> eventRows;
      std::vector<std::string> taskRows;
      std::size_t bytes = 0;
      std::size_t i = next;
      for (; i < lines.size() && b.events.size() < options_.batchLines && bytes < options_.batchBytes; ++i) {
        const auto lineNumber = static_cast<std::int64_t>(i + 1);
        std::optional<core::Event> event;
        try {
          event.emplace(core::decodeEvent(lines[i]));
        } catch (const std::exception& e) {
          b.undecodable.emplace(lineNumber, e.what());
          break;
        }
        auto sequenceNumber = sequence + static_cast<std::int64_t>(b.events.size()) + 1;
        b.events.push_back(prepare(*event, lineNumber, sequenceNumber));
        bytes += b.events.back().row.size();
        eventRows.push_back(b.events.back().row);
        if (!b.events.back().taskRow.empty()) taskRows.push_back(b.events.back().taskRow);
      }
      b.end = i;
      b.eventRows = jsonArray(eventRows);
      if (!taskRows.empty()) b.taskRows = jsonArray(taskRows);
      return b;
    });
    if (!batch.events.empty()) co_await writeBatch(source, batch);
    sequence += static_cast<std::int64_t>(batch.events.size());
    if (batch.undecodable) throw ImportError::invalidLine(source, batch.undecodable->first, batch.undecodable->second);
    next = batch.end;
  }
}

awaitable<void> JSONLEventImporter::writeBatch(const std::string& source, const Batch& batch) const {
  std::exception_ptr failure;
  try {
    co_await insertRows(source, batch.eventRows, batch.taskRows);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing of the batch was written. Writing its lines one by one keeps those before the culprit
  // and names the culprit with its own error.
  if (batch.events.size() > 1) {
    for (const PreparedEvent& event : batch.events) {
      failure = nullptr;
      try {
        co_await insertRows(source, oneElementArray(event.row), oneElementArray(event.taskRow));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) throw ImportError::invalidLine(source, event.line, failureReason(failure));
    }
    co_return; // the batch's failure did not repeat
  }
  throw ImportError::invalidLine(source, batch.events.front().line, failureReason(failure));
}

awaitable<void> JSONLEventImporter::insertRows(const std::string& source, const std::string& events,
                                               const std::string& tasks) const {
  co_await client_.withTransaction(logger_, [&](pg::Connection& c) -> awaitable<void> {
    co_await takeEventAppendLock(c, logger_);
    co_await c.query(logger_, kInsertEvents, events, source);
    if (!tasks.empty()) co_await c.query(logger_, kInsertTasks, tasks);
  });
}

JSONLEventImporter::PreparedEvent JSONLEventImporter::prepare(const core::Event& event, std::int64_t line, std::int64_t sequence) {
  const std::string createdAt = platform::time::formatISO8601(event.timestamp());
  boost::json::object row;
  row["task_id"] = event.taskID().rawValue();
  row["event_type"] = event.wireName();
  // Written anew from the decoded event, so defaults that decoding filled in are stored too.
  row["payload"] = core::encodeEventValue(event);
  row["created_at"] = createdAt;
  row["import_sequence"] = sequence;

  PreparedEvent prepared{.line = line, .row = platform::json::writeJSON(row), .taskRow = {}};
  if (const auto* created = event.getIf<core::Event::TaskCreated>()) {
    // Creator and assignee stay in the payload only.
    boost::json::object task;
    task["id"] = created->taskID.rawValue();
    task["title"] = created->title;
    task["body"] = created->body;
    task["original_body"] = created->originalBody.value_or(created->body);
    task["priority"] = std::to_string(core::rawValue(created->priority));
    task["project"] = created->project;
    task["source"] = created->source;
    task["task_type"] = core::rawValue(created->taskType);
    task["is_auto_executable"] = created->isAutoExecutable;
    if (created->executionSource) {
      task["execution_source"] = core::rawValue(*created->executionSource);
    } else {
      task["execution_source"] = nullptr;
    }
    task["created_at"] = createdAt;
    prepared.taskRow = platform::json::writeJSON(task);
  }
  return prepared;
}

} // namespace vorantide::server
