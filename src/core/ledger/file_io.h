#pragma once

// The few file operations the ledger needs beyond std::filesystem, done with POSIX calls so that
// each has the atomicity its caller relies on. Failures throw std::filesystem::filesystem_error
// naming the path and the system's reason.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vorantide::core::ledger {

// The whole content of a file.
std::string readWholeFile(const std::filesystem::path& path);

// Appends `data` with one write(2) on a descriptor opened with O_APPEND | O_CREAT, so that lines
// appended by concurrent writers (threads or processes) never interleave or tear. The write is
// made under a shared flock(2) on the file, which only a take-back (truncateAppended) excludes.
// Answers the offset at which `data` starts in the file.
std::uintmax_t appendToFile(const std::filesystem::path& path, std::string_view data);

// Takes back `data` that appendToFile placed at `offset`: cuts the file to `offset` only when the
// file is exactly `offset + data.size()` bytes long and ends with `data`. Answers false, leaving
// the file as it is, when anything else is found there (a missing file included). The check and
// the cut are made under an exclusive flock(2) on the file, so that no appendToFile, from this
// process or another, lands in between; writers that append without that lock are not kept out.
// `beforeCut`, when given, runs after the check passed and just before the cut, with the lock
// held: a seam for tests of that moment.
bool truncateAppended(const std::filesystem::path& path, std::uintmax_t offset, std::string_view data,
                      const std::function<void()>& beforeCut = {});

// Replaces the file's content as one step: the data goes to a temporary file in the same
// directory, is flushed to disk and renamed over the target. A reader sees the old content or the
// new one, never a part; a crash leaves at worst a stray temporary file.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data);

// Writes `data` to a new file at `path` without ever exposing it partly written: the data goes
// to a temporary file first, which is then hard-linked into place. Returns false, leaving the
// existing file alone, when something already exists at `path`.
bool createFileExclusively(const std::filesystem::path& path, std::string_view data);

// A temporary file name beside `path`, unique across processes and threads.
std::filesystem::path temporarySibling(const std::filesystem::path& path);

} // namespace vorantide::core::ledger
