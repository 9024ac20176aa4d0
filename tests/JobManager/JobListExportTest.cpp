#include <gtest/gtest.h>

#include <sys/stat.h>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "support/LocalTime.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;

// Runs a task without a value to its end.
QCoro::Task<bool> exportEnded(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

struct LanguageScope {
    explicit LanguageScope(std::string language) { setLanguageOverride(std::move(language)); }
    ~LanguageScope() { setLanguageOverride(""); }
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_TRUE(line.empty()) << "the text ends with a line feed";
    return lines;
}

AudioConversionPlan plan(AudioConversionPlan::Codec codec, std::optional<double> rate, std::optional<std::int64_t> depth = {},
                         bool isFloat = false) {
    AudioConversionPlan p;
    p.codec = codec;
    p.sampleRate = rate;
    p.pcmBitDepth = depth;
    p.pcmIsFloat = isFloat;
    return p;
}

TEST(JobListExport, FormatsDescribePlansInTheReportLanguage) {
    using Codec = AudioConversionPlan::Codec;
    LanguageScope english("en");
    const struct {
        AudioConversionPlan plan;
        std::string text;
    } cases[] = {
        {plan(Codec::pcm(), 48000, 24), "PCM 24-bit, 48 kHz"},
        {plan(Codec::aac(256), 44100), "AAC 256 kbit/s, 44.1 kHz"},
        {plan(Codec::pcm(), std::nullopt, 32, true), "PCM 32-bit float"},
        {plan(Codec::pcm(), std::nullopt), "PCM"},
        {plan(Codec::mp3(320), 48000), "MP3 320 kbit/s, 48 kHz"},
        {plan(Codec::oggVorbis(192), std::nullopt), "Ogg (Vorbis) 192 kbit/s"},
        {plan(Codec::opus(96), std::nullopt), "Opus 96 kbit/s"},
        {plan(Codec::g711uLaw(), 8000), "G.711 \u00b5-law, 8 kHz"},
        {plan(Codec::g711aLaw(), std::nullopt), "G.711 A-law"},
        {plan(Codec::flac(), 96000, 24), "FLAC 24-bit, 96 kHz"},
        {plan(Codec::flac(), std::nullopt), "FLAC"},
        {plan(Codec::pcm(), 192000, 16), "PCM 16-bit, 192 kHz"},
    };
    for (const auto& c : cases) EXPECT_EQ(JobManager::audioFormatDescription(c.plan), c.text);

    LoudnessTarget target;
    target.lufs = -23;
    target.truePeakCeiling = -1;
    // Levels as the job's notes write them: one minus sign, the unit after a no-break space.
    EXPECT_EQ(JobManager::loudnessDescription(target), "\u201323.0\u00A0LUFS-I \u00b7 True Peak \u2264 \u20131.0\u00A0dBTP");
    target.peakIsSamplePeak = true;
    target.mode = LoudnessTarget::Mode::rmsDBFS;
    target.lufs = -20.26;
    EXPECT_EQ(JobManager::loudnessDescription(target), "\u201320.3\u00A0dBFS RMS \u00b7 Peak \u2264 \u20131.0\u00A0dBFS");
    // A ceiling is written as it was set: -0.25 stays -0.25, -1 is -1.0.
    target.peakIsSamplePeak = false;
    target.mode = LoudnessTarget::Mode::integratedLUFS;
    for (const auto& [ceiling, text] : std::vector<std::pair<double, std::string>>{
             {-0.25, "\u20130.25"}, {-0.1, "\u20130.1"}, {-2, "\u20132.0"}, {-1.5, "\u20131.5"}, {-0.05, "\u20130.05"}}) {
        target.truePeakCeiling = ceiling;
        EXPECT_EQ(JobManager::loudnessDescription(target), "\u201320.3\u00A0LUFS-I \u00b7 True Peak \u2264 " + text + "\u00A0dBTP");
    }
    target.mode = LoudnessTarget::Mode::rmsDBFS;
    target.truePeakCeiling.reset();
    EXPECT_EQ(JobManager::loudnessDescription(target), "\u201320.3\u00A0dBFS RMS");
    // The report and a row's note write one level alike.
    LoudnessOutcome outcome;
    outcome.measuredLevel = -25.6;
    outcome.appliedGainDB = 2.6;
    outcome.targetLevel = -23;
    const std::string note = JobManager::loudnessNotes(outcome).front();
    target.mode = LoudnessTarget::Mode::integratedLUFS;
    target.lufs = -23;
    EXPECT_NE(note.find("\u201323.0\u00A0"), std::string::npos) << note;
    EXPECT_EQ(JobManager::loudnessDescription(target).substr(0, std::string("\u201323.0\u00A0").size()), "\u201323.0\u00A0");
    EXPECT_EQ(JobManager::formatDecimal(12345.678, 2), "12345.68") << "no grouping";

    LanguageScope german("de");
    EXPECT_EQ(JobManager::audioFormatDescription(plan(Codec::aac(256), 44100)), "AAC 256 kbit/s, 44,1 kHz");
    // A depth is written as each language writes it.
    EXPECT_EQ(JobManager::audioFormatDescription(plan(Codec::pcm(), 48000, 24)), "PCM 24 Bit, 48 kHz");
    EXPECT_EQ(JobManager::audioFormatDescription(plan(Codec::pcm(), std::nullopt, 32, true)), "PCM 32 Bit Float");
    EXPECT_EQ(JobManager::audioFormatDescription(plan(Codec::flac(), std::nullopt, 16)), "FLAC 16 Bit");
    EXPECT_EQ(JobManager::formatLevel(-0.25), "\u20130,25");
    EXPECT_EQ(JobManager::formatDecimal(0.5, 2), "0,50");
}

TEST(JobListExport, StatusTexts) {
    LanguageScope english("en");
    const std::string failed = localized("status.failed");
    EXPECT_EQ(JobManager::reportStatusText(JobState::failed("Disk full")), failed + " \u2014 Disk full");
    EXPECT_EQ(JobManager::reportStatusText(JobState::failed("")), failed);
    EXPECT_EQ(JobManager::reportStatusText(JobState::running(0.4)), localized("export.jobs.notAvailable"));
    EXPECT_EQ(JobManager::reportStatusText(JobState::waiting()), localized("export.jobs.notAvailable"));
    EXPECT_EQ(JobManager::reportStatusText(JobState::done()), localized("export.jobs.status.finished"));
    EXPECT_EQ(JobManager::reportStatusText(JobState::cancelled()), localized("status.cancelled"));
}

TEST(JobListExport, ReportListsEveryJobLineByLine) {
    LanguageScope english("en");
    ManagerHarness h;
    const auto when = testing::localTime(2025, 3, 3, 9, 5);

    const auto empty = splitLines(JobManager::jobListReport({}, when));
    ASSERT_EQ(empty.size(), 4u);
    EXPECT_EQ(empty[0], localized("export.jobs.title"));
    EXPECT_EQ(empty[1], "");
    EXPECT_NE(empty[2].find("2025"), std::string::npos);
    EXPECT_EQ(empty[3], localizedFormat("export.jobs.count", {std::int64_t{0}}));

    // A picture conversion that produced its file under another name, with notes.
    JobSpec pictureSpec;
    pictureSpec.sourceVideoURL = h.dir / "Reel 1.mov";
    pictureSpec.outputURL = h.dir / "Reel 1 out.mov";
    pictureSpec.videoPlan = VideoConversionPlan{};
    pictureSpec.videoPlan->codec = VideoConversionPlan::Codec::dnxhdMXF;
    auto picture = h.job(pictureSpec);
    picture->setProducedURL(h.dir / "Reel 1 out 2.mov");
    picture->setNotes({"first note", "second note"});
    picture->setState(JobState::failed("Disk full"));

    // Audio laid into a picture: untouched picture, tracks, an offset.
    JobSpec pairSpec;
    pairSpec.sourceVideoURL = h.dir / "Pic.mov";
    pairSpec.sourceAudioURL = h.dir / "Mix.wav";
    pairSpec.outputURL = h.dir / "Pic out.mov";
    pairSpec.audioPlan = plan(AudioConversionPlan::Codec::pcm(), 48000, 24);
    pairSpec.audioPlan->loudness = LoudnessTarget{};
    pairSpec.audioPlan->loudness->lufs = -23;
    pairSpec.additionalTrackURLs = {h.dir / "a.wav", h.dir / "b.wav"};
    auto pair = h.job(pairSpec);
    pair->setAudioStartOffset(0.5);

    // An extraction never reports its picture.
    JobSpec extractionSpec;
    extractionSpec.sourceVideoURL = h.dir / "Film.mov";
    extractionSpec.outputURL = h.dir / "Film.wav";
    extractionSpec.isAudioExtraction = true;
    auto extraction = h.job(extractionSpec);

    const auto lines = splitLines(JobManager::jobListReport({picture, pair, extraction}, when));
    const std::string na = localized("export.jobs.notAvailable");
    const std::vector<std::string> first{"", "", "JOB 1", "",
                                         localized("export.jobs.field.status"),
                                         localized("status.failed") + " \u2014 Disk full", "",
                                         localized("export.jobs.field.sourceAudio"), na, "",
                                         localized("export.jobs.field.sourceVideo"), "Reel 1.mov", "",
                                         localized("export.jobs.field.output"), "Reel 1 out 2.mov", "",
                                         localized("export.jobs.field.outputFolder"), h.dir.path().string(), "",
                                         localized("export.jobs.field.processing"),
                                         localizedFormat("export.jobs.processing.videoFormat", {"DNxHD/DNxHR (MXF)"}), "",
                                         localized("export.jobs.field.notes"), "first note", "second note"};
    ASSERT_GE(lines.size(), 4 + first.size());
    EXPECT_EQ(lines[3], localizedFormat("export.jobs.count", {std::int64_t{3}}));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 4, lines.begin() + 4 + static_cast<long>(first.size())), first);

    EXPECT_EQ(JobManager::processingLines(*pair),
              (std::vector<std::string>{
                  localizedFormat("export.jobs.processing.audioFormat", {"PCM 24-bit, 48 kHz"}),
                  localizedFormat("export.jobs.processing.loudness", {"\u201323.0\u00A0LUFS-I"}),
                  localized("export.jobs.processing.videoUntouched"),
                  localizedFormat("export.jobs.processing.stackSum", {std::int64_t{2}}),
                  localizedFormat("export.jobs.processing.ffoaOffset", {"0.50"}),
              }));
    EXPECT_TRUE(JobManager::processingLines(*extraction).empty());
    // The extraction is the last job: its output and its folder close the report.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{"Film.wav", "", localized("export.jobs.field.outputFolder"), h.dir.path().string()}));

    // The default names carry the same stamp in every language.
    const std::string stamp = " \u2013 2025-03-03 09.05.txt";
    EXPECT_EQ(JobManager::jobListFileName(when), localized("export.jobs.title") + stamp);
    LanguageScope german("de");
    EXPECT_EQ(JobManager::unmatchedAudioFileName(when), localized("export.unmatched.title") + stamp);
    const auto unmatched = splitLines(JobManager::unmatchedAudioReport({{"Take 3.wav", {"no picture", "48 kHz"}}}, when));
    ASSERT_EQ(unmatched.size(), 9u);
    EXPECT_EQ(unmatched[0], localized("export.unmatched.title"));
    EXPECT_EQ(unmatched[3], localizedFormat("export.unmatched.count", {std::int64_t{1}}));
    EXPECT_EQ(std::vector<std::string>(unmatched.begin() + 4, unmatched.end()),
              (std::vector<std::string>{"", "", "Take 3.wav", "no picture", "48 kHz"}));
}

