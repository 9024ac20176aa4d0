/*
 * Turns stored settings into typed preferences, picks the language for rendered text and passes
 * folder announcements to installed handlers. Stored strings are matched exactly, and anything
 * else falls to a fixed choice. The language is decided once per process, whereas the handlers can
 * be replaced at any time under a mutex.
 */
#include "VadeziMixer/Engine/VadeziPreferences.h"

#include <cstdlib>
#include <mutex>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Localization/Localization.h"

namespace tarvello {

VadeziPreferences VadeziPreferences::load(const Defaults& store) {
    VadeziPreferences p;
    p.enabled = store.boolean(PrefKey::vadeziEnabled);
    p.upmixStyle = store.string(PrefKey::vadeziUpmixStyle) == "natural" ? VadeziUpmixStyle::natural
                                                                         : VadeziUpmixStyle::cinematic;
    p.leqMContourEnabled = store.boolean(PrefKey::vadeziLeqMContour);
    const auto loudness = store.string(PrefKey::vadeziLoudnessMode);
    p.vadeziLoudness = loudness == "commercial" ? VadeziLoudnessMode::commercial
                       : loudness == "trailer"  ? VadeziLoudnessMode::trailer
                                                : VadeziLoudnessMode::off;
    p.analysisQuality = analysisQualityFromStoredRawValue(store.string(PrefKey::vadeziAnalysisQuality));
    p.dcpCompatibility = store.string(PrefKey::vadeziDCPCompatibility) == "maximumCompatibility"
                             ? DCPCompatibility::maximumCompatibility
                             : DCPCompatibility::standardSMPTE;
    return p;
}

namespace VadeziLocalization {

// A BCP 47 style tag: a primary subtag of 2 or 3 letters, then subtags of 1 to
// 8 letters or digits after "-" or "_". Nothing that could name another folder.
bool isWellFormedLanguageTag(std::string_view tag) {
    // Checked before the tag becomes part of a path. "pt-BR" passes, "../x" fails on its
    // four-character first part, and "de-" fails because the part after the hyphen is empty.
    if (tag.empty() || tag.size() > 35) return false;
    // Compares plain ASCII ranges, so the result does not depend on the C locale and bytes above
    // 127 are rejected.
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t end = tag.find_first_of("-_", start);
        const std::string_view part = tag.substr(start, end == std::string_view::npos ? tag.npos : end - start);
        if (first) {
            if (part.size() < 2 || part.size() > 3) return false;
            for (char c : part)
                if (!isAlpha(c)) return false;
        } else {
            if (part.empty() || part.size() > 8) return false;
            for (char c : part)
                if (!isAlpha(c) && !isDigit(c)) return false;
        }
        if (end == std::string_view::npos) return true;
        // start may equal the tag's size after a trailing separator; substr allows that and yields
        // the empty part rejected above.
        start = end + 1;
        first = false;
    }
}

std::string renderLanguage(const std::optional<std::string>& requested) {
    if (requested && isWellFormedLanguageTag(*requested)) {
        if (auto folder = Bundle::resource("strings/" + *requested)) {
            std::error_code ec;
            // The error_code overload reports a failed lookup as false instead of throwing, which
            // leads to the system language.
            if (std::filesystem::is_directory(*folder, ec)) return *requested;
        }
    }
    return currentLanguage();
}

// Later changes to the environment variable have no effect, and the returned reference stays
// valid.
const std::string& language() {
    static const std::string chosen = [] {
        const char* value = std::getenv("TARVELLO_RENDER_LANGUAGE");
        return renderLanguage(value ? std::optional<std::string>(value) : std::nullopt);
    }();
    return chosen;
}

std::string text(std::string_view key) { return localized(key, language()); }

}  // namespace VadeziLocalization

namespace VadeziArbeitsstandRegister {
namespace {
// mutex guards both handlers, which are replaced together.
struct Handlers {
    std::mutex mutex;
    Handler registriere;
    Handler entlasse;
};
// Built on first use, so the order in which static objects are initialised does not matter.
Handlers& handlers() {
    static Handlers h;
    return h;
}
}  // namespace

// Passing empty functions uninstalls the handlers.
void installHandlers(Handler registriere, Handler entlasse) {
    auto& h = handlers();
    std::lock_guard lock(h.mutex);
    h.registriere = std::move(registriere);
    h.entlasse = std::move(entlasse);
}

void registriere(const std::filesystem::path& folder) {
    Handler handler;
    {
        std::lock_guard lock(handlers().mutex);
        // The copy lets the handler run without the lock, so it may call back into this register
        // without deadlock. It may also still be running after installHandlers() has replaced it,
        // so whatever it captures must outlive such a call.
        handler = handlers().registriere;
    }
    if (handler) handler(folder);
}

// Copies and calls in the same way as registriere(); without a handler it does nothing.
void entlasse(const std::filesystem::path& folder) {
    Handler handler;
    {
        std::lock_guard lock(handlers().mutex);
        handler = handlers().entlasse;
    }
    if (handler) handler(folder);
}

}  // namespace VadeziArbeitsstandRegister

}  // namespace tarvello
