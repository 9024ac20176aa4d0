// Renders through installed plug-ins, against the reference renderer lv2apply.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "Inserts/InsertsHostFixtures.h"
#include "Platform/Audio/NullAudioOutput.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsPreRender.h"
#include "Tarvello/Inserts/InsertsRender.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/InsertsTailRule.h"
#include "Tarvello/Inserts/PostInsertsPlayerAudition.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Export/PlanBuilding.h"
#include "support/MediaFixtures.h"
#include "support/NoteKeys.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace tarvello::testing;
namespace fs = std::filesystem;

constexpr const char* swhAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr const char* x42NoDelay = "http://gareus.org/oss/lv2/nodelay";
constexpr const char* x42Fil4 = "http://gareus.org/oss/lv2/fil4#stereo";
constexpr const char* swhFastLimiter = "http://plugin.org.uk/swh-plugins/fastLookaheadLimiter";
// These two keep their state through a reset; their output does not depend
// on the block length.
constexpr const char* swhHermes = "http://plugin.org.uk/swh-plugins/hermesFilter";
constexpr const char* swhGong = "http://plugin.org.uk/swh-plugins/gong";
// A stereo widener with a short delay line of its own, each output a mix of
// both inputs.
constexpr const char* mdaStereo = "http://drobilla.net/plugins/mda/Stereo";
constexpr const char* calfCompressor = "http://calf.sourceforge.net/plugins/Compressor";
constexpr const char* calfReverb = "http://calf.sourceforge.net/plugins/Reverb";
constexpr const char* mdaOverdrive = "http://drobilla.net/plugins/mda/Overdrive";
// An analogue emulation whose output on silence is its hiss (-55 dBFS RMS at
// its defaults), random: no two instances give the same samples.
constexpr const char* calfTape = "http://calf.sourceforge.net/plugins/TapeSimulator";

// The fixture delay line, which keeps its lines through a reset: mono, or
// stereo with a line per channel.
std::string fixtureDelay(int channels) { return std::string(fixtureURI) + (channels == 2 ? "delay-stereo" : "delay"); }

std::vector<float> sineSamples(std::size_t frames, int channels, double dBFS) {
    std::vector<float> samples(frames * std::size_t(channels));
    const double amplitude = std::pow(10.0, dBFS / 20.0);
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * std::size_t(channels) + std::size_t(c)] =
                float(amplitude * std::sin(2 * M_PI * (1000.0 + 300.0 * c) * double(i) / 48000.0));
    return samples;
}

// Render files an insert render left in the work folder.
std::vector<fs::path> renderFilesLeft() {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().rfind("Inserts-", 0) == 0) left.push_back(entry.path());
    return left;
}

void writeTone(const fs::path& path, int channels, const std::vector<float>& samples) {
    InsertsOutputFile file(path, 48000, channels);
    file.write(samples);
    file.finish();
}

// lv2apply's output for `input`, read back as floats.
std::vector<float> referenceRender(const fs::path& input, const fs::path& output, const std::string& uri,
                                   const std::vector<std::string>& controls) {
    ChildProcess::Options options;
    options.arguments = {"-i", input.string(), "-o", output.string()};
    for (std::size_t i = 0; i + 1 < controls.size(); i += 2) {
        options.arguments.insert(options.arguments.end(), {"-c", controls[i], controls[i + 1]});
    }
    options.arguments.push_back(uri);
    auto process = ChildProcess::launch("/usr/bin/lv2apply", options);
    const auto exit = process->wait(std::chrono::seconds(60));
    EXPECT_TRUE(exit && !exit->signalled && exit->value == 0);
    return SampleReader(output).readAll();
}

// The whole delivery export on its float road, through `chain`; the
// delivery's samples.
std::vector<float> exportFloatWav(const fs::path& source, const fs::path& destination, const InsertsConfig& chain,
                                  std::vector<std::string>* notes = nullptr) {
    PlanInputs inputs;
    inputs.audioFormat = AudioFormatOption::wav;
    inputs.bitDepth = BitDepthOption::b32f;
    const auto plan = PlanBuilding::audioConversionPlan(inputs, AACEncoderCapabilities::sampleRateRanges());
    EXPECT_TRUE(plan);
    if (!plan) return {};
    AudioExporter::ExportParameters p;
    p.source = source;
    p.destination = destination;
    p.plan = *plan;
    p.applyInserts = true;
    p.preRenderInserts = AudioExporter::insertsPreRenderStep(chain);
    p.threads = LoudnessAnalyzer::ThreadBudget{2, nullptr};
    if (notes) p.note = [notes](const std::string& note) { notes->push_back(note); };
    AudioExporter::exportAudio(p);
    return SampleReader(destination).readAll();
}

// lv2apply run once per plug-in of a chain, each on the one before's output.
struct ReferenceUnit {
    std::string uri;
    std::vector<std::string> controls;
};
std::vector<float> referenceChain(const fs::path& input, const fs::path& directory, const std::vector<ReferenceUnit>& units) {
    fs::path from = input;
    std::vector<float> samples;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const fs::path to = directory / ("reference-" + std::to_string(i) + ".wav");
        samples = referenceRender(from, to, units[i].uri, units[i].controls);
        from = to;
    }
    return samples;
}

// The programme followed by silence up to `samples` interleaved samples, as a
// WAV for the reference: what the render's chain hears, tail included.
fs::path paddedProgramme(const fs::path& directory, int channels, std::vector<float> programme, std::size_t samples) {
    programme.resize(std::max(programme.size(), samples), 0.0f);
    const auto padded = directory / "padded.wav";
    writeTone(padded, channels, programme);
    return padded;
}

