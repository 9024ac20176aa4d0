/*
 * Drives the mixer runner with the real bundled tool and with small shell scripts put in its
 * place, and checks what it hands back or throws. A request goes in and the tool gets a hidden
 * work folder in the destination; its lines on standard output, its standard error and its exit
 * status decide whether that folder is published or an error comes out. Errors are flattened to a
 * text with their case number, so a test compares one string. After a failure the destination is
 * expected to hold nothing of the runner's.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <sys/stat.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Vadezi/VadeziMixerToolRunner.h"
#include "VadeziMixer/Export/VadeziPublishedOutput.h"
#include "support/ScopedEnvironment.h"
#include "Vadezi/VadeziMixerProgrammes.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::MixerProgrammes;
using testing::TempDir;

std::vector<std::string> runnerEntries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Counts the timeline files by their name prefix in the workspace folder; 0 after a run with a
// timeline shows that none outlived it.
int timelineFilesLeft() {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(TarvelloTemporaryWorkspace::directory()))
        if (entry.path().filename().string().starts_with("tarvello-cinema-adaptive-")) ++found;
    return found;
}

fs::path fakeTool(const TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    testing::writeText(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

VadeziUpmixRequest runnerRequest(const fs::path& destination) {
    VadeziUpmixRequest request;
    request.sourceURL = MixerProgrammes::shared().at48;
    request.destinationFolder = destination;
    request.configuration = {VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false, VadeziLoudnessMode::trailer,
                             VadeziAnalysisQuality::parametric};
    return request;
}

// The error's case and text, or "ok".
std::string runnerOutcome(const std::function<void()>& body) {
    // Only VadeziUpmixError is caught, so another exception fails the test. A cancellation gives
    // the word "cancelled" in place of its text, followed by "|" and the number of the case.
    try {
        body();
    } catch (const VadeziUpmixError& e) {
        return std::string(e.isCancellation() ? "cancelled" : "") + (e.isCancellation() ? "" : e.text()) + "|" +
               std::to_string(int(e.errorCase()));
    }
    return "ok";
}

std::string caseAndText(VadeziUpmixError::Case c, const std::string& text) { return text + "|" + std::to_string(int(c)); }

TEST(VadeziMixerToolRunner, PublishesTheToolsFolderUnderItsFinalName) {
    TempDir dest;
    fs::create_directory(dest / "Trailer A \u2014 5.1 Vadezi Upmix");  // taken: the next free name
    VadeziUpmixRequest request = runnerRequest(dest.path());
    request.configuration.analysisQuality = VadeziAnalysisQuality::adaptive;
    request.semanticEvidence = VadeziSemanticEvidence{0.8, 0, 0.2, 0, 0.1, 0};
    request.semanticTimeline = VadeziSemanticTimeline{4, 2, 1, {{1, {0.9, 0, 0.1, 0, 0, 0}}, {3, {0.2, 0, 0.9, 0, 0, 0}}}};
    std::vector<std::pair<double, VadeziUpmixPhase>> reports;
    const auto result = [&] {
        // The mask holds only while the tool runs and is restored when this lambda returns. 0777
        // without 027 leaves 0750 for the folder, and 0666 without it leaves 0640 for the files.
        const testing::ScopedUmask mask(027);
        return VadeziMixerToolRunner::run(
            request, testing::mixerTool(), [&](double f, VadeziUpmixPhase p) { reports.emplace_back(f, p); }, {});
    }();
    EXPECT_EQ(result.folder, dest / "Trailer A \u2014 5.1 Vadezi Upmix 2");
    // The folder the runner made is the one handed over: the user's umask, not a fixed mode.
    EXPECT_EQ(fs::status(result.folder).permissions() & fs::perms::mask, fs::perms(0750));
    for (const auto& entry : fs::directory_iterator(result.folder))
        EXPECT_EQ(entry.status().permissions() & fs::perms::mask, fs::perms(0640)) << entry.path();
    EXPECT_LE(result.leqM, 85.05);
    EXPECT_LT(result.correctionDB, 0);
    EXPECT_EQ(runnerEntries(dest.path()), (std::vector<std::string>{"Trailer A \u2014 5.1 Vadezi Upmix",
                                                                     "Trailer A \u2014 5.1 Vadezi Upmix 2"}));
    // Six channel files and the report.
    EXPECT_EQ(runnerEntries(result.folder).size(), 7u);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (std::pair{0.0, VadeziUpmixPhase::analyzing}));
    EXPECT_EQ(reports.back(), (std::pair{1.0, VadeziUpmixPhase::writing}));
    EXPECT_EQ(timelineFilesLeft(), 0);
    // Published, and still the runner's until the job commits it.
    EXPECT_TRUE(VadeziPublishedOutput::removeIfOwned(result.folder));
}

TEST(VadeziMixerToolRunner, WhatTheToolSaysAndDoesDecides) {
    TempDir dest, tools;
    using C = VadeziUpmixError::Case;
    struct Case {
        const char* name;
        std::string script;
        std::string expected;
    };
    // The tenth argument is the work folder. The braces are needed, since the shell reads $10 as
    // $1 followed by a 0.
    const std::string ok = "echo \"OK ${10}\"";
    const std::string stderrCap(65536, 'x');
    // An ERR line wins over exit 0, LEQM and OK, and the first of two ERR lines counts. Success
    // needs LEQM, an exit of 0 and an OK line that ends in a line feed and names the work folder.
    // "replaced" keeps the right path but makes a new directory there, so the path alone is not
    // enough. "chatty" writes 200 MB to standard error, of which the message keeps 65536 bytes.
    for (const auto& c : {
             Case{"foreign", "echo 'LEQM 80'; echo \"OK $2\"", caseAndText(C::renderToolFailed, "vadezi-mixer: fremder Ergebnisordner")},
             Case{"replaced", "rmdir \"${10}\"; mkdir \"${10}\"; echo 'LEQM 80'; " + ok,
                  caseAndText(C::renderToolFailed, "vadezi-mixer: fremder Ergebnisordner")},
             Case{"errExitZero", "echo 'LEQM 80'; " + ok + "; printf 'ERR notStereo\\t6\\n'",
                  caseAndText(C::notStereo, "")},
             Case{"errForged", "printf 'ERR sourceUnreadable\\tx\\nERR cancelled\\t\\n'; exit 1",
                  caseAndText(C::sourceUnreadable, "x")},
             Case{"noLeqm", ok, caseAndText(C::renderToolFailed, "vadezi-mixer exit=0")},
             Case{"exitOne", "echo 'LEQM 80'; " + ok + "; echo '  it broke \n' >&2; exit 1",
                  caseAndText(C::renderToolFailed, "vadezi-mixer exit=1; stderr=it broke")},
             Case{"noFeed", "echo 'LEQM 80'; printf \"OK ${10}\"", caseAndText(C::renderToolFailed, "vadezi-mixer exit=0")},
             Case{"chatty", "head -c 200000000 /dev/zero | tr '\\0' x >&2; exit 3",
                  caseAndText(C::renderToolFailed, "vadezi-mixer exit=3; stderr=" + stderrCap)},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path tool = fakeTool(tools, c.name, c.script);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(runnerOutcome([&] { VadeziMixerToolRunner::run(runnerRequest(dest.path()), tool, {}, {}); }),
                  c.expected);
        // A pipe that nobody reads fills up and blocks its writer, so "chatty" ends in time only
        // if the runner goes on reading past the 65536 bytes it keeps.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
        // A folder the tool made in place of the work folder is not the runner's to remove.
        for (const auto& name : runnerEntries(dest.path())) {
            // Runs only for a leftover, and only "replaced" may leave one. It is removed here so
            // that the next case starts with an empty destination.
            EXPECT_EQ(c.name, std::string("replaced")) << name;
            EXPECT_TRUE(name.starts_with(".TarvelloVadezi-temp-")) << name;
            fs::remove_all(dest / name);
        }
    }
    // A CORR line is optional.
    const fs::path tool = fakeTool(tools, "noCorr", "echo 'LEQM 81.25'; " + ok);
    const auto result = VadeziMixerToolRunner::run(runnerRequest(dest.path()), tool, {}, {});
    // 81.25 is exact in binary, so equality holds; without a CORR line the correction is 0.
    EXPECT_EQ(result.leqM, 81.25);
    EXPECT_EQ(result.correctionDB, 0);
    EXPECT_TRUE(VadeziPublishedOutput::removeIfOwned(result.folder));
}

// A folder named in any bytes (a line break, a tab, "%", a name that is not
// UTF-8) is rendered into by the tool and handed back as its own bytes.
TEST(VadeziMixerToolRunner, FoldersNamedInAnyBytesAreRenderedInto) {
    TempDir dest;
    // "%41" would turn into "A" if a name were percent-decoded once too often, and 0xE9 followed
    // by "t" is not valid UTF-8.
    for (const std::string& name : {std::string("Line\nFeed"), std::string("Tab\tbed 100%41"),
                                   std::string("Latin-1 \xE9t\xE9"), std::string("Fertig \u2014 gr\u00FC\u00DFe")}) {
        SCOPED_TRACE(name);
        const fs::path folder = dest / name;
        fs::create_directory(folder);
        const auto result = VadeziMixerToolRunner::run(runnerRequest(folder), testing::mixerTool(), {}, {});
        EXPECT_EQ(result.folder, folder / "Trailer A \u2014 5.1 Vadezi Upmix");
        EXPECT_EQ(runnerEntries(folder), std::vector<std::string>{"Trailer A \u2014 5.1 Vadezi Upmix"});
        EXPECT_EQ(runnerEntries(result.folder).size(), 7u);
        EXPECT_TRUE(VadeziPublishedOutput::removeIfOwned(result.folder));
    }
}

// The tool's error naming a file in bytes that are not UTF-8 reaches the
// runner as that error, the stray bytes shown as U+FFFD.
TEST(VadeziMixerToolRunner, AnErrorNamingAFileInAnyBytesIsTheToolsError) {
    TempDir dest, sources;
    VadeziUpmixRequest request = runnerRequest(dest.path());
    request.sourceURL = sources / "Mix \xFF.wav";
    // Text in place of audio makes the tool fail on the source and name it in its error. 0xFF
    // cannot occur in UTF-8, so the name has to be repaired on its way into the runner's text.
    testing::writeText(request.sourceURL, "RIFF, but no sound");
    const std::string outcome =
        runnerOutcome([&] { VadeziMixerToolRunner::run(request, testing::mixerTool(), {}, {}); });
    EXPECT_TRUE(outcome.ends_with("|" + std::to_string(int(VadeziUpmixError::Case::sourceUnreadable)))) << outcome;
    EXPECT_NE(outcome.find("Mix \uFFFD.wav"), std::string::npos) << outcome;
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

TEST(VadeziMixerToolRunner, CancelStopsTheToolWithinASecondOrSo) {
    TempDir dest, tools;
    // The first script dies from SIGTERM, with exec putting sleep in the shell's place so that the
    // signal reaches it. The second ignores SIGTERM, so the runner has to end it by force.
    for (const std::string& body : {std::string("exec sleep 1000"), std::string("trap '' TERM; while :; do sleep 0.05; done")}) {
        SCOPED_TRACE(body);
        const fs::path tool = fakeTool(tools, "endless", body);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(runnerOutcome([&] {
                      VadeziMixerToolRunner::run(runnerRequest(dest.path()), tool, {}, [&] {
                          return std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300);
                      });
                  }),
                  caseAndText(VadeziUpmixError::Case::cancelled, "cancelled"));
        const auto took = std::chrono::steady_clock::now() - started;
        // 300 ms pass before the cancellation is asked for, which leaves 2.5 seconds for both the
        // plain and the forced end.
        EXPECT_LT(took, std::chrono::milliseconds(2800));
        EXPECT_TRUE(fs::is_empty(dest.path()));
    }
}

TEST(VadeziMixerToolRunner, MissingDestinationStartsNoTool) {
    TempDir dest, tools;
    const fs::path marker = tools / "started";
    // The script would create the marker as its first act, so its absence shows that the runner
    // refused before it started the tool.
    const fs::path tool = fakeTool(tools, "marker", "touch '" + marker.string() + "'");
    const auto outcome =
        runnerOutcome([&] { VadeziMixerToolRunner::run(runnerRequest(dest / "missing"), tool, {}, {}); });
    EXPECT_TRUE(outcome.ends_with("|" + std::to_string(int(VadeziUpmixError::Case::writeFailed)))) << outcome;
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(dest / "missing"));
    // The bundle of this build has the tool.
    EXPECT_TRUE(VadeziMixerToolRunner::locateTool());
}

}  // namespace
}  // namespace tarvello
