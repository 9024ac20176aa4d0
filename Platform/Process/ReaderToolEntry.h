#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the two project-reading tools share at their entry: one request JSON
// on standard input, progress and log lines on standard error.
namespace tarvello::ReaderToolEntry {

inline constexpr std::size_t maximumRequestBytes = 1048576;
// The memory a reader may take: the 2 GiB the program stops it at, held by the reader
// itself, so that it says why it ends (and ends so when run on its own too).
inline constexpr std::uint64_t maximumMemoryBytes = 2048ull << 20;

// No core file, at most 600 s of CPU and 512 open files, and no further
// programs. Throws std::system_error (EINVAL for a limit that cannot be read,
// EPERM for one that cannot be set).
void installResourceLimits();

// At most `bytes` of memory, or the lower limit the process was started under: data allocated
// past it, or resident past it, ends the process with status 2 and "<tool>: the project takes
// more than the N MB of memory the reader may use; ..." naming what to import fewer of.
// Throws std::system_error where the watch cannot be started.
void limitMemory(std::string_view tool, std::uint64_t bytes);

// The whole of standard input; std::length_error when it is empty or larger
// than the cap, std::system_error when it cannot be read.
std::string readRequest();

// One "TARVELLO-AAF-PROGRESS " line; a fraction that is not finite writes nothing.
void emitProgress(std::string_view phase, double fraction);

// Writes "<tool>: <message>" and ends the process with `code`.
[[noreturn]] void fail(std::string_view tool, const std::string& message, int code);

// The whole text, in as many writes as it takes; a closed stream is ignored.
void writeWhole(int fd, const std::string& text);

}  // namespace tarvello::ReaderToolEntry
