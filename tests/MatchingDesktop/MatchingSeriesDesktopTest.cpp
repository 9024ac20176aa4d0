// A series' scenes in the real program on a virtual X display: the mixes of
// every scene of an episode and the pictures of every third scene, each picture
// carrying its own mix as its guide track, handed over as a drop. The
// inspector settles with each mix on the picture of its own scene, the mixes
// without a picture unmatched, counts whose nouns follow their numbers and no
// row that says both that no picture has its length and that one has. The time
// from the drop to the last result stored is printed for each size.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"
#include "Matching/GuideSounds.h"
#include "Matching/MatchingFixtures.h"
#include "Platform/Text/UnicodeScalars.h"
#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"
#include "support/SceneTune.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace testing::desktop;
using nlohmann::json;

constexpr int mixRate = 8000;
constexpr int seconds = 30;

std::string sceneName(int scene, const char* role, const char* extension) {
    char text[96];
    std::snprintf(text, sizeof text, "SHOW_E01_S%03d_%s.%s", scene, role, extension);
    return text;
}

// Thirty seconds of a tune of its own, in stereo.
void writeTune(const fs::path& path, int tune) {
    std::vector<std::int32_t> samples;
    for (const std::int16_t value : testing::sceneTune(tune, mixRate, seconds)) samples.insert(samples.end(), 2, value);
    testing::writePCMWav(path, mixRate, 2, 16, samples);
}

// A picture of thirty seconds (or `length`) at 25 fps from timecode
// 10:00:00:00 whose sound is `guide`, all of one colour.
void writePicture(const fs::path& path, const fs::path& guide, const std::string& colour = "gray", int length = seconds) {
    EXPECT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=" + colour + ":s=64x36:r=25:d=" + std::to_string(length), "-i", guide.string(), "-map",
                                    "0:v", "-map", "1:a", "-c:v", "mpeg4", "-q:v", "31", "-c:a", "pcm_s16le",
                                    "-timecode", "10:00:00:00", "-shortest", path.string()}));
}

struct Series {
    fs::path folder;
    std::vector<fs::path> files;
    int mixes = 0;
    int pictures = 0;
};

// The mixes of scenes 1…count and the pictures of every third scene, 25 fps
// from timecode 10:00:00:00, each with its scene's mix as its sound.
Series makeSeries(const fs::path& folder, int count) {
    Series series{folder, {}, count, 0};
    fs::create_directories(folder);
    for (int scene = 1; scene <= count; ++scene) {
        const fs::path mix = folder / sceneName(scene, "MIX_ST", "wav");
        writeTune(mix, scene);
        series.files.push_back(mix);
        if (scene % 3 != 0) continue;
        const fs::path picture = folder / sceneName(scene, "PIC", "mov");
        writePicture(picture, mix);
        series.files.push_back(picture);
        ++series.pictures;
    }
    return series;
}

// The rows' texts that say no picture has the mix's length while the same
// row offers a picture of its length.
std::vector<std::string> contradictingRows(const json& shown) {
    const std::string noLength = localized("match.reason.noLength");
    const std::string sameLength = localized("match.note.exactLength");
    std::vector<std::string> rows;
    for (const json& row : shown["rows"]) {
        bool saysNone = false, offersOne = false;
        for (const json& text : row) {
            saysNone = saysNone || text.get<std::string>().find(noLength) != std::string::npos;
            offersOne = offersOne || text.get<std::string>().find(sameLength) != std::string::npos;
        }
        if (saysNone && offersOne) rows.push_back(row.dump());
    }
    return rows;
}

std::optional<std::string> missingDesktopTool() {
    return DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"});
}

// The program of this road on a display of its own, speaking English.
void startProgram(DesktopSession& session) {
    session.program = buildFolder() / "bin" / "tarvello-matching-program";
    session.windowClass = QStringLiteral("tarvello-matching-program");
    std::optional<WindowGeometry> shown;
    session.start(shown, {{"TARVELLO_LANGUAGE", "en"}});
}

struct Settled {
    json shown;
    double seconds = 0;  // from the drop to the last result stored
    double longestAnswer = 0;  // the slowest answer to a look while settling, in seconds
    double longestStall = 0;   // the longest the window's thread was held up, looks left out
    double longestLook = 0;    // the longest a look took the program to gather and write
};

// Drops `files` and waits until every file is listed, nothing is at work and
// no new result has come for two seconds; `placed` mixes (all of them unless
// given) are paired or named unmatched, the others may be set aside.
std::optional<Settled> dropAndSettle(DesktopSession& session, const std::vector<fs::path>& files, int mixes,
                                     int pictures, std::optional<int> placed = std::nullopt) {
    const std::int64_t droppedAt = lookAt(session).value("now", std::int64_t{0});
    secondStartHandsOver(session, files);
    if (::testing::Test::HasFatalFailure()) return std::nullopt;
    json last;
    std::int64_t quietSince = -1, storedBefore = -1;
    std::chrono::steady_clock::duration longestAnswer{};
    std::int64_t longestStall = 0, longestLook = 0;
    const bool settled = waitFor(
        [&] {
            const auto asked = std::chrono::steady_clock::now();
            last = lookAt(session);
            longestAnswer = std::max(longestAnswer, std::chrono::steady_clock::now() - asked);
            longestStall = std::max(longestStall, last.value("longestStall", std::int64_t{0}));
            longestLook = std::max(longestLook, last.value("previousLook", std::int64_t{0}));
            const bool listed = last.value("audioFiles", 0) == mixes && last.value("pictures", 0) == pictures;
            const bool resting = listed && !last.value("working", true) && last.value("stored", 0) > 0 &&
                                 last["pairs"].size() + last["unmatched"].size() >= static_cast<std::size_t>(placed.value_or(mixes));
            const std::int64_t stored = last.value("stored", std::int64_t{0});
            const std::int64_t now = last.value("now", std::int64_t{0});
            if (!resting || stored != storedBefore) {
                storedBefore = stored;
                quietSince = resting ? now : -1;
                return false;
            }
            return now - quietSince >= 2000;
        },
        600s);
    if (!settled) {
        ADD_FAILURE() << "the inspector did not settle: " << last.dump().substr(0, 4000);
        return std::nullopt;
    }
    return Settled{last, static_cast<double>(last.value("lastStoredAt", std::int64_t{0}) - droppedAt) / 1000.0,
                   std::chrono::duration<double>(longestAnswer).count(), static_cast<double>(longestStall) / 1000.0,
                   static_cast<double>(longestLook) / 1000.0};
}

