#include <atomic>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/Multichannel/MultiMonoAufbau.h"
#include "Tarvello/Media/Multichannel/MultiMonoErkennung.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using R = AudioKanalrolle;
using testing::runTool;

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Samples that differ per channel and use the whole range of the depth.
std::vector<std::int32_t> noise(std::int64_t frames, int bits, unsigned seed) {
    std::mt19937 random(seed);
    const std::int64_t high = (std::int64_t{1} << (bits - 1)) - 1;
    std::uniform_int_distribution<std::int64_t> pick(-high - 1, high);
    std::vector<std::int32_t> out(static_cast<std::size_t>(frames));
    for (auto& v : out) v = static_cast<std::int32_t>(pick(random));
    if (frames > 1) out[0] = static_cast<std::int32_t>(-high - 1), out[1] = static_cast<std::int32_t>(high);
    return out;
}

void writeFloatWav(const fs::path& path, int rate, const std::vector<float>& samples) {
    auto le = [](std::string& s, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto bytes = static_cast<std::uint32_t>(samples.size() * 4);
    std::string h = "RIFF";
    le(h, 36 + bytes, 4);
    h += "WAVEfmt ";
    le(h, 16, 4), le(h, 3, 2), le(h, 1, 2), le(h, static_cast<std::uint32_t>(rate), 4),
        le(h, static_cast<std::uint32_t>(rate) * 4, 4), le(h, 4, 2), le(h, 32, 2);
    h += "data";
    le(h, bytes, 4);
    std::ofstream out(path, std::ios::binary);
    out << h;
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

// Split mono files of one mix, named by their roles, each with its own samples.
struct MonoSet {
    std::map<R, fs::path> quellen;
    std::map<R, std::vector<std::int32_t>> samples;
};

MonoSet writeMonoSet(const fs::path& folder, const std::vector<std::pair<R, std::string>>& roles, std::int64_t frames,
                     int bits, int rate = 48000) {
    MonoSet set;
    unsigned seed = 1;
    for (const auto& [rolle, suffix] : roles) {
        auto s = noise(frames, bits, seed++);
        const auto path = folder / ("Mix_" + suffix + ".wav");
        testing::writePCMWav(path, rate, 1, bits, s);
        set.quellen[rolle] = path;
        set.samples[rolle] = std::move(s);
    }
    return set;
}

const std::vector<std::pair<R, std::string>> fiveOne = {{R::left, "L"},         {R::right, "R"}, {R::center, "C"},
                                                        {R::lfe, "LFE"},        {R::leftSurround, "Ls"},
                                                        {R::rightSurround, "Rs"}};
const std::vector<std::pair<R, std::string>> stereoPair = {{R::left, "L"}, {R::right, "R"}};
const std::vector<std::pair<R, std::string>> sevenOne = {
    {R::left, "L"},          {R::right, "R"},          {R::center, "C"},           {R::lfe, "LFE"},
    {R::leftSurround, "Ls"}, {R::rightSurround, "Rs"}, {R::leftRearSurround, "Lsr"}, {R::rightRearSurround, "Rsr"}};

MultiMonoErkennung::Pruefung checkedGroup(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    auto grouped = MultiMonoErkennung::groupCandidates(files);
    EXPECT_EQ(grouped.gruppen.size(), 1u);
    return std::get<MultiMonoErkennung::Pruefung>(MultiMonoErkennung::check(grouped.gruppen.at(0)));
}

// The sample bytes of a file as sox decodes them, in the file's own encoding.
std::string soxRaw(const fs::path& file, const fs::path& raw) {
    auto run = runTool({"/usr/bin/sox", file.string(), "-t", "raw", raw.string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    return fileBytes(raw);
}

TEST(MultiMonoAufbau, InterleavesTwoSixAndEightMonoFilesLikeSox) {
    for (const auto* roles : {&stereoPair, &fiveOne, &sevenOne}) {
        testing::TempDir dir;
        fs::create_directories(dir / "in");
        const auto set = writeMonoSet(dir / "in", *roles, 5000, 24);
        const auto p = checkedGroup(dir / "in");
        std::vector<double> progress;
        const auto asset = MultiMonoAufbau::build("Mix", p.belegung, p.reihenfolge, p.quellen, std::nullopt,
                                                  [&](double f) { progress.push_back(f); });
        const auto channels = static_cast<int>(roles->size());
        EXPECT_EQ(asset.kanalzahl(), channels);
        EXPECT_EQ(asset.formatName(), channels == 2 ? Kanalbelegung::stereo().displayName() : channels == 6 ? "5.1" : "7.1");
        EXPECT_EQ(asset.bits, 24);
        EXPECT_FALSE(asset.istFliesskomma);
        EXPECT_EQ(asset.frames, 5000);
        EXPECT_DOUBLE_EQ(asset.rate, 48000);
        EXPECT_EQ(asset.interleavedURL, asset.temporaerOrdner / "Mix.wav");
        EXPECT_EQ(asset.temporaerOrdner.filename().string().rfind("tarvello-multimono-", 0), 0u);
        EXPECT_EQ(progress, std::vector<double>{1.0});

        // The data, byte for byte, in the order of reihenfolge.
        const std::string bytes = fileBytes(asset.interleavedURL);
        ASSERT_EQ(bytes.size(), 68u + 5000u * 3u * static_cast<std::size_t>(channels));
        std::string expected;
        for (std::size_t f = 0; f < 5000; ++f)
            for (auto rolle : p.reihenfolge) {
                const auto v = static_cast<std::uint32_t>(set.samples.at(rolle)[f]);
                expected += {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
            }
        EXPECT_TRUE(bytes.compare(68, std::string::npos, expected) == 0);

        std::vector<std::string> merge{"/usr/bin/sox", "-M"};
        for (auto rolle : p.reihenfolge) merge.push_back(p.quellen.at(rolle).string());
        merge.push_back((dir / "sox.wav").string());
        ASSERT_EQ(runTool(merge).exitCode, 0);
        EXPECT_EQ(soxRaw(asset.interleavedURL, dir / "ours.raw"), soxRaw(dir / "sox.wav", dir / "theirs.raw"));

        const auto probe = testing::probeMedia(asset.interleavedURL);
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), std::to_string(channels));
        EXPECT_EQ(testing::streamField(probe, "audio", 0, "codec_name"), "pcm_s24le");
        EXPECT_EQ(testing::mediaInfoField(asset.interleavedURL, "Audio;%Channel(s)%"), std::to_string(channels));
        if (channels == 2) { EXPECT_EQ(testing::streamField(probe, "audio", 0, "channel_layout"), "stereo"); }
        if (channels == 6) {
            EXPECT_EQ(testing::streamField(probe, "audio", 0, "channel_layout"), "5.1");
            // The WAV mask names the surround pair as the back pair.
            EXPECT_EQ(testing::mediaInfoField(asset.interleavedURL, "Audio;%ChannelLayout%"), "L R C LFE Lb Rb");
            const auto track = *MediaAsset::probe(asset.interleavedURL).firstTrack(TrackKind::audio);
            EXPECT_EQ(Kanalbelegung::erkenne(track).belegung, Kanalbelegung::fuenfEinsWave());
            EXPECT_TRUE(Kanalbelegung::erkenne(track).erkannt);
        }
        fs::remove_all(asset.temporaerOrdner);
    }
}

// A set handed over in film order (L C R Ls Rs LFE, 7.1 likewise) is written
// in wave order: readers take six and eight channels for wave order, and the
// 5.1 mask says so. Each channel of the file holds the role its place names.
TEST(MultiMonoAufbau, FilmOrderIsWrittenInWaveOrder) {
    struct Case {
        Kanalbelegung film, wave;
        std::vector<R> filmOrder, waveOrder;
    };
    const Case cases[] = {
        {Kanalbelegung::fuenfEinsFilm(), Kanalbelegung::fuenfEinsWave(),
         {R::left, R::center, R::right, R::leftSurround, R::rightSurround, R::lfe},
         {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround}},
        {Kanalbelegung::siebenEinsFilm(), Kanalbelegung::siebenEinsWave(),
         {R::left, R::center, R::right, R::leftSurround, R::rightSurround, R::leftRearSurround, R::rightRearSurround,
          R::lfe},
         {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround, R::leftRearSurround,
          R::rightRearSurround}},
    };
    for (const auto& c : cases) {
        const auto channels = c.filmOrder.size();
        SCOPED_TRACE(channels);
        testing::TempDir dir;
        fs::create_directories(dir / "in");
        const auto set = writeMonoSet(dir / "in", channels == 6 ? fiveOne : sevenOne, 2000, 16);
        const auto asset = MultiMonoAufbau::build("Film", c.film, c.filmOrder, set.quellen, std::nullopt, {});
        EXPECT_EQ(asset.belegung, c.wave);
        EXPECT_EQ(asset.reihenfolge, c.waveOrder);

        const std::string bytes = fileBytes(asset.interleavedURL);
        const std::size_t header = 68;
        ASSERT_EQ(bytes.size(), header + 2000u * 2u * channels);
        for (std::size_t f = 0; f < 2000; f += 37)
            for (std::size_t i = 0; i < channels; ++i) {
                std::int16_t value = 0;
                std::memcpy(&value, bytes.data() + header + (f * channels + i) * 2, 2);
                ASSERT_EQ(value, set.samples.at(c.waveOrder[i])[f]) << "frame " << f << ", channel " << i;
            }
        const auto track = *MediaAsset::probe(asset.interleavedURL).firstTrack(TrackKind::audio);
        EXPECT_EQ(Kanalbelegung::erkenne(track).belegung, c.wave);
        fs::remove_all(asset.temporaerOrdner);
    }
}

TEST(MultiMonoAufbau, AFloatSourceMakesTheFileFloat) {
    testing::TempDir dir;
    fs::create_directories(dir / "in");
    auto set = writeMonoSet(dir / "in", fiveOne, 3000, 24);
    std::vector<float> floats(3000);
    for (std::size_t i = 0; i < floats.size(); ++i) floats[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.7f + 1e-7f;
    fs::remove(set.quellen.at(R::center));
    writeFloatWav(set.quellen.at(R::center), 48000, floats);

    const auto p = checkedGroup(dir / "in");
    const auto asset = MultiMonoAufbau::build("Mix", p.belegung, p.reihenfolge, p.quellen, std::nullopt, {});
    EXPECT_TRUE(asset.istFliesskomma);
    EXPECT_EQ(asset.bits, 32);
    EXPECT_EQ(testing::streamField(testing::probeMedia(asset.interleavedURL), "audio", 0, "codec_name"), "pcm_f32le");

    const std::string bytes = fileBytes(asset.interleavedURL);
    ASSERT_EQ(bytes.size(), 68u + 3000u * 4u * 6u);
    for (std::size_t f = 0; f < 3000; f += 97)
        for (std::size_t c = 0; c < 6; ++c) {
            float value = 0;
            std::memcpy(&value, bytes.data() + 68 + (f * 6 + c) * 4, 4);
            const R rolle = p.reihenfolge[c];
            const float expected = rolle == R::center ? floats[f] : static_cast<float>(set.samples.at(rolle)[f]) / 8388608.0f;
            EXPECT_EQ(value, expected) << f << " " << c;
        }
    fs::remove_all(asset.temporaerOrdner);
}

TEST(MultiMonoAufbau, RefusedGroupsLeaveNoFolder) {
    struct RefusalCase {
        std::string name;
        std::function<void(MonoSet&)> spoil;
        MultiMonoAufbau::Fehler::Fall fall;
    };
    const std::vector<RefusalCase> cases = {
        {"rates",
         [](MonoSet& s) { testing::writePCMWav(s.quellen.at(R::lfe), 44100, 1, 24, noise(1000, 24, 9)); },
         MultiMonoAufbau::Fehler::Fall::unterschiedlicheRaten},
        {"lengths",
         [](MonoSet& s) { testing::writePCMWav(s.quellen.at(R::lfe), 48000, 1, 24, noise(1001, 24, 9)); },
         MultiMonoAufbau::Fehler::Fall::unterschiedlicheLaengen},
        {"stereo",
         [](MonoSet& s) { testing::writePCMWav(s.quellen.at(R::lfe), 48000, 2, 24, noise(2000, 24, 9)); },
         MultiMonoAufbau::Fehler::Fall::nichtMono},
        {"unreadable", [](MonoSet& s) { testing::writeText(s.quellen.at(R::lfe), "not audio"); },
         MultiMonoAufbau::Fehler::Fall::unlesbar},
        {"missing", [](MonoSet& s) { s.quellen.erase(R::lfe); }, MultiMonoAufbau::Fehler::Fall::unlesbar},
    };
    for (const auto& c : cases) {
        testing::TempDir dir;
        auto set = writeMonoSet(dir.path(), fiveOne, 1000, 24);
        c.spoil(set);
        const auto ziel = MultiMonoAufbau::Ziel::make("Mix");
        ASSERT_TRUE(fs::is_directory(ziel.ordner));
        const std::vector<R> order = {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround};
        try {
            MultiMonoAufbau::build("Mix", Kanalbelegung::fuenfEinsWave(), order, set.quellen, ziel, {});
            ADD_FAILURE() << c.name << " was assembled";
        } catch (const MultiMonoAufbau::Fehler& error) {
            EXPECT_EQ(error.fall(), c.fall) << c.name;
            if (c.name == "rates") {
                EXPECT_EQ(error.raten(), (std::vector<double>{44100, 48000}));
                EXPECT_NE(std::string(error.what()).find("44100, 48000"), std::string::npos) << error.what();
            }
            if (c.name == "lengths") {
                EXPECT_EQ(error.laengen(), (std::vector<std::int64_t>{1000, 1001}));
            }
            if (c.name == "stereo") {
                EXPECT_EQ(error.name(), "Mix_LFE.wav");
                EXPECT_EQ(error.kanaele(), 2);
            }
            if (c.name == "missing") {
                EXPECT_EQ(error.name(), label(R::lfe));
            }
        }
        EXPECT_FALSE(fs::exists(ziel.ordner)) << c.name;
    }
}

TEST(MultiMonoAufbau, CancellationLeavesNoFolder) {
    testing::TempDir dir;
    const auto set = writeMonoSet(dir.path(), fiveOne, 300000, 16);
    const std::vector<R> order = {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround};
    for (bool before : {true, false}) {
        std::stop_source stop;
        if (before) stop.request_stop();
        const auto ziel = MultiMonoAufbau::Ziel::make("Mix");
        EXPECT_THROW(MultiMonoAufbau::build("Mix", Kanalbelegung::fuenfEinsWave(), order, set.quellen, ziel,
                                            [&](double) { stop.request_stop(); }, stop.get_token()),
                     CancellationError);
        EXPECT_FALSE(fs::exists(ziel.ordner)) << before;
    }
}

TEST(MultiMonoAufbau, ProgressStepsAndSourceDates) {
    testing::TempDir dir;
    std::vector<fs::path> sources;
    for (int i = 0; i < 2; ++i) {
        sources.push_back(dir / ("m" + std::to_string(i) + ".wav"));
        testing::writePCMWav(sources.back(), 48000, 1, 16, noise(1'000'000, 16, static_cast<unsigned>(i)));
    }
    std::vector<double> progress;
    MultiMonoAufbau::writeInterleaved(sources, 1'000'000, 16, false, Kanalbelegung::stereo(), dir / "out.wav",
                                      [&](double f) { progress.push_back(f); }, 48000);
    EXPECT_EQ(progress, (std::vector<double>{0.13, 0.26, 0.39, 0.52, 0.65, 0.78, 0.91, 1.0}));

    // The newest modification date of the sources becomes the file's date.
    fs::create_directories(dir / "set");
    const auto set = writeMonoSet(dir / "set", fiveOne, 100, 16);
    std::int64_t seconds = 1'600'000'000;
    for (const auto& [rolle, path] : set.quellen) {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        seconds += 1000;
    }
    const std::vector<R> order = {R::left, R::right, R::center, R::lfe, R::leftSurround, R::rightSurround};
    const auto asset = MultiMonoAufbau::build("Mix", Kanalbelegung::fuenfEinsWave(), order, set.quellen, std::nullopt, {});
    const auto newest = std::chrono::system_clock::time_point(std::chrono::seconds(seconds - 1000));
    EXPECT_EQ(asset.zeitstempel, newest);
    EXPECT_EQ(asset.originalGeaendert.size(), 6u);
    EXPECT_EQ(asset.quellenInReihenfolge().front(), set.quellen.at(R::left));
    struct stat status {};
    ASSERT_EQ(::stat(asset.interleavedURL.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, seconds - 1000);
    fs::remove_all(asset.temporaerOrdner);
}

TEST(MultiMonoAufbau, LargeDataBecomesRF64) {
    testing::TempDir dir;
    const auto set = writeMonoSet(dir.path(), fiveOne, 4000, 24);
    std::vector<fs::path> sources;
    for (const auto& [rolle, suffix] : fiveOne) sources.push_back(set.quellen.at(rolle));
    const auto plain = dir / "plain.wav";
    const auto large = dir / "large.wav";
    MultiMonoAufbau::writeInterleaved(sources, 4000, 24, false, Kanalbelegung::fuenfEinsWave(), plain, {}, 48000);
    // The limit lowered below this file's RIFF size stands for 4 GiB.
    MultiMonoAufbau::writeInterleaved(sources, 4000, 24, false, Kanalbelegung::fuenfEinsWave(), large, {}, 48000, {},
                                      10'000);
    const std::string bytes = fileBytes(large);
    EXPECT_EQ(bytes.substr(0, 4), "RF64");
    EXPECT_EQ(bytes.substr(12, 4), "ds64");
    EXPECT_EQ(fileBytes(plain).substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.size(), fileBytes(plain).size() + 36);

    const auto probe = testing::probeMedia(large);
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "6");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "duration_ts"), "4000");
    const auto soxInfo = runTool({"/usr/bin/sox", "--i", "-s", large.string()});
    EXPECT_EQ(soxInfo.exitCode, 0) << soxInfo.output;
    EXPECT_NE(soxInfo.output.find("4000"), std::string::npos) << soxInfo.output;
    const auto sndfile = runTool({"/usr/bin/sndfile-info", large.string()});
    EXPECT_NE(sndfile.output.find("Frames      : 4000"), std::string::npos) << sndfile.output;
    EXPECT_NE(sndfile.output.find("Channels    : 6"), std::string::npos) << sndfile.output;
    EXPECT_EQ(soxRaw(large, dir / "a.raw"), soxRaw(plain, dir / "b.raw"));
}

TEST(MultiMonoStellvertreter, MapsProxiesToTheirFirstSource) {
    MultiMonoStellvertreter::reset();
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL("/tmp/x.wav"), fs::path("/tmp/x.wav"));
    MultiMonoStellvertreter::registrieren("/tmp/x.wav", {});
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL("/tmp/x.wav"), fs::path("/tmp/x.wav"));
    MultiMonoStellvertreter::registrieren("/tmp/x.wav", {"/m/Mix_L.wav", "/m/Mix_R.wav"});
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL("/tmp/x.wav"), fs::path("/m/Mix_L.wav"));
    EXPECT_EQ(MultiMonoStellvertreter::snapshot().size(), 1u);
    MultiMonoStellvertreter::unregister("/tmp/x.wav");
    EXPECT_EQ(MultiMonoStellvertreter::sourceURL("/tmp/x.wav"), fs::path("/tmp/x.wav"));
    MultiMonoStellvertreter::registrieren("/tmp/y.wav", {"/m/a.wav"});
    MultiMonoStellvertreter::reset();
    EXPECT_TRUE(MultiMonoStellvertreter::snapshot().empty());
}

}  // namespace
}  // namespace tarvello
