#pragma once

// Small helpers shared by the projection tests: a temporary directory, dates from text, and a
// task row with every required field filled.

#include "core/projection/task_row.h"
#include "platform/sqlite/database.h"
#include "platform/time/timestamp.h"
#include "support/sqlite_cell_text.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vorantide::projection_test {

class ProjectionTempDir {
public:
  ProjectionTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorantide-projection-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ProjectionTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
  std::filesystem::path path_;
};

// "2024-05-01 10:00:00" or with ".SSS"; UTC.
inline platform::time::Timestamp at(const std::string& text) {
  auto t = platform::time::parseSQLite(text);
  if (!t) throw std::invalid_argument("bad test date " + text);
  return *t;
}

inline core::TaskRow taskRow(const std::string& id, const std::string& state = "captured",
                             std::optional<std::int64_t> priority = 2,
                             platform::time::Timestamp created = at("2024-05-01 10:00:00")) {
  return core::TaskRow{.id = id,
                       .title = "Title " + id,
                       .body = "Body " + id,
                       .originalBody = "Body " + id,
                       .source = "test",
                       .type = "task",
                       .project = "default",
                       .state = state,
                       .priority = priority,
                       .createdAt = created,
                       .updatedAt = created};
}

// The first column of the first row as text ("NULL" for NULL), for checks on raw columns.
inline std::string scalar(const platform::sqlite::Database& db, const std::string& sql,
                          const platform::sqlite::Arguments& args = {}) {
  return db.read([&](platform::sqlite::Connection& c) {
    auto v = c.fetchOne(sql, args, [](const platform::sqlite::Row& r) -> std::string {
      if (r.isNull(0)) return "NULL";
      try {
        return r.get<std::string>(0);
      } catch (const std::exception&) {
        return std::to_string(r.get<std::int64_t>(0));
      }
    });
    return v.value_or("<no row>");
  });
}

} // namespace vorantide::projection_test

namespace vorantide::projection_test {

// Every row of the four tables as text, to show that a failed change left nothing behind.
inline std::string dump(const platform::sqlite::Database& db) {
  std::string out;
  db.read([&](platform::sqlite::Connection& c) {
    for (const char* table : {"tasks", "confirmations", "task_links", "work_logs"}) {
      out += table;
      out += ":\n";
      c.each(std::string("SELECT * FROM ") + table + " ORDER BY rowid", {}, [&](const platform::sqlite::Row& r) {
        for (int i = 0; i < r.columnCount(); ++i) out += vorantide::testing::sqliteCellText(r, i) + '|';
        out += '\n';
      });
    }
  });
  return out;
}

// Sets TZ for the life of the object.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  std::optional<std::string> saved_;
};

} // namespace vorantide::projection_test