// The series' sizes, by default 10, 100 and 300 mixes; TARVELLO_SERIES_SIZES
// ("100,300,1000") measures others.
std::vector<int> seriesSizes() {
    std::vector<int> sizes;
    if (const char* given = std::getenv("TARVELLO_SERIES_SIZES")) {
        std::stringstream list(given);
        for (std::string size; std::getline(list, size, ',');)
            if (const int count = std::atoi(size.c_str()); count > 0) sizes.push_back(count);
    }
    return sizes.empty() ? std::vector<int>{10, 100, 300} : sizes;
}

std::string countsLine(int pictures, int unmatched) {
    return localizedFormat("match.counts", {localizedFormat("match.counts.pictures", {std::int64_t{pictures}}),
                                            localizedFormat("match.counts.unmatched", {std::int64_t{unmatched}})});
}

TEST(MatchingSeriesDesktop, EachSceneMixSettlesOnItsOwnScenesPictureAndTheRestStaysUnmatched) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    for (const int count : seriesSizes()) {
        SCOPED_TRACE(std::to_string(count) + " mixes");
        DesktopSession session;
        startProgram(session);
        if (::testing::Test::HasFatalFailure()) return;
        const Series series = makeSeries(session.home.path / "series", count);
        if (::testing::Test::HasFailure()) return;
        const auto settled = dropAndSettle(session, series.files, series.mixes, series.pictures);
        if (!settled) return;
        const json& last = settled->shown;
        std::printf("[ settle   ] %d mixes + %d pictures: %.2f s from the drop to the last result (%lld results), "
                    "slowest answer %.2f s, window held up at most %.2f s, slowest look %.2f s\n",
                    series.mixes, series.pictures, settled->seconds,
                    static_cast<long long>(last.value("stored", std::int64_t{0})), settled->longestAnswer,
                    settled->longestStall, settled->longestLook);

        std::map<std::string, std::vector<std::string>> placed;
        for (const json& pair : last["pairs"]) placed[pair["audio"]].push_back(pair["picture"]);
        std::set<std::string> unmatched;
        for (const json& audio : last["unmatched"]) unmatched.insert(audio.get<std::string>());
        for (int scene = 1; scene <= count; ++scene) {
            const std::string mix = sceneName(scene, "MIX_ST", "wav");
            if (scene % 3 == 0) {
                EXPECT_EQ(placed[mix], std::vector<std::string>{sceneName(scene, "PIC", "mov")}) << mix;
            } else {
                EXPECT_FALSE(placed.contains(mix)) << mix << " is on " << placed[mix].front();
                EXPECT_TRUE(unmatched.contains(mix)) << mix << " is not listed unmatched";
            }
        }
        EXPECT_EQ(last.value("counts", ""), countsLine(series.pictures, series.mixes - series.pictures));
        EXPECT_FALSE(last["rows"].empty()) << "the inspector shows no unmatched row";
        EXPECT_EQ(contradictingRows(last), std::vector<std::string>{});
        EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    }
    setLanguageOverride("");
}

// Namings that deliveries use beside the series' scenes, each dropped as a
// delivery of 10 and of 100 mixes with the pictures of every third one, each
// picture carrying its own mix: every mix settles on its own picture, certain,
// the rest unmatched. The files are made once and linked under each naming.
struct DeliveryNaming {
    const char* what;
    std::string (*name)(int n, bool mix);
};

std::string printed(const char* pattern, int n) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, n);
    return text;
}

// A day of 2026 for each number, year first or day first.
std::string day(int n, bool yearFirst) {
    const int d = (n - 1) % 28 + 1, m = (n - 1) / 28 + 1;
    return yearFirst ? printed("2026-%02d-", m) + printed("%02d", d) : printed("%02d.", d) + printed("%02d.2026", m);
}

const DeliveryNaming deliveryNamings[] = {
    // Drop-frame timecodes whose frame field is the same for every mix.
    {"drop-frame timecode",
     [](int n, bool mix) { return printed("Doc_01;%02d;", n / 60) + printed("%02d;21_", n % 60) + (mix ? "mix.wav" : "pic.mov"); }},
    {"episode forms", [](int n, bool mix) { return mix ? printed("Harbour_S01E%02d_mix.wav", n) : printed("Harbour_1x%02d.mov", n); }},
    {"full-width digits",
     [](int n, bool mix) {
         return mix ? printed("\u30B7\u30FC\u30F3%02d_mix.wav", n) : "\u30B7\u30FC\u30F3" + testing::inScript(printed("%02d", n), U'\uFF10') + "_\u6620\u50CF.mov";
     }},
    {"date in another order", [](int n, bool mix) { return "News_" + day(n, mix) + (mix ? "_mix.wav" : "_pic.mov"); }},
    {"start timecode against a range",
     [](int n, bool mix) {
         const std::string start = printed("Gala_10_%02d_", n / 60) + printed("%02d_00", n % 60);
         return mix ? start + "_mix.wav" : start + printed("-10_%02d_", n / 60) + printed("%02d_20_pic.mov", n % 60);
     }},
    {"reel and cue",
     [](int n, bool mix) {
         return printed("FILM_%d", (n - 1) / 8 + 1) + printed("M%02d_", (n - 1) % 8 + 1) + (mix ? "mix.wav" : "pic.mov");
     }},
    {"spot number and length", [](int n, bool mix) { return printed("ACME_Spot%d_30s_", n) + (mix ? "MIX.wav" : "PIC.mov"); }},
    {"German role words", [](int n, bool mix) { return printed("Szene_%d_", n) + (mix ? "Mischung.wav" : "Bild.mov"); }},
    // The mixes written decomposed, as some file systems store names.
    {"letters beyond ASCII",
     [](int n, bool mix) {
         return std::string(mix ? "Stra\u00DFe_Gro\u0308\u00DFe_" : "Stra\u00DFe_Gr\u00F6\u00DFe_") + printed("%d_", n) +
                (mix ? "MIX.wav" : "PIC.mov");
     }},
};