// What the player plays of `source` through `chain` on its null output, from
// the first frame: `frames` frames, interleaved. Each step once the audible
// ring holds the frames it asks for.
std::vector<float> playedThrough(const fs::path& source, int channels, double seconds, const InsertsConfig& chain,
                                 std::int64_t frames) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, std::uint32_t(channels), 256});
    PostInsertsPlayerAuditionInput input;
    input.mainURL = source;
    input.duration = seconds;
    input.sampleRate = 48000;
    input.channels = channels;
    auto audition = PostInsertsPlayerAudition::make(input, chain, device, {});
    device->setCapturing(true);
    audition->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (audition->clock()->cursor.load() < frames && std::chrono::steady_clock::now() < deadline) {
        const auto* ring = audition->output()->slotBuffer(audition->output()->audible.load());
        if (ring && ring->holdsFrames(audition->clock()->cursor.load(), 256)) device->step();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(audition->output()->dropouts.load(), 0u);
    return device->takeCapture();
}

// The player through `chain` with its tail, from the first frame of a stereo
// 0.5 s `source` until it stops by itself (or 90 s have passed): a card that
// asks no faster than `pace` times what it plays, and waits for the ring
// rather than have a busy machine's late render heard as a dropout.
struct PlayedToItsEnd {
    std::vector<float> samples;  // interleaved, as captured
    std::int64_t frames = 0;     // where the clock stopped
    double duration = 0;         // what the player gave as its length
    bool stopped = false;
    std::uint64_t dropouts = 0;
};
PlayedToItsEnd playedToItsEnd(const fs::path& source, const InsertsConfig& chain, double pace) {
    auto device = std::make_shared<NullAudioOutput>(AudioOutputFormat{48000, 2, 256});
    PostInsertsPlayerAuditionInput input;
    input.mainURL = source;
    input.duration = 0.5;
    input.sampleRate = 48000;
    input.channels = 2;
    PostInsertsPlayerAudition::Options options;
    options.allowTail = true;
    auto audition = PostInsertsPlayerAudition::make(input, chain, device, options);
    device->setCapturing(true);
    audition->start();
    const auto begun = std::chrono::steady_clock::now();
    const auto deadline = begun + std::chrono::seconds(90);
    while (audition->isPlaying() && std::chrono::steady_clock::now() < deadline) {
        const auto* ring = audition->output()->slotBuffer(audition->output()->audible.load());
        const auto cursor = audition->clock()->cursor.load();
        // Frames the output plays, not the silence it holds where the tail is not known that far yet.
        const bool known = ring && (ring->tailSettled.load() || cursor + 256 <= ring->soundsUntil.load());
        const bool written = ring && known &&
                             (ring->holdsFrames(cursor, 256) || (ring->tailSettled.load() && ring->end.load() >= ring->soundsUntil.load()));
        const double due = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count() * 48000 * pace;
        if (written && double(cursor) < due) device->step();
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PlayedToItsEnd played;
    played.stopped = !audition->isPlaying();
    played.frames = audition->clock()->cursor.load();
    played.duration = audition->playableDuration();
    played.dropouts = audition->output()->dropouts.load();
    played.samples = device->takeCapture();
    return played;
}

// Where two renders first differ and by how much at most; "equal" when they do not.
std::string firstDifference(const std::vector<float>& got, const std::vector<float>& expected, int channels) {
    std::optional<std::size_t> first;
    float worst = 0;
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
        if (got[i] != expected[i]) {
            if (!first) first = i;
            worst = std::max(worst, std::abs(got[i] - expected[i]));
        }
    if (!first) return "equal";
    return "first differs at frame " + std::to_string(*first / std::size_t(channels)) + ", by up to " +
           std::to_string(20 * std::log10(double(worst))) + " dBFS";
}

// The samples up to and with the last frame that stands above -90 dBFS in a
// channel: where a delivered tail ends.
std::size_t throughLastLoudFrame(const std::vector<float>& samples, int channels, std::size_t limit) {
    std::size_t loud = 0;
    for (std::size_t i = 0; i < std::min(limit, samples.size()); ++i)
        if (std::abs(samples[i]) > 3.1622777e-5f) loud = (i / std::size_t(channels) + 1) * std::size_t(channels);
    return loud;
}

// A delivery whose tail rang to its 30 s limit is faded out over its last
// second: before it, the reference's samples; in it, never louder.
void expectTheReferenceFadedAtTheLimit(const std::vector<float>& delivered, const std::vector<float>& reference, int channels) {
    const std::size_t fade = 48000 * std::size_t(channels);
    ASSERT_GE(delivered.size(), fade);
    ASSERT_GE(reference.size(), delivered.size());
    EXPECT_EQ(firstDifference({delivered.begin(), delivered.end() - std::ptrdiff_t(fade)}, reference, channels), "equal");
    for (std::size_t i = delivered.size() - fade; i < delivered.size(); ++i)
        ASSERT_LE(std::abs(delivered[i]), std::abs(reference[i])) << "faded, frame " << i / std::size_t(channels);
    for (int c = 0; c < channels; ++c) EXPECT_EQ(delivered[delivered.size() - std::size_t(channels - c)], 0.0f) << "no step";
}

TEST(InsertsRealPlugins, SwhAmpThroughTheExportsInsertRenderMatchesTheReferenceBitForBit) {
    PluginHostEnvironment host;
    TempDir dir;
    const auto source = dir.path() / "tone.wav";
    writeTone(source, 1, sineSamples(48000, 1, -12));
    const auto reference = referenceRender(source, dir.path() / "reference.wav", swhAmp, {"gain", "6"});

    const auto chain = chainOf({pluginSlot(swhAmp, "Amp", {{"gain", 6.0}})});
    const auto rendered = AudioExporter::preRenderInserts({source, true, chain, {}, {}, {}});
    ASSERT_TRUE(rendered);
    const auto samples = SampleReader(rendered->url).readAll();
    fs::remove(rendered->url);
    ASSERT_EQ(samples.size(), reference.size());
    for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], reference[i]) << i;
    EXPECT_FALSE(mapsPluginLibrary());
}

