#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <QFuture>

// Which outputs the user is shown: never working files or the application's
// temporary items.
namespace tarvello::Fertigmeldung {

// The URLs (order kept) that are neither working files nor inside the audio-list
// work folder, the temporary namespace (links resolved) or the stem work root.
std::vector<std::filesystem::path> visibleOutputs(const std::vector<std::filesystem::path>& urls);

// The same test without disk access (temporary folder compared as written),
// cached by path; any thread.
bool isUserVisibleOutput(const std::filesystem::path& url);
// Entries in the cache of isUserVisibleOutput; it never holds more than visibilityCacheLimit.
std::size_t visibilityCacheSize();
inline constexpr std::size_t visibilityCacheLimit = 4096;

// True only when the file is provably gone (ENOENT, ENOTDIR); a folder that may
// not be read or an unmounted volume counts as present.
bool isDefinitelyMissing(const std::filesystem::path& url);
// isDefinitelyMissing on a worker thread.
QFuture<bool> isOutputMissing(const std::filesystem::path& url);

// The application's work folders that outputs never lie in.
bool isInAudioListWorkFolder(const std::filesystem::path& url);
bool isInStemWorkspace(const std::filesystem::path& url);

}  // namespace tarvello::Fertigmeldung