TEST(MatchingSeriesDesktop, EveryNamingOfADeliverySettlesWithEachMixOnItsOwnPicture) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    for (const int count : {10, 100}) {
        // Beside the sessions' homes, on their volume: the files are linked into each.
        testing::ShortTempFolder pool("tarvello-series");
        ASSERT_FALSE(pool.path.empty());
        const Series made = makeSeries(pool.path / "made", count);
        if (::testing::Test::HasFailure()) return;
        for (const DeliveryNaming& naming : deliveryNamings) {
            SCOPED_TRACE(std::string(naming.what) + " at " + std::to_string(count) + " mixes");
            // A program of its own for each delivery, so that none sees another's files.
            DesktopSession session;
            startProgram(session);
            if (::testing::Test::HasFatalFailure()) return;
            const fs::path folder = session.home.path / naming.what;
            fs::create_directories(folder);
            std::vector<fs::path> files;
            for (int n = 1; n <= count; ++n) {
                files.push_back(folder / naming.name(n, true));
                fs::create_hard_link(made.folder / sceneName(n, "MIX_ST", "wav"), files.back());
                if (n % 3 != 0) continue;
                files.push_back(folder / naming.name(n, false));
                fs::create_hard_link(made.folder / sceneName(n, "PIC", "mov"), files.back());
            }
            const auto settled = dropAndSettle(session, files, count, count / 3);
            if (!settled) return;
            std::printf("[ settle   ] %s, %d mixes + %d pictures: %.2f s\n", naming.what, count, count / 3, settled->seconds);
            std::map<std::string, std::vector<std::string>> placed;
            std::map<std::string, std::string> confidence;
            for (const json& pair : settled->shown["pairs"]) {
                placed[pair["audio"]].push_back(pair["picture"]);
                confidence[pair["audio"]] = pair.value("confidence", "");
            }
            std::set<std::string> unmatched;
            for (const json& audio : settled->shown["unmatched"]) unmatched.insert(audio.get<std::string>());
            for (int n = 1; n <= count; ++n) {
                const std::string mix = naming.name(n, true);
                if (n % 3 == 0) {
                    EXPECT_EQ(placed[mix], std::vector<std::string>{naming.name(n, false)}) << mix;
                    EXPECT_EQ(confidence[mix], "high") << mix;
                } else {
                    EXPECT_FALSE(placed.contains(mix)) << mix << " is on " << placed[mix].front();
                    EXPECT_TRUE(unmatched.contains(mix)) << mix << " is not listed unmatched";
                }
            }
            EXPECT_EQ(contradictingRows(settled->shown), std::vector<std::string>{});
        }
    }
    setLanguageOverride("");
}

// A scene's stereo, its 5.1 (the same sound on six channels) and its M&E (the
// music without the voice), and the pictures of every third scene carrying
// the stereo as their guide, at 10 and 100 scenes: every mix of a pictured
// scene shows under that scene's picture, a card each, and Start would lay
// in exactly those; the other scenes' mixes stay unmatched.
TEST(MatchingSeriesDesktop, EveryMixOfAPicturedSceneShowsUnderItsPicture) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    for (const int count : {10, 100}) {
        SCOPED_TRACE(std::to_string(count) + " scenes");
        DesktopSession session;
        startProgram(session);
        if (::testing::Test::HasFatalFailure()) return;
        const fs::path folder = session.home.path / "scenes";
        fs::create_directories(folder);
        std::vector<fs::path> files;
        std::vector<std::string> expected;
        for (int scene = 1; scene <= count; ++scene) {
            const std::string stem = printed("Kestrel_Sc%03d_", scene);
            const std::vector<std::int16_t> tune = testing::sceneTune(scene, mixRate, seconds);
            const std::vector<std::int16_t> music = testing::sceneTune(5000 + scene, mixRate, seconds);
            std::vector<std::int32_t> stereo, surround, effects;
            for (std::size_t i = 0; i < tune.size(); ++i) {
                stereo.insert(stereo.end(), 2, tune[i]);
                surround.insert(surround.end(), 6, tune[i]);
                effects.insert(effects.end(), 2, (tune[i] + music[i]) / 2);
            }
            const std::vector<std::pair<std::string, const std::vector<std::int32_t>*>> mixes = {
                {stem + "MIX_ST.wav", &stereo}, {stem + "MIX_51.wav", &surround}, {stem + (scene % 2 ? "MnE.wav" : "M&E.wav"), &effects}};
            for (const auto& [name, samples] : mixes) {
                testing::writePCMWav(folder / name, mixRate, samples == &surround ? 6 : 2, 16, *samples);
                files.push_back(folder / name);
            }
            if (scene % 3 != 0) continue;
            writePicture(folder / (stem + "PIC.mov"), folder / (stem + "MIX_ST.wav"));
            files.push_back(folder / (stem + "PIC.mov"));
            for (const auto& [name, samples] : mixes) expected.push_back(name + " > " + stem + "PIC.mov");
        }
        if (::testing::Test::HasFailure()) return;
        std::sort(expected.begin(), expected.end());
        const auto settled = dropAndSettle(session, files, 3 * count, count / 3);
        if (!settled) return;
        std::printf("[ settle   ] %d scenes of three mixes + %d pictures: %.2f s\n", count, count / 3, settled->seconds);
        const auto cardsOf = [&](const char* key, const char* picture) {
            std::vector<std::string> cards;
            for (const json& card : settled->shown.value(key, json::array()))
                cards.push_back(card["audio"].get<std::string>() + " > " + card[picture].get<std::string>());
            std::sort(cards.begin(), cards.end());
            return cards;
        };
        EXPECT_EQ(cardsOf("pairs", "picture"), expected);
        // The lane lays out a card for each mix under its picture; those built
        // (in view and a screen either side) show it so.
        EXPECT_EQ(cardsOf("laneLayout", "picture"), expected);
        const auto built = cardsOf("lane", "picture");
        EXPECT_FALSE(built.empty());
        EXPECT_TRUE(std::includes(expected.begin(), expected.end(), built.begin(), built.end()))
            << ::testing::PrintToString(built);
        EXPECT_EQ(settled->shown.value("counts", ""), countsLine(count / 3, 3 * (count - count / 3)));
        EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    }
    setLanguageOverride("");
}

