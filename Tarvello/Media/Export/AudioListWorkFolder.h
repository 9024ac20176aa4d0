#pragma once

#include <filesystem>
#include <string>

namespace tarvello {

// The application's own folder "TarvelloAudioList" in the temporary workspace:
// audio made for the audio list (extractions, separated and imported stems),
// each file in a UUID subfolder of its own. Files in it are work files.

// The folder, created (with its parents) when nothing is there; a creation
// error is swallowed and the next write into it fails in the caller.
std::filesystem::path audioListWorkFolder();

// Whether an absolute path names something below the folder, reached through the
// workspace root as given or with its links resolved. Lexical: links below the
// folder are not followed, and the folder itself is not in it. A relative or
// empty path (no file URL) is never in it.
bool isInAudioListWorkFolder(const std::filesystem::path& url);

// Deletes a work file: the file itself when it lies directly in the folder, else
// its own parent folder (its UUID subfolder) with everything in it. Links are
// resolved first and only what lies inside the resolved folder is touched; a link
// goes as a link, never its target. Also forgets the file's project origin.
// Never throws.
void removeIfInAudioListWorkFolder(const std::filesystem::path& url);

// Moves a finished file into a new UUID subfolder as `baseName` plus the file's
// own extension and returns its new path. `baseName` must be one plain file-name
// component. Throws the file system's error, or AudioExportError::failed for an
// unusable base name or an empty file; the subfolder is gone again on failure.
std::filesystem::path collectAudioListWorkFiles(const std::filesystem::path& finished, const std::string& baseName);

// Deletes the file unless `keep` is true at the moment of the call; errors are swallowed.
void removeTemporaryOutput(const std::filesystem::path& url, const bool& keep);

}  // namespace tarvello
