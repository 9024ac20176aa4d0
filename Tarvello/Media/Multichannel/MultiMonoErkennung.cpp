#include "Tarvello/Media/Multichannel/MultiMonoErkennung.h"

#include <algorithm>
#include <system_error>

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello::MultiMonoErkennung {
namespace {

using R = AudioKanalrolle;

struct Zeile {
    AudioKanalrolle rolle;
    std::vector<std::u32string> tokens;
};

// Searched row by row, token by token: longer spellings stand before the short
// ones that they end in.
const std::vector<Zeile>& tokenTabelle() {
    static const std::vector<Zeile> tabelle = {
        {R::leftRearSurround,
         {U"left surround rear", U"left rear surround", U"surround left rear", U"left back", U"left rear", U"lsr",
          U"lrs", U"lb"}},
        {R::rightRearSurround,
         {U"right surround rear", U"right rear surround", U"surround right rear", U"right back", U"right rear",
          U"rsr", U"rrs", U"rb"}},
        {R::leftSideSurround, {U"left surround side", U"left side surround", U"side left surround", U"lss"}},
        {R::rightSideSurround, {U"right surround side", U"right side surround", U"side right surround", U"rss"}},
        {R::leftSurround, {U"left surround", U"surround left", U"lsurr", U"ls"}},
        {R::rightSurround, {U"right surround", U"surround right", U"rsurr", U"rs"}},
        {R::lfe, {U"low frequency effects", U"low frequency effect", U"lfe"}},
        {R::center, {U"centre", U"center", U"c"}},
        {R::left, {U"left", U"l"}},
        {R::right, {U"right", U"r"}},
    };
    return tabelle;
}

const std::vector<std::u32string>& mehrdeutigeWoerter() {
    static const std::vector<std::u32string> woerter = {U"surround",   U"rear",      U"back",      U"side",
                                                        U"surround 1", U"surround 2", U"surround1", U"surround2",
                                                        U"s1",         U"s2",         U"sur"};
    return woerter;
}

bool istTrenner(char32_t c) { return c == U'.' || c == U'_' || c == U'-' || c == U' '; }

bool endetMit(const std::u32string& text, const std::u32string& ende) {
    return text.size() >= ende.size() && text.compare(text.size() - ende.size(), ende.size(), ende) == 0;
}

std::optional<AudioKanalrolle> rolleFuer(const std::u32string& token) {
    for (const auto& zeile : tokenTabelle())
        for (const auto& t : zeile.tokens)
            if (t == token) return zeile.rolle;
    return std::nullopt;
}

bool istMehrdeutig(const std::u32string& wort) {
    const auto& woerter = mehrdeutigeWoerter();
    return std::find(woerter.begin(), woerter.end(), wort) != woerter.end();
}

std::variant<Kandidat, KeinKandidat> klammerForm(const std::filesystem::path& url, const std::u32string& name,
                                                  const std::u32string& lower, bool& greift) {
    greift = false;
    const std::size_t auf = lower.rfind(U'(');
    std::u32string inner = lower.substr(auf + 1, lower.size() - 1 - (auf + 1));
    for (auto& c : inner)
        if (istTrenner(c)) c = U' ';
    std::size_t a = 0, b = inner.size();
    while (a < b && unicode::isHorizontalSpace(inner[a])) ++a;
    while (b > a && unicode::isHorizontalSpace(inner[b - 1])) --b;
    inner = inner.substr(a, b - a);

    if (auto rolle = rolleFuer(inner)) {
        greift = true;
        std::size_t ende = auf;
        while (ende > 0 && istTrenner(name[ende - 1])) --ende;
        if (ende == 0) return KeinKandidat::leererBasisname();
        bool zahlEntfernt = false;
        std::size_t k = ende;
        while (k > 0 && unicode::isNumeric(name[k - 1])) --k;
        if (k < ende) {
            if (k == 0) {
                ende = 0;
                zahlEntfernt = true;
            } else if (istTrenner(name[k - 1])) {
                ende = k;
                while (ende > 0 && istTrenner(name[ende - 1])) --ende;
                zahlEntfernt = true;
            }
        }
        std::string basis = unicode::utf8(name.substr(0, ende));
        if (basis.empty() && !zahlEntfernt) return KeinKandidat::leererBasisname();
        return Kandidat{url, std::move(basis), *rolle, unicode::utf8(inner)};
    }
    if (istMehrdeutig(inner)) {
        greift = true;
        return KeinKandidat::mehrdeutig(unicode::utf8(inner));
    }
    return KeinKandidat::keinTrenner();
}

std::string schluesselText(const std::string& text) { return unicode::lowercased(text); }

}  // namespace

Mangel Mangel::unvollstaendig(std::vector<AudioKanalrolle> fehlend) {
    Mangel m;
    m.fall = Fall::unvollstaendig;
    m.fehlend = std::move(fehlend);
    return m;
}

Mangel Mangel::doppelt(AudioKanalrolle rolle, std::vector<std::string> dateien) {
    Mangel m;
    m.fall = Fall::doppelt;
    m.rolle = rolle;
    m.dateien = std::move(dateien);
    return m;
}

Mangel Mangel::keinBekanntesLayout(std::int64_t rollen) {
    Mangel m;
    m.fall = Fall::keinBekanntesLayout;
    m.rollen = rollen;
    return m;
}

std::vector<std::filesystem::path> Gruppe::urls() const {
    std::vector<std::filesystem::path> out;
    for (const auto& [rolle, liste] : kandidaten)
        for (const auto& k : liste) out.push_back(k.url);
    return out;
}

std::variant<Kandidat, KeinKandidat> candidate(const std::filesystem::path& url) {
    const std::u32string name = unicode::scalars(url.filename().stem().string());
    std::u32string lower = name;
    for (auto& c : lower) c = unicode::simpleLowercase(c);
    std::u32string norm = lower;
    for (auto& c : norm)
        if (istTrenner(c)) c = U' ';

    if (!lower.empty() && lower.back() == U')' && lower.find(U'(') != std::u32string::npos) {
        bool greift = false;
        auto ergebnis = klammerForm(url, name, lower, greift);
        if (greift) return ergebnis;
    }

    for (const auto& zeile : tokenTabelle())
        for (const auto& t : zeile.tokens) {
            if (!endetMit(norm, t)) continue;
            if (t.size() == norm.size()) return KeinKandidat::leererBasisname();
            const std::size_t start = norm.size() - t.size();
            if (norm[start - 1] != U' ') continue;
            std::string basis = unicode::utf8(name.substr(0, start - 1));
            if (basis.empty()) return KeinKandidat::leererBasisname();
            return Kandidat{url, std::move(basis), zeile.rolle, unicode::utf8(t)};
        }

    for (const auto& w : mehrdeutigeWoerter())
        if (endetMit(norm, w) && w.size() < norm.size() && norm[norm.size() - w.size() - 1] == U' ')
            return KeinKandidat::mehrdeutig(unicode::utf8(w));
    return KeinKandidat::keinTrenner();
}

Gruppierung groupCandidates(const std::vector<std::filesystem::path>& urls) {
    Gruppierung ergebnis;
    std::map<std::string, Gruppe> nachSchluessel;
    for (const auto& url : urls) {
        auto gefunden = candidate(url);
        if (auto* kein = std::get_if<KeinKandidat>(&gefunden)) {
            (void)kein;
            ergebnis.rest.push_back(url);
            continue;
        }
        auto& kandidat = std::get<Kandidat>(gefunden);
        std::error_code error;
        auto ordner = std::filesystem::weakly_canonical(url.parent_path(), error);
        if (error) ordner = url.parent_path().lexically_normal();
        const std::string schluessel = ordner.string() + std::string(1, '\0') + schluesselText(kandidat.basisname);
        auto [it, neu] = nachSchluessel.try_emplace(schluessel);
        if (neu) {
            it->second.basisname = kandidat.basisname;
            it->second.ordner = ordner;
        }
        it->second.kandidaten[kandidat.rolle].push_back(std::move(kandidat));
    }
    for (auto& [schluessel, gruppe] : nachSchluessel) {
        if (gruppe.basisname.empty()) gruppe.basisname = gruppe.ordner.filename().string();
        ergebnis.gruppen.push_back(std::move(gruppe));
    }
    return ergebnis;
}

std::optional<std::pair<Kanalbelegung, std::vector<AudioKanalrolle>>> layout(const std::set<AudioKanalrolle>& rollen) {
    const std::vector<AudioKanalrolle> fuenfEins = {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround};
    const std::vector<AudioKanalrolle> siebenEins = {R::left,         R::right,         R::center,
                                                     R::lfe,          R::leftSurround,  R::rightSurround,
                                                     R::leftRearSurround, R::rightRearSurround};
    const std::vector<AudioKanalrolle> siebenEinsSeiten = {R::left,             R::right,
                                                           R::center,           R::lfe,
                                                           R::leftSideSurround, R::rightSideSurround,
                                                           R::leftRearSurround, R::rightRearSurround};
    auto gleich = [&](const std::vector<AudioKanalrolle>& reihe) {
        return rollen == std::set<AudioKanalrolle>(reihe.begin(), reihe.end());
    };
    // Two files, left and right: a stereo pair, not a 5.1 with four missing.
    const std::vector<AudioKanalrolle> stereo = {R::left, R::right};
    if (gleich(stereo)) return std::make_pair(Kanalbelegung::stereo(), stereo);
    if (gleich(fuenfEins)) return std::make_pair(Kanalbelegung::fuenfEinsWave(), fuenfEins);
    if (gleich(siebenEins)) return std::make_pair(Kanalbelegung::siebenEinsWave(), siebenEins);
    if (gleich(siebenEinsSeiten)) return std::make_pair(Kanalbelegung::siebenEinsWave(), siebenEinsSeiten);
    return std::nullopt;
}

std::variant<Pruefung, Mangel> check(const Gruppe& gruppe) {
    std::vector<AudioKanalrolle> vorhanden;
    for (const auto& [rolle, liste] : gruppe.kandidaten)
        if (!liste.empty()) vorhanden.push_back(rolle);
    std::sort(vorhanden.begin(), vorhanden.end(), AudioKanalrolleNachName{});

    for (auto rolle : vorhanden) {
        const auto& liste = gruppe.kandidaten.at(rolle);
        if (liste.size() < 2) continue;
        std::vector<std::string> dateien;
        for (const auto& k : liste) dateien.push_back(k.url.filename().string());
        std::sort(dateien.begin(), dateien.end());
        return Mangel::doppelt(rolle, std::move(dateien));
    }

    const std::set<AudioKanalrolle> rollen(vorhanden.begin(), vorhanden.end());
    auto bekannt = layout(rollen);
    if (!bekannt) {
        const std::set<AudioKanalrolle> fuenfEins = {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround};
        std::vector<AudioKanalrolle> fehlend;
        for (auto r : fuenfEins)
            if (!rollen.count(r)) fehlend.push_back(r);
        const bool alleDarin = std::all_of(rollen.begin(), rollen.end(), [&](auto r) { return fuenfEins.count(r) > 0; });
        if (!fehlend.empty() && alleDarin) {
            std::sort(fehlend.begin(), fehlend.end(), AudioKanalrolleNachName{});
            return Mangel::unvollstaendig(std::move(fehlend));
        }
        return Mangel::keinBekanntesLayout(static_cast<std::int64_t>(rollen.size()));
    }

    Pruefung pruefung{bekannt->first, bekannt->second, {}};
    for (auto rolle : pruefung.reihenfolge) pruefung.quellen[rolle] = gruppe.kandidaten.at(rolle).front().url;
    return pruefung;
}

}  // namespace tarvello::MultiMonoErkennung