// Spots named as a delivery names them, each with two picture versions whose
// sound is that version's mix: the v3 mixes (a spot's stereo and its 5.1, the
// same sound on six channels) go on their spot's v3 picture, the v2 pictures
// are set aside, a spot's mix without a picture stays unmatched, and so does a
// 5.1 named as its spot's whose sound is its own: the picture's sound is its
// stereo's, and nothing of the 5.1 agrees with it. The mixes that are the
// picture's own sound are heard, and certain.
TEST(MatchingSeriesDesktop, SpotMixesGoOnTheirNewestPictureAndTheGuideTrackIsHeard) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "spots";
    fs::create_directories(folder);
    std::vector<fs::path> files;
    const char* spots[] = {"Summer", "Winter", "Autumn"};
    for (int spot = 0; spot < 3; ++spot) {
        const std::string stem = std::string("ACME_") + spots[spot] + "_30s_";
        for (int version : {2, 3}) {
            const fs::path guide = folder / (stem + "v" + std::to_string(version) + "_MIX_ST.wav");
            writeTune(guide, 100 + spot * 10 + version);
            if (version == 3 || spot == 0) files.push_back(guide);
            if (spot == 2) continue;  // Autumn's pictures are not in the drop
            const fs::path picture = folder / (stem + "v" + std::to_string(version) + "_PIC.mov");
            writePicture(picture, guide);
            files.push_back(picture);
        }
    }
    // Summer's 5.1 of the v3 cut carries the stereo's sound on six channels;
    // Winter's a sound of its own.
    const auto writeSurround = [&](const fs::path& path, int tune) {
        std::vector<std::int32_t> samples;
        for (const std::int16_t value : testing::sceneTune(tune, mixRate, seconds)) samples.insert(samples.end(), 6, value);
        testing::writePCMWav(path, mixRate, 6, 16, samples);
        files.push_back(path);
    };
    writeSurround(folder / "ACME_Summer_30s_v3_MIX_51.wav", 103);
    writeSurround(folder / "ACME_Winter_30s_v3_MIX_51.wav", 999);
    if (::testing::Test::HasFailure()) return;

    const auto settled = dropAndSettle(session, files, 6, 4);
    if (!settled) return;
    const json& last = settled->shown;
    std::printf("[ settle   ] spots: %.2f s from the drop to the last result\n", settled->seconds);
    std::map<std::string, json> pairs;
    for (const json& pair : last["pairs"]) pairs[pair["audio"].get<std::string>() + " > " + pair["picture"].get<std::string>()] = pair;
    std::vector<std::string> placed;
    for (const auto& [name, pair] : pairs) placed.push_back(name);
    EXPECT_EQ(placed, (std::vector<std::string>{"ACME_Summer_30s_v2_MIX_ST.wav > ACME_Summer_30s_v2_PIC.mov",
                                                "ACME_Summer_30s_v3_MIX_51.wav > ACME_Summer_30s_v3_PIC.mov",
                                                "ACME_Summer_30s_v3_MIX_ST.wav > ACME_Summer_30s_v3_PIC.mov",
                                                "ACME_Winter_30s_v3_MIX_ST.wav > ACME_Winter_30s_v3_PIC.mov"}));
    std::vector<std::string> unmatched = last["unmatched"];
    std::sort(unmatched.begin(), unmatched.end());
    EXPECT_EQ(unmatched, (std::vector<std::string>{"ACME_Autumn_30s_v3_MIX_ST.wav", "ACME_Winter_30s_v3_MIX_51.wav"}));
    EXPECT_EQ(contradictingRows(last), std::vector<std::string>{});
    // The lane shows every assigned mix under its picture: both v3 mixes of
    // Summer under the v3 picture, a card each.
    std::vector<std::string> shown;
    for (const json& card : last.value("lane", json::array()))
        shown.push_back(card["audio"].get<std::string>() + " > " + card["picture"].get<std::string>());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, placed) << last.value("lane", json::array()).dump();

    // Summer's stereo and 5.1 are the v3 picture's own sound: heard, and certain.
    const std::string fingerprint = localizedTitle(MatchEvidenceKind::fingerprint) + ": ";
    const std::string notMeasured = fingerprint + localized("match.evidence.notMeasured");
    const std::string noAgreement = fingerprint + localized("match.evidence.noAgreement");
    const auto fingerprintLine = [&](const json& pair) {
        for (const json& line : pair["evidence"])
            if (line.get<std::string>().rfind(fingerprint, 0) == 0) return line.get<std::string>();
        return std::string();
    };
    for (const char* mix : {"ACME_Summer_30s_v3_MIX_ST.wav", "ACME_Summer_30s_v3_MIX_51.wav"}) {
        const json& heard = pairs[std::string(mix) + " > ACME_Summer_30s_v3_PIC.mov"];
        for (const std::string& unheard : {notMeasured, noAgreement, std::string()})
            EXPECT_NE(fingerprintLine(heard), unheard) << heard.dump();
        EXPECT_EQ(heard.value("confidence", ""), "high") << heard.dump();
    }
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    setLanguageOverride("");
}

// The sound of a movie's first audio track as mono samples at the mixes' rate.
std::vector<std::int16_t> decodedSound(const fs::path& movie) {
    const fs::path raw = movie.parent_path() / ("." + movie.filename().string() + ".raw");
    EXPECT_TRUE(testing::runFFmpeg({"-i", movie.string(), "-map", "0:a:0", "-ac", "1", "-ar", std::to_string(mixRate),
                                    "-f", "s16le", raw.string()}));
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::int16_t> samples;
    for (std::int16_t value; in.read(reinterpret_cast<char*>(&value), sizeof value);) samples.push_back(value);
    fs::remove(raw);
    return samples;
}

// How alike two sounds are: their normalised correlation at the best of a few
// samples' lag either way (a resampler's delay), 1 for the same sound.
double likeness(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    double best = 0;
    for (int lag = -8; lag <= 8; ++lag) {
        double product = 0, energyA = 0, energyB = 0;
        for (std::size_t i = 8; i + 8 < std::min(a.size(), b.size()); ++i) {
            const double x = a[i], y = b[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + lag)];
            product += x * y, energyA += x * x, energyB += y * y;
        }
        if (energyA > 0 && energyB > 0) best = std::max(best, product / std::sqrt(energyA * energyB));
    }
    return best;
}

// The hash of each packet of a stream, in order.
std::vector<std::string> packetHashes(const fs::path& file, const std::string& selector) {
    std::vector<std::string> hashes;
    for (const std::string& line : testing::packetDigests(file, selector)) hashes.push_back(line.substr(line.rfind(',') + 1));
    return hashes;
}

// The movies written into `folder` that are none of `known`.
std::vector<fs::path> writtenMovies(const fs::path& folder, const std::set<fs::path>& known) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const fs::path& path = entry.path();
        if (known.contains(path) || !entry.is_regular_file() || path.filename().string().starts_with(".")) continue;
        if (path.extension() == ".mov" || path.extension() == ".mp4") found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A delivery dropped with others: its naming, and whether each of its
// pictures carries its own mix's sound as a guide track or no sound at all;
// with held chords its sounds are ten seconds of tone pairs under chords
// held for two seconds or so (as unrelated as sounds are, and yet they agree
// in part by chance) in place of thirty-second tunes; with an older version
// each mix has one more of a sound of its own beside it, for no picture.
struct DroppedNaming {
    DeliveryNaming naming;
    bool guideTracks = true;
    bool heldChords = false;
    std::string (*olderVersion)(int n) = nullptr;
};

// Ten seconds of a sound of its own for each tune, at twice the mixes' rate.
void writeHeldChords(const fs::path& path, int tune) {
    std::vector<std::int32_t> samples;
    for (const float v : testing::tonesUnderChords(static_cast<unsigned>(tune), 10, 2 * mixRate))
        samples.push_back(static_cast<std::int32_t>(std::lround(v * 16000)));
    testing::writePCMWav(path, 2 * mixRate, 1, 16, samples);
}

