// Arbitrary bytes as a day file of a ledger, read by both of its readers.
//
// The local rebuild replays the file into a SQLite projection (ProjectionReplay::rebuild, from a
// real file on disk); the server's importer reads the same file (readDayFile) and decodes each
// of its lines. Each reader may refuse the file only with the errors it documents: a file error
// (not UTF-8, say), a DecodingError or TaskIDError for a line that is no event, and the SQLite
// layer's error for an event the projection refuses. And a day file the rebuild takes whole is
// one the importer takes whole too, line for line: both sides of the system must agree on what a
// ledger holds.

#include "core/models/event_json.h"
#include "core/projection/database.h"
#include "core/services/projection_replay.h"
#include "platform/sqlite/database_error.h"
#include "core/ledger/day_files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

namespace {

using namespace vorantide;
namespace fs = std::filesystem;

void fail(const char* what) {
  std::fprintf(stderr, "ledger_lines_fuzzer: %s\n", what);
  std::abort();
}

// A ledger directory of this process, removed when it exits.
struct Ledger {
  fs::path root;
  fs::path events;
  fs::path dayFile;

  Ledger() {
    std::string pattern = (fs::temp_directory_path() / "vorantide-fuzz-ledger-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("cannot make a temporary directory");
    root = pattern;
    events = root / "events";
    fs::create_directory(events);
    dayFile = events / "2025-03-01.jsonl";
  }
  ~Ledger() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Ledger& ledger() {
  static Ledger instance;
  return instance;
}

core::Database& projection() {
  static core::Database database = core::Database::inMemory();
  return database;
}

// Rebuilds the projection from the day file; true when every line went in.
bool rebuild() {
  try {
    core::ProjectionReplay::rebuild(projection(), ledger().events);
    return true;
  } catch (const fs::filesystem_error&) {
  } catch (const platform::json::DecodingError&) {
  } catch (const core::TaskIDError&) {
  } catch (const platform::sqlite::DatabaseError&) {}
  return false;
}

// The importer's reading of the same file: the number of lines when every one decodes.
std::optional<std::size_t> importLines() {
  std::unique_ptr<const core::DayFileText> file;
  try {
    file = core::readDayFile(ledger().dayFile);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  bool all = true;
  for (std::string_view line : file->lines) {
    if (line.empty()) fail("the importer kept an empty line");
    try {
      (void)core::decodeEvent(line);
    } catch (const platform::json::DecodingError&) {
      all = false;
    } catch (const core::TaskIDError&) {
      all = false;
    }
  }
  if (!all) return std::nullopt;
  return file->lines.size();
}

std::size_t nonEmptyPieces(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end != 0) ++count;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(ledger().dayFile, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) fail("cannot write the day file");
  }
  bool rebuilt = rebuild();
  std::optional<std::size_t> imported = importLines();
  if (rebuilt) {
    if (!imported) fail("the importer refuses a day file the rebuild takes");
    if (*imported != nonEmptyPieces(text)) fail("the importer sees a different number of lines");
  }
  return 0;
}
