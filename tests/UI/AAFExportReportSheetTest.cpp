// The report sheet of an AAF export job: what it lists for which report, and
// how it looks, light and dark.
#include <gtest/gtest.h>

#include "JobSystem/RecoveryFixtures.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/JobReports/AAFExportReportView.h"
#include "UI/ReferenceImages.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

using json = nlohmann::json;
using Line = AAFExportReportLine;

json fullReport() {
    return {{"sourceEvents", 12},
            {"exportedClips", 10},
            {"categories", {{{"role", "voice"}, {"tracks", 2}, {"clips", 6}}, {{"role", "unclassified"}, {"tracks", 1}, {"clips", 4}}}},
            {"originalFadeSides", 4},
            {"safetyFadeSides", 2},
            {"safetyCrossfadeSides", 0},
            {"categoryCrossfadeSides", 1},
            {"mutedClips", 1},
            {"mediaCount", 5},
            {"clipGains", 3},
            {"clipAutomations", 1},
            {"trackGains", 2},
            {"trackAutomations", 0},
            {"trackPanAutomations", 1},
            {"importLossMessageCount", 3},
            {"importLossDescriptions", {"a", "b", "c"}},
            {"importUnsupportedRenderAffectingCount", 0},
            {"importLossNotices", {{{"kind", "unresolvedClip"}, {"subject", "Door"}}, {{"kind", "unresolvedTrack"}}}},
            {"cleanupMutedClips", 2},
            {"mergedStereoClips", 0},
            {"stereoPairLaneClips", 0},
            {"separatedStereoPairs", json::array()},
            {"markerCount", 2},
            {"mediaPreparation", {{"splitChannels", true}, {"sampleRate", 48000}}}};
}

std::shared_ptr<Job> exportJob(const std::optional<json>& report, JobState state,
                               std::optional<AAFExportVerification::Summary> summary) {
    json coded = testing::aafPayloadJSON(std::filesystem::path("/store") / makeUUIDString(), {});
    if (report)
        coded["report"] = *report;
    else
        coded.erase("report");
    JobSpec spec;
    spec.displayName = "Reel 1 - AAF.aaf";
    spec.outputURL = "/out/Reel 1 - AAF.aaf";
    spec.aafExport = AAFExportJobPayload::decode(coded);
    auto job = std::make_shared<Job>(std::move(spec));
    job->setState(state);
    job->setAAFVerificationSummary(summary);
    return job;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.kind == Line::Kind::divider ? "-" : line.text + (line.value.empty() ? "" : "=" + line.value));
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

TEST(AAFExportReportSheet, StatusAndStatisticsFollowTheJobAndItsReport) {
    testing::uiApplication();
    setLanguageOverride("en");
    const AAFExportVerification::Summary summary{2, 10, 10, 12, 5};
    const std::string verified = localized("aaf.export.report.verified");
    const std::string unpublished = localized("aaf.export.report.unpublished");

    // Done with a summary: verified; done without one, or still running: not yet.
    EXPECT_TRUE(has(texts(aafExportReportLines(*exportJob(fullReport(), JobState::done(), summary))), verified));
    EXPECT_TRUE(has(texts(aafExportReportLines(*exportJob(fullReport(), JobState::done(), std::nullopt))), unpublished));
    const auto running = texts(aafExportReportLines(*exportJob(fullReport(), JobState::running(0.4), summary)));
    EXPECT_TRUE(has(running, unpublished));
    EXPECT_TRUE(has(running, localized("aaf.export.report.clips") + "=10"));

    // No report: scope, status, the unavailable line and no divider.
    const auto bare = aafExportReportLines(*exportJob(std::nullopt, JobState::done(), summary));
    EXPECT_EQ(std::count_if(bare.begin(), bare.end(), [](const Line& l) { return l.kind == Line::Kind::divider; }), 0);
    EXPECT_TRUE(has(texts(bare), localized("aaf.export.report.unavailable")));

    const auto full = texts(aafExportReportLines(*exportJob(fullReport(), JobState::done(), summary)));
    EXPECT_TRUE(has(full, localized("aafExport.sampleRate") + "=48000 Hz"));
    EXPECT_TRUE(has(full, localized("aaf.export.report.cleanupSection")));
    EXPECT_TRUE(has(full, localized("aaf.export.report.stereoMerged") + "=0"));
    EXPECT_FALSE(has(full, localized("aaf.export.report.stereoLanePairs") + "=0"));
    EXPECT_TRUE(has(full, localized("aaf.export.report.stereoLR") + "=0"));
    EXPECT_TRUE(has(full, localized("aaf.stem.other") + "=" + localizedFormat("aaf.export.report.categoryCounts", {"1", "4"})));
    // Three messages, two notices: both notices and the legacy line.
    EXPECT_TRUE(has(full, localized("aaf.loss.legacyDetails")));

    json fewer = fullReport();
    fewer["importLossMessageCount"] = 2;
    fewer.erase("separatedStereoPairs");
    for (const char* key : {"cleanupMutedClips"}) fewer.erase(key);
    const auto second = texts(aafExportReportLines(*exportJob(fewer, JobState::done(), summary)));
    EXPECT_FALSE(has(second, localized("aaf.loss.legacyDetails")));
    EXPECT_TRUE(has(second, localized("aaf.export.report.stereoUnknown")));
    EXPECT_FALSE(has(second, localized("aaf.export.report.cleanupSection")));
    setLanguageOverride("");
}

TEST(AAFExportReportSheet, LooksAsItsReferencesLightAndDark) {
    testing::uiApplication();
    setLanguageOverride("en");
    const auto job = exportJob(fullReport(), JobState::done(), AAFExportVerification::Summary{2, 10, 10, 12, 5});
    for (const auto& [appearance, shade] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
        AAFExportReportView sheet(job);
        setAppearance(&sheet, appearance);
        testing::expectMatchesReference(testing::renderForReference(sheet, false), std::string("aaf-export-report-") + shade);
    }
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