// A limiter keeps its gain through a reset. The export's render, which
// measures the chain's tail with an impulse first, delivers the programme as
// a render that probes no tail does, from its first frame on, with the tail
// after it. (lv2apply runs one frame per call, and this limiter's output
// depends on the block length: it is no reference to the bit here.)
TEST(InsertsRealPlugins, ALimitersDeliveryHearsNothingButTheProgramme) {
    PluginHostEnvironment host;
    TempDir dir;
    const auto source = dir.path() / "tone.wav";
    writeTone(source, 2, sineSamples(24000, 2, -6));
    AudioExporter::InsertsPreRenderParameters p;
    p.workingFile = source;
    p.applyInserts = true;
    p.inserts = chainOf({pluginSlot(swhFastLimiter, "Limiter", {{"ingain", 6.0}, {"limit", -3.0}, {"release", 0.5}})});
    const auto renderWith = [&](bool tail) {
        p.appendTail = tail;
        const auto rendered = AudioExporter::preRenderInserts(p);
        EXPECT_TRUE(rendered);
        if (!rendered) return std::vector<float>{};
        EXPECT_GT(rendered->totalLatencyFrames, 0);
        auto samples = SampleReader(rendered->url).readAll();
        fs::remove(rendered->url);
        return samples;
    };
    const auto delivered = renderWith(true);
    const auto alone = renderWith(false);
    ASSERT_EQ(alone.size(), std::size_t(2 * 24000));
    ASSERT_GE(delivered.size(), alone.size());
    for (std::size_t i = 0; i < alone.size(); ++i) ASSERT_EQ(delivered[i], alone[i]) << "frame " << i / 2;
    // The limit holds: the limiter worked on the programme.
    EXPECT_LE(*std::max_element(alone.begin(), alone.end()), 0.7080f);
}

// The whole delivery export, on its float road: the delivery file holds the
// reference's samples, and nothing of the render is left.
TEST(InsertsRealPlugins, AFloatDeliveryThroughSwhAmpHoldsTheReferenceSamples) {
    PluginHostEnvironment host;
    TempDir dir;
    const auto source = dir.path() / "tone.wav";
    writeTone(source, 1, sineSamples(24000, 1, -12));
    const auto reference = referenceRender(source, dir.path() / "reference.wav", swhAmp, {"gain", "6"});

    const auto delivered =
        exportFloatWav(source, dir.path() / "delivery.wav", chainOf({pluginSlot(swhAmp, "Amp", {{"gain", 6.0}})}));
    ASSERT_EQ(delivered.size(), reference.size());
    for (std::size_t i = 0; i < delivered.size(); ++i) ASSERT_EQ(delivered[i], reference[i]) << i;
    EXPECT_TRUE(renderFilesLeft().empty()) << ::testing::PrintToString(renderFilesLeft());
    EXPECT_TRUE(childProcesses().empty());
    EXPECT_FALSE(mapsPluginLibrary());
}

// Plug-ins that keep their state through a reset (an oscillator's phase, a
// resonator's ringing): the delivery, tail and all, holds what lv2apply gives
// for the programme followed by silence, so the instances that rendered it
// heard nothing before the programme.
TEST(InsertsRealPlugins, StatefulPluginsDeliveriesHoldTheReferenceSamples) {
    PluginHostEnvironment host;
    for (const auto& [uri, rings] : {std::pair{swhHermes, false}, std::pair{swhGong, true}}) {
        SCOPED_TRACE(uri);
        TempDir dir;
        const auto source = dir.path() / "tone.wav";
        auto tone = sineSamples(24000, 1, -20);
        writeTone(source, 1, tone);

        const auto delivered = exportFloatWav(source, dir.path() / "delivery.wav", chainOf({pluginSlot(uri, "Stateful")}));
        EXPECT_GT(delivered.size(), tone.size()) << "the tail follows the programme";

        const std::size_t limit = tone.size() + 30 * 48000;
        const auto reference =
            referenceRender(paddedProgramme(dir.path(), 1, tone, limit + 1), dir.path() / "reference.wav", uri, {});
        // The filter rings a millisecond above -90 dBFS (its oscillators give
        // under -105 dBFS of their own); the gong rings on past 30 s.
        if (!rings) { EXPECT_EQ(delivered.size(), throughLastLoudFrame(reference, 1, limit)); }
        if (rings) { ASSERT_EQ(delivered.size(), limit) << "the tail ends at its limit, faded"; }
        if (rings) expectTheReferenceFadedAtTheLimit(delivered, reference, 1);
        else EXPECT_EQ(firstDifference(delivered, reference, 1), "equal");
        EXPECT_GT(*std::max_element(reference.begin(), reference.end()), 0.01f) << "the plug-in passes sound";
    }
}

