/*
 * Keeps one process-wide table from audio path to project path; storing, finding and erasing all
 * pass the audio path through the same key form, so differing spellings meet in one entry. The
 * format is derived from the stored project path each time.
 */
#include "Tarvello/Media/Options/ProjektHerkunft.h"

#include <algorithm>
#include <string>

#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Media/LockedTable.h"

namespace tarvello::ProjektHerkunft {
namespace {

using Path = std::filesystem::path;

LockedTable<Path, Path>& tabelle() {
    // Built on the first call, so no other static object's construction order matters.
    static LockedTable<Path, Path> instance;
    return instance;
}

}  // namespace

std::filesystem::path standardisiert(const std::filesystem::path& audio) {
    // Works on the text alone, without touching the disk: "a/../b.wav" becomes "b.wav", and a
    // relative path stays relative.
    auto pfad = audio.lexically_normal();
    // "/a/b/" and "/a/b" name one file.
    if (!pfad.has_filename() && pfad.has_parent_path() && pfad != pfad.root_path()) pfad = pfad.parent_path();
    return pfad;
}

void registrieren(const std::filesystem::path& audio, const std::filesystem::path& projekt) {
    tabelle().set(standardisiert(audio), projekt);
}

std::optional<std::filesystem::path> lookup(const std::filesystem::path& audio) {
    return tabelle().find(standardisiert(audio));
}

void forget(const std::filesystem::path& audio) {
    tabelle().erase(standardisiert(audio));
}

std::optional<Format> format(const std::filesystem::path& audio) {
    const auto projekt = lookup(audio);
    if (!projekt) return std::nullopt;
    std::string endung = projekt->extension().string();
    // extension() keeps its dot: ".OMFI" becomes "OMFI", then "omfi".
    if (!endung.empty()) endung.erase(0, 1);
    endung = ascii::lowercased(endung);
    if (endung == "aaf") return Format::aaf;
    if (endung == "omf" || endung == "omfi") return Format::omf;
    return std::nullopt;
}

}  // namespace tarvello::ProjektHerkunft
