/*
 * Checks the small parts that the audio export stages share: the error type with its texts, the
 * repair and count of unusable samples, the removal of limiter delay, and the true-peak limiter.
 * The limiter is driven as a chain, in which each processed block passes through the delay remover
 * before it is collected and a final flush yields the frames still held back. The result is then
 * measured by a separate analyzer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {
namespace {

TEST(AudioExportError, DescribesItselfByItsKeyOrItsOwnText) {
    // The descriptions below are compared with the English texts, so the language must not depend
    // on the machine.
    setLanguageOverride("en");
    // The message holds a percent sign and a placeholder to show that free text comes back
    // unchanged and is never run through formatting.
    auto failed = AudioExportError::failed("50% done, %@ left");
    EXPECT_EQ(failed.errorCase(), AudioExportError::Case::failed);
    EXPECT_EQ(failed.localizedDescription(), "50% done, %@ left");
    EXPECT_STREQ(failed.what(), "50% done, %@ left");

    struct Case {
        AudioExportError error;
        AudioExportError::Case expected;
        const char* key;
    };
    const std::vector<Case> cases = {
        {AudioExportError::noAudioTrack(), AudioExportError::Case::noAudioTrack, "error.noAudioTrackInFile"},
        {AudioExportError::cannotCreateReader(), AudioExportError::Case::cannotCreateReader,
         "error.cannotCreateReader.single"},
        {AudioExportError::cannotCreateWriter(), AudioExportError::Case::cannotCreateWriter,
         "error.cannotCreateWriter"},
        {AudioExportError::cancelled(), AudioExportError::Case::cancelled, "error.cancelled"},
        {AudioExportError::fileTooLarge(), AudioExportError::Case::fileTooLarge, "error.export.fileTooLarge"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorCase(), c.expected);
        EXPECT_EQ(c.error.localizationKey(), c.key);
        // Every key has a text in both languages.
        for (const char* language : {"en", "de"}) {
            auto text = localized(c.key, language);
            // Getting the key back counts as a missing translation.
            EXPECT_NE(text, c.key) << language;
        }
        EXPECT_EQ(c.error.localizedDescription(), localized(c.key, "en"));
    }
    // Callers catch it as the common base.
    try {
        // Thrown as the derived type and caught by reference to the base, so the key must still be
        // reachable through LocalizedError.
        throw AudioExportError::noAudioTrack();
    } catch (const LocalizedError& e) {
        EXPECT_EQ(e.localizationKey(), "error.noAudioTrackInFile");
    }
}

TEST(NichtEndlichZaehler, ReportsOneNoteOnlyWhenSamplesWereReplaced) {
    setLanguageOverride("en");
    std::vector<std::string> notes;
    ExportNoteHandler collect = [&](const std::string& note) { notes.push_back(note); };

    NichtEndlichZaehler counter;
    // With nothing counted, the handler must not be called at all.
    counter.reportNonFinite(collect);
    EXPECT_TRUE(notes.empty());

    // Up to 60 dB over full scale a sample is sound; beyond, as the largest
    // float, it is a word no sound holds.
    std::vector<float> samples{0.5f, std::nanf(""), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), -0.25f,
                               std::numeric_limits<float>::max(), 1000.0f, -1000.0f, 1000.001f, -1e4f};
    // The repair works in place and returns how many samples it set to zero. Here that is six:
    // NaN, both infinities, the largest float, 1000.001 and -1e4. Exactly ±1000 stays, since
    // 20·log10(1000) = 60 dB.
    counter.add(repairInvalidSamples(samples));
    EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 0.0f, 0.0f, -0.25f, 0.0f, 1000.0f, -1000.0f, 0.0f, 0.0f}));
    EXPECT_EQ(counter.stand(), 6);
    // A null handler is accepted and does not use up the note: the next call still delivers it.
    counter.reportNonFinite(nullptr);
    counter.reportNonFinite(collect);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::string("6")}));
    EXPECT_NE(notes[0].find('6'), std::string::npos);
}

TEST(LimiterLatenz, DropsLeadingSamplesAcrossBlocks) {
    // The amount is counted in single samples, not frames. Of 5, the first block uses 3 and is
    // emptied, leaving 2; the second loses 4 and 5 and keeps 6 and 7. After that, blocks pass
    // unchanged.
    LimiterLatenz latency{5};
    std::vector<float> block{1, 2, 3};
    latency.verwerfe(block);
    EXPECT_TRUE(block.empty());
    EXPECT_EQ(latency.verbleibend, 2);
    block = {4, 5, 6, 7};
    latency.verwerfe(block);
    EXPECT_EQ(block, (std::vector<float>{6, 7}));
    EXPECT_EQ(latency.verbleibend, 0);
    latency.verwerfe(block);
    EXPECT_EQ(block.size(), 2u);
}

TEST(ExportLimiter, IsMadeOnlyForLimitedTargets) {
    LoudnessTarget limited{LoudnessTarget::Mode::integratedLUFS, -9, std::nullopt, false, true, "-9LUFS"};
    // Differs from the limited target in one flag only, so that flag alone decides whether a
    // limiter is made.
    LoudnessTarget plain = limited;
    plain.truePeakLimited = false;
    EXPECT_FALSE(AudioExporter::makeLimiter(std::nullopt, 2, 48000, 1.0f));
    EXPECT_FALSE(AudioExporter::makeLimiter(plain, 2, 48000, 1.0f));

    // Zero channels are raised to one. The delay fits 1.5 ms of the sample rate, 12 frames at 8000
    // Hz and 66 at 44100 Hz, but has a lower bound: 1000 Hz would give under 2 frames and yields
    // 8.
    auto limiter = AudioExporter::makeLimiter(limited, 0, 8000, 0.5f);
    ASSERT_TRUE(limiter);
    EXPECT_EQ(limiter->channels(), 1);
    EXPECT_EQ(limiter->outputTrimLinear, 0.5f);
    EXPECT_EQ(limiter->latencyFrames(), 12);
    EXPECT_EQ(AudioExporter::makeLimiter(limited, 2, 1000, 1.0f)->latencyFrames(), 8);
    EXPECT_EQ(AudioExporter::makeLimiter(limited, 6, 44100, 1.0f)->latencyFrames(), 66);
}

// A stereo signal far over full scale, with peaks between the samples, run
// through the factory's limiter block by block the way the export stages do.
std::vector<float> limitHotSignal(TruePeakLimiter& limiter, std::int64_t frames) {
    std::vector<float> input(static_cast<size_t>(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        double t = static_cast<double>(i) / 48000;
        input[2 * i] = static_cast<float>(1.6 * std::sin(2 * M_PI * 997 * t) + 0.5 * std::sin(2 * M_PI * 11025 * t + 0.785));
        // At 12 kHz there are four samples per cycle, and the phase of about π/4 puts them near
        // ±0.85 while the wave itself reaches 1.2. A limiter that looked only at sample values
        // would miss this peak.
        input[2 * i + 1] = static_cast<float>(1.2 * std::sin(2 * M_PI * 12000 * t + 0.785));
    }
    // Latency is given in frames, but the buffers are interleaved stereo, hence the factor of two.
    LimiterLatenz latency{2 * limiter.latencyFrames()};
    std::vector<float> output;
    // Steps are whole frames, 1000 at a time, so a block never splits a left and right pair. The
    // last block may be shorter.
    for (size_t offset = 0; offset < input.size(); offset += 2 * 1000) {
        std::vector<float> block(input.begin() + offset, input.begin() + std::min(input.size(), offset + 2 * 1000));
        limiter.process(block);
        latency.verwerfe(block);
        output.insert(output.end(), block.begin(), block.end());
    }
    // The limiter still holds the delayed frames when the input ends. Dropping the delay at the
    // front and adding this tail makes the output as long as the input.
    auto tail = limiter.flush();
    latency.verwerfe(tail);
    output.insert(output.end(), tail.begin(), tail.end());
    return output;
}

TEST(ExportLimiter, HoldsTheTruePeakUnderTheCeilingAfterTheTrim) {
    struct Case {
        std::optional<double> ceiling;
        float trim;
        double expectedCeilingDB;
    };
    // Without a ceiling of its own a target gets -0.25 dB. The trim acts after limiting, so a
    // factor of 0.5 moves a -1 dB ceiling to about -7.02 dB.
    for (const auto& c : {Case{std::nullopt, 1.0f, -0.25}, Case{-1.0, 1.0f, -1.0}, Case{-1.0, 0.5f, -1.0 - 6.0206}}) {
        LoudnessTarget target{LoudnessTarget::Mode::integratedLUFS, -9, c.ceiling, false, true, "-9LUFS"};
        auto limiter = AudioExporter::makeLimiter(target, 2, 48000, c.trim);
        ASSERT_TRUE(limiter);
        // The odd 7 frames make the last block a short one.
        const std::int64_t frames = 48000 / 2 + 7;
        auto output = limitHotSignal(*limiter, frames);
        ASSERT_EQ(output.size(), static_cast<size_t>(frames) * 2);

        Analyzer analyzer(2, 48000);
        analyzer.process(output);
        auto measured = analyzer.finish();
        EXPECT_LE(measured.truePeakDBTP, c.expectedCeilingDB + 0.01) << c.expectedCeilingDB;
        // Limited, not merely attenuated far below the ceiling.
        EXPECT_GT(measured.truePeakDBTP, c.expectedCeilingDB - 0.5) << c.expectedCeilingDB;
    }
}

}  // namespace
}  // namespace tarvello
