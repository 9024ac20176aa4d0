/*
 * These tests pin down the data around the separation models: chunk settings, catalogue entries,
 * stem descriptions, progress, error texts and the provenance record. The coded types are mostly
 * checked by turning them into JSON and back, then by spoiling the JSON and expecting a
 * PlanDecodingError. The catalogue tests also check that an entry which may not be redistributed
 * is not picked as the primary model.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Platform/Coding/PlanDecodingError.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManifest.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"

namespace tarvello {
namespace {

using json = nlohmann::json;

TEST(DudarEzeduInferenceProfile, HopRoundsTheStepToSixPlaces) {
    struct Case {
        std::int64_t chunk;
        double overlap;
        std::int64_t hop;
    };
    // The hop is the chunk times the part that does not overlap, cut to a whole number: 352800 *
    // 0.6666667 is 235200.01 and gives 235200. It never falls below 1 here, even for full overlap
    // or an empty chunk, since a hop of 0 would not move forward.
    for (const auto& c : {Case{352800, 0.5, 176400}, Case{485100, 0.5, 242550}, Case{352800, 0.25, 264600},
                          Case{352800, 0.0, 352800}, Case{352800, 0.9999999, 1}, Case{352800, 0.3333333, 235200},
                          Case{352800, 1.0, 1}, Case{0, 0.5, 1}}) {
        DudarEzeduInferenceProfile p;
        p.chunkSamples = c.chunk;
        p.overlap = c.overlap;
        EXPECT_EQ(p.hopSamples(), c.hop) << c.chunk << " " << c.overlap;
    }
}

TEST(DudarEzeduInferenceProfile, CodingRoundTripsAndRefusesUnknownNames) {
    for (const auto& p : {DudarEzeduInferenceProfile::vocalModel(), DudarEzeduInferenceProfile::fourStemModel(),
                          DudarEzeduInferenceProfile::restorationSlot()}) {
        const json j = p;
        EXPECT_EQ(j.size(), 7u);
        EXPECT_EQ(decodeInferenceProfile(j), p);
    }
    json j = DudarEzeduInferenceProfile::vocalModel();
    // An empty list is a valid value; a missing key is not, as the spoiled forms below show.
    j["testTimeAugmentations"] = json::array();
    EXPECT_TRUE(decodeInferenceProfile(j).testTimeAugmentations.empty());
    // Each change breaks one thing: an unknown name, twice, a missing key, a wrong type, and a
    // number of the right type but out of range. An overlap of -1e300 would give a hop no 64-bit
    // integer can hold.
    for (auto spoil : std::vector<std::function<void(json&)>>{
             [](json& v) { v["crossfade"] = "cosine"; }, [](json& v) { v["testTimeAugmentations"] = {"mirror"}; },
             [](json& v) { v.erase("maxBatchedChunks"); }, [](json& v) { v["overlap"] = "half"; },
             [](json& v) { v["overlap"] = -1e300; }}) {
        json bad = DudarEzeduInferenceProfile::vocalModel();
        spoil(bad);
        EXPECT_THROW(decodeInferenceProfile(bad), PlanDecodingError) << bad.dump();
    }
}

TEST(DudarEzeduModelCatalogue, ShippingGateAndQueries) {
    const auto& catalogue = DudarEzeduModelManifest::catalogue();
    ASSERT_EQ(catalogue.size(), 3u);
    // Of the three entries one passes the shipping gate. The four-stem mode therefore has no
    // primary model, and the experts for its stems are empty as well.
    const auto shippable = DudarEzeduModelManifest::shippableCatalogue();
    ASSERT_EQ(shippable.size(), 1u);
    EXPECT_EQ(shippable[0].modelID, "mel-roformer-vesk-vocal-2-mlx");
    // The vocal model's file is not pinned: the user places it.
    EXPECT_EQ(shippable[0].weightSHA256, "");
    EXPECT_EQ(shippable[0].weightByteCount, 0);
    EXPECT_FALSE(shippable[0].downloadURL);
    EXPECT_EQ(DudarEzeduModelManifest::primary(DudarEzeduMode::vocalsAndInstrumental)->modelID, shippable[0].modelID);
    EXPECT_FALSE(DudarEzeduModelManifest::primary(DudarEzeduMode::multiStem));
    for (const char* kind : {"vocals", "drums", "bass", "other"})
        EXPECT_TRUE(DudarEzeduModelManifest::experts({kind}).empty());

    auto a = catalogue[0], b = catalogue[0], c = catalogue[0];
    a.modelID = "a";
    b.modelID = "b";
    c.modelID = "c";
    c.qualityPrior = 0.9;
    // Equal priors keep the earlier entry, so a wins over b; the higher prior of c then beats
    // both.
    EXPECT_EQ(DudarEzeduModelManifest::primary(DudarEzeduMode::vocalsAndInstrumental, {a, b})->modelID, "a");
    EXPECT_EQ(DudarEzeduModelManifest::primary(DudarEzeduMode::vocalsAndInstrumental, {a, b, c})->modelID, "c");
    // Barring c from redistribution brings a back in spite of its lower prior, so the gate also
    // holds for a list passed in by the caller.
    c.redistribution = {false, ""};
    EXPECT_EQ(DudarEzeduModelManifest::primary(DudarEzeduMode::vocalsAndInstrumental, {a, b, c})->modelID, "a");
}

TEST(DudarEzeduModelCatalogue, CodingOfEntriesAndTheirEnumerations) {
    for (const auto& entry : DudarEzeduModelManifest::catalogue()) {
        const json j = entry;
        // A missing address leaves its key out instead of writing null, hence 21 keys and not 22.
        EXPECT_EQ(j.size(), entry.downloadURL ? 22u : 21u);
        EXPECT_FALSE(j.contains("downloadURL"));
        EXPECT_EQ(decodeModelManifest(j), entry);
    }
    json j = DudarEzeduModelManifest::vocalModel();
    j["downloadURL"] = "https://example.invalid/w.safetensors";
    EXPECT_EQ(decodeModelManifest(j).downloadURL, "https://example.invalid/w.safetensors");
    j["role"] = "helper";
    EXPECT_THROW(decodeModelManifest(j), PlanDecodingError);

    // Returns the decoder's own message, or the word decoded if nothing was thrown, so that a
    // wrongly accepted form fails the comparisons below.
    auto message = [](const json& v) {
        try {
            decodeLicense(v);
        } catch (const PlanDecodingError& error) {
            return error.debugDescription();
        }
        return std::string("decoded");
    };
    // A licence is coded as an object whose single known key names the case. Two known keys or
    // none are refused, while an unknown one such as note is not counted.
    EXPECT_EQ(message(json{{"mit", json::object()}, {"apache2", json::object()}}), "Invalid number of keys found, expected one.");
    EXPECT_EQ(message(json::object()), "Invalid number of keys found, expected one.");
    // This case needs its payload; an empty object under the right key is not enough.
    EXPECT_NE(message(json{{"nonCommercial", json::object()}}), "decoded");
    EXPECT_EQ(decodeLicense(json{{"declared", {{"_0", "CC-BY"}}}, {"note", 1}}),
              (DudarEzeduLicense{DudarEzeduLicense::Case::declared, "CC-BY"}));
    const json reason = DudarEzeduRedistribution{false, ""};
    EXPECT_EQ(reason, (json{{"developmentOnly", {{"reason", ""}}}}));
    EXPECT_FALSE(decodeRedistribution(reason).permitted);
    EXPECT_EQ(json(DudarEzeduRedistribution{true, ""}), (json{{"permitted", json::object()}}));
}

TEST(DudarEzeduStemKinds, DescriptorsOrderAndNames) {
    // Names are matched with their case: Vocals is unknown although vocals is not. An unknown kind
    // still gets a usable description, with rank 900 and a key made from its raw name.
    const auto unknown = DudarEzeduStemDescriptor::descriptor({"Vocals"});
    EXPECT_EQ(unknown.displayRank, 900);
    EXPECT_EQ(unknown.role, DudarEzeduMusicalRole::residualMix);
    EXPECT_EQ(unknown.localizationKey, "dudarEzedu.stem.Vocals");
    EXPECT_FALSE(unknown.eligibleAsMainTrack);
    EXPECT_FALSE(DudarEzeduStemDescriptor::descriptor({"kick"}).eligibleAsMainTrack);

    std::vector<DudarEzeduStemKind> kinds{{"zeta"}, {"vocals"}, {"drums"}, {"bass"}, {"alpha"}, {"other"}, {"instrumental"}};
    // Known kinds sort by rank, and alpha and zeta share rank 900. Since std::sort does not keep
    // the order of equal elements, the comparison itself has to settle the tie by name.
    std::sort(kinds.begin(), kinds.end(), DudarEzeduStemDescriptor::displayOrder);
    std::vector<std::string> names;
    for (const auto& k : kinds) names.push_back(k.rawValue);
    EXPECT_EQ(names, (std::vector<std::string>{"instrumental", "bass", "drums", "vocals", "other", "alpha", "zeta"}));
    // A kind without a text of its own shows the text for other, not its raw key.
    EXPECT_EQ(localizedName({"unknownKind"}), localized("dudarEzedu.stem.other"));
    EXPECT_NE(localizedName({"vocals"}), localized("dudarEzedu.stem.other"));
}

TEST(DudarEzeduProgressBar, AdvancesAndNeverMovesBack) {
    DudarEzeduProgress p;
    p.advance(DudarEzeduPhase::acquiring, 0.4);
    EXPECT_EQ(p.acquisitionShare, 0.5);
    // Acquiring takes half of the bar, so 0.4 of it is 0.5 * 0.4 = 0.2. Half of the separating
    // phase then stands at 0.5 + 0.5 * 0.41 = 0.705.
    EXPECT_DOUBLE_EQ(p.fraction, 0.2);
    p.advance(DudarEzeduPhase::separating, 0.5);
    EXPECT_DOUBLE_EQ(p.fraction, 0.705);
    // A late report from an earlier phase changes neither the fraction nor the phase.
    p.advance(DudarEzeduPhase::preparing, 0.2);
    EXPECT_DOUBLE_EQ(p.fraction, 0.705);
    EXPECT_EQ(p.phase, DudarEzeduPhase::separating);
    // A share that is not a number must not stop the phase from moving on.
    p.advance(DudarEzeduPhase::finalizing, std::nan(""));
    EXPECT_EQ(p.phase, DudarEzeduPhase::finalizing);

    DudarEzeduJobState failed{DudarEzeduJobState::Case::failed, {}, 0, "x"};
    EXPECT_NE(failed, (DudarEzeduJobState{DudarEzeduJobState::Case::failed, {}, 0, "y"}));
    // Equality looks only at what belongs to the case: a queued state ignores its fraction and
    // text, while two failed states with different messages differ.
    EXPECT_EQ((DudarEzeduJobState{DudarEzeduJobState::Case::queued, {}, 0.5, "x"}), DudarEzeduJobState{});
}

TEST(DudarEzeduErrors, KeysAndLogTexts) {
    const auto memory = DudarEzeduError::insufficientMemory(3221225472, 2147483648);
    EXPECT_EQ(memory.logDescription(), "memory: need 3221225472, budget 2147483648");
    EXPECT_EQ(memory.localizationKey(), "dudarEzedu.error.memory");
    ASSERT_EQ(memory.arguments().size(), 2u);
    // The arguments for the user's text are in units of 1024^3 bytes, 3221225472 / 1073741824 = 3,
    // while the log keeps the plain byte counts.
    EXPECT_EQ(std::get<double>(memory.arguments()[0]), 3.0);
    EXPECT_EQ(std::get<double>(memory.arguments()[1]), 2.0);
    const auto shipping = DudarEzeduError::withText(DudarEzeduError::Case::modelNotLicensedForShipping, "m");
    // The user reads the same sentence for both cases; only the log tells them apart.
    EXPECT_EQ(shipping.localizedDescription(),
              DudarEzeduError::withText(DudarEzeduError::Case::modelUnavailable, "m").localizedDescription());
    EXPECT_EQ(shipping.logDescription(), "model not licensed for shipping: m");
    EXPECT_EQ(DudarEzeduError::modelHashMismatch("m", "aa", "bb").logDescription(), "model hash mismatch m: expected aa, got bb");
    EXPECT_EQ(DudarEzeduError::sourceMissing().logDescription(), "source missing");
    // The loop relies on cancelled being the last case and on values without gaps; a case added
    // after it would go untested. A text equal to its key counts as a missing translation.
    for (int c = 0; c <= static_cast<int>(DudarEzeduError::Case::cancelled); ++c) {
        const std::string key = DudarEzeduError::localizationKeyOf(static_cast<DudarEzeduError::Case>(c));
        EXPECT_NE(localized(key, "en"), key);
        EXPECT_NE(localized(key, "de"), key);
    }
}

}  // namespace
}  // namespace tarvello

#include "Tarvello/DudarEzedu/DudarEzeduProvenance.h"

namespace tarvello {
namespace {

TEST(DudarEzeduProvenanceRecord, RoundTripsAndRequiresEveryKey) {
    DudarEzeduProvenance p;
    p.originalAssetID = "8D6F2C4A-1B3E-4F5A-9C7D-0E1F2A3B4C5D";
    p.originalSourcePath = "/music/song.wav";
    p.originalSourceHash = "abc";
    p.dudarEzeduVersion = "1";
    p.mode = DudarEzeduMode::multiStem;
    p.models = {{"m", "1.0", "Mel-Band-RoFormer", "", "primary"}};
    p.refinementStages = {"tta"};
    p.restoredStems = {"vocals"};
    p.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    const json j = p;
    // Time is stored as seconds from a point 978307200 seconds after the clock's epoch, so
    // 1700000000 is written as 721692800. Reader and writer must use the same shift or the round
    // trip below fails.
    EXPECT_EQ(j["createdAt"].get<double>(), 1700000000.0 - 978307200.0);
    EXPECT_EQ(decodeProvenance(j), p);
    // restorationApplied is not set above, yet removing it must fail, so the record writes it with
    // its default value too.
    for (const auto& key : {"models", "createdAt", "restorationApplied"}) {
        json missing = j;
        missing.erase(key);
        EXPECT_THROW(decodeProvenance(missing), PlanDecodingError) << key;
    }
}

}  // namespace
}  // namespace tarvello
