/*
 * Checks how the engine decides which of several pictures is the newer version and which ones it
 * may drop as superseded. A comparison of two pictures yields a direction and the name of the
 * criterion that decided, so the tests pin the order of the criteria as well as the winner. The
 * later tests pass whole lists through the superseding step and look at its three results
 * together: what is kept, what is dropped and in favour of which picture, and why each kept one
 * stays. The last test compares the graph function with a brute-force answer on random graphs.
 */
#include <gtest/gtest.h>

#include <random>

#include "Matching/MatchingFixtures.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"

namespace tarvello {
namespace {

namespace E = DeduzEzuruEngine;
using testing::profileOf;
using Reason = E::VideoRetentionReason;

// Takes microseconds so that the hour, second and millisecond literals in the tests convert
// without loss.
MatchDate at(std::chrono::microseconds since) { return MatchDate(since); }

// The shared default of 30 s keeps length out of the way, since pictures of different length do
// not replace each other.
MatchItem versionedPicture(const std::string& path, double duration = 30.0) {
    MatchItem item;
    item.url = path;
    item.duration = duration;
    return item;
}

// An order of 1 means that the first picture is the newer one, -1 the second; basis names the
// criterion that settled it.
E::RecencyOrder order(const MatchItem& a, const MatchItem& b, bool trust = false) {
    return E::recencyOrder(FileProfile(a), FileProfile(b), trust);
}

TEST(PictureVersionsTest, RecencyCriteriaInOrder) {
    using namespace std::chrono_literals;
    // Equal paths leave the names nothing to decide, so the dates alone can move the result until
    // the path fallback answers.
    MatchItem a = versionedPicture("/v/Spot.mov"), b = versionedPicture("/v/Spot.mov");
    // Metadata dates only when trusted; file dates need more than 2 s between them.
    a.metadataCreationDate = at(10h);
    b.metadataCreationDate = at(1h);
    a.creationDate = at(0s);
    // Exactly 2 s is still too close to count, so the untrusted comparison falls through to the
    // path; the 2.5 s set further down decides.
    b.creationDate = at(2s);
    EXPECT_EQ(order(a, b, true), (E::RecencyOrder{1, "metaCreation"}));
    EXPECT_EQ(order(a, b, false), (E::RecencyOrder{-1, "path"}));
    b.creationDate = at(2500ms);
    EXPECT_EQ(order(a, b, false), (E::RecencyOrder{-1, "creation"}));
    // Every copy renews a file's birth: the versions in the names and their dates decide first.
    MatchItem copiedLater = versionedPicture("/v/Spot_v2.mov"), copiedFirst = versionedPicture("/v/Spot_v3.mov");
    // The file dates speak for the first picture by an hour, so the -1 proves that v3 in the name
    // is asked before them.
    copiedLater.creationDate = at(1h);
    copiedFirst.creationDate = at(0s);
    EXPECT_EQ(order(copiedLater, copiedFirst), (E::RecencyOrder{-1, "versionSlots"}));
    // Changing the url leaves the creation dates in place, so the date in the name has to win
    // against them too.
    copiedLater.url = "/v/Spot_240301.mov";
    copiedFirst.url = "/v/Spot_240302.mov";
    EXPECT_EQ(order(copiedLater, copiedFirst), (E::RecencyOrder{-1, "prodDate"}));

    // These pictures carry no dates of their own, so the names decide, or else the path.
    const auto names = [](const char* first, const char* second) {
        return order(versionedPicture(std::string("/v/") + first), versionedPicture(std::string("/v/") + second));
    };
    EXPECT_EQ(names("Spot_240301.mov", "Spot_240101.mov"), (E::RecencyOrder{1, "prodDate"}));
    // Versions compare as numbers: 2 is below 10, although as text v10 would sort before v2.
    EXPECT_EQ(names("Spot_v2.mov", "Spot_v10.mov"), (E::RecencyOrder{-1, "versionSlots"}));
    // A bare final counts as 1, which puts it below v2.
    EXPECT_EQ(names("Spot_final.mov", "Spot_v2.mov"), (E::RecencyOrder{-1, "versionSlots"}));
    EXPECT_EQ(names("Spot_v2_a.mov", "Spot_v2.mov").basis, "path");  // equal prefixes decide nothing
    EXPECT_EQ(names("01_Spot.mov", "02_Spot.mov"), (E::RecencyOrder{-1, "structuralSlots"}));
    EXPECT_EQ(names("02_Spot.mov", "2_Spot.mov"), (E::RecencyOrder{-1, "structuralSlots"}));  // equal values too
    EXPECT_EQ(names("Spot_02.mov", "Spot_2.mov").basis, "path");  // spot numbers an instance
    EXPECT_EQ(names("Teil_3.mov", "Teil_2.mov").basis, "path");  // teil numbers its parts
    // The numbers of a frame size are no counter; read as one, 1920 against 1280 would make the
    // larger picture the newer.
    EXPECT_EQ(names("Clip_1920_x_1080.mov", "Clip_1280_x_720.mov").basis, "path");
    EXPECT_EQ(names("Spot_240101.mov", "Spot_A.mov"), (E::RecencyOrder{1, "datedSide"}));
    EXPECT_EQ(names("Spot_240101_Shot_12345.mov", "Spot_A_B.mov").basis, "path");  // the dated side holds a number
    EXPECT_EQ(names("Spot_offline.mov", "Spot_online.mov"), (E::RecencyOrder{-1, "stage"}));

    // The names run against the dates: by path B would be the newer, so the -1 can come from the
    // modification date alone.
    MatchItem older = versionedPicture("/v/B.mov"), newer = versionedPicture("/v/A.mov");
    older.modificationDate = at(1s);
    newer.modificationDate = at(2s);
    EXPECT_EQ(order(older, newer), (E::RecencyOrder{-1, "modification"}));
    EXPECT_EQ(order(versionedPicture("/v/A.mov"), versionedPicture("/v/B.mov")), (E::RecencyOrder{-1, "path"}));
    EXPECT_EQ(order(versionedPicture("/v/B.mov"), versionedPicture("/v/A.mov")), (E::RecencyOrder{1, "path"}));
    // Equal paths give -1 and not 0, so with two identical items each call names the second as
    // newer. Code that compares a picture with its own copy must not rely on the sign.
    EXPECT_EQ(order(versionedPicture("/v/A.mov"), versionedPicture("/v/A.mov")), (E::RecencyOrder{-1, "path"}));
}

TEST(PictureVersionsTest, SlotsAndVersionNumbers) {
    // One slot for each version word in the order of the name: v2 gives 2, a bare final 1, rev3 3
    // and final4 4.
    EXPECT_EQ(E::versionSlots("Spot_v2_final_rev3_final4.mov"), (std::vector<std::int64_t>{2, 1, 3, 4}));
    EXPECT_EQ(E::versionSlots("Spot.mov"), std::vector<std::int64_t>{});
    EXPECT_EQ(E::highestVersionNumber("Spot_v2_final_rev3.mov"), 3);
    EXPECT_EQ(E::highestVersionNumber("Spot_final.mov"), 1);
    // A bare number is not a version, so the result is 0, the value for a name without one.
    EXPECT_EQ(E::highestVersionNumber("Spot_2.mov"), 0);
    const FileProfile a = profileOf("/v/Ep_3_Spot_4.mov"), b = profileOf("/v/Ep_3_Spot_5.mov");
    EXPECT_EQ(E::structuralNumberOrder("Ep_3_Spot_4.mov", "Ep_3_Spot_5.mov", a, b), std::nullopt);  // spot is a slot word
    // The second name has one word more, and names of unlike shape yield no order even though 4
    // and 5 differ. The profiles passed here are still those of the Ep names.
    EXPECT_EQ(E::structuralNumberOrder("A_4_B.mov", "A_5_B_C.mov", a, b), std::nullopt);
    // The names differ in the number alone, yet five digits are not taken as a counter.
    EXPECT_EQ(E::structuralNumberOrder("A_12345.mov", "A_12346.mov", a, b), std::nullopt);
}

TEST(PictureVersionsTest, ExactDuplicatesKeepTheNewest) {
    using namespace std::chrono_literals;
    MatchItem a = versionedPicture("/v/A.mov"), b = versionedPicture("/v/B_v1.mov"), c = versionedPicture("/v/C.mov");
    for (MatchItem* item : {&a, &b, &c}) item->contentHash = "same";
    // The newest copy is neither first nor last in the list, so position cannot explain why it is
    // kept.
    b.creationDate = at(100s);
    a.creationDate = at(0s);
    c.creationDate = at(50s);
    // An audio file naming b's version does not save a duplicate.
    const auto result = E::supersededVideos({a, b, c, a}, false, false, {testing::profiled(MatchItem{"/a/B_v1.wav", 30.0})});
    const std::string reason = "Exakte Dublette (identischer Content-Hash)";
    EXPECT_EQ(result.superseded, (std::vector<SupersededVideo>{{"/v/A.mov", "/v/B_v1.mov", reason},
                                                               {"/v/C.mov", "/v/B_v1.mov", reason},
                                                               {"/v/A.mov", "/v/B_v1.mov", reason}}));
    ASSERT_EQ(result.kept.size(), 1u);
    EXPECT_EQ(result.kept[0].url, "/v/B_v1.mov");
    EXPECT_EQ(result.retention, (std::map<MatchURL, Reason>{{"/v/B_v1.mov", Reason::currentRevision}}));

    // The same URL twice with the keeper's hash is not superseded by itself.
    MatchItem twice = b;
    // Entries are told apart by url, so a copy with the keeper's own url stays, and both are kept.
    const auto self = E::supersededVideos({b, twice}, false, false, {});
    EXPECT_TRUE(self.superseded.empty());
    EXPECT_EQ(self.kept.size(), 2u);
}

TEST(PictureVersionsTest, OlderVersions) {
    const MatchItem v1 = versionedPicture("/v/Spot_v1.mov"), v2 = versionedPicture("/v/Spot_v2.mov");
    // The newer version comes first in the input, so the result rests on the version numbers and
    // not on the position.
    const auto plain = E::supersededVideos({v2, v1}, false, false, {});
    EXPECT_EQ(plain.superseded,
              (std::vector<SupersededVideo>{{"/v/Spot_v1.mov", "/v/Spot_v2.mov", "Ältere Fassung — versionSlots"}}));
    EXPECT_EQ(plain.retention, (std::map<MatchURL, Reason>{{"/v/Spot_v2.mov", Reason::currentRevision}}));

    // With versions assigned automatically, the older picture has to stay available as an
    // alternative, so it is kept with a reason of its own.
    const auto automated = E::supersededVideos({v2, v1}, false, true, {});
    EXPECT_TRUE(automated.superseded.empty());
    EXPECT_EQ(automated.retention.at("/v/Spot_v1.mov"), Reason::versionAutomationAlternative);
    ASSERT_EQ(automated.kept.size(), 2u);
    EXPECT_EQ(automated.kept[0].url, "/v/Spot_v1.mov");  // by URL, not input order

    // The sound asks for version 1, which saves the older picture although a v2 exists. V1 matches
    // v1 despite the case, and 30.2 s is close enough to 30 s.
    const auto backed = E::supersededVideos({v1, v2}, false, false, {testing::profiled(MatchItem{"/a/Spot_V1_Mix.wav", 30.2})});
    EXPECT_TRUE(backed.superseded.empty());
    EXPECT_EQ(backed.retention.at("/v/Spot_v1.mov"), Reason::audioBackedExactVersion);
    // An audio file of another length or language backs nothing.
    EXPECT_EQ(E::supersededVideos({v1, v2}, false, false, {testing::profiled(MatchItem{"/a/Spot_V1.wav", 31.0})})
                  .superseded.size(),
              1u);
    EXPECT_EQ(E::supersededVideos({v1, v2}, false, false, {testing::profiled(MatchItem{"/a/Spot_V1_DE.wav", 30.0})})
                  .superseded.size(),
              0u);  // the picture names no language
    // Here both sides name a language, EN against DE, and the conflict takes the backing away; a
    // picture without a language would still be backed.
    EXPECT_EQ(E::supersededVideos({versionedPicture("/v/Spot_v1_EN.mov"), versionedPicture("/v/Spot_v2_EN.mov")}, false, false,
                                  {testing::profiled(MatchItem{"/a/Spot_V1_DE.wav", 30.0})})
                  .superseded.size(),
              1u);
}

TEST(PictureVersionsTest, PicturesThatNeverReplaceEachOther) {
    using namespace std::chrono_literals;
    const auto superseded = [](std::vector<MatchItem> videos) {
        return E::supersededVideos(videos, false, false, {}).superseded.size();
    };
    // The version numbers alone would let v2 replace v1; 0.01 s of difference in length is enough
    // to prevent it. Each of the next lines puts another obstacle in the way: an extra word, a
    // version letter, the episode, the frame shape and the title.
    EXPECT_EQ(superseded({versionedPicture("/v/Spot_v1.mov", 30.0), versionedPicture("/v/Spot_v2.mov", 30.01)}), 0u);
    EXPECT_EQ(superseded({versionedPicture("/v/Spot_DirectorsCut_v1.mov"), versionedPicture("/v/Spot_v2.mov")}), 0u);
    EXPECT_EQ(superseded({versionedPicture("/v/Spot_v2a.mov"), versionedPicture("/v/Spot_v2b.mov")}), 0u);
    EXPECT_EQ(superseded({versionedPicture("/v/Spot_Folge_1_v1.mov"), versionedPicture("/v/Spot_Folge_2_v2.mov")}), 0u);
    EXPECT_EQ(superseded({versionedPicture("/v/Spot_16x9_v1.mov"), versionedPicture("/v/Spot_9x16_v2.mov")}), 0u);
    EXPECT_EQ(superseded({versionedPicture("/v/Sommer.mov"), versionedPicture("/v/Winter.mov")}), 0u);

    // Three versions whose recency runs in a circle: a beats b by creation date,
    // b beats c by version, c beats a by the date in its name.
    MatchItem a = versionedPicture("/v/Spot_240101.mov"), b = versionedPicture("/v/Spot_v3.mov"), c = versionedPicture("/v/Spot_v2_240301.mov");
    // The picture c gets no creation date, so that criterion has no say in its two comparisons,
    // and the names decide them.
    a.creationDate = at(100s);
    b.creationDate = at(0s);
    // These check the premise: if a criterion changed and broke the circle, the expectations below
    // would test something else.
    ASSERT_EQ(order(a, b).order, 1);
    ASSERT_EQ(order(b, c).order, 1);
    ASSERT_EQ(order(c, a).order, 1);
    // Each picture has a newer one, so dropping whatever is beaten would leave none. All three
    // must stay, each with a reason.
    const auto circle = E::supersededVideos({a, b, c}, false, false, {});
    EXPECT_TRUE(circle.superseded.empty());
    EXPECT_EQ(circle.retention.size(), 3u);

    const auto single = E::supersededVideos({versionedPicture("/v/Spot_v1.mov")}, false, false, {});
    EXPECT_EQ(single.retention.at("/v/Spot_v1.mov"), Reason::currentRevision);
    // An empty list gives three empty results, not an error.
    const auto none = E::supersededVideos({}, false, false, {});
    EXPECT_TRUE(none.kept.empty() && none.superseded.empty() && none.retention.empty());
}

TEST(PictureVersionsTest, ComponentsEqualMutualReachability) {
    std::mt19937 random(51);
    for (int graph = 0; graph < 1000; ++graph) {
        // The range starts at 0, so the empty graph is covered as well; the fixed seed makes a
        // reported graph number reproducible.
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 12)(random);
        const double density = std::uniform_real_distribution<double>(0, 0.4)(random);
        std::vector<std::vector<std::size_t>> successors(n);
        std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
        for (std::size_t i = 0; i < n; ++i) {
            // A vertex reaches itself even without an edge. Otherwise the comparison of i with
            // itself would fail for a vertex on no circle.
            reach[i][i] = true;
            for (std::size_t j = 0; j < n; ++j)
                if (std::bernoulli_distribution(density)(random)) {
                    successors[i].push_back(j);
                    reach[i][j] = true;
                }
        }
        // The vertex passed through must be the outermost loop: after round k, reach covers the
        // paths by way of 0 to k. With another nesting, longer paths could be missed and the
        // reference would be wrong.
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    if (reach[i][k] && reach[k][j]) reach[i][j] = true;
        const auto component = E::stronglyConnectedComponents(n, successors);
        ASSERT_EQ(component.size(), n);
        // Two vertices must share a component exactly when each reaches the other. Labels are
        // compared for equality alone, so their values and order are left open.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                ASSERT_EQ(component[i] == component[j], reach[i][j] && reach[j][i]) << graph << ": " << i << ", " << j;
    }
}

}  // namespace
}  // namespace tarvello
