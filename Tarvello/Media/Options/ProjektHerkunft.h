#pragma once

#include <filesystem>
#include <optional>

namespace tarvello {

// Which AAF or OMF project each adopted stem came from, for the life of the
// process (nothing is stored). Keys are the audio file's standardized path
// (dot and dot-dot resolved, links kept); values the project path as given.
// Every operation takes the table's lock for its one access; callers never
// hold it themselves.
namespace ProjektHerkunft {

enum class Format { aaf, omf };

// ("register" is a reserved word in C++.)
void registrieren(const std::filesystem::path& audio, const std::filesystem::path& projekt);
std::optional<std::filesystem::path> lookup(const std::filesystem::path& audio);
void forget(const std::filesystem::path& audio);
// "aaf" gives aaf; "omf" and "omfi" give omf, in any case; anything else none.
std::optional<Format> format(const std::filesystem::path& audio);

// The key form of a path.
std::filesystem::path standardisiert(const std::filesystem::path& audio);

}  // namespace ProjektHerkunft

}  // namespace tarvello
