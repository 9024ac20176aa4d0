#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Tarvello/Media/Multichannel/AudioKanalrolle.h"
#include "Tarvello/Media/Multichannel/Kanalbelegung.h"

namespace tarvello {

// Recognizes split mono files by the channel role in their names, groups the
// files of one mix and checks that a group forms a known layout. Looks at names
// only; findings are values, nothing throws.
namespace MultiMonoErkennung {

struct Kandidat {
    std::filesystem::path url;
    std::string basisname;     // the name before the role, case as written
    AudioKanalrolle rolle = AudioKanalrolle::left;
    std::string schreibweise;  // the matched role token as the table spells it
    friend bool operator==(const Kandidat&, const Kandidat&) = default;
};

struct KeinKandidat {
    enum class Fall { mehrdeutig, keinTrenner, leererBasisname };
    Fall fall = Fall::keinTrenner;
    std::string wort;  // the ambiguous word, for mehrdeutig
    friend bool operator==(const KeinKandidat&, const KeinKandidat&) = default;

    static KeinKandidat mehrdeutig(std::string wort) { return {Fall::mehrdeutig, std::move(wort)}; }
    static KeinKandidat keinTrenner() { return {Fall::keinTrenner, {}}; }
    static KeinKandidat leererBasisname() { return {Fall::leererBasisname, {}}; }
};

struct Gruppe {
    std::string basisname;
    std::filesystem::path ordner;
    std::map<AudioKanalrolle, std::vector<Kandidat>> kandidaten;  // per role, in input order

    std::vector<std::filesystem::path> urls() const;
};

struct Mangel {
    enum class Fall { unvollstaendig, doppelt, keinBekanntesLayout };
    Fall fall = Fall::keinBekanntesLayout;
    std::vector<AudioKanalrolle> fehlend;  // unvollstaendig, sorted
    AudioKanalrolle rolle = AudioKanalrolle::left;  // doppelt
    std::vector<std::string> dateien;      // doppelt: file names, sorted
    std::int64_t rollen = 0;               // keinBekanntesLayout: distinct roles present
    friend bool operator==(const Mangel&, const Mangel&) = default;

    static Mangel unvollstaendig(std::vector<AudioKanalrolle> fehlend);
    static Mangel doppelt(AudioKanalrolle rolle, std::vector<std::string> dateien);
    static Mangel keinBekanntesLayout(std::int64_t rollen);
};

struct Pruefung {
    Kanalbelegung belegung;
    std::vector<AudioKanalrolle> reihenfolge;
    std::map<AudioKanalrolle, std::filesystem::path> quellen;
};

struct Gruppierung {
    std::vector<Gruppe> gruppen;
    std::vector<std::filesystem::path> rest;
};

std::variant<Kandidat, KeinKandidat> candidate(const std::filesystem::path& url);
Gruppierung groupCandidates(const std::vector<std::filesystem::path>& urls);
std::variant<Pruefung, Mangel> check(const Gruppe& gruppe);
std::optional<std::pair<Kanalbelegung, std::vector<AudioKanalrolle>>> layout(const std::set<AudioKanalrolle>& rollen);

}  // namespace MultiMonoErkennung

}  // namespace tarvello
