#include "Tarvello/App/Preferences/PreferencesRules.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QStringList>

namespace tarvello {

namespace PrefsTabs {

namespace {

struct TabFacts {
    PrefsTab tab;
    std::string_view raw;
    const char* label;
    const char* icon;
    int height;
};

constexpr std::array<TabFacts, 9> facts{{
    {PrefsTab::general, "general", "prefs.tab.general", "preferences-system", 530},
    {PrefsTab::display, "display", "prefs.tab.display", "preferences-desktop-font", 380},
    {PrefsTab::checks, "checks", "prefs.tab.checks", "security-high", 440},
    {PrefsTab::automation, "automation", "prefs.tab.automation", "system-run", 680},
    {PrefsTab::routing, "routing", "prefs.tab.routing", "audio-x-generic", 710},
    {PrefsTab::saving, "saving", "prefs.tab.saving", "document-save", 655},
    {PrefsTab::tags, "tags", "prefs.tab.tags", "tag", 450},
    {PrefsTab::aaf, "aaf", "prefs.tab.aaf", "video-x-generic", 560},
    {PrefsTab::cinema, "cinema", "prefs.tab.vadezi", "camera-video", 465},
}};

const TabFacts& of(PrefsTab tab) { return facts[static_cast<std::size_t>(tab)]; }

}  // namespace

const std::array<PrefsTab, 9>& all() {
    static const std::array<PrefsTab, 9> tabs = [] {
        std::array<PrefsTab, 9> made{};
        for (std::size_t i = 0; i < facts.size(); ++i) made[i] = facts[i].tab;
        return made;
    }();
    return tabs;
}

std::string_view rawValue(PrefsTab tab) { return of(tab).raw; }

std::optional<PrefsTab> fromRawValue(std::string_view raw) {
    for (const auto& fact : facts)
        if (fact.raw == raw) return fact.tab;
    return std::nullopt;
}

const char* labelKey(PrefsTab tab) { return of(tab).label; }
const char* iconName(PrefsTab tab) { return of(tab).icon; }
int defaultPaneHeight(PrefsTab tab) { return of(tab).height; }

int frameHeight(PrefsTab tab, std::optional<int> measured, std::optional<int> available) {
    const int current = measured.value_or(defaultPaneHeight(tab));
    if (tab != PrefsTab::aaf) return current;
    return std::min(current, available.value_or(current));
}

int availablePaneHeight(int windowTop, int windowFrameHeight, int paneAreaHeight, int usableTop, int usableBottom) {
    const int chrome = std::max(0, windowFrameHeight - paneAreaHeight);
    const int top = std::max(usableTop, windowTop);
    return std::max(0, usableBottom - top - chrome);
}

}  // namespace PrefsTabs

ToleranceInput lengthToleranceInput(const QString& typed) {
    ToleranceInput result;
    for (const QChar c : typed) {
        if (result.cleaned.size() == 4) break;
        if (c.isNumber()) result.cleaned.append(c);
    }
    bool reads = false;
    const int value = result.cleaned.toInt(&reads, 10);
    if (result.cleaned.isEmpty() || !reads) return result;
    if (value < 1000) {
        result.stored = value;
    } else {
        result.stored = 999;
        result.tooHigh = true;
    }
    return result;
}

TempoInput hostTempoInput(const QString& typed) {
    TempoInput result;
    for (const QChar c : typed) {
        if (result.cleaned.size() == 5) break;
        if (c.isNumber() || c == QLatin1Char(',') || c == QLatin1Char('.')) result.cleaned.append(c);
    }
    QString number = result.cleaned;
    number.replace(QLatin1Char(','), QLatin1Char('.'));
    bool reads = false;
    const double value = number.toDouble(&reads);
    if (reads && std::isfinite(value) && value >= 20 && value <= 400) result.tempo = value;
    return result;
}

double committedHostTempo(double stored) {
    const double tempo = std::isfinite(stored) ? stored : 120.0;
    return std::clamp(tempo, 20.0, 400.0);
}

const std::array<const char*, 8>& supportedTimeSignatures() {
    static const std::array<const char*, 8> list{"2/4", "3/4", "4/4", "5/4", "6/8", "7/8", "9/8", "12/8"};
    return list;
}

bool isSupportedTimeSignature(std::string_view value) {
    const auto& list = supportedTimeSignatures();
    return std::any_of(list.begin(), list.end(), [&](const char* each) { return value == each; });
}

QString joinedUnitNames(const std::vector<std::string>& names) {
    QStringList unique;
    for (const auto& name : names) {
        const QString shown = QString::fromStdString(name);
        if (!unique.contains(shown)) unique.append(shown);
    }
    return unique.join(QStringLiteral(", "));
}

bool anyCleanupActive(const std::optional<std::string>& duplicates, const std::optional<std::string>& silence,
                      const std::optional<std::string>& mixdowns) {
    for (const auto* choice : {&duplicates, &silence, &mixdowns})
        if (choice->value_or("off") != "off") return true;
    return false;
}

std::string defaultMixdownPatternsText() { return "mix l, mix r, mix_l, mix_r, mixl, mixr, mixdown"; }

}  // namespace tarvello