// The player plays those plug-ins as lv2apply renders them, from the first
// frame, through its null output, and the export delivers what was heard.
TEST(InsertsRealPlugins, ThePlayerPlaysStatefulPluginsAsTheReferenceRendersAndTheExportDelivers) {
    PluginHostEnvironment host;
    for (const char* uri : {swhHermes, swhGong}) {
        SCOPED_TRACE(uri);
        TempDir dir;
        const auto source = dir.path() / "tone.wav";
        writeTone(source, 1, sineSamples(48000, 1, -20));
        const auto reference = referenceRender(source, dir.path() / "reference.wav", uri, {});

        constexpr std::int64_t heard = 32768;
        const auto capture = playedThrough(source, 1, 1.0, chainOf({pluginSlot(uri, "Stateful")}), heard);
        ASSERT_GE(capture.size(), std::size_t(heard));
        const auto delivered = exportFloatWav(source, dir.path() / "delivery.wav", chainOf({pluginSlot(uri, "Stateful")}));
        ASSERT_GE(delivered.size(), std::size_t(heard));
        for (std::size_t i = 0; i < std::size_t(heard); ++i) {
            ASSERT_EQ(capture[i], reference[i]) << "frame " << i;
            ASSERT_EQ(delivered[i], capture[i]) << "frame " << i;
        }
    }
}

// A delay line that keeps its lines through a reset, as some real delays do,
// mono and stereo: the delivery, tail and all, is lv2apply's render of the
// programme followed by silence, up to its last frame above -90 dBFS, and the
// player plays the same samples from the first frame. With a long feedback
// the line still rings at the tail's 30 s limit: the delivery is faded out
// over its last second there, the reference's samples before it.
TEST(InsertsRealPlugins, ADelayThatKeepsItsLinesDeliversAndPlaysTheReference) {
    PluginHostEnvironment host;
    struct Case {
        int channels;
        double feedback;
        bool ringsPastTheLimit;
    };
    for (const Case c : {Case{1, 0.0, false}, Case{1, 0.97, true}, Case{2, 0.97, true}}) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels, feedback " << c.feedback);
        TempDir dir;
        const auto source = dir.path() / "tone.wav";
        const auto tone = sineSamples(48000, c.channels, -20);
        writeTone(source, c.channels, tone);
        const std::string feedback = std::to_string(c.feedback);
        const auto chain = chainOf(
            {pluginSlot(fixtureDelay(c.channels), "Delay", {{"time", 0.25}, {"feedback", c.feedback}, {"mix", 0.5}})});

        const auto delivered = exportFloatWav(source, dir.path() / "delivery.wav", chain);
        const std::size_t limit = tone.size() + 30 * 48000 * std::size_t(c.channels);
        const auto reference =
            referenceRender(paddedProgramme(dir.path(), c.channels, tone, limit + std::size_t(c.channels)),
                            dir.path() / "reference.wav", fixtureDelay(c.channels),
                            {"time", "0.25", "feedback", feedback, "mix", "0.5"});
        ASSERT_EQ(delivered.size(), throughLastLoudFrame(reference, c.channels, limit))
            << "the tail follows the programme to its last frame above -90 dBFS";
        ASSERT_EQ(delivered.size() == limit, c.ringsPastTheLimit);
        if (c.ringsPastTheLimit) expectTheReferenceFadedAtTheLimit(delivered, reference, c.channels);
        else EXPECT_EQ(firstDifference(delivered, reference, c.channels), "equal");

        constexpr std::int64_t heard = 32768;  // the programme with its first echo
        const auto played = playedThrough(source, c.channels, 1.0, chain, heard);
        ASSERT_GE(played.size(), std::size_t(heard * c.channels));
        EXPECT_EQ(firstDifference({played.begin(), played.begin() + heard * c.channels}, reference, c.channels), "equal");
    }
}

// The render's own output of `tone` followed by `seconds` of silence,
// without a tail of its own: what the chain gives after the programme.
std::vector<float> renderedWithSilence(const fs::path& dir, int channels, std::vector<float> tone, double seconds,
                                       const InsertsConfig& chain) {
    const auto padded = paddedProgramme(dir, channels, tone, tone.size() + std::size_t(seconds * 48000) * std::size_t(channels));
    AudioExporter::InsertsPreRenderParameters p;
    p.workingFile = padded;
    p.applyInserts = true;
    p.inserts = chain;
    p.appendTail = false;
    const auto rendered = AudioExporter::preRenderInserts(p);
    EXPECT_TRUE(rendered);
    if (!rendered) return {};
    auto samples = SampleReader(rendered->url).readAll();
    fs::remove(rendered->url);
    return samples;
}

