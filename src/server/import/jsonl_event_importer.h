#pragma once

// Copies the event files of a ledger into the server's tables: every event of every day file
// becomes one `events` row marked with its file's name and its ordinal in the import, and every
// task_created event also creates its `tasks` row (state captured, fields of the event; creator
// and assignee stay in the payload only). Later events of a task are stored, never applied.
//
// Each line's rows are written in one transaction under the event-append lock, so a line whose
// task cannot be inserted leaves no event behind and a follower of the feed never steps over an
// imported event. The lines before a failing line stay imported. To keep round trips few, lines
// travel in batches of one transaction each; when the database refuses a batch, its lines are
// written again one by one to find the line to blame, so the outcome is the same as line by line.
// A database that fails instead (away, timed out, or unsure whether a transaction committed) ends
// the import with its own error: no line is blamed for it, and none is written twice.
//
// Files are listed and read on the blocking pool (platform/async/offload.h), as are the decoding
// and encoding of their lines, the next batch being prepared while the last one is written. Only
// regular files of at most 256 MiB are read (core/ledger/day_files.h).

#include "server/import/import_error.h"
#include "server/import/import_result.h"

#include "platform/log/logger.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>

namespace vorantide::platform::pg {
class Client;
}

namespace vorantide::server {

class JSONLEventImporter {
public:
  struct Options {
    // Lines per transaction; a batch also ends once its payloads reach batchBytes.
    std::size_t batchLines = 1000;
    std::size_t batchBytes = 4u * 1024u * 1024u;
  };

  // The client is the server's shared pool and must outlive the importer.
  explicit JSONLEventImporter(platform::pg::Client& client);
  JSONLEventImporter(platform::pg::Client& client, Options options);

  // Imports `<ledgerRoot>/events/*.jsonl` in file-name order, numbering events from 1 across the
  // files. Throws ImportError::ledgerNotFound when nothing is at the events path (nothing is
  // written), ImportError::invalidLine for a line that does not decode or whose rows cannot be
  // inserted, and std::filesystem::filesystem_error for a directory that cannot be listed or a
  // file that cannot be read, and the database's own error (pg::ConnectionError,
  // pg::TransactionError, ...) when the database failed rather than refused a line; in the last
  // three cases what was imported before stays.
  boost::asio::awaitable<ImportResult> importLedger(std::filesystem::path ledgerRoot) const;

private:
  platform::pg::Client& client_;
  Options options_;
  platform::log::Logger logger_;
};

} // namespace vorantide::server