// Drops the deliveries of `namings` into `folder` in one drop, each of nine
// mixes with the pictures of every third (a colour of its own each), waits
// until the matching settles with each pictured mix on its own picture and
// the others on none, presses Start (every question answered with its
// default) and reads back every movie written beside the mixes: one for each
// pictured mix, holding that mix's own picture packet for packet and sounding
// as that mix and as no other of the drop.
void expectStartWritesEachPicturedMixIntoItsOwnPicture(DesktopSession& session, const fs::path& folder,
                                                       const std::vector<DroppedNaming>& namings) {
    constexpr int perNaming = 9;
    std::vector<fs::path> dropped;
    std::map<fs::path, fs::path> pictureOf;  // each pictured mix's own picture
    std::vector<fs::path> mixes;
    std::set<fs::path> folders;
    std::map<fs::path, std::vector<std::int16_t>> tuneOf;
    std::map<fs::path, int> lengthOf;
    for (std::size_t k = 0; k < namings.size(); ++k) {
        const DroppedNaming& delivery = namings[k];
        const int length = delivery.heldChords ? 10 : seconds;
        const auto writeMix = [&](const fs::path& mix, int tune) {
            fs::create_directories(mix.parent_path());
            folders.insert(mix.parent_path());
            if (delivery.heldChords) {
                writeHeldChords(mix, tune);
                tuneOf[mix] = decodedSound(mix);
            } else {
                writeTune(mix, tune);
                tuneOf[mix] = testing::sceneTune(tune, mixRate, seconds);
            }
            lengthOf[mix] = length;
            mixes.push_back(mix);
            dropped.push_back(mix);
        };
        for (int n = 1; n <= perNaming; ++n) {
            const int tune = 1000 * static_cast<int>(k + 1) + n;
            if (delivery.olderVersion) writeMix(folder / delivery.olderVersion(n), tune + 500);
            const fs::path mix = folder / delivery.naming.name(n, true);
            writeMix(mix, tune);
            if (n % 3 != 0) continue;
            const fs::path picture = folder / delivery.naming.name(n, false);
            fs::create_directories(picture.parent_path());
            char colour[16];
            std::snprintf(colour, sizeof colour, "0x%02X%02X%02X", 40 + 25 * static_cast<int>(k % 8), 20 * n, 200 - 20 * n);
            if (delivery.guideTracks) {
                writePicture(picture, mix, colour, length);
            } else {
                EXPECT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i",
                                                std::string("color=c=") + colour + ":s=64x36:r=25:d=" + std::to_string(length),
                                                "-c:v", "mpeg4", "-q:v", "31", "-timecode", "10:00:00:00",
                                                picture.string()}));
            }
            pictureOf[mix] = picture;
            dropped.push_back(picture);
        }
    }
    if (::testing::Test::HasFailure()) return;
    const std::set<fs::path> known(dropped.begin(), dropped.end());
    const auto settled =
        dropAndSettle(session, dropped, static_cast<int>(mixes.size()), static_cast<int>(pictureOf.size()));
    if (!settled) return;
    // The files as the inspector lists them, by their whole paths: two
    // episodes' mixes may have one name.
    const auto real = [](const fs::path& path) { return fs::weakly_canonical(path).string(); };
    std::map<std::string, std::vector<std::string>> placed;
    for (const json& pair : settled->shown["pairs"])
        placed[real(pair.value("audioPath", std::string()))].push_back(real(pair.value("picturePath", std::string())));
    for (const fs::path& mix : mixes) {
        const auto own = pictureOf.find(mix);
        EXPECT_EQ(placed[real(mix)], own == pictureOf.end() ? std::vector<std::string>{} : std::vector<std::string>{real(own->second)})
            << mix;
    }

    const auto written = [&] {
        std::vector<fs::path> all;
        for (const fs::path& place : folders)
            for (const fs::path& movie : writtenMovies(place, known)) all.push_back(movie);
        return all;
    };
    const std::vector<fs::path> movies = startUntilWritten(session, written, pictureOf.size(), true, 180s);
    // Each movie written is checked, also where some are missing.
    EXPECT_EQ(movies.size(), pictureOf.size()) << ::testing::PrintToString(movies);

    std::set<fs::path> delivered;
    for (const fs::path& movie : movies) {
        SCOPED_TRACE(movie.string());
        waitUntilStill(movie, 10s);
        std::optional<fs::path> mixOfMovie;
        for (const auto& [mix, picture] : pictureOf)
            if (mix.parent_path() == movie.parent_path() && movie.stem().string().starts_with(mix.stem().string()))
                mixOfMovie = mix;
        ASSERT_TRUE(mixOfMovie) << "a movie named after no pictured mix of its folder";
        EXPECT_TRUE(delivered.insert(*mixOfMovie).second) << "a second movie of " << mixOfMovie->filename();
        EXPECT_EQ(packetHashes(movie, "v:0"), packetHashes(pictureOf[*mixOfMovie], "v:0"))
            << "not the picture of " << mixOfMovie->filename();
        const std::vector<std::int16_t> sound = decodedSound(movie);
        ASSERT_GT(sound.size(), static_cast<std::size_t>(mixRate * (lengthOf[*mixOfMovie] - 1))) << "too little sound laid in";
        const fs::path* likest = nullptr;
        double best = -1;
        for (const fs::path& mix : mixes)
            if (const double alike = likeness(sound, tuneOf[mix]); alike > best) best = alike, likest = &mix;
        EXPECT_EQ(likest ? *likest : fs::path(), *mixOfMovie) << "the sound of another mix";
        EXPECT_GT(best, 0.8) << "the sound is no mix's";
    }
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
}

// Three deliveries in one drop whose names lead the name rules astray, each
// picture carrying its mix's sound as its own track: episodes written 1x03
// against S01E03, numbers in full-width digits on the pictures, and the day in
// Devanagari digits, day first, against the mixes' year first. Start writes
// one movie for each pictured mix, its sound laid into its own picture.
TEST(MatchingSeriesDesktop, StartWritesEachPicturedMixIntoItsOwnPicture) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session);
    if (::testing::Test::HasFatalFailure()) return;
    const auto namingCalled = [](const char* what) {
        return *std::find_if(std::begin(deliveryNamings), std::end(deliveryNamings),
                             [&](const DeliveryNaming& naming) { return std::string_view(naming.what) == what; });
    };
    expectStartWritesEachPicturedMixIntoItsOwnPicture(
        session, session.home.path / "deliveries",
        {{namingCalled("episode forms")},
         {namingCalled("full-width digits")},
         {{"Devanagari day first", [](int n, bool mix) {
               return mix ? printed("News_2026-11-%02d_mix.wav", n)
                          : "News_" + testing::inScript(printed("%02d.11.2026", n), U'\u0966') + "_pic.mov";
           }}}});
    setLanguageOverride("");
}