QCoro::Task<std::optional<fs::path>> answer(std::optional<fs::path> chosen) { co_return chosen; }

// Drives the save: the panel answers `chosen`; alerts and opened files are recorded.
struct SaveRun {
    ManagerHarness h;
    std::optional<fs::path> chosen;
    bool opens = true;
    std::vector<JobManager::TextReportSavePanel> panels;
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<fs::path> opened;

    SaveRun() {
        auto& m = *h.manager;
        m.textReportSavePanel = [this](JobManager::TextReportSavePanel panel) {
            panels.push_back(std::move(panel));
            return answer(chosen);
        };
        m.showTextReportAlert = [this](const std::string& message, const std::string& info) { alerts.emplace_back(message, info); };
        m.openTextReport = [this](const fs::path& file) {
            opened.push_back(file);
            return opens;
        };
    }
};

TEST(JobListExport, SavingWritesOpensAndReportsFailures) {
    LanguageScope english("en");
    {
        // An empty list still has its report; the panel is offered and the file written and opened,
        // with the mode the user's umask gives.
        testing::ScopedUmask mask(002);
        SaveRun run;
        run.chosen = run.h.dir / "list.txt";
        testing::await(exportEnded(run.h.manager->exportJobList({})));
        ASSERT_EQ(run.panels.size(), 1u);
        EXPECT_EQ(run.panels[0].title, localized("export.jobs.savePanel.title"));
        EXPECT_EQ(run.panels[0].message, run.panels[0].title);
        EXPECT_EQ(run.panels[0].prompt, localized("export.savePanel.prompt"));
        EXPECT_TRUE(run.panels[0].suggestedName.ends_with(".txt"));
        const auto written = readFile(*run.chosen);
        ASSERT_TRUE(written) << (run.alerts.empty() ? "" : run.alerts[0].second);
        EXPECT_EQ(splitLines(*written).size(), 4u);
        EXPECT_EQ(fs::status(*run.chosen).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                      fs::perms::others_read);
        EXPECT_EQ(run.opened, std::vector<fs::path>{*run.chosen});
        EXPECT_TRUE(run.alerts.empty());
    }
    {
        // Cancelled panel: nothing written, nothing said.
        SaveRun run;
        testing::await(exportEnded(run.h.manager->exportUnmatchedAudio({})));
        EXPECT_EQ(run.panels.size(), 1u);
        EXPECT_TRUE(run.opened.empty());
        EXPECT_TRUE(run.alerts.empty());
    }
    {
        // A folder that cannot take the file: the save alert with the system's reason, nothing opened.
        SaveRun run;
        run.chosen = run.h.dir / "missing folder" / "list.txt";
        testing::await(exportEnded(run.h.manager->exportJobList({})));
        ASSERT_EQ(run.alerts.size(), 1u);
        EXPECT_EQ(run.alerts[0].first, localized("export.jobs.error.save.title"));
        EXPECT_FALSE(run.alerts[0].second.empty());
        EXPECT_TRUE(run.opened.empty());
    }
    {
        // Saved but not opened: the file stays, and the open alert says where it is.
        SaveRun run;
        run.chosen = run.h.dir / "kept.txt";
        run.opens = false;
        testing::await(exportEnded(run.h.manager->saveTextReport("line\n", "kept.txt", "Title")));
        EXPECT_EQ(readFile(*run.chosen), std::optional<std::string>("line\n"));
        EXPECT_EQ(run.alerts, (std::vector<std::pair<std::string, std::string>>{
                                  {localized("export.jobs.error.open.title"),
                                   localizedFormat("export.jobs.error.open.where", {run.chosen->string()})}}));
    }
    {
        // An empty text offers no panel.
        SaveRun run;
        testing::await(exportEnded(run.h.manager->saveTextReport("", "x.txt", "Title")));
        EXPECT_TRUE(run.panels.empty());
    }
}

}  // namespace
}  // namespace tarvello
