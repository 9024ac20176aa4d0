// A hundred media files (24-bit stereo WAV, 5.1 FLAC, MP3, AAC in MPEG-4)
// handed over to the real program at once, as the desktop hands over a drop:
// every one is listed and every row comes to show its loudness. The seconds
// from the drop until the last row does, and the minor page faults and the
// processor time the program took meanwhile, are printed, so that two builds
// can be set side by side under taskset. TARVELLO_INTAKE_SECONDS sets the
// files' length (10 s unless told), TARVELLO_INTAKE_KINDS the kinds dropped
// ("wav,flac,mp3,m4a" unless told; "wav" drops a hundred WAVs).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "UI/DesktopSession.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace testing::desktop;
using nlohmann::json;

constexpr int fileCount = 100;

int fileSeconds() {
    const char* given = std::getenv("TARVELLO_INTAKE_SECONDS");
    const int seconds = given ? std::atoi(given) : 0;
    return seconds > 0 ? seconds : 10;
}

bool wanted(const char* kind) {
    const char* given = std::getenv("TARVELLO_INTAKE_KINDS");
    if (!given || !*given) return true;
    const QStringList kinds = QString::fromUtf8(given).split(',');
    return kinds.contains(QString::fromUtf8(kind));
}

// Pink noise of each kind wanted, each copied under an even share of the names.
std::vector<fs::path> makeFiles(const fs::path& folder) {
    fs::create_directories(folder);
    const std::string noise = "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:seed=7:duration=" +
                              std::to_string(fileSeconds());
    std::vector<std::pair<const char*, std::vector<std::string>>> kinds = {
        {"wav", {"-ac", "2", "-c:a", "pcm_s24le"}},
        {"flac", {"-ac", "6", "-c:a", "flac"}},
        {"mp3", {"-ac", "2", "-c:a", "libmp3lame", "-b:a", "192k"}},
        {"m4a", {"-ac", "2", "-c:a", "aac", "-b:a", "160k"}},
    };
    std::erase_if(kinds, [](const auto& kind) { return !wanted(kind.first); });
    EXPECT_FALSE(kinds.empty()) << "TARVELLO_INTAKE_KINDS names none of wav, flac, mp3, m4a";
    std::vector<fs::path> files;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const fs::path seed = folder / (std::string("seed.") + kinds[k].first);
        std::vector<std::string> arguments = {"-f", "lavfi", "-i", noise};
        arguments.insert(arguments.end(), kinds[k].second.begin(), kinds[k].second.end());
        arguments.push_back(seed.string());
        EXPECT_TRUE(testing::runFFmpeg(arguments)) << seed;
        for (int i = 0; i < fileCount / int(kinds.size()); ++i) {
            files.push_back(folder / ("Take " + std::to_string(k * 100 + i) + "." + kinds[k].first));
            fs::copy_file(seed, files.back());
        }
        fs::remove(seed);
    }
    return files;
}

struct Cost {
    long minorFaults = 0;
    double processorSeconds = 0;
    double systemSeconds = 0;
};

// What the process has cost so far, from its /proc stat line.
Cost costOf(qint64 pid) {
    const std::string stat = testing::readProcessFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const std::size_t after = stat.rfind(") ");
    if (after == std::string::npos) return {};
    // From the state on: minflt is the 8th, utime the 12th, stime the 13th.
    const QStringList fields = QString::fromStdString(stat.substr(after + 2)).split(' ');
    if (fields.size() < 13) return {};
    const double ticks = double(::sysconf(_SC_CLK_TCK));
    return {fields[7].toLong(), (fields[11].toDouble() + fields[12].toDouble()) / ticks, fields[12].toDouble() / ticks};
}

TEST(IntakeLoudnessDesktop, EveryDroppedFileComesToShowItsLoudness) {
    if (const auto missing = DesktopSession::missingTool({"Xvfb", "openbox", "xdotool", "xwininfo", "xprop"}))
        GTEST_SKIP() << *missing << " is not installed";
    DesktopSession session;
    session.program = buildFolder() / "bin" / "tarvello-matching-program";
    session.windowClass = QStringLiteral("tarvello-matching-program");
    std::optional<WindowGeometry> shown;
    session.start(shown);
    if (::testing::Test::HasFatalFailure()) return;
    const auto files = makeFiles(session.home.path / "Media");
    ASSERT_FALSE(::testing::Test::HasFailure());
    const int count = static_cast<int>(files.size());

    const qint64 pid = session.application.process.processId();
    const Cost before = costOf(pid);
    const std::int64_t droppedAt = lookAt(session).value("now", std::int64_t{0});
    secondStartHandsOver(session, files);
    if (::testing::Test::HasFatalFailure()) return;
    json last;
    const bool measured = waitFor(
        [&] {
            last = lookAt(session);
            return last.value("audioRows", 0) == count && last.value("loudnessShown", 0) == count;
        },
        120s);
    const Cost after = costOf(pid);
    ASSERT_TRUE(measured) << last.value("audioRows", 0) << " rows listed, " << last.value("loudnessShown", 0)
                          << " show their loudness";
    std::printf("[ intake   ] %d files of %d s: %.2f s from the drop until every row shows its loudness, "
                "%ld minor faults, %.2f s of processor time (%.2f s system)\n",
                count, fileSeconds(), double(last.value("now", std::int64_t{0}) - droppedAt) / 1000.0,
                after.minorFaults - before.minorFaults, after.processorSeconds - before.processorSeconds,
                after.systemSeconds - before.systemSeconds);
}

}  // namespace
}  // namespace tarvello
