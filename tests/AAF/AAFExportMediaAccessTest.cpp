/*
 * Tests how the media of a prepared project is found, inspected and guarded against later changes.
 * resolveSources turns the project reference into candidate files, and resolve inspects them and
 * sorts them into usable sources and issues; verifySourcesUnchanged then compares the files on
 * disk with the versions recorded in that result. The fixture has two media, a copy inside the
 * project and an external file with essence ID "x", and the tests disturb the external one. File
 * trouble becomes an issue in the result, while cancellation and a late change are thrown.
 */
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "Platform/Coding/PlanDecodingError.h"
#include "Platform/Errors/Cancellation.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaAccess.h"
#include "ExportAccessFixture.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Problem = AAFExportMediaAccess::Problem;

using testing::AccessFixture;
using testing::tone;

TEST(AAFExportMediaAccess, ResolvesCopiesAndExternalFilesAndNamesTheirInputs) {
    AccessFixture fixture;
    // The empty callback means that nothing can cancel the call.
    const auto resolved = AAFExportMediaAccess::resolveSources(fixture.reference, fixture.store, {}, std::nullopt);
    ASSERT_EQ(resolved.candidates.size(), 2u);
    // The first candidate lies in the project's own media folder, while the external file is used
    // where it is.
    EXPECT_EQ(resolved.candidates[0].url.parent_path(), fixture.reference.directory / "media");
    EXPECT_EQ(resolved.candidates[1].url, fixture.external);
    // The project description belongs to the inputs as well, although it is no media candidate.
    EXPECT_EQ(resolved.inputURLs(), (std::set<fs::path>{resolved.candidates[0].url, fixture.external,
                                                          fixture.reference.directory / "project.json"}));

    const auto access = AAFExportMediaAccess::resolve(resolved, {});
    EXPECT_TRUE(access.issues.empty());
    ASSERT_EQ(access.sources.size(), 2u);
    EXPECT_EQ(access.sources[1].essenceID, "x");
    EXPECT_EQ(access.sources[1].frames, 4800);
    EXPECT_EQ(access.sources[1].sampleRate, 48000);
    EXPECT_EQ(access.inspectedPhysicalSourceCount, 2);
    EXPECT_NO_THROW(access.verifySourcesUnchanged());

    // One frame more than the 4800 recorded, written after access was resolved, so the recorded
    // version no longer fits.
    testing::writePCMWav(fixture.external, 48000, 1, 16, tone(4801));
    try {
        access.verifySourcesUnchanged();
        ADD_FAILURE() << "a rewritten source passed";
    } catch (const AAFMediaVersion::Failure& failure) {
        EXPECT_EQ(failure.failureCase(), AAFMediaVersion::FailureCase::changed);
    }
}

