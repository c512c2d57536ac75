#pragma once

// Structured logging: loggers by label, seven levels, key/value metadata, one line per entry on
// standard error. Control characters are escaped so that no logged value can forge a line.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorantide::platform::log {

enum class Level { trace, debug, info, notice, warning, error, critical };

std::string_view levelName(Level level);
// Exact names only ("info", not "INFO").
std::optional<Level> levelFromName(std::string_view name);

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Where finished lines go. The default writes each line with one write(2) to standard error.
using Sink = std::function<void(std::string_view line)>;
void setSink(Sink sink); // an empty function restores the default
void resetSink();

class Logger {
public:
  explicit Logger(std::string label, Level level = Level::info);

  const std::string& label() const { return label_; }
  Level level() const { return level_; }
  void setLevel(Level level) { level_ = level; }
  bool enabled(Level level) const { return level >= level_; }

  // A logger that adds these entries to every line it writes (a request id, say).
  Logger withMetadata(Metadata extra) const;

  void log(Level level, std::string_view message, const Metadata& metadata = {}) const;
  void trace(std::string_view m, const Metadata& md = {}) const { log(Level::trace, m, md); }
  void debug(std::string_view m, const Metadata& md = {}) const { log(Level::debug, m, md); }
  void info(std::string_view m, const Metadata& md = {}) const { log(Level::info, m, md); }
  void notice(std::string_view m, const Metadata& md = {}) const { log(Level::notice, m, md); }
  void warning(std::string_view m, const Metadata& md = {}) const { log(Level::warning, m, md); }
  void error(std::string_view m, const Metadata& md = {}) const { log(Level::error, m, md); }
  void critical(std::string_view m, const Metadata& md = {}) const { log(Level::critical, m, md); }

  // The line that log() would write, without the time stamp; for tests.
  std::string format(Level level, std::string_view message, const Metadata& metadata) const;

private:
  std::string label_;
  Level level_;
  std::shared_ptr<const Metadata> base_;
};

// Escapes a value for a log line: printable text without blanks, quotes or "=" stays as it is;
// anything else is quoted, with control characters, quotes and backslashes escaped.
std::string escapeValue(std::string_view value);

} // namespace vorantide::platform::log