// A compressor before a reverb shrinks what a lone impulse would ring, and an
// overdrive after it lifts the quiet end of the ring: the delivery keeps the
// tail the chain gives its programme, the chain's own output up to its last
// frame above -90 dBFS, with no step at the end; with the reverb last that is
// lv2apply's render of the programme and silence through the same units.
TEST(InsertsRealPlugins, AReverbInAChainKeepsTheTailTheChainRingsAfterTheProgramme) {
    PluginHostEnvironment host;
    const std::vector<ReferenceUnit> compressorAndReverb{{calfCompressor, {"threshold", "0.0625", "ratio", "8"}},
                                                         {calfReverb, {"decay_time", "2"}}};
    std::vector<ReferenceUnit> withOverdrive = compressorAndReverb;
    withOverdrive.push_back({mdaOverdrive, {"drive", "0.8"}});
    std::size_t reverbTail = 0;
    for (const auto& units : {compressorAndReverb, withOverdrive}) {
        SCOPED_TRACE(units.back().uri);
        TempDir dir;
        const auto source = dir.path() / "tone.wav";
        const auto tone = sineSamples(24000, 2, -6);
        writeTone(source, 2, tone);
        std::vector<AudioEffectSlotConfig> slots;
        for (const auto& unit : units) {
            nlohmann::json ports = nlohmann::json::object();
            for (std::size_t i = 0; i + 1 < unit.controls.size(); i += 2) ports[unit.controls[i]] = std::stod(unit.controls[i + 1]);
            slots.push_back(pluginSlot(unit.uri, unit.uri, ports));
        }
        const auto delivered = exportFloatWav(source, dir.path() / "delivery.wav", chainOf(slots));
        // Long enough for the ring to die away and stay under -90 dBFS for seconds.
        const auto rung = renderedWithSilence(dir.path(), 2, tone, 25, chainOf(slots));
        const std::size_t loud = throughLastLoudFrame(rung, 2, rung.size());
        ASSERT_LT(loud + 2 * 5 * 48000, rung.size()) << "the chain itself falls quiet";
        EXPECT_GT(loud, tone.size() + 2 * 2 * 48000) << "the ring lasts seconds";
        ASSERT_GE(delivered.size(), 2u);
        const float step = std::max(std::abs(delivered.end()[-1]), std::abs(delivered.end()[-2]));
        EXPECT_LT(20 * std::log10(double(step)), -80.0) << "the tail ends in the quiet, without a step";
        float cut = 0;
        for (std::size_t i = delivered.size(); i < rung.size(); ++i) cut = std::max(cut, std::abs(rung[i]));
        EXPECT_LT(20 * std::log10(std::max(double(cut), 1e-30)), -80.0) << "what the delivery leaves out is quiet";
        if (units.size() == 2) {
            // The reverb's instances differ by what rounds away at -160 dBFS; the overdrive lifts that to tens of dB.
            EXPECT_EQ(delivered.size(), loud) << "delivered " << double(delivered.size()) / 96000 << " s of "
                                              << double(loud) / 96000 << " s above -90 dBFS";
            reverbTail = delivered.size();
            const auto reference = referenceChain(paddedProgramme(dir.path(), 2, tone, rung.size()), dir.path(), units);
            ASSERT_EQ(reference.size(), rung.size());
            EXPECT_EQ(throughLastLoudFrame(reference, 2, reference.size()), delivered.size());
            float worst = 0;
            for (std::size_t i = 0; i < delivered.size(); ++i) worst = std::max(worst, std::abs(delivered[i] - reference[i]));
            EXPECT_LT(20 * std::log10(std::max(double(worst), 1e-30)), -140.0) << firstDifference(delivered, reference, 2);
        } else {
            EXPECT_GT(delivered.size(), reverbTail) << "the overdrive lifts the ring's end above -90 dBFS for longer";
        }
    }
}

// The player plays the tail the delivery keeps: through a compressor and a
// reverb it plays on past the programme, at the pace of a sound card, and
// stops where the delivery ends, at the tail's last frame above -90 dBFS,
// with the delivery's samples; its duration is then the delivery's. Through
// an equaliser, whose ring dies at once, it stops where the delivery does too;
// through a delay that still rings at the tail's 30 s limit (played on a card
// eight times as fast) it fades out over the last second as the delivery does.
TEST(InsertsRealPlugins, ThePlayerPlaysTheReverbsTailAsTheDeliveryKeepsIt) {
    PluginHostEnvironment host;
    struct Case {
        InsertsConfig chain;
        double tailSeconds;
        double pace;
    };
    const std::vector<Case> cases{
        {chainOf({pluginSlot(calfCompressor, "Compressor", {{"threshold", 0.0625}, {"ratio", 8.0}}),
                  pluginSlot(calfReverb, "Reverb", {{"decay_time", 2.0}})}),
         2.0, 1.0},
        {chainOf({pluginSlot(x42Fil4, "Equaliser")}), 0.0, 1.0},
        {chainOf({pluginSlot(fixtureDelay(2), "Delay", {{"time", 0.25}, {"feedback", 0.97}, {"mix", 0.5}})}), 30.0,
         8.0}};
    for (const auto& [chain, tailSeconds, pace] : cases) {
        SCOPED_TRACE(chain.slots.back().name);
        TempDir dir;
        const auto source = dir.path() / "tone.wav";
        const auto tone = sineSamples(24000, 2, -6);
        writeTone(source, 2, tone);
        const auto delivered = exportFloatWav(source, dir.path() / "delivery.wav", chain);
        ASSERT_GE(delivered.size(), tone.size() + std::size_t(tailSeconds * 96000)) << "the delivery keeps the tail";
        // The player follows the tail itself, not the delivery's decision.
        insertsTailOwner::forget();

        const auto playback = playedToItsEnd(source, chain, pace);
        ASSERT_TRUE(playback.stopped) << "the player stops once the tail has ended";
        const auto& played = playback.samples;
        EXPECT_EQ(playback.dropouts, 0u);
        EXPECT_EQ(playback.frames, std::int64_t(delivered.size() / 2))
            << "played " << double(playback.frames) / 48000 << " s, delivered " << double(delivered.size()) / 96000 << " s";
        EXPECT_NEAR(playback.duration, double(delivered.size()) / 96000, 1.0 / 48000);
        ASSERT_GE(played.size(), delivered.size());
        float worst = 0;
        for (std::size_t i = 0; i < delivered.size(); ++i) worst = std::max(worst, std::abs(played[i] - delivered[i]));
        EXPECT_LT(20 * std::log10(std::max(double(worst), 1e-30)), -140.0) << firstDifference(played, delivered, 2);
        for (std::size_t i = delivered.size(); i < played.size(); ++i) ASSERT_EQ(played[i], 0.0f) << "frame " << i / 2;
    }
}

