// A series' scenes in the real program on a virtual X display: the mixes of
// every scene of an episode and the pictures of every third scene, each picture
// carrying its own mix as its guide track, handed over as a drop. The
// inspector settles with each mix on the picture of its own scene, the mixes
// without a picture unmatched, counts whose nouns follow their numbers and no
// row that says both that no picture has its length and that one has. The time
// from the drop to the last result stored is printed for each size.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "Platform/Localization/Localization.h"
#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"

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

// Thirty seconds of the scene's own tune: a tone a quarter second, the pitches
// drawn from the scene's number, so that no two scenes sound alike.
void writeSceneMix(const fs::path& path, int scene) {
    std::mt19937 pitches(static_cast<unsigned>(scene) * 7919u + 17u);
    std::uniform_real_distribution<double> pitch(150, 3000);
    std::vector<std::int32_t> samples;
    samples.reserve(static_cast<std::size_t>(2 * mixRate * seconds));
    double frequency = pitch(pitches), phase = 0;
    for (int i = 0; i < mixRate * seconds; ++i) {
        if (i % (mixRate / 4) == 0) frequency = pitch(pitches);
        phase += 2 * M_PI * frequency / mixRate;
        const auto value = static_cast<std::int32_t>(9000 * std::sin(phase));
        samples.push_back(value);
        samples.push_back(value);
    }
    testing::writePCMWav(path, mixRate, 2, 16, samples);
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
        writeSceneMix(mix, scene);
        series.files.push_back(mix);
        if (scene % 3 != 0) continue;
        const fs::path picture = folder / sceneName(scene, "PIC", "mov");
        EXPECT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "color=c=gray:s=64x36:r=25:d=30", "-i", mix.string(),
                                        "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-q:v", "31", "-c:a",
                                        "pcm_s16le", "-timecode", "10:00:00:00", "-shortest", picture.string()}));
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

TEST(MatchingSeriesDesktop, EachSceneMixSettlesOnItsOwnScenesPictureAndTheRestStaysUnmatched) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    for (const int count : {10, 100, 300}) {
        SCOPED_TRACE(std::to_string(count) + " mixes");
        DesktopSession session;
        session.program = buildFolder() / "bin" / "tarvello-matching-program";
        session.windowClass = QStringLiteral("tarvello-matching-program");
        std::optional<WindowGeometry> shown;
        session.start(shown, {{"TARVELLO_LANGUAGE", "en"}});
        if (::testing::Test::HasFatalFailure()) return;
        const Series series = makeSeries(session.home.path / "series", count);
        if (::testing::Test::HasFailure()) return;

        const std::int64_t droppedAt = lookAt(session).value("now", std::int64_t{0});
        secondStartHandsOver(session, series.files);
        if (::testing::Test::HasFatalFailure()) return;

        // Settled: every file listed, nothing at work, and no new result for two seconds.
        json last;
        std::int64_t quietSince = -1, storedBefore = -1;
        const bool settled = waitFor(
            [&] {
                last = lookAt(session);
                const bool listed = last.value("audioFiles", 0) == series.mixes &&
                                    last.value("pictures", 0) == series.pictures;
                const bool resting = listed && !last.value("working", true) && last.value("stored", 0) > 0 &&
                                     last["pairs"].size() + last["unmatched"].size() ==
                                         static_cast<std::size_t>(series.mixes);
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
        ASSERT_TRUE(settled) << "the inspector did not settle: " << last.dump().substr(0, 4000);
        std::printf("[ settle   ] %d mixes + %d pictures: %.2f s from the drop to the last result (%lld results)\n",
                    series.mixes, series.pictures,
                    static_cast<double>(last.value("lastStoredAt", std::int64_t{0}) - droppedAt) / 1000.0,
                    static_cast<long long>(last.value("stored", std::int64_t{0})));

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
        EXPECT_EQ(last.value("counts", ""),
                  localizedFormat("match.counts",
                                  {localizedFormat("match.counts.pictures", {std::int64_t{series.pictures}}),
                                   localizedFormat("match.counts.unmatched",
                                                   {std::int64_t{series.mixes - series.pictures}})}));
        EXPECT_EQ(contradictingRows(last), std::vector<std::string>{});
        EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    }
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
