/*
 * Checks the step before pairing, in which a file's measured length, its quiet edges and its name
 * are turned into candidate runtimes, a start offset, notes and a version verdict. The first two
 * tests feed pictures from one builder into the engine and follow the same trims, first as lengths
 * and then as an offset against a sound file. The note test switches a language override that
 * outlasts the call, so the order of its checks matters. The last test compares version marks in
 * names, then across sound files already assigned to a picture.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Matching/MatchingFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
using testing::profileOf;
using Runtimes = std::vector<RuntimeHypothesis>;

// An absent silence flag means not known, and the trims then still count as silence; only an
// explicit false takes an edge out. Despite the name, the path may be a sound file, which the
// tests use for the cases that must be refused.
MatchItem trimmedPicture(const std::string& path, std::optional<double> duration, std::optional<EdgeTrims> trims,
                  std::optional<bool> leadInSilent = std::nullopt, std::optional<bool> leadOutSilent = std::nullopt) {
    MatchItem item;
    item.url = path;
    item.duration = duration;
    item.edgeTrims = trims;
    item.embeddedLeadInSilent = leadInSilent;
    item.embeddedLeadOutSilent = leadOutSilent;
    return item;
}

Runtimes runtimes(const MatchItem& item) { return E::runtimeHypotheses(item, FileProfile(item)); }

TEST(RuntimeAndNotesTest, RuntimeHypotheses) {
    using S = RuntimeSource;
    // The hypotheses come in a fixed order: the measured length, then 30.5 - 0.5 - 0.5 = 29.5
    // without the quiet edges, then the 30 s read from the name. All these values are multiples of
    // a half, which a double holds exactly, so plain equality works.
    EXPECT_EQ(runtimes(trimmedPicture("/v/Spot_30s.mov", 30.5, EdgeTrims{0.5, 0.5})),
              (Runtimes{{30.5, S::technical}, {29.5, S::program}, {30.0, S::nominal}}));
    // Sound known at the head: only the tail counts, and 30 is there already.
    EXPECT_EQ(runtimes(trimmedPicture("/v/Spot_30s.mov", 30.5, EdgeTrims{0.5, 0.5}, false)),
              (Runtimes{{30.5, S::technical}, {30.0, S::program}}));
    // A sound file keeps its measured length alone, even with trims set.
    EXPECT_EQ(runtimes(trimmedPicture("/a/Spot.wav", 30.0, EdgeTrims{0.5, 0.5})), (Runtimes{{30.0, S::technical}}));
    // The length in the name counts only near the measured one: 5 s away it is dropped, while 4 s
    // away, in the next check, it is kept.
    EXPECT_EQ(runtimes(trimmedPicture("/v/Spot_30s.mov", 35.0, std::nullopt)), (Runtimes{{35.0, S::technical}}));
    EXPECT_EQ(runtimes(trimmedPicture("/v/Spot_30s.mov", 34.0, std::nullopt)),
              (Runtimes{{34.0, S::technical}, {30.0, S::nominal}}));
    // Without a measured length there is nothing to take the trims from, so the name alone
    // supplies a runtime.
    EXPECT_EQ(runtimes(trimmedPicture("/v/Spot_30s.mov", std::nullopt, EdgeTrims{0.5, 0.5})), (Runtimes{{30.0, S::nominal}}));
    // Edges above 2 s are no silent lead-in; what is left must be above 0.5 s.
    EXPECT_EQ(runtimes(trimmedPicture("/v/Spot.mov", 30.0, EdgeTrims{2.5, 0})), (Runtimes{{30.0, S::technical}}));
    // Here 1.0 - 0.5 leaves exactly 0.5 s, which is not above the limit, so no program length is
    // added.
    EXPECT_EQ(runtimes(trimmedPicture("/v/Spot.mov", 1.0, EdgeTrims{0.5, 0})), (Runtimes{{1.0, S::technical}}));
}

TEST(RuntimeAndNotesTest, ProgramStartOffset) {
    const MatchItem audio30{"/a/Mix.wav", 30.0}, audio31{"/a/Mix.wav", 31.0};
    // The picture without its first second is 30 s long and fits the mix, so the mix starts at
    // 1.0. Against a mix of 31 s the whole picture fits already, and no offset is given.
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 31.0, EdgeTrims{1.0, 0}), audio30), 1.0);
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 31.0, EdgeTrims{1.0, 0}), audio31), std::nullopt);
    // The rest would fit, as 32.5 - 2.5 = 30, but an edge of 2.5 s is too long to pass for a
    // lead-in.
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 32.5, EdgeTrims{2.5, 0}), audio30), std::nullopt);
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 31.0, EdgeTrims{1.0, 0}, false), audio30), std::nullopt);
    // Head and tail: a head known to sound leaves only the tail, and no offset.
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 32.0, EdgeTrims{1.0, 1.0}), audio30), 1.0);
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 32.0, EdgeTrims{1.0, 1.0}, false), audio30), std::nullopt);
    // The offset is the head trim alone: marking the tail as not silent leaves it at 1.0.
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 32.0, EdgeTrims{1.0, 1.0}, true, false), audio30), 1.0);
    // Taking off the tail gives a fitting 30 s, yet there is no head to skip and so no offset.
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 31.0, EdgeTrims{0, 1.0}), audio30), std::nullopt);
    // Only a picture and a sound file, both with lengths, and trims on the picture.
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.wav", 31.0, EdgeTrims{1.0, 0}), audio30), std::nullopt);
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 31.0, EdgeTrims{1.0, 0}), MatchItem{"/a/Mix.mov", 30.0}),
              std::nullopt);
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 31.0, std::nullopt), audio30), std::nullopt);
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", 31.0, EdgeTrims{1.0, 0}), MatchItem{"/a/Mix.wav"}),
              std::nullopt);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN must end as an empty result. An optional that holds NaN is not equal to nullopt, so a
    // NaN passed through would fail here.
    EXPECT_EQ(E::programStartOffset(trimmedPicture("/v/Film.mov", nan, EdgeTrims{nan, nan}), audio30), std::nullopt);
}

TEST(RuntimeAndNotesTest, NotesAndAspects) {
    setLanguageOverride("en");
    // Small, negative and NaN offsets share the text without an offset; a number is written only
    // for a real positive one.
    EXPECT_EQ(E::fingerprintNote(0.02), localized("match.note.fingerprintMatchNoOffset"));
    EXPECT_EQ(E::fingerprintNote(-0.5), localized("match.note.fingerprintMatchNoOffset"));
    EXPECT_EQ(E::fingerprintNote(std::numeric_limits<double>::quiet_NaN()),
              localized("match.note.fingerprintMatchNoOffset"));
    EXPECT_NE(E::fingerprintNote(1.234).find("1.23 s"), std::string::npos);
    setLanguageOverride("de");
    // The number follows the language: two decimals in both, with a comma in German.
    EXPECT_NE(E::fingerprintNote(1.234).find("1,23 s"), std::string::npos);
    // The override stays in force until the next call, so the test goes back to English and ends
    // with it set.
    setLanguageOverride("en");

    EXPECT_EQ(E::noteText("match.note.sameVersion"), localized("match.note.sameVersion"));
    // A key that is not a known note gets the general text instead of showing the raw key.
    EXPECT_EQ(E::noteText("match.note.other"), localized("match.evidence.unknown"));
    // The first occurrence of each note keeps its place; nothing is sorted.
    EXPECT_EQ(E::uniqueNotes({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));

    // The notes go in as a doubled x, so each case also checks that repeats are dropped before the
    // aspect is added at the end.
    const auto aspect = [](std::optional<std::int64_t> width, std::optional<std::int64_t> height, const char* name) {
        MatchItem item{name};
        item.pixelWidth = width;
        item.pixelHeight = height;
        return E::notesWithAspect({"x", "x"}, item, FileProfile(item));
    };
    using Notes = std::vector<std::string>;
    EXPECT_EQ(aspect(1920, 1080, "/v/Film.mov"), (Notes{"x", localized("match.aspect.landscape")}));
    // Pixel size wins over the name: 1080 by 1080 is square although the name says 9x16. The name
    // decides only when no size is known, as in the next case.
    EXPECT_EQ(aspect(1080, 1080, "/v/Film_9x16.mov"), (Notes{"x", localized("match.aspect.square")}));
    EXPECT_EQ(aspect(std::nullopt, std::nullopt, "/v/Film_9x16.mov"), (Notes{"x", localized("match.aspect.portrait")}));
    EXPECT_EQ(aspect(std::nullopt, std::nullopt, "/v/Film.mov"), Notes{"x"});
}

TEST(RuntimeAndNotesTest, VersionRelations) {
    using R = E::VersionRelation;
    const auto relation = [](const char* a, const char* b) { return E::versionRelation(profileOf(a), profileOf(b)); };
    EXPECT_EQ(relation("/a/Spot_v2.wav", "/v/Spot_rev2.mov"), R::same);
    EXPECT_EQ(relation("/a/Spot_v2.wav", "/v/Spot_v3.mov"), R::differs);
    // A letter after the number makes another version, so 2 and 2b differ.
    EXPECT_EQ(relation("/a/Spot_v2.wav", "/v/Spot_v2b.mov"), R::differs);
    EXPECT_EQ(relation("/a/Spot_v2.wav", "/v/Spot.mov"), R::unknown);

    const FileProfile video = profileOf("/v/Spot_v2.mov");
    const std::map<MatchURL, FileProfile> known = {{"/a/Spot_v3.wav", profileOf("/a/Spot_v3.wav")}};
    // With no sound assigned to the picture there is nothing to compare, which is an empty result
    // and not unknown.
    EXPECT_EQ(E::assignedAudioVersionRelation(MatchItem{video.item.url}, video, {}, {}, known), std::nullopt);
    EXPECT_EQ(E::assignedAudioVersionRelation(MatchItem{video.item.url}, video, {{"/a/Spot_v3.wav", "/v/Spot_v2.mov"}}, {}, known),
              R::differs);
    // An audio file without a profile in the table is read from its name.
    EXPECT_EQ(E::assignedAudioVersionRelation(MatchItem{video.item.url}, video, {{"/a/Spot_v3.wav", "/v/Spot_v2.mov"}},
                                              {{"/a/Spot_V2.wav", "/v/Spot_v2.mov"}, {"/a/Other.wav", "/v/Else.mov"}},
                                              known),
              R::same);
}

}  // namespace
}  // namespace tarvello
