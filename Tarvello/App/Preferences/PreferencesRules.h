#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QString>

namespace tarvello {

// The tabs of the preferences window, left to right; each raw value is its name.
enum class PrefsTab { general, display, checks, automation, routing, saving, tags, aaf, cinema };

namespace PrefsTabs {
const std::array<PrefsTab, 9>& all();
std::string_view rawValue(PrefsTab tab);
// None for any text but the nine names.
std::optional<PrefsTab> fromRawValue(std::string_view raw);
const char* labelKey(PrefsTab tab);
// The desktop icon of the tab, when the icon theme has it.
const char* iconName(PrefsTab tab);
// Used until the pane has measured itself.
int defaultPaneHeight(PrefsTab tab);

// The height the window gives the pane: the measured one, else the default;
// the AAF pane, which scrolls, no more than the space the screen leaves.
int frameHeight(PrefsTab tab, std::optional<int> measured, std::optional<int> availablePaneHeight);

// The space a pane may take below the window's top edge (or the screen's
// usable top, whichever is lower) down to the bottom of the screen's usable
// area, less the window's title and tab bars; never negative. Coordinates
// grow downwards.
int availablePaneHeight(int windowTop, int windowFrameHeight, int paneAreaHeight, int usableTop, int usableBottom);
}  // namespace PrefsTabs

// What typing into the length tolerance field leaves: only numerals, at most
// four; stores the number below 1000, and 999 with the notice for more.
struct ToleranceInput {
    QString cleaned;
    std::optional<int> stored;  // none: nothing is written
    bool tooHigh = false;
    friend bool operator==(const ToleranceInput&, const ToleranceInput&) = default;
};
ToleranceInput lengthToleranceInput(const QString& typed);

// What typing into the host tempo field leaves: numerals, commas and full
// stops, at most five; the tempo when it reads as a finite number from 20 to
// 400 (a comma counts as a full stop).
struct TempoInput {
    QString cleaned;
    std::optional<double> tempo;
    friend bool operator==(const TempoInput&, const TempoInput&) = default;
};
TempoInput hostTempoInput(const QString& typed);
// The stored tempo as the field commits it: non-finite counts as 120, then held to 20…400.
double committedHostTempo(double stored);
inline constexpr double tempoTolerance = 1e-9;

// The time signatures hosted units may be given, in menu order.
const std::array<const char*, 8>& supportedTimeSignatures();
bool isSupportedTimeSignature(std::string_view value);

// The names of purged units, each once, in the order found, joined by ", ".
QString joinedUnitNames(const std::vector<std::string>& names);

// Whether any of the three cleanup choices differs from exactly "off"; a
// missing choice counts as "off".
bool anyCleanupActive(const std::optional<std::string>& duplicates, const std::optional<std::string>& silence,
                      const std::optional<std::string>& mixdowns);

// The seven mixdown patterns of a fresh installation, joined by ", ".
std::string defaultMixdownPatternsText();

}  // namespace tarvello
