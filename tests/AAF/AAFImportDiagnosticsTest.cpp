/*
 * Checks the text report and the JSON form of an AAFImportDiagnostics record. The report tests pin
 * lines by index, so they fix order as well as wording: absent header texts are left out, and
 * filled lists add lines that push later ones down. The coding test turns a record into JSON and
 * back, then drops or mistypes one key at a time to tell optional fields from required ones.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Import/AAFImportDiagnostics.h"

namespace tarvello {
namespace {

TEST(AAFImportDiagnosticsReport, DefaultRecordPrintsEmptyValues) {
    const std::vector<std::string> lines = AAFImportDiagnostics().reportLines();
    // The two header texts and the cleanup, loss and note lines are absent here, which puts the
    // integrity line last, at index 15.
    ASSERT_EQ(lines.size(), 16u);
    EXPECT_EQ(lines[0], "Edit rate: , timecode start ");
    EXPECT_EQ(lines[1], "Bounce start:  ()");
    EXPECT_EQ(lines[4], "Native sample rates: [:]");
    EXPECT_EQ(lines[9], "Events with ambiguous intervals routed to Other: 0");
    EXPECT_EQ(lines[10], "Stereo pairs: 0 (hard-panned L/R 0, side undetermined \u2014 track pan applies 0, "
                         "category conflict \u2014 track pan applies 0)");
    EXPECT_EQ(lines.back(), "Integrity: max 0, RMS 0");
}

TEST(AAFImportDiagnosticsReport, FilledRecordLinesInOrder) {
    AAFImportDiagnostics record;
    record.sourceApplication = "Editor";
    record.compositionName = "Reel 1";
    record.sampleRateDistribution = {{"44100/1", 1}, {"48000/1", 3}};
    record.ambiguousSources = {"Amb A", "Amb B"};
    record.ambiguousEventCount = 2;
    record.cleanupDescriptions = {"e2 duplicate of e1"};
    record.contentLossDescriptions = {"nested effect [/comp/1]"};
    record.renderTargetSampleRate = 48000;
    record.renderTargetReason = "all 4 essences share 48000 Hz";
    record.outputFrames = 96000;
    record.integrityMaxError = 1.5e-7f;
    record.integrityRMSError = 2.25e-8;
    record.notes = {"first note", "second note"};

    std::vector<std::string> lines = record.reportLines();
    EXPECT_EQ(lines[0], "Source application: Editor");
    EXPECT_EQ(lines[1], "Composition: Reel 1");
    EXPECT_EQ(lines[6], "Native sample rates: [\"44100/1\": 1, \"48000/1\": 3]");
    EXPECT_EQ(lines[11], "Events with ambiguous intervals routed to Other: 2 (Amb A, Amb B)");
    // Cleanup lines need a count; the loss lines do not.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  cleanup: e2 duplicate of e1"), 0);
    // Two header lines move the render line from index 14 to 16, and this one loss line moves it
    // on to 17.
    EXPECT_EQ(lines[16], "  lost: nested effect [/comp/1]");
    EXPECT_EQ(lines[17], "Render: 48000 Hz (all 4 essences share 48000 Hz), 96000 frames");
    EXPECT_EQ(lines[18], "Integrity: max 1.5e-07, RMS 2.25e-08");
    EXPECT_EQ(lines[20], "second note");

    // A count other than zero opens the cleanup block: its header comes first, then the
    // descriptions, ahead of the loss lines.
    record.cleanupSilentCount = 1;
    lines = record.reportLines();
    EXPECT_EQ(lines[16], "Cleanup: 0 duplicate(s), 1 silent, 0 mixdown/guide");
    EXPECT_EQ(lines[17], "  cleanup: e2 duplicate of e1");
}

TEST(AAFImportDiagnosticsCoding, OptionalTextsAndRequiredKeys) {
    AAFImportDiagnostics record;
    record.compositionName = "Reel";
    record.semanticCounts = {{"voice", 4}};
    // 0.25 has an exact binary form, so equality after the round trip does not hang on rounding.
    record.integrityMaxError = 0.25f;
    record.notes = {"n"};
    const nlohmann::json coded = record;
    EXPECT_FALSE(coded.contains("sourceApplication"));
    // A newly coded field raises this number, so the test fails until the count is updated.
    EXPECT_EQ(coded.size(), 44u) << "every field but the absent source application";
    EXPECT_EQ(decodeAAFImportDiagnostics(coded, ""), record);

    nlohmann::json withoutOptional = coded;
    withoutOptional.erase("compositionName");
    EXPECT_FALSE(decodeAAFImportDiagnostics(withoutOptional, "").compositionName);
    nlohmann::json withoutNotes = coded;
    withoutNotes.erase("notes");
    EXPECT_ANY_THROW(decodeAAFImportDiagnostics(withoutNotes, ""));
    nlohmann::json mistyped = coded;
    // A digit inside a string must be refused, not converted to a number.
    mistyped["trackCount"] = "3";
    EXPECT_ANY_THROW(decodeAAFImportDiagnostics(mistyped, ""));
}

}  // namespace
}  // namespace tarvello
