#pragma once

// Command-line options of the benchmark binaries: "--name value" pairs after any leading words,
// and the PostgreSQL connection the scripts hand over as --host, --port, --user and --database.

#include "platform/pg/connection_settings.h"

#include <cstdint>
#include <map>
#include <string>

namespace vorantide::bench {

class BenchOptions {
public:
  BenchOptions(int argc, char** argv, int first = 1) {
    for (int i = first; i + 1 < argc; i += 2) values_[argv[i]] = argv[i + 1];
  }

  std::string text(const char* name, const char* fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::string(fallback) : it->second;
  }
  int integer(const char* name, const char* fallback) const { return std::stoi(text(name, fallback)); }
  long longInteger(const char* name, const char* fallback) const { return std::stol(text(name, fallback)); }

  platform::pg::ConnectionSettings connection() const {
    platform::pg::ConnectionSettings settings;
    settings.host = text("--host", "127.0.0.1");
    settings.port = static_cast<std::uint16_t>(integer("--port", "5432"));
    settings.user = text("--user", "postgres");
    settings.database = text("--database", "postgres");
    return settings;
  }

private:
  std::map<std::string, std::string> values_;
};

} // namespace vorantide::bench
