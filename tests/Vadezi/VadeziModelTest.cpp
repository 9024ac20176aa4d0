/*
 * Checks the value types and settings that describe an upmix, from enum raw values and JSON coding
 * to stored preferences, language choice and installable handlers. Two attitudes to unknown text
 * run through it: decoding a configuration throws, while loading preferences falls back to a
 * default, so the same word can be an error in one test and harmless in another. Stored keys and
 * handlers would outlast a test, so the tests that set them also remove them before they end.
 */
#include <gtest/gtest.h>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"
#include "VadeziMixer/Engine/VadeziUpmixConfiguration.h"

namespace tarvello {
namespace {

using C = VadeziChannel;

// Order counts here as well as membership: the vectors are compared position by position, with the
// rear pair of sevenOne at indexes 6 and 7. Code that pairs channels with signals by index would
// break if a channel moved.
TEST(VadeziModel, LayoutsChannelsAndWeights) {
    EXPECT_EQ(channels(VadeziLayout::fiveOne),
              (std::vector<C>{C::left, C::right, C::center, C::lfe, C::leftSideSurround, C::rightSideSurround}));
    const auto& seven = channels(VadeziLayout::sevenOne);
    // ASSERT rather than EXPECT, because the next two checks index up to 7 and must not run on a
    // shorter vector.
    ASSERT_EQ(seven.size(), 8u);
    EXPECT_EQ(seven[6], C::leftRearSurround);
    EXPECT_EQ(seven[7], C::rightRearSurround);
    EXPECT_EQ(allCases<VadeziChannel>().size(), 8u);

    EXPECT_EQ(loudnessWeight(C::lfe), 0.0);
    EXPECT_EQ(loudnessWeight(C::center), 1.0);
    EXPECT_EQ(loudnessWeight(C::rightSideSurround), 1.41);
    EXPECT_EQ(loudnessWeight(C::leftRearSurround), 1.41);

    // "Off" is an empty optional and not 0.0, which would read as a ceiling of zero.
    EXPECT_EQ(maximumLeqM(VadeziLoudnessMode::off), std::nullopt);
    EXPECT_EQ(maximumLeqM(VadeziLoudnessMode::commercial), 82.0);
    EXPECT_EQ(maximumLeqM(VadeziLoudnessMode::trailer), 85.0);
}

// Raw values match character for character: the display form "7.1", a capital letter or a leading
// space all give no value instead of a near match.
TEST(VadeziModel, RawValuesAreExact) {
    EXPECT_EQ(rawValue(C::leftSideSurround), "leftSideSurround");
    EXPECT_EQ(fromRawValue<VadeziLayout>("sevenOne"), VadeziLayout::sevenOne);
    EXPECT_EQ(fromRawValue<VadeziLayout>("7.1"), std::nullopt);
    EXPECT_EQ(fromRawValue<VadeziUpmixStyle>("Natural"), std::nullopt);
    EXPECT_EQ(fromRawValue<VadeziUpmixStyle>(" natural"), std::nullopt);
    EXPECT_EQ(fromRawValue<VadeziAnalysisQuality>("precise"), std::nullopt);
    EXPECT_EQ(fromRawValue<DCPCompatibility>("maximumCompatibility"), DCPCompatibility::maximumCompatibility);

    struct Case {
        std::optional<std::string> stored;
        VadeziAnalysisQuality expected;
    };
    using Q = VadeziAnalysisQuality;
    // Stored text gets a more lenient reading than fromRawValue: "precise", refused above, becomes
    // adaptive here, and an absent, empty, unknown or wrongly capitalised value becomes
    // parametric. No input in the table is an error.
    for (const auto& c : std::vector<Case>{{std::nullopt, Q::parametric}, {"adaptive", Q::adaptive},
                                           {"precise", Q::adaptive}, {"parametric", Q::parametric},
                                           {"fast", Q::parametric}, {"", Q::parametric}, {"Adaptive", Q::parametric}})
        EXPECT_EQ(analysisQualityFromStoredRawValue(c.stored), c.expected) << c.stored.value_or("<none>");
}

TEST(VadeziModel, ConfigurationCodesInKeyOrderAndRoundTrips) {
    const VadeziUpmixConfiguration c{VadeziLayout::sevenOne, VadeziUpmixStyle::natural, true,
                                     VadeziLoudnessMode::trailer, VadeziAnalysisQuality::adaptive};
    const auto coded = encodeConfiguration(c);
    // The text is compared whole, so key order matters. A plain nlohmann::json object sorts its
    // keys and would put analysisQuality first; the encoder therefore has to return a type that
    // keeps insertion order.
    EXPECT_EQ(coded.dump(), R"({"layout":"sevenOne","style":"natural","leqMContourEnabled":true,)"
                            R"("vadeziLoudness":"trailer","analysisQuality":"adaptive"})");
    // Parsing into plain nlohmann::json sorts the keys again, so this round trip also shows that
    // decoding does not depend on their order.
    EXPECT_EQ(decodeConfiguration(nlohmann::json::parse(coded.dump())), c);

    const VadeziUpmixConfiguration shortForm{VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false};
    // The two trailing members may be left out when constructing a configuration. That convenience
    // does not extend to JSON, where a missing vadeziLoudness is an error.
    EXPECT_EQ(shortForm.vadeziLoudness, VadeziLoudnessMode::off);
    EXPECT_EQ(shortForm.analysisQuality, VadeziAnalysisQuality::parametric);
    auto withExtra = nlohmann::json::parse(encodeConfiguration(shortForm).dump());
    // An unknown key is ignored, so a configuration that carries additional fields still decodes
    // to the same value.
    withExtra["somethingNew"] = 3;
    EXPECT_EQ(decodeConfiguration(withExtra), shortForm);
}

TEST(VadeziModel, MalformedConfigurationsDoNotDecode) {
    const auto good = nlohmann::json::parse(encodeConfiguration({VadeziLayout::fiveOne, VadeziUpmixStyle::natural,
                                                                 false}).dump());
    std::vector<std::pair<const char*, nlohmann::json>> broken;
    // Copies the valid object and replaces one value, so each case built with it has a single
    // defect and a throw can be put down to that key.
    auto with = [&](const char* key, nlohmann::json value) {
        auto j = good;
        j[key] = std::move(value);
        return j;
    };
    // The decoder does not apply the lenient mapping used for stored preferences: "precise" loads
    // there as adaptive but throws here.
    broken.emplace_back("precise", with("analysisQuality", "precise"));
    broken.emplace_back("fast", with("analysisQuality", "fast"));
    broken.emplace_back("layout as text", with("layout", "5.1"));
    broken.emplace_back("style as number", with("style", 1));
    broken.emplace_back("contour as text", with("leqMContourEnabled", "true"));
    // No conversion between JSON types: 1 and "true" are both refused for a boolean, although a
    // preference stored as 1 counts as true.
    broken.emplace_back("contour as number", with("leqMContourEnabled", 1));
    auto missing = good;
    missing.erase("vadeziLoudness");
    broken.emplace_back("missing key", missing);
    broken.emplace_back("not an object", nlohmann::json::array());
    for (const auto& [name, coded] : broken) EXPECT_THROW(decodeConfiguration(coded), VadeziDecodingError) << name;
}

TEST(VadeziModel, ConfidenceAndChannelFile) {
    const VadeziProgramConfidence c{0.5, 0.25, 0.125, 0.0625, 0.0625};
    // Exact comparison works because the five values are sums of powers of two: 0.5 + 0.25 + 0.125
    // + 0.0625 + 0.0625 is 1.0 without rounding.
    EXPECT_EQ(c.sum(), 1.0);
    EXPECT_NE(c, (VadeziProgramConfidence{0.5, 0.25, 0.125, 0.0625, 0.0}));
    const VadeziChannelFile f{C::lfe, "/tmp/x/LFE.wav", 480000};
    EXPECT_EQ(f, (VadeziChannelFile{C::lfe, "/tmp/x/LFE.wav", 480000}));
    // One frame more in the count is enough to make two otherwise equal files differ.
    EXPECT_NE(f, (VadeziChannelFile{C::lfe, "/tmp/x/LFE.wav", 480001}));
}

TEST(VadeziPreferences, StoredSettingsLoadTolerantly) {
    auto store = TarvelloTestEnvironment::defaults();
    // Removes the six keys that the cases below write. It has to run before each case, or a value
    // left by the previous row would show up in the next row's result.
    auto clear = [&] {
        for (auto key : {PrefKey::vadeziEnabled, PrefKey::vadeziUpmixStyle, PrefKey::vadeziLeqMContour,
                         PrefKey::vadeziLoudnessMode, PrefKey::vadeziAnalysisQuality, PrefKey::vadeziDCPCompatibility})
            store->remove(key);
    };
    clear();
    EXPECT_EQ(VadeziPreferences::load(*store), VadeziPreferences::defaults());
    EXPECT_EQ(VadeziPreferences::defaults().upmixStyle, VadeziUpmixStyle::cinematic);

    struct Case {
        std::string_view key;
        DefaultsValue value;
        VadeziPreferences expected;
    };
    // Builds the expected value from a default VadeziPreferences with one change. As whole structs
    // are compared, a row also fails if its key disturbs some other setting.
    auto prefs = [](auto change) {
        VadeziPreferences p;
        change(p);
        return p;
    };
    // Rows with an empty change state that the input is ignored and the default stays, for
    // instance "TRAILER" or a boolean stored where text belongs. "YES" and 1 show that booleans
    // are accepted in other forms.
    const std::vector<Case> cases = {
        {PrefKey::vadeziEnabled, true, prefs([](auto& p) { p.enabled = true; })},
        {PrefKey::vadeziEnabled, "YES", prefs([](auto& p) { p.enabled = true; })},
        {PrefKey::vadeziUpmixStyle, "natural", prefs([](auto& p) { p.upmixStyle = VadeziUpmixStyle::natural; })},
        {PrefKey::vadeziUpmixStyle, "Natural", prefs([](auto&) {})},
        {PrefKey::vadeziLeqMContour, 1, prefs([](auto& p) { p.leqMContourEnabled = true; })},
        {PrefKey::vadeziLoudnessMode, "trailer", prefs([](auto& p) { p.vadeziLoudness = VadeziLoudnessMode::trailer; })},
        {PrefKey::vadeziLoudnessMode, "TRAILER", prefs([](auto&) {})},
        {PrefKey::vadeziLoudnessMode, "commercial",
         prefs([](auto& p) { p.vadeziLoudness = VadeziLoudnessMode::commercial; })},
        {PrefKey::vadeziAnalysisQuality, "precise",
         prefs([](auto& p) { p.analysisQuality = VadeziAnalysisQuality::adaptive; })},
        {PrefKey::vadeziAnalysisQuality, "fast", prefs([](auto&) {})},
        {PrefKey::vadeziAnalysisQuality, true, prefs([](auto&) {})},
        {PrefKey::vadeziDCPCompatibility, "maximumCompatibility",
         prefs([](auto& p) { p.dcpCompatibility = DCPCompatibility::maximumCompatibility; })},
        {PrefKey::vadeziDCPCompatibility, "maximum", prefs([](auto&) {})},
    };
    for (const auto& c : cases) {
        clear();
        store->set(c.key, c.value);
        EXPECT_EQ(VadeziPreferences::load(*store), c.expected) << c.key << " = " << encodeDefaultsValue(c.value);
    }
    clear();
}

TEST(VadeziLocalization, OnlyWellFormedTagsWithTablesChooseTheLanguage) {
    // Case is free, and both hyphen and underscore separate the parts; a language part of two or
    // three letters passes.
    for (std::string_view good : {"de", "en", "DE", "pt-BR", "zh_Hant_TW", "gsw"})
        EXPECT_TRUE(VadeziLocalization::isWellFormedLanguageTag(good)) << good;
    // Refuses the wrong length ("d", "german", a nine-character part), empty parts as in "de-" and
    // "de--x", and anything with a dot, slash or space that could lead out of a folder name.
    for (std::string_view bad : {"", "d", "german", "../de", "de/../en", "de.lproj", "de-", "de--x", "-de", "de x",
                                 "de-123456789", "/etc", "1de"})
        EXPECT_FALSE(VadeziLocalization::isWellFormedLanguageTag(bad)) << bad;

    // Pins the fallback language, so the "en" results below do not depend on the machine running
    // the test.
    setLanguageOverride("en");
    EXPECT_EQ(VadeziLocalization::renderLanguage("de"), "de");
    EXPECT_EQ(VadeziLocalization::renderLanguage("fr"), "en");       // no tables: the system language
    EXPECT_EQ(VadeziLocalization::renderLanguage("../de"), "en");    // never a path
    EXPECT_EQ(VadeziLocalization::renderLanguage(std::nullopt), "en");
    EXPECT_EQ(localized("vadezi.style.cinematic", VadeziLocalization::renderLanguage("de")), "Kinematisch");
    // A key without a translation comes back as its own text, which keeps the gap visible and
    // gives no empty label.
    EXPECT_EQ(VadeziLocalization::text("vadezi.no.such.key"), "vadezi.no.such.key");
}

TEST(VadeziArbeitsstandRegister, DoesNothingUntilTheApplicationInstallsItsRegister) {
    // Needs a process in which no handler is installed yet. The call is also not replayed later:
    // seen ends with two entries, not three.
    VadeziArbeitsstandRegister::registriere("/tmp/a");  // no handler: no effect
    std::vector<std::string> seen;
    VadeziArbeitsstandRegister::installHandlers([&](const auto& p) { seen.push_back("+" + p.string()); },
                                                [&](const auto& p) { seen.push_back("-" + p.string()); });
    VadeziArbeitsstandRegister::registriere("/tmp/a");
    VadeziArbeitsstandRegister::entlasse("/tmp/a");
    // The handlers hold a reference to the local vector seen, so they must be gone before the test
    // returns; a later call would otherwise write to a destroyed object.
    VadeziArbeitsstandRegister::installHandlers(nullptr, nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>{"+/tmp/a", "-/tmp/a"}));
}

}  // namespace
}  // namespace tarvello