// The loudest channel's RMS over the last `seconds` of interleaved stereo samples, in dBFS.
double tailRMSDB(const std::vector<float>& samples, double seconds) {
    const std::size_t count = std::min(samples.size() / 2, std::size_t(seconds * 48000));
    double loudest = 0;
    for (std::size_t c = 0; c < 2; ++c) {
        double power = 0;
        for (std::size_t i = samples.size() / 2 - count; i < samples.size() / 2; ++i)
            power += double(samples[2 * i + c]) * double(samples[2 * i + c]);
        loudest = std::max(loudest, power / double(std::max<std::size_t>(count, 1)));
    }
    return 10 * std::log10(std::max(loudest, 1e-30));
}

// Chains with a sound of their own on silence: an analogue emulation's random
// hiss, a steady DC offset, each alone and before or after a reverb. Their
// tail ends where what the programme left has sunk to the chain's own level:
// what the chain gives in the half second after the delivery's end, rendered
// on, is no more than 2 dB over what lv2apply's instances of the chain give
// on silence, so nothing is cut while it still rings;
// an offset that a plug-in adds only once it has heard the programme rings
// to the tail's limit and is faded out there, the job's note saying so. The
// player plays every one of them to the frame where the delivery ends, the
// delivery's samples where the chain gives the same samples twice: deciding
// first or taking a decision made on the same programme (the hiss of two
// instances differs, so one decision is made for both).
TEST(InsertsRealPlugins, AChainWithANoiseOfItsOwnEndsItsTailAtItsOwnLevelWherePlayerAndDeliveryEnd) {
    PluginHostEnvironment host;
    const std::string dc = std::string(fixtureURI) + "dc-stereo";
    const std::string dcAfterSignal = std::string(fixtureURI) + "dc-after-signal-stereo";
    enum class Order { playerFirst, deliveryFirst, each };  // `each`: both decide, the chain is not random
    struct Case {
        const char* name;
        std::vector<ReferenceUnit> units;
        Order order;
        double shortest, longest;  // seconds of tail
    };
    const std::vector<Case> cases{
        {"hiss", {{calfTape, {}}}, Order::playerFirst, 0, 0.1},
        {"hiss, then a reverb", {{calfTape, {}}, {calfReverb, {}}}, Order::deliveryFirst, 1.0, 8},
        {"a reverb, then hiss", {{calfReverb, {}}, {calfTape, {}}}, Order::playerFirst, 1.0, 8},
        {"an offset", {{dc, {}}}, Order::each, 0, 0},
        {"an offset, then a reverb", {{dc, {}}, {calfReverb, {}}}, Order::each, 0.5, 8},
        {"an offset once signal came", {{dcAfterSignal, {}}}, Order::each, 30, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto source = dir.path() / "tone.wav";
        const auto tone = sineSamples(24000, 2, -6);
        writeTone(source, 2, tone);
        std::vector<AudioEffectSlotConfig> slots;
        for (const auto& unit : c.units) slots.push_back(pluginSlot(unit.uri, unit.uri));
        const auto chain = chainOf(slots);
        // What the chain gives on silence, once settled.
        const auto silence = dir.path() / "silence.wav";
        writeTone(silence, 2, std::vector<float>(2 * 4 * 48000, 0.0f));
        const double floorDB = tailRMSDB(referenceChain(silence, dir.path(), c.units), 1.0);

        insertsTailOwner::forget();
        std::vector<float> delivered;
        std::vector<std::string> notes;
        PlayedToItsEnd playback;
        const auto deliver = [&] { delivered = exportFloatWav(source, dir.path() / "delivery.wav", chain, &notes); };
        const double pace = c.shortest >= 30 ? 8 : 4;
        if (c.order == Order::deliveryFirst) deliver();
        playback = playedToItsEnd(source, chain, pace);
        if (c.order == Order::each) insertsTailOwner::forget();
        if (c.order != Order::deliveryFirst) deliver();

        ASSERT_TRUE(playback.stopped) << "the player stops once the tail has ended";
        EXPECT_EQ(playback.dropouts, 0u);
        const double tailSeconds = double(delivered.size() / 2 - 24000) / 48000;
        EXPECT_EQ(playback.frames, std::int64_t(delivered.size() / 2))
            << "played " << double(playback.frames) / 48000 << " s, delivered " << double(delivered.size()) / 96000 << " s";
        EXPECT_NEAR(playback.duration, double(delivered.size()) / 96000, 1.0 / 48000);
        EXPECT_GE(tailSeconds, c.shortest - 1e-9);
        EXPECT_LE(tailSeconds, c.longest + 1e-9);
        if (c.order == Order::each) {
            ASSERT_GE(playback.samples.size(), delivered.size());
            float worst = 0;
            for (std::size_t i = 0; i < delivered.size(); ++i)
                worst = std::max(worst, std::abs(playback.samples[i] - delivered[i]));
            EXPECT_LT(20 * std::log10(std::max(double(worst), 1e-30)), -140.0)
                << firstDifference(playback.samples, delivered, 2);
        }
        if (c.longest >= 30) {
            EXPECT_EQ(notesOf(notes, "inserts.note.tailFaded"), 1) << ::testing::PrintToString(notes);
            EXPECT_LT(20 * std::log10(std::max(std::abs(double(delivered.end()[-1])), 1e-30)), -80.0) << "faded, no step";
        } else {
            EXPECT_EQ(notesOf(notes, "inserts.note.tailFaded"), 0) << ::testing::PrintToString(notes);
            // What the chain gives after the delivery's end, when it renders on: its own level.
            auto rung = renderedWithSilence(dir.path(), 2, tone, 4, chain);
            ASSERT_GE(rung.size(), delivered.size() + 2 * 24000);
            rung.resize(delivered.size() + 2 * 24000);
            EXPECT_LE(tailRMSDB(rung, 0.5), floorDB + 2.0)
                << "the tail ends where the chain is down to its own level, " << floorDB << " dBFS";
        }
    }
}

// A stereo source through a chain of two stereo plug-ins, the fixture delay
// and a widener that mixes the channels: the delivery is lv2apply's render
// through one and then the other, and the player plays it.
TEST(InsertsRealPlugins, AStereoChainDeliversAndPlaysTheReferenceChain) {
    PluginHostEnvironment host;
    TempDir dir;
    const auto source = dir.path() / "tone.wav";
    const auto tone = sineSamples(48000, 2, -20);
    writeTone(source, 2, tone);
    const auto chain = chainOf({pluginSlot(fixtureDelay(2), "Delay", {{"time", 0.25}, {"feedback", 0.5}, {"mix", 0.5}}),
                                pluginSlot(mdaStereo, "Stereo", {{"width", 0.9}, {"delay", 0.43}})});

    const auto delivered = exportFloatWav(source, dir.path() / "delivery.wav", chain);
    ASSERT_GT(delivered.size(), tone.size()) << "the echoes follow the programme";
    const auto reference = referenceChain(paddedProgramme(dir.path(), 2, tone, delivered.size()), dir.path(),
                                          {{fixtureDelay(2), {"time", "0.25", "feedback", "0.5", "mix", "0.5"}},
                                           {mdaStereo, {"width", "0.9", "delay", "0.43"}}});
    ASSERT_EQ(delivered.size(), reference.size());
    EXPECT_EQ(firstDifference(delivered, reference, 2), "equal");

    constexpr std::int64_t heard = 32768;
    const auto played = playedThrough(source, 2, 1.0, chain, heard);
    ASSERT_GE(played.size(), std::size_t(2 * heard));
    EXPECT_EQ(firstDifference({played.begin(), played.begin() + 2 * heard}, reference, 2), "equal");
}

// An MP3 delivery through a delay whose long feedback keeps the tail probe's
// echoes in its line, of a programme silent for its first second: decoded by
// ffmpeg, its first second holds nothing (up to an MP3 frame's spread of the
// tone's onset), and ffmpeg's meter reads the target.
TEST(InsertsRealPlugins, ALossyDeliveryThroughADelayHoldsNothingBeforeTheProgramme) {
    PluginHostEnvironment host;
    TempDir dir;
    const auto source = dir.path() / "late.wav";
    auto programme = sineSamples(2 * 48000, 2, -30);
    std::fill(programme.begin(), programme.begin() + 2 * 48000, 0.0f);
    writeTone(source, 2, programme);
    for (const auto& [format, name] : {std::pair{AudioFormatOption::mp3, "delivery.mp3"},
                                       std::pair{AudioFormatOption::m4a, "delivery.m4a"}}) {
        SCOPED_TRACE(name);
        PlanInputs inputs;
        inputs.audioFormat = format;
        inputs.loudness = makeLoudnessTarget({LoudnessOption::euBroadcast, "", "", false}, false);
        const auto plan = PlanBuilding::audioConversionPlan(inputs, AACEncoderCapabilities::sampleRateRanges());
        ASSERT_TRUE(plan && plan->loudness);
        AudioExporter::ExportParameters p;
        p.source = source;
        p.destination = dir.path() / name;
        p.plan = *plan;
        p.applyInserts = true;
        p.preRenderInserts = AudioExporter::insertsPreRenderStep(
            chainOf({pluginSlot(fixtureDelay(2), "Delay", {{"time", 0.25}, {"feedback", 0.97}, {"mix", 0.5}})}));
        p.threads = LoudnessAnalyzer::ThreadBudget{2, nullptr};
        AudioExporter::exportAudio(p);

        const auto decoded = dir.path() / (std::string(name) + ".f32");
        ASSERT_TRUE(runFFmpeg({"-i", p.destination.string(), "-f", "f32le", "-c:a", "pcm_f32le", decoded.string()}));
        std::vector<float> samples(fs::file_size(decoded) / sizeof(float));
        std::ifstream(decoded, std::ios::binary)
            .read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
        // 50 ms are left for a coded frame's spread of the tone's onset.
        const std::size_t before = 2 * std::size_t(0.95 * 48000);
        ASSERT_GT(samples.size(), before);
        float peak = 0;
        for (std::size_t i = 0; i < before; ++i) peak = std::max(peak, std::abs(samples[i]));
        EXPECT_LT(20 * std::log10(std::max(peak, 1e-12f)), -80.0) << "the first second is silent";
        const auto level = ffmpegLoudness(p.destination);
        ASSERT_TRUE(level);
        EXPECT_NEAR(level->integratedLUFS, plan->loudness->lufs, 0.1);
    }
}

// An export keeps the chain's tail after the sound; a media job, whose picture
// fixes the length, asks for none.
TEST(InsertsRealPlugins, TheExportsRenderKeepsTheTailAndAJobsDoesNot) {
    PluginHostEnvironment host;
    TempDir dir;
    const auto source = dir.path() / "tone.wav";
    writeTone(source, 2, sineSamples(4800, 2, -12));
    AudioExporter::InsertsPreRenderParameters p;
    p.workingFile = source;
    p.applyInserts = true;
    p.inserts = chainOf({echoSlot(100, 0.5)});
    for (const bool tail : {true, false}) {
        p.appendTail = tail;
        const auto rendered = AudioExporter::preRenderInserts(p);
        ASSERT_TRUE(rendered);
        // Echoes every 4800 frames, each at half the level: 12 of the -12 dBFS tone's stand above -90 dBFS.
        if (tail) {
            EXPECT_GT(rendered->appendedTailFrames, 11 * 4800);
            EXPECT_LE(rendered->appendedTailFrames, 12 * 4800);
        } else {
            EXPECT_EQ(rendered->appendedTailFrames, 0);
        }
        EXPECT_EQ(SampleReader(rendered->url).readAll().size(), std::size_t(2 * (4800 + rendered->appendedTailFrames)));
        fs::remove(rendered->url);
    }
}

// A plug-in that crashes during the export's insert render fails it with the
// helper's account; the render file is gone and no helper is left.
TEST(InsertsRealPlugins, ACrashDuringTheExportsInsertRenderLeavesNoFile) {
    PluginHostEnvironment host;
    TempDir dir;
    const auto source = dir.path() / "tone.wav";
    writeTone(source, 1, sineSamples(9600, 1, -12));
    const auto chain = chainOf({pluginSlot(std::string(fixtureURI) + "crash", "Crash")});
    EXPECT_THROW(AudioExporter::preRenderInserts({source, true, chain, {}, {}, {}}), InsertsHostError);
    EXPECT_TRUE(renderFilesLeft().empty()) << ::testing::PrintToString(renderFilesLeft());
    EXPECT_TRUE(childProcesses().empty());
}

TEST(InsertsRealPlugins, NoDelayNullsAgainstItsSourceOnceItsLatencyIsProbed) {
    PluginHostEnvironment host;
    InsertsAudioBuffer input;
    const auto tone = sineSamples(20000, 1, -6);
    input.channels = {tone};
    input.frameLength = 20000;
    std::vector<float> samples;
    const auto outcome = renderBufferThroughInserts(
        true, {pluginSlot(x42NoDelay, "No Delay", {{"delay", 480.0}})}, 48000, 1, 20000, true, false, input,
        [&](const InsertsAudioBuffer& block) { appendInterleavedSamples(block, 1, samples); });
    EXPECT_EQ(outcome.totalLatencyFrames, 480);
    ASSERT_EQ(samples.size(), tone.size());
    float worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) worst = std::max(worst, std::abs(samples[i] - tone[i]));
    EXPECT_EQ(worst, 0.0f);
}