TEST(AAFExportMediaAccess, ExternalFileTroublesBecomeIssuesOfTheirEssence) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> afterPreparing;
        std::optional<Problem> problem;
    };
    // The directory row gives changed and not unavailable, because something still exists at the
    // path. The chmod row alters the file's metadata but not its sound, so it must not become an
    // issue.
    const std::vector<Case> cases{
        {"missing", [](const fs::path& f) { fs::remove(f); }, Problem::unavailable},
        {"directory", [](const fs::path& f) { fs::remove(f); fs::create_directory(f); }, Problem::changed},
        {"rewritten", [](const fs::path& f) { testing::writePCMWav(f, 48000, 1, 16, tone(4700)); }, Problem::changed},
        {"permissions only", [](const fs::path& f) { ::chmod(f.c_str(), 0640); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessFixture fixture;
        // Captured before the disturbance, to compare with the state that resolve records
        // afterwards.
        const AAFMediaVersion before = AAFMediaVersion::capture(fixture.external);
        c.afterPreparing(fixture.external);
        const auto access = fixture.access();
        if (!c.problem) {
            ASSERT_TRUE(access.issues.empty());
            ASSERT_EQ(access.sources.size(), 2u);
            EXPECT_NE(access.sources[1].version.fileState, before.fileState);  // the revalidated state travels on
            // Passes because the check uses the state taken during resolve; against the older one
            // the chmod would show as a difference.
            EXPECT_NO_THROW(access.verifySourcesUnchanged());
            continue;
        }
        ASSERT_EQ(access.issues.size(), 1u);
        EXPECT_EQ(access.issues[0].essenceID, "x");
        EXPECT_EQ(access.issues[0].problem, *c.problem);
        // The required length is still known from the project, but no available length is given
        // for a file in any of these states.
        EXPECT_EQ(access.issues[0].requiredFrames, 4800);
        EXPECT_EQ(access.issues[0].availableFrames, std::nullopt);
        // The undisturbed copy stays usable, so one bad file does not discard the other.
        EXPECT_EQ(access.sources.size(), 1u);
    }
}

TEST(AAFExportMediaAccess, HeaderContainerAndFormatChecksRunInOrder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> write;
        Problem problem;
        std::optional<std::int64_t> available;
        std::optional<std::string> detail;
    };
    // The first two rows are wrong in one respect each. 9600 interleaved stereo values are 4800
    // frames, so the length fits and just the channel count is off; the second row has the right
    // length and channels at the wrong rate.
    const std::vector<Case> cases{
        {"stereo file for a mono essence", [](const fs::path& f) { testing::writePCMWav(f, 48000, 2, 16, tone(9600)); },
         Problem::formatMismatch, 4800, std::nullopt},
        {"44.1 kHz file", [](const fs::path& f) { testing::writePCMWav(f, 44100, 1, 16, tone(4800)); },
         Problem::formatMismatch, 4800, std::nullopt},
        {"FLAC", [](const fs::path& f) {
             // The -f option forces FLAC whatever the target's name says. Rate, channels and
             // length all fit, so the container is the one thing left to object to, and its first
             // four bytes become the detail.
             const fs::path wav = f.parent_path() / "flac-source.wav";
             testing::writePCMWav(wav, 48000, 1, 16, tone(4800));
             testing::runFFmpeg({"-i", wav.string(), "-f", "flac", f.string()});
         },
         Problem::containerNotEmbeddable, 4800, std::string("fLaC")},
        {"not audio", [](const fs::path& f) { std::ofstream(f) << "this is plain text, not sound at all"; },
         Problem::unreadable, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The writer goes to the fixture instead of running after it; a file rewritten later would
        // be reported as changed, as in the test above.
        AccessFixture fixture(c.write);
        const auto access = fixture.access();
        ASSERT_EQ(access.issues.size(), 1u);
        EXPECT_EQ(access.issues[0].problem, c.problem);
        EXPECT_EQ(access.issues[0].availableFrames, c.available);
        EXPECT_EQ(access.issues[0].detail, c.detail);
        // A file that cannot be read still counts as inspected.
        EXPECT_EQ(access.inspectedPhysicalSourceCount, 2);
    }
}

TEST(AAFExportMediaAccess, ContainerSniffLooksAtTagAndForm) {
    testing::TempDir dir;
    // Literals with NUL bytes need the explicit length 12, or the string would end at the first
    // NUL. The split literals keep a hex escape from swallowing the next letter: "\x04" followed
    // directly by "AIFF" would read the A as a hex digit. With the tag FORM, the form at byte 8
    // decides: AIFF and AIFC pass, 8SVX is reported by its outer tag FORM.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
        {"FORM\x01\x02\x03\x04" "AIFF", std::nullopt},
        {"FORM\x01\x02\x03\x04" "AIFC", std::nullopt},
        {std::string("RF64\xff\xff\xff\xffWAVE", 12), "RF64"},
        {"FORM\x01\x02\x03\x04" "8SVX", "FORM"},
        {"RIFF\x01\x02\x03\x04" "AVI ", "RIFF"},
        {std::string("\x1a\x45\xdf\xa3\0\0\0\0\0\0\0\0", 12), "unknown"},
        {"RIFF", std::nullopt},  // too short to sniff
    };
    for (const auto& [bytes, expected] : cases) {
        const fs::path file = dir.path() / "probe";
        // Truncating matters for the short last row, which would otherwise keep the tail of the
        // previous one.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(AAFExportMediaAccess::unembeddableContainer(file), expected) << bytes;
    }
    // An empty result means no objection to the container, not that the file is usable: an absent
    // file gives it too.
    EXPECT_EQ(AAFExportMediaAccess::unembeddableContainer(dir.path() / "absent"), std::nullopt);
}

TEST(AAFExportMediaAccess, IssuesCodeTheirPresentFieldsOnlyAndRefuseUnknownProblems) {
    const AAFExportMediaAccess::Issue full{"e1", Problem::containerNotEmbeddable, 96000, 92000, "RF64"};
    const nlohmann::json coded = full;
    // nlohmann::json keeps object keys sorted, so the exact text can be compared.
    EXPECT_EQ(coded.dump(), R"({"availableFrames":92000,"detail":"RF64","essenceID":"e1","problem":"containerNotEmbeddable","requiredFrames":96000})");
    EXPECT_EQ(decodeAAFExportMediaIssue(coded), full);
    const AAFExportMediaAccess::Issue bare{"e2", Problem::unavailable, std::nullopt, std::nullopt, std::nullopt};
    // Absent fields are left out instead of being written as null.
    EXPECT_EQ(nlohmann::json(bare).dump(), R"({"essenceID":"e2","problem":"unavailable"})");
    // An unknown extra key is ignored, whereas a misspelt problem or a missing essence ID below is
    // refused; the capital U is enough.
    EXPECT_EQ(decodeAAFExportMediaIssue(nlohmann::json::parse(R"({"essenceID":"e2","problem":"unavailable","x":1})")), bare);
    EXPECT_THROW(decodeAAFExportMediaIssue(nlohmann::json::parse(R"({"essenceID":"e","problem":"Unavailable"})")),
                 PlanDecodingError);
    EXPECT_THROW(decodeAAFExportMediaIssue(nlohmann::json::parse(R"({"problem":"changed"})")), PlanDecodingError);
}

TEST(AAFExportMediaAccess, CancellationThrows) {
    AccessFixture fixture;
    EXPECT_THROW(AAFExportMediaAccess::resolveSources(fixture.reference, fixture.store, [] { return true; }, std::nullopt),
                 CancellationError);
    const auto resolved = AAFExportMediaAccess::resolveSources(fixture.reference, fixture.store, {}, std::nullopt);
    // The callback answers false twice and true on the third call, so resolve has to keep asking
    // while it works. Asking once at the start would not be enough to throw.
    int calls = 0;
    EXPECT_THROW(AAFExportMediaAccess::resolve(resolved, [&] { return ++calls > 2; }), CancellationError);
}

}  // namespace
}  // namespace tarvello