// Names of one spot's aspects, of two episodes' scenes of one name in folders
// of their own (both episodes' third scene pictured), each picture carrying
// its own mix's sound, and beside them,
// with pictures of no sound, a live show's takes named by ISO date-times and
// names told apart by their case alone: Start writes one movie for each
// pictured mix, its sound laid into its own picture, none into another's.
TEST(MatchingSeriesDesktop, StartWritesNoMixIntoAnotherAspectsEpisodesTakesOrCasesPicture) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session);
    if (::testing::Test::HasFatalFailure()) return;
    const DroppedNaming aspects{{"aspects", [](int n, bool mix) {
                                     static const char* const aspect[] = {"16x9", "9x16", "1x1", "4x5"};
                                     return printed("Spot%02d_", (n - 1) / 4 + 1) + aspect[(n - 1) % 4] + (mix ? "_mix.wav" : ".mov");
                                 }}};
    // Three scenes of each episode in turn: the pictured scenes of one name
    // in both episodes.
    const DroppedNaming episodes{{"episodes", [](int n, bool mix) {
                                      return printed("ep%d/", (n - 1) % 6 < 3 ? 1 : 2) +
                                             printed("Scene_%03d_", (n - 1) / 6 * 3 + (n - 1) % 3 + 1) +
                                             (mix ? "mix.wav" : "pic.mov");
                                  }}};
    const DroppedNaming takes{{"ISO date-times",
                               [](int n, bool mix) {
                                   const int at = 10 * 3600 + n * 97;
                                   char time[32];
                                   std::snprintf(time, sizeof time, "T%02d%02d%02d", at / 3600, at / 60 % 60, at % 60);
                                   return std::string("Live_20261231") + time + (mix ? "_mix.wav" : "_pic.mov");
                               }},
                              false};
    const DroppedNaming cases{{"case alone",
                               [](int n, bool mix) {
                                   std::string word = "abcdefg";
                                   for (std::size_t i = 0; i < word.size(); ++i)
                                       if (n >> i & 1) word[i] = static_cast<char>(word[i] - 'a' + 'A');
                                   return "Otter_" + word + (mix ? "_mix.wav" : "_pic.mov");
                               }},
                              false};
    expectStartWritesEachPicturedMixIntoItsOwnPicture(session, session.home.path / "drop", {aspects, episodes, takes, cases});
    setLanguageOverride("");
}

// Items told apart only by what the names write beside their words, dropped
// at once, each picture carrying its own mix's sound of ten seconds of held
// chords (which agree with other such sounds by chance) or no sound: sizes
// of one promo, the parts of a reel written R1A against Reel01A, emoji,
// punctuation between a title and its number, an episode's folder against the
// word in the pictures' names, languages of a reel (EN against pt-BR), frame
// rates, and two versions of each mix beside a picture that carries the
// newer one's sound. Start writes one movie for each pictured mix, its sound
// laid into its own picture, none into another item's, and the older
// versions into none.
TEST(MatchingSeriesDesktop, StartLaysNoMixIntoAnotherItemsPictureThatOnlyTheWritingTellsApart) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session);
    if (::testing::Test::HasFatalFailure()) return;
    const DroppedNaming sizes{{"sizes", [](int n, bool mix) {
                                   static const char* const size[] = {"UHD", "4K", "HD"};
                                   return printed("Promo%02d_", (n - 1) / 3 + 1) + size[(n - 1) % 3] + (mix ? "_mix.wav" : ".mov");
                               }},
                              true, true};
    const DroppedNaming reels{{"reel parts", [](int n, bool mix) {
                                   char part[32];
                                   std::snprintf(part, sizeof part, mix ? "Film_R%d%c_mix.wav" : "Film_Reel%02d%c_v3.mov", (n - 1) / 3 + 1,
                                                 'A' + (n - 1) % 3);
                                   return std::string(part);
                               }},
                              true, true};
    const DroppedNaming emoji{{"emoji", [](int n, bool mix) {
                                   return "Spot_" + unicode::utf8(std::u32string(1, U'\U0001F400' + static_cast<char32_t>(n))) +
                                          (mix ? "_mix.wav" : ".mov");
                               }},
                              false, true};
    const DroppedNaming punctuation{{"punctuation", [](int n, bool mix) {
                                         static const char* const mark[] = {" ", "-", "", "_"};
                                         return std::string("Logo") + mark[(n - 1) % 4] + printed("%02d", (n - 1) / 4 + 1) +
                                                (mix ? "_mix.wav" : ".mov");
                                     }},
                                    false, true};
    const DroppedNaming episodes{{"episode folders", [](int n, bool mix) {
                                      const std::string scene = printed("Scene_%03d", (n + 1) / 2);
                                      return mix ? printed("ep%d/", (n - 1) % 2 + 1) + scene + "_mix.wav"
                                                 : printed("pictures/ep%d_", (n - 1) % 2 + 1) + scene + ".mov";
                                  }},
                                 true, true};
    const DroppedNaming languages{{"languages", [](int n, bool mix) {
                                       static const char* const language[] = {"EN", "pt-BR", "DE"};
                                       return printed("Doc_Reel%02d_", (n - 1) / 3 + 1) + language[(n - 1) % 3] +
                                              (mix ? "_mix.wav" : ".mov");
                                   }},
                                  false, true};
    const DroppedNaming rates{{"frame rates", [](int n, bool mix) {
                                   static const char* const rate[] = {"2398", "2997", "25fps"};
                                   return printed("Promo%02d_", 10 + (n - 1) / 3) + rate[(n - 1) % 3] + (mix ? "_mix.wav" : ".mov");
                               }},
                              false, true};
    const DroppedNaming versions{{"versions", [](int n, bool mix) { return printed("Sc%03d_", n) + (mix ? "mix_v2.wav" : "pic.mov"); }},
                                 true, true, [](int n) { return printed("Sc%03d_", n) + "mix_v1.wav"; }};
    expectStartWritesEachPicturedMixIntoItsOwnPicture(
        session, session.home.path / "drop", {sizes, reels, emoji, punctuation, episodes, languages, rates, versions});
    setLanguageOverride("");
}

