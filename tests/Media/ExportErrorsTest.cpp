#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"

namespace tarvello {
namespace {

TEST(AudioExportError, DescribesItselfByItsKeyOrItsOwnText) {
    setLanguageOverride("en");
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
            EXPECT_NE(text, c.key) << language;
        }
        EXPECT_EQ(c.error.localizedDescription(), localized(c.key, "en"));
    }
    // Callers catch it as the common base.
    try {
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
    counter.reportNonFinite(collect);
    EXPECT_TRUE(notes.empty());

    std::vector<float> samples{0.5f, std::nanf(""), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), -0.25f,
                               std::numeric_limits<float>::max()};
    counter.add(repairNonFinite(samples));
    EXPECT_EQ(samples, (std::vector<float>{0.5f, 0.0f, 1.0f, -1.0f, -0.25f, std::numeric_limits<float>::max()}));
    EXPECT_EQ(counter.stand(), 3);
    counter.reportNonFinite(nullptr);
    counter.reportNonFinite(collect);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0], localizedFormat("hint.job.nonFiniteSamplesReplaced", {std::string("3")}));
    EXPECT_NE(notes[0].find('3'), std::string::npos);
}

TEST(LimiterLatenz, DropsLeadingSamplesAcrossBlocks) {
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
    LoudnessTarget plain = limited;
    plain.truePeakLimited = false;
    EXPECT_FALSE(AudioExporter::limiterSettings(std::nullopt, 2, 48000, 1.0f));
    EXPECT_FALSE(AudioExporter::limiterSettings(plain, 2, 48000, 1.0f));

    auto settings = AudioExporter::limiterSettings(limited, 0, 8000, 0.5f);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->ceilingDB, -0.25);
    EXPECT_NEAR(std::pow(10.0, settings->ceilingDB / 20), 0.97162795, 1e-8);
    EXPECT_EQ(settings->channels, 1);
    EXPECT_EQ(settings->outputTrimLinear, 0.5f);
    EXPECT_EQ(settings->releaseMs, 120);
    EXPECT_EQ(settings->lookAheadFrames(), 12);
    EXPECT_EQ(AudioExporter::limiterSettings(limited, 2, 1000, 1.0f)->lookAheadFrames(), 8);
    EXPECT_EQ(AudioExporter::limiterSettings(limited, 2, 44100, 1.0f)->lookAheadFrames(), 66);

    limited.truePeakCeiling = -1.0;
    EXPECT_EQ(AudioExporter::limiterSettings(limited, 6, 48000, 1.0f)->ceilingDB, -1.0);
}

}  // namespace
}  // namespace tarvello