// A state taken from one helper, put into a fresh one, renders the same samples.
TEST(InsertsRealPlugins, Fil4StateSavedInOneHelperRendersAlikeInAnother) {
    PluginHostEnvironment host;
    const AudioUnitID fil4 = pluginCodes(x42Fil4);
    const auto tone = sineSamples(8192, 2, -12);
    const auto renderIn = [&](InsertsRenderHelper& helper) {
        helper.call({{"op", "activate"}}, std::chrono::seconds(20));
        helper.beginBlocks();
        std::vector<float> out;
        for (std::uint32_t block = 0; block < 2; ++block) {
            for (std::uint32_t c = 0; c < 2; ++c)
                for (std::uint32_t i = 0; i < 4096; ++i) helper.input(c)[i] = tone[(block * 4096 + i) * 2 + c];
            EXPECT_EQ(helper.renderBlock(4096, nullptr, std::chrono::seconds(20)), InsertsRenderHelper::BlockResult::done);
            for (std::uint32_t c = 0; c < 2; ++c) out.insert(out.end(), helper.output(c), helper.output(c) + 4096);
        }
        helper.endBlocks();
        return out;
    };

    InsertsRenderHelper first(48000, 2, 4096);
    InsertsHostedUnit original = instantiate(first, fil4, "EQ", std::chrono::seconds(20));
    for (const auto& [symbol, value] : std::vector<std::pair<std::string, double>>{
             {"sec1", 1}, {"gain1", 9.5}, {"freq1", 1200}, {"HighPass", 1}, {"HPfreq", 140}, {"gain", -3}})
        first.call({{"op", "setPort"}, {"index", 0}, {"symbol", symbol}, {"value", value}}, std::chrono::seconds(20));
    const auto saved = captureAudioUnitState(original);
    ASSERT_TRUE(saved);
    const auto expected = renderIn(first);

    InsertsRenderHelper second(48000, 2, 4096);
    InsertsHostedUnit restored = instantiate(second, fil4, "EQ", std::chrono::seconds(20));
    restoreAudioUnitState(saved, restored, "EQ");
    EXPECT_TRUE(audioUnitStatesEqual(captureAudioUnitState(restored), saved));
    EXPECT_EQ(renderIn(second), expected);

    InsertsRenderHelper fresh(48000, 2, 4096);
    instantiate(fresh, fil4, "EQ", std::chrono::seconds(20));
    EXPECT_NE(renderIn(fresh), expected) << "the settings make a difference";
}

}  // namespace
}  // namespace tarvello