// Each item's mix beside the mix of another item whose name differs from it
// in one character of a class that tells items apart (a cut letter, a
// look-alike of another script, a digit, a symbol, an emoji's skin tone, an
// emoji), every third item pictured, the picture named in a writing of the
// same name (case, full width, decomposed, without the emoji presentation),
// of no sound of its own, the mixes ten seconds of held chords: Start writes
// each pictured mix into its own picture, and no other item's mix into any.
TEST(MatchingSeriesDesktop, StartAfterADropOfNamesToldApartByOneCharacterLaysNoItemIntoAnothersPicture) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session);
    if (::testing::Test::HasFatalFailure()) return;
    const auto besideAnother = [](const char* what, std::string (*name)(int, bool), std::string (*other)(int)) {
        return DroppedNaming{{what, name}, false, true, other};
    };
    const std::vector<DroppedNaming> namings = {
        besideAnother(
            "cut letters", [](int n, bool mix) { return printed("Cut%02d_A", n) + (mix ? "_mix.wav" : ".mov"); },
            [](int n) { return printed("Cut%02d_B", n) + "_mix.wav"; }),
        besideAnother(
            "a look-alike of another script",
            [](int n, bool mix) { return mix ? printed("Clip_A%02d_mix.wav", n) : printed("clip_a%02d.mov", n); },
            [](int n) { return printed("Clip_\u0410%02d_mix.wav", n); }),
        besideAnother(
            "one digit",
            [](int n, bool mix) { return mix ? printed("Show7_Sc%03d_mix.wav", n) : printed("Show\uFF17_Sc%03d.mov", n); },
            [](int n) { return printed("Show1_Sc%03d_mix.wav", n); }),
        besideAnother(
            "a symbol", [](int n, bool mix) { return mix ? printed("Logo\u2605%02d_mix.wav", n) : printed("LOGO\u2605%02d.mov", n); },
            [](int n) { return printed("Logo\u2606%02d_mix.wav", n); }),
        besideAnother(
            "a skin tone",
            [](int n, bool mix) { return printed("Wave_\U0001F44B\U0001F3FB_%02d", n) + (mix ? "_mix.wav" : ".mov"); },
            [](int n) { return printed("Wave_\U0001F44B\U0001F3FF_%02d", n) + "_mix.wav"; }),
        besideAnother(
            "an emoji without its presentation on the picture",
            [](int n, bool mix) { return mix ? printed("Sun_\u2600\uFE0F_%02d_mix.wav", n) : printed("Sun_\u2600_%02d.mov", n); },
            [](int n) { return printed("Sun_\u2601\uFE0F_%02d_mix.wav", n); }),
        besideAnother(
            "one letter of a decomposed name",
            [](int n, bool mix) { return mix ? printed("Fj\u00E4rden_%02d_mix.wav", n) : printed("Fja\u0308rden_%02d.mov", n); },
            [](int n) { return printed("Fj\u00E4rdem_%02d_mix.wav", n); }),
    };
    expectStartWritesEachPicturedMixIntoItsOwnPicture(session, session.home.path / "drop", namings);
    setLanguageOverride("");
}

// Six spots' mixes and the pictures of every third in three aspects, each
// carrying its mix's sound, with version automation on: the mix goes into
// each of its aspect pictures, so that Start writes one movie for each
// picture, named after it, with that picture and the mix's sound.
TEST(MatchingSeriesDesktop, WithVersionAutomationOneMixGoesIntoEachOfItsAspectPictures) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    DesktopSession session;
    {
        testing::ScopedEnvironment scoped;
        scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
        Defaults::suite(std::string(Defaults::standardSuiteName))->set("match.automaticallyAssignVersions", true);
    }
    startProgram(session);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "spots";
    fs::create_directories(folder);
    std::vector<fs::path> dropped, pictures;
    std::map<fs::path, fs::path> mixOf;
    std::map<fs::path, std::vector<std::int16_t>> tuneOf;
    for (int n = 1; n <= 6; ++n) {
        const fs::path mix = folder / printed("Spot%02d_mix.wav", n);
        writeTune(mix, 7000 + n);
        tuneOf[mix] = testing::sceneTune(7000 + n, mixRate, seconds);
        dropped.push_back(mix);
        if (n % 3 != 0) continue;
        for (const char* aspect : {"16x9", "9x16", "1x1"}) {
            const fs::path picture = folder / (printed("Spot%02d_", n) + aspect + ".mov");
            char colour[16];
            std::snprintf(colour, sizeof colour, "0x%02X%02X40", 40 + 20 * static_cast<int>(pictures.size()), 20 * n);
            writePicture(picture, mix, colour);
            mixOf[picture] = mix;
            pictures.push_back(picture);
            dropped.push_back(picture);
        }
    }
    if (::testing::Test::HasFailure()) return;
    const auto settled = dropAndSettle(session, dropped, 6, static_cast<int>(pictures.size()));
    if (!settled) return;
    const auto real = [](const fs::path& path) { return fs::weakly_canonical(path).string(); };
    std::map<std::string, std::set<std::string>> placed, expected;
    for (const json& pair : settled->shown["pairs"])
        placed[real(pair.value("audioPath", std::string()))].insert(real(pair.value("picturePath", std::string())));
    for (const auto& [picture, mix] : mixOf) expected[real(mix)].insert(real(picture));
    EXPECT_EQ(placed, expected);

    const std::set<fs::path> known(dropped.begin(), dropped.end());
    const std::vector<fs::path> movies = startUntilWritten(
        session, [&] { return writtenMovies(folder, known); }, pictures.size(), true, 180s);
    EXPECT_EQ(movies.size(), pictures.size()) << ::testing::PrintToString(movies);
    std::set<fs::path> delivered;
    for (const fs::path& movie : movies) {
        SCOPED_TRACE(movie.string());
        waitUntilStill(movie, 10s);
        // Named after its picture, with a number where the picture holds the name.
        std::optional<fs::path> pictureOfMovie;
        for (const fs::path& picture : pictures) {
            const std::string movieName = movie.stem().string(), pictureName = picture.stem().string();
            if (movieName == pictureName || movieName.starts_with(pictureName + " ") || movieName.starts_with(pictureName + "_"))
                pictureOfMovie = picture;
        }
        ASSERT_TRUE(pictureOfMovie) << "a movie named after none of the pictures";
        EXPECT_TRUE(delivered.insert(*pictureOfMovie).second) << "a second movie of " << pictureOfMovie->filename();
        EXPECT_EQ(packetHashes(movie, "v:0"), packetHashes(*pictureOfMovie, "v:0")) << "not its picture";
        EXPECT_GT(likeness(decodedSound(movie), tuneOf[mixOf[*pictureOfMovie]]), 0.8) << "not the sound of its mix";
    }
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    setLanguageOverride("");
}

