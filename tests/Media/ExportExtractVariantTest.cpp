/*
 * Pins down the export variants a user can choose for extracted audio: their stored names, the
 * text key of the menu action and the list offered for a given selection. The names are checked
 * through JSON in both directions, because a stored plan must read back as the same variant. The
 * other two tests are tables of inputs and exact results.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/Media/Export/ExtractAudioVariant.h"
#include "Tarvello/Media/Export/PlanDecodingError.h"

namespace tarvello {
namespace {

using X = ExtractAudioVariant;
using Family = ContextAudioExportFamily;

TEST(ExtractAudioVariant, RawValuesRoundTripAsJSONAndNothingElseReads) {
    // The order is part of the check, since the vectors are compared element by element.
    const std::vector<X> declared{X::untouched,         X::formatOnly,       X::loudnessOnly,
                                  X::formatAndLoudness, X::insertsOnly,      X::insertsAndFormat,
                                  X::insertsAndLoudness, X::insertsFormatAndLoudness, X::toAudioList};
    auto all = allExtractAudioVariants();
    EXPECT_EQ(std::vector<X>(all.begin(), all.end()), declared);
    for (X variant : all) {
        nlohmann::json j = variant;
        EXPECT_EQ(j, std::string(rawValue(variant)));
        EXPECT_EQ(nlohmann::json::parse(j.dump()).get<X>(), variant);
        EXPECT_EQ(extractAudioVariantFromRawValue(rawValue(variant)), variant);
    }
    // Matching is exact, so a single letter in the wrong case is enough to be refused.
    for (const char* bad : {"FormatOnly", "formatonly", "", "toAudiolist"}) {
        EXPECT_FALSE(extractAudioVariantFromRawValue(bad)) << bad;
        try {
            nlohmann::json(bad).get<X>();
            // Reached only when the conversion did not throw, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << bad;
        } catch (const PlanDecodingError& e) {
            EXPECT_EQ(e.kind(), PlanDecodingError::Kind::dataCorrupted);
        }
    }
    // A JSON value of the wrong type must raise the same error class as an unknown name, not the
    // JSON library's own.
    EXPECT_THROW(nlohmann::json(3).get<X>(), PlanDecodingError);
}

TEST(ExtractAudioVariant, ActionTitleKeys) {
    struct Case {
        X variant;
        bool plural;
        Family family;
        const char* key;
    };
    // A key is built from the family, then the variant, then the plural: extractAndSave with
    // insertsAndLoudness gives "action.extractAndSaveAudio" + ".insertsLoudness" + ".plural". The
    // untouched variant adds nothing, and toAudioList adds nothing in the save family but does in
    // the extract family.
    const std::vector<Case> cases = {
        {X::untouched, false, Family::extract, "action.extractAudio"},
        {X::untouched, true, Family::extract, "action.extractAudio.plural"},
        {X::formatAndLoudness, false, Family::extract, "action.extractAudio.formatLoudness"},
        {X::insertsFormatAndLoudness, false, Family::extract, "action.extractAudio.insertsFormatLoudness"},
        {X::insertsAndLoudness, true, Family::extractAndSave, "action.extractAndSaveAudio.insertsLoudness.plural"},
        {X::formatOnly, false, Family::stackSum, "action.saveStackSum.format"},
        {X::untouched, false, Family::save, "action.saveAudio"},
        {X::toAudioList, false, Family::save, "action.saveAudio"},
        {X::toAudioList, true, Family::extract, "action.extractAudio.toAudioList.plural"},
        {X::insertsOnly, false, Family::extractAndStackSum, "action.extractAndSaveStackSum.inserts"},
    };
    for (const auto& c : cases) EXPECT_EQ(actionTitle(c.variant, c.plural, c.family), c.key);
}

TEST(ExtractAudioVariant, OfferedVariantsPerSelection) {
    struct Case {
        bool format, loudness, inserts;
        std::vector<X> extra;
    };
    // The eight rows cover every combination of the three flags. Inserts are offered only together
    // with all the other active changes: with format and loudness set there is
    // insertsFormatAndLoudness, but neither insertsOnly nor insertsAndFormat. Likewise
    // loudnessOnly disappears once format is set too.
    const std::vector<Case> cases = {
        {true, true, false, {X::formatOnly, X::formatAndLoudness}},
        {true, true, true, {X::formatOnly, X::formatAndLoudness, X::insertsFormatAndLoudness}},
        {true, false, false, {X::formatOnly}},
        {true, false, true, {X::formatOnly, X::insertsAndFormat}},
        {false, true, false, {X::loudnessOnly}},
        {false, true, true, {X::loudnessOnly, X::insertsAndLoudness}},
        {false, false, true, {X::insertsOnly}},
        {false, false, false, {}},
    };
    for (const auto& c : cases) {
        // Untouched comes first in each result, even when no flag is set.
        std::vector<X> expected{X::untouched};
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(offeredVariants(c.format, c.loudness, c.inserts), expected)
            << c.format << c.loudness << c.inserts;
    }
}

}  // namespace
}  // namespace tarvello
