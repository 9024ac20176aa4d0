#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Defaults/Defaults.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {

namespace PrefKey {
inline constexpr std::string_view vadeziEnabled = "vadezi.enabled";
inline constexpr std::string_view vadeziUpmixStyle = "vadezi.upmixStyle";
inline constexpr std::string_view vadeziLeqMContour = "vadezi.leqMContour";
inline constexpr std::string_view vadeziLoudnessMode = "vadezi.loudnessMode";
inline constexpr std::string_view vadeziAnalysisQuality = "vadezi.analysisQuality";
inline constexpr std::string_view vadeziDCPCompatibility = "vadezi.dcpCompatibility";
}  // namespace PrefKey

// The user's cinema settings as the application stores them.
struct VadeziPreferences {
    bool enabled = false;
    VadeziUpmixStyle upmixStyle = VadeziUpmixStyle::cinematic;
    bool leqMContourEnabled = false;
    VadeziLoudnessMode vadeziLoudness = VadeziLoudnessMode::off;
    VadeziAnalysisQuality analysisQuality = VadeziAnalysisQuality::parametric;
    DCPCompatibility dcpCompatibility = DCPCompatibility::standardSMPTE;

    static VadeziPreferences defaults() { return {}; }
    // Reads each key once; unknown or missing values give the defaults. The
    // application passes its settings store (TarvelloTestEnvironment::defaults()).
    static VadeziPreferences load(const Defaults& store);

    friend bool operator==(const VadeziPreferences&, const VadeziPreferences&) = default;
};

// The language of every text the render tool writes.
namespace VadeziLocalization {
// "TARVELLO_RENDER_LANGUAGE" names it; the value becomes part of a resource
// path, so only a well-formed language tag whose string tables the bundle
// holds is taken. Otherwise the system language holds.
std::string renderLanguage(const std::optional<std::string>& requested);
bool isWellFormedLanguageTag(std::string_view tag);
// renderLanguage of the environment at first use, kept for the process.
const std::string& language();
// The text of a key in that language; a missing key gives the key itself.
std::string text(std::string_view key);
}  // namespace VadeziLocalization

// Announces a render's working output folder to the application's register of
// working files. In the render tool nothing is installed and both do nothing.
namespace VadeziArbeitsstandRegister {
using Handler = std::function<void(const std::filesystem::path&)>;
void installHandlers(Handler registriere, Handler entlasse);
void registriere(const std::filesystem::path& folder);
void entlasse(const std::filesystem::path& folder);
}  // namespace VadeziArbeitsstandRegister

}  // namespace tarvello