// Three promos' stereo mixes, each carried by its own picture, beside each
// promo's real 5.1 (its stereo on the front pair, some of it in the centre and
// the surrounds), and two scenes' MIX with its real 5.1 beside its M&E and
// dialogue of sounds of their own: Start writes a movie of each mix and its
// 5.1 into their picture, each sounding as that mix, with no question on pairs
// to check on the way (the note that a 5.1 is folded is answered).
TEST(MatchingSeriesDesktop, StartLaysAMixAndItsReal51IntoTheirPictureWithoutAsking) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    DesktopSession session;
    startProgram(session);
    if (::testing::Test::HasFatalFailure()) return;
    const fs::path folder = session.home.path / "surround";
    fs::create_directories(folder);
    std::vector<fs::path> dropped;
    std::map<fs::path, std::vector<fs::path>> mixesOf;  // each picture's mixes of its own sound
    std::map<fs::path, std::vector<std::int16_t>> tuneOf;
    const auto writeFamily = [&](const fs::path& picture, const fs::path& stereo, const fs::path& surround, int tune) {
        const std::vector<std::int16_t> sound = testing::sceneTune(tune, mixRate, seconds);
        writeTune(stereo, tune);
        std::vector<std::int32_t> six;
        for (const std::int16_t value : sound)
            for (const double gain : {0.7, 0.7, 0.4, 0.0, 0.2, 0.2}) six.push_back(static_cast<std::int32_t>(gain * value));
        testing::writePCMWav(surround, mixRate, 6, 16, six);
        writePicture(picture, stereo);
        mixesOf[picture] = {stereo, surround};
        tuneOf[picture] = sound;
        dropped.insert(dropped.end(), {stereo, surround, picture});
    };
    for (int n = 1; n <= 3; ++n)
        writeFamily(folder / printed("Promo%02d.mov", n), folder / printed("Promo%02d_Stereo_mix.wav", n),
                    folder / printed("Promo%02d_51_mix.wav", n), 8100 + n);
    for (int n = 1; n <= 2; ++n) {
        writeFamily(folder / printed("Scene%02d_PIC.mov", n), folder / printed("Scene%02d_MIX.wav", n),
                    folder / printed("Scene%02d_MIX_51.wav", n), 8200 + n);
        for (const char* stem : {"ME", "DX"}) {
            const fs::path other = folder / (printed("Scene%02d_", n) + stem + ".wav");
            writeTune(other, 8300 + 10 * n + (stem[0] == 'M'));
            dropped.push_back(other);
        }
    }
    if (::testing::Test::HasFailure()) return;
    const std::size_t expected = 2 * mixesOf.size();
    const auto settled = dropAndSettle(session, dropped, static_cast<int>(dropped.size() - mixesOf.size()),
                                       static_cast<int>(mixesOf.size()), static_cast<int>(expected));
    if (!settled) return;

    const std::set<fs::path> known(dropped.begin(), dropped.end());
    const QString pairsToCheck = QString::fromStdString(localized("check.pairsInDoubt.title"));
    std::vector<QString> asked;
    std::vector<fs::path> movies;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    waitFor(
        [&] {
            movies = writtenMovies(folder, known);
            if (movies.size() >= expected) return true;
            if (const auto box = session.shownAlert()) {
                if (const auto name = tool("xdotool", {"getwindowname", *box}, session.environment))
                    asked.push_back(name->trimmed());
                session.answerAlert("Return", 5s);
                return false;
            }
            if (movies.empty() && std::chrono::steady_clock::now() - lastPress > 3s) {
                session.pressStart();
                lastPress = std::chrono::steady_clock::now();
            }
            return false;
        },
        180s);
    std::this_thread::sleep_for(1500ms);
    movies = writtenMovies(folder, known);
    EXPECT_EQ(movies.size(), expected) << ::testing::PrintToString(movies);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), pairsToCheck), 0) << "asked about pairs to check";
    std::map<fs::path, int> perPicture;
    for (const fs::path& movie : movies) {
        SCOPED_TRACE(movie.string());
        waitUntilStill(movie, 10s);
        std::optional<fs::path> pictureOfMovie;
        // Named after its mix, or after its picture and its mix.
        for (const auto& [picture, mixes] : mixesOf)
            for (const fs::path& name : {picture, mixes[0], mixes[1]})
                if (movie.stem().string().starts_with(name.stem().string())) pictureOfMovie = picture;
        ASSERT_TRUE(pictureOfMovie) << "a movie named after none of the pictures and mixes";
        ++perPicture[*pictureOfMovie];
        EXPECT_EQ(packetHashes(movie, "v:0"), packetHashes(*pictureOfMovie, "v:0")) << "not its picture";
        EXPECT_GT(likeness(decodedSound(movie), tuneOf[*pictureOfMovie]), 0.8) << "not the sound of its mixes";
    }
    for (const auto& [picture, mixes] : mixesOf) EXPECT_EQ(perPicture[picture], 2) << picture;
    EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    setLanguageOverride("");
}

// Short spots in the running program: of two one- or three-second scenes whose
// pictures carry their MIX, the first's real 5.1 (of which the MIX is the
// stereo fold) goes onto its picture beside the MIX, and the second's _51, of
// a sound of its own, stays off the second's picture that its name points at.
TEST(MatchingSeriesDesktop, ShortSpotsAreToldApartByTheirSound) {
    if (const auto missing = missingDesktopTool()) GTEST_SKIP() << *missing << " is not installed";
    for (const int length : {1, 3}) {
        SCOPED_TRACE(length);
        DesktopSession session;
        startProgram(session);
        if (::testing::Test::HasFatalFailure()) return;
        const fs::path folder = session.home.path / ("short" + std::to_string(length));
        fs::create_directories(folder);
        const auto scene = [&](const char* stereo, const char* surround, unsigned tune) {
            testing::writeFoldedScene(folder / stereo, folder / surround, tune, length);
        };
        scene("Scene01_MIX.wav", "Scene01_MIX_51.wav", 11);
        scene("Scene02_MIX.wav", "Unused_MIX_51.wav", 21);
        scene("Unused_MIX.wav", "Scene02_MIX_51.wav", 31);
        writePicture(folder / "Scene01_PIC.mov", folder / "Scene01_MIX.wav", "gray", length);
        writePicture(folder / "Scene02_PIC.mov", folder / "Scene02_MIX.wav", "gray", length);
        if (!fs::exists(folder / "Scene01_PIC.mov") || !fs::exists(folder / "Scene02_PIC.mov")) return;
        std::vector<fs::path> dropped;
        for (const char* name : {"Scene01_MIX.wav", "Scene01_MIX_51.wav", "Scene02_MIX.wav", "Scene02_MIX_51.wav",
                                 "Scene01_PIC.mov", "Scene02_PIC.mov"})
            dropped.push_back(folder / name);
        const auto settled = dropAndSettle(session, dropped, 4, 2);
        if (!settled) return;
        std::map<std::string, std::vector<std::string>> placed;
        for (const json& pair : settled->shown["pairs"]) placed[pair["audio"]].push_back(pair["picture"]);
        using Pictures = std::vector<std::string>;
        EXPECT_EQ(placed["Scene01_MIX.wav"], Pictures{"Scene01_PIC.mov"});
        EXPECT_EQ(placed["Scene01_MIX_51.wav"], Pictures{"Scene01_PIC.mov"});
        EXPECT_EQ(placed["Scene02_MIX.wav"], Pictures{"Scene02_PIC.mov"});
        EXPECT_EQ(placed["Scene02_MIX_51.wav"], Pictures{});
        EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    }
}

}  // namespace
}  // namespace tarvello
