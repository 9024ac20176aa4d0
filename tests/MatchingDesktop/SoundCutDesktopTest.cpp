// A mix longer than its picture, laid into it by the real program on a
// virtual X display: the length question is answered by a pointer with its
// offer to accept the difference as the tolerance, and Continue; the job's row
// then says how much of the sound was cut at the picture's end. A second pair
// of the same kind, asked nothing now that the tolerance is stored, says it
// too. So on every road that lays a mix into a picture: the picture copied,
// coded anew, and converted into DNx in QuickTime and in MXF.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/SceneTune.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace testing::desktop;
using nlohmann::json;

constexpr int rate = 48000;

// The program's settings store, as it reads it at its start.
void withProgramSettings(const DesktopSession& session, const std::function<void(Defaults&)>& use) {
    testing::ScopedEnvironment scoped;
    scoped.set("XDG_CONFIG_HOME", (session.home.path / "config").string());
    use(*Defaults::suite(std::string(Defaults::standardSuiteName)));
}

// A mix of three seconds and a picture of two at 25 fps that carries the
// mix's first two seconds as its own sound, named alike.
std::vector<fs::path> writePair(const fs::path& folder, const std::string& name, int tune) {
    std::vector<std::int32_t> samples;
    for (const std::int16_t value : testing::sceneTune(tune, rate, 3)) samples.insert(samples.end(), 2, value);
    const fs::path mix = folder / (name + "_MIX.wav");
    testing::writePCMWav(mix, rate, 2, 16, samples);
    const fs::path picture = folder / (name + "_PIC.mov");
    EXPECT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=s=256x144:r=25:d=2", "-i", mix.string(), "-map",
                                    "0:v", "-map", "1:a", "-c:v", "prores_ks", "-c:a", "pcm_s16le", "-t", "2",
                                    picture.string()}));
    return {mix, picture};
}

// Presses a control the program says it shows, with the pointer.
void press(const DesktopSession& session, const json& button) {
    tool("xdotool", {"mousemove", "--sync", QString::number(button.value("x", 0)), QString::number(button.value("y", 0))},
         session.environment);
    std::this_thread::sleep_for(150ms);
    tool("xdotool", {"click", "1"}, session.environment);
}

std::optional<json> buttonWhere(const json& shown, const std::function<bool(const json&)>& wanted) {
    for (const json& button : shown["buttons"])
        if (wanted(button)) return button;
    return std::nullopt;
}

// The job writing `output`'s name, once it has ended; none when it does not end in time.
std::optional<json> endedJob(DesktopSession& session, const std::string& stem, bool& asked,
                             const std::function<bool(const json&)>& answer) {
    std::optional<json> ended;
    auto lastPress = std::chrono::steady_clock::now() - 10s;
    waitFor(
        [&] {
            const json shown = lookAt(session);
            asked = asked || shown.value("lengthQuestion", false);
            for (const json& job : shown["jobs"])
                if (job.value("output", "").starts_with(stem)) {
                    if (job.value("phase", "") == "done" || job.value("phase", "") == "failed" ||
                        job.value("phase", "") == "cancelled")
                        ended = job;
                    return ended.has_value();
                }
            if (answer(shown)) return false;
            if (std::chrono::steady_clock::now() - lastPress > 4s && !shown.value("lengthQuestion", false)) {
                session.pressStart();
                lastPress = std::chrono::steady_clock::now();
            }
            return false;
        },
        120s);
    return ended;
}

// Whether `text` is the sound-cut note of the mux or of the MXF writer; the seconds it names.
std::optional<double> toldCut(const std::string& text) {
    if (!testing::isTextOf(text, "mux.note.soundCut") && !testing::isTextOf(text, "video.note.mxfSoundCut"))
        return std::nullopt;
    std::smatch number;
    if (!std::regex_search(text, number, std::regex("([0-9]+\\.[0-9]+) s"))) return std::nullopt;
    return std::stod(number[1]);
}

// The ended job's note of the sound cut, stated in its row as well.
void expectCutTold(const json& job) {
    ASSERT_EQ(job.value("phase", ""), "done") << job.dump();
    int told = 0;
    for (const json& note : job["notes"]) {
        const auto cut = toldCut(note.get<std::string>());
        if (!cut) continue;
        ++told;
        EXPECT_NEAR(*cut, 1.0, 0.0015) << note;
        bool inRow = false;
        for (const json& line : job["row"]) inRow = inRow || line.get<std::string>().find(note.get<std::string>()) != std::string::npos;
        EXPECT_TRUE(inRow) << job["row"].dump();
    }
    EXPECT_EQ(told, 1) << job["notes"].dump();
}

TEST(SoundCutDesktop, TheRowSaysHowMuchSoundWasCutAfterTheToleranceAnswerAndOnceItIsStored) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    setLanguageOverride("en");
    const std::string toleranceOffer = "length.option.adoptTolerance.title";
    for (const char* option : {"keepOriginal", "proRes422Original", "dnxhdMOVOriginal", "dnxhdMXFOriginal"}) {
        SCOPED_TRACE(option);
        DesktopSession session;
        withProgramSettings(session, [&](Defaults& settings) {
            settings.set("processing.video", std::string(option));
            settings.set(LengthToleranceSetting::key, std::int64_t{0});
        });
        session.program = buildFolder() / "bin" / "tarvello-matching-program";
        session.windowClass = QStringLiteral("tarvello-matching-program");
        std::optional<WindowGeometry> shown;
        session.start(shown, {{"TARVELLO_LANGUAGE", "en"}});
        if (::testing::Test::HasFatalFailure()) return;
        const fs::path folder = session.home.path / "spots";
        fs::create_directories(folder);

        // The first pair asks; its offer of the tolerance is taken and Continue pressed.
        secondStartHandsOver(session, writePair(folder, "SPOT_A", 11));
        bool asked = false, offered = false;
        const auto first = endedJob(session, "SPOT_A", asked, [&](const json& look) {
            if (const auto offer = buttonWhere(look, [&](const json& b) {
                    return b.value("window", "") == "lengthDialog" && testing::isTextOf(b.value("text", ""), toleranceOffer);
                })) {
                offered = true;
                press(session, *offer);
                std::this_thread::sleep_for(300ms);
                if (const auto go = buttonWhere(lookAt(session), [](const json& b) {
                        return b.value("name", "") == "lengthDialog.continue";
                    }))
                    press(session, *go);
                return true;
            }
            if (!look.value("lengthQuestion", false) && session.shownAlert()) {
                session.answerAlert("Return", 5s);
                return true;
            }
            return false;
        });
        ASSERT_TRUE(first) << "the first job did not end";
        EXPECT_TRUE(asked && offered) << "the length question did not offer the tolerance";
        expectCutTold(*first);
        withProgramSettings(session, [](Defaults& settings) {
            EXPECT_EQ(settings.integer(LengthToleranceSetting::key), 100);
        });

        // The second asks nothing and says the same.
        secondStartHandsOver(session, writePair(folder, "SPOT_B", 12));
        asked = false;
        const auto second = endedJob(session, "SPOT_B", asked, [&](const json& look) {
            if (!look.value("lengthQuestion", false) && session.shownAlert()) {
                session.answerAlert("Return", 5s);
                return true;
            }
            return false;
        });
        ASSERT_TRUE(second) << "the second job did not end";
        EXPECT_FALSE(asked) << "the stored tolerance was asked again";
        expectCutTold(*second);
        EXPECT_EQ(session.application.process.state(), QProcess::Running) << "the program ended";
    }
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
