/*
 * Turns a log call into one escaped text line and hands it to standard error or to a replacement
 * sink. An entry below the logger's level is dropped before any formatting; otherwise the time
 * stamp, level, label, message and metadata are joined in that order. The sink and its flag are
 * shared by the whole process, while a logger's base metadata is an immutable list that its copies
 * share.
 */
#include "platform/log/logger.h"

#include "platform/time/timestamp.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace vorantide::platform::log {
namespace {

// Indexed by the numeric value of Level, so the order must match the enum.
constexpr std::array<std::string_view, 7> kNames = {"trace", "debug", "info", "notice", "warning", "error", "critical"};

// The default sink writes each line with one write(2) and takes no lock, so request logging never
// serialises the I/O threads; a replaced sink (tests) is called under the mutex.
std::mutex sinkMutex;
std::atomic<bool> customSink{false};
Sink& currentSink() {
  static Sink sink;
  return sink;
}

// Goes on after a short write and retries when a signal interrupts; on another error the rest of
// the line is dropped, since there is nowhere left to report it.
void writeStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void appendEscapedMessage(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged instead of comparing as
  // negative. Byte 0x1b becomes \x1b: high nibble 1, low nibble 11, which is 'b'.
  for (unsigned char c : text) {
    switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
  }
}

} // namespace

std::string_view levelName(Level level) { return kNames[static_cast<size_t>(level)]; }

std::optional<Level> levelFromName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Level>(i);
  }
  return std::nullopt;
}

void setSink(Sink sink) {
  std::lock_guard lock(sinkMutex);
  // Read before the move below, which leaves sink in an unspecified state.
  customSink = static_cast<bool>(sink);
  currentSink() = std::move(sink);
}

void resetSink() { setSink({}); }

std::string escapeValue(std::string_view value) {
  // An empty value is quoted too, so it shows as key="" rather than as a bare key=.
  bool plain = !value.empty();
  for (unsigned char c : value) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=') {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      appendEscapedMessage(out, std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  out += '"';
  return out;
}

Logger::Logger(std::string label, Level level) : label_(std::move(label)), level_(level) {}

Logger Logger::withMetadata(Metadata extra) const {
  Logger copy = *this;
  // A fresh list is built, so loggers sharing the old one are unaffected. Base entries come first,
  // and a repeated key appears twice.
  auto merged = std::make_shared<Metadata>(base_ ? *base_ : Metadata{});
  for (auto& kv : extra) merged->push_back(std::move(kv));
  copy.base_ = std::move(merged);
  return copy;
}

std::string Logger::format(Level level, std::string_view message, const Metadata& metadata) const {
  std::string line;
  line.reserve(64 + message.size());
  line += levelName(level);
  line += " [";
  appendEscapedMessage(line, label_);
  line += "] ";
  appendEscapedMessage(line, message);
  auto appendPairs = [&](const Metadata& md) {
    for (const auto& [k, v] : md) {
      line += ' ';
      appendEscapedMessage(line, k);
      line += '=';
      line += escapeValue(v);
    }
  };
  if (base_) appendPairs(*base_);
  appendPairs(metadata);
  return line;
}

void Logger::log(Level level, std::string_view message, const Metadata& metadata) const {
  if (!enabled(level)) return;
  std::string line = time::formatLog(time::now());
  line += ' ';
  line += format(level, message, metadata);
  line += '\n';
  if (!customSink.load(std::memory_order_acquire)) {
    writeStderr(line);
    return;
  }
  // Held while the sink runs and not recursive, so a sink must not log through this path or call
  // setSink.
  std::lock_guard lock(sinkMutex);
  // Tested again because the sink may have been reset between the flag's load and the lock.
  if (auto& sink = currentSink()) {
    sink(line);
  } else {
    writeStderr(line);
  }
}

} // namespace vorantide::platform::log
