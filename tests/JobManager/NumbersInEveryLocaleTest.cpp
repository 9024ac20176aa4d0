// The numbers the program writes into names and into files that users and
// other programs read are the same under every locale: the windows run under
// the environment's LC_NUMERIC, which in Germany writes a decimal comma.
#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/Export/LoudnessTargetBuilding.h"
#include "Tarvello/Media/Multichannel/DownmixEinstellungen.h"
#include "Tarvello/NameShift/NameShiftRenamePlan.h"
#include "Tarvello/NameShift/NameShiftRenamer.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "support/Locales.h"
#include "support/LocalTime.h"
#include "support/MediaFixtures.h"
#include "support/NameShiftFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;

struct EveryLocaleLanguage {
    explicit EveryLocaleLanguage(std::string language) { setLanguageOverride(std::move(language)); }
    ~EveryLocaleLanguage() { setLanguageOverride(""); }
};

// Every token of the renaming that holds a number, on files of 2.5125 s; an
// existing file has no audio name of its own and no loudness target.
constexpr const char* everyNumberPattern = "{length}_{length-s}_{length-tc}_{channels}_{format}_{01}";

struct NamingFixture {
    testing::TempDir dir;
    fs::path source = dir / "src" / "Spot.wav";
    fs::path existing = dir / "existing" / "Take.wav";

    NamingFixture() {
        fs::create_directories(source.parent_path());
        fs::create_directories(existing.parent_path());
        testing::writeSineWav(source, 8000, 2, 20100, -20, 440);
        testing::writeSineWav(existing, 8000, 1, 20100, -20, 440);
    }

    // What the program names: a delivered audio file, an existing file
    // renamed, the downmix's name token and the render tool's scores.
    std::vector<std::string> names() const {
        NameShiftRules rules = testing::rebuildRules(std::string("{audio}_") + everyNumberPattern + "_{loudness}");
        rules.correctSpelling = false;
        NameShiftRules existingRules = testing::rebuildRules(everyNumberPattern);
        existingRules.correctSpelling = false;
        LoudnessChoice choice;
        choice.loudness = LoudnessOption::custom;
        choice.customLUFSText = "-23.5";
        choice.customTruePeakText = "-1.5";
        AudioConversionPlan plan;
        plan.codec = AudioConversionPlan::Codec::pcm();
        plan.fileExtension = "wav";
        plan.loudness = makeLoudnessTarget(choice, false);
        OutputPlanner::NameOptions options;
        options.technical = true;
        options.nameShift = rules;
        options.date = testing::localTime(2025, 3, 3, 9, 5);
        std::vector<std::string> texts{
            JobManager::planAudioFileOutputURL(source, plan, {}, dir / "out", options, 0).filename().string()};

        const std::vector<NameShiftRenameCandidate> candidates{{"take", existing, NameShiftRenameCandidate::Kind::file, ""}};
        const auto survey = NameShiftRenamer::surveyFolders(candidates, {}, true);
        for (const auto& renamed : NameShiftRenamer::plan(candidates, existingRules, options.date, survey.existing,
                                                          survey.caseSensitiveFolders, survey.inUse, survey.mediaFacts, {}))
            texts.push_back(renamed.decision.newName);

        DownmixEinstellungen downmix;
        downmix.centerDB = -4.5;
        downmix.surroundDB = -6;
        downmix.lfeDB = -10.5;
        texts.push_back(downmix.fileNameToken(Kanalbelegung::fuenfEinsFilm()).value_or("none"));
        texts.push_back(semanticEvidenceArgument(VadeziSemanticEvidence::clamped(0.25, 0.5, 0.125, 0.75, 0.0625, 1)));
        return texts;
    }
};

TEST(NumbersInEveryLocale, NamesAreWrittenAlikeUnderEveryLocale) {
    const auto german = testing::germanLocale();
    ASSERT_TRUE(german) << "no German locale, and none could be made with localedef";
    NamingFixture fixture;
    std::vector<std::string> plain;
    {
        testing::ScopedProcessLocale english("C.UTF-8");
        ASSERT_TRUE(english.active());
        plain = fixture.names();
    }
    testing::ScopedProcessLocale comma(*german);
    ASSERT_TRUE(comma.active());
    ASSERT_EQ(testing::ScopedProcessLocale::decimalPoint(), ",") << "the German locale writes a decimal comma";
    EXPECT_EQ(fixture.names(), plain);
    ASSERT_EQ(plain.size(), 4u);
    EXPECT_TRUE(plain[0].starts_with("Spot_2.51s_3s_") && plain[0].ends_with("_Stereo_WAV_01_-23.5LUFS.wav")) << plain[0];
    EXPECT_TRUE(plain[1].starts_with("2.51s_3s_") && plain[1].ends_with("_Mono_WAV_01.wav")) << plain[1];
    EXPECT_EQ(plain[2], "51-LoRo-C4.5-S6-LFE10.5");
}

// A job of every kind of processing line that holds a number, reported in
// both languages: each report reads the same under every locale.
TEST(NumbersInEveryLocale, JobListReportsAreWrittenAlikeUnderEveryLocale) {
    const auto german = testing::germanLocale();
    ASSERT_TRUE(german) << "no German locale, and none could be made with localedef";
    ManagerHarness h;
    JobSpec spec;
    spec.sourceVideoURL = h.dir / "Pic.mov";
    spec.sourceAudioURL = h.dir / "Mix.wav";
    spec.outputURL = h.dir / "Pic out.mov";
    spec.audioPlan = AudioConversionPlan{};
    spec.audioPlan->sampleRate = 44100;
    spec.audioPlan->pcmBitDepth = 24;
    spec.audioPlan->loudness = LoudnessTarget{};
    spec.audioPlan->loudness->lufs = -23.5;
    spec.audioPlan->loudness->truePeakCeiling = -1.25;
    auto job = h.job(spec);
    job->setAudioStartOffset(0.25);
    const auto when = testing::localTime(2025, 3, 3, 9, 5);
    for (const std::string language : {"en", "de"}) {
        EveryLocaleLanguage shown(language);
        std::string plain;
        {
            testing::ScopedProcessLocale english("C.UTF-8");
            plain = JobManager::jobListReport({job}, when);
        }
        testing::ScopedProcessLocale comma(*german);
        ASSERT_EQ(testing::ScopedProcessLocale::decimalPoint(), ",");
        EXPECT_EQ(JobManager::jobListReport({job}, when), plain) << language;
    }
}

}  // namespace
}  // namespace tarvello
