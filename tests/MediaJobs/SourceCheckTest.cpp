/*
 * Checks how a job's sources are judged and how its failure is put into words.
 * JobQuellenbefund::inspect reduces a list of paths to one finding: in order, a missing file or an
 * unreadable one. jobFailureText and jobFailure weigh that finding against the job's error and a
 * JobFailureSubject. Expected texts are built from the same localization keys, so tests that
 * compare them set the language first.
 */
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/VolumeRoot.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Jobs/Manager/JobSourceCheck.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using testing::TempDir;
using testing::writeText;

TEST(JobSourceCheck, MissingOutranksUnreadableAndNamesOnlyTheFile) {
    TempDir dir;
    writeText(dir / "a.wav", "x");
    writeText(dir / "b.wav", "x");
    struct Case {
        std::vector<std::filesystem::path> urls;
        JobQuellenbefund expected;
    };
    // An empty list is in order. Files that exist are passed over, the first missing one in list
    // order is named, and only by its file name: sub/deep.aif gives "deep.aif" even though its
    // folder is missing too.
    const std::vector<Case> cases = {
        {{}, JobQuellenbefund::inOrdnung()},
        {{dir / "a.wav", dir / "b.wav"}, JobQuellenbefund::inOrdnung()},
        {{dir / "a.wav", dir / "gone.mov"}, JobQuellenbefund::fehlt("gone.mov")},
        {{dir / "first.wav", dir / "second.wav"}, JobQuellenbefund::fehlt("first.wav")},
        {{dir / "sub" / "deep.aif"}, JobQuellenbefund::fehlt("deep.aif")},
    };
    for (const auto& c : cases) EXPECT_EQ(JobQuellenbefund::inspect(c.urls), c.expected) << c.urls.size();
}

TEST(JobSourceCheck, UnreadableFileIsNamedAfterEveryExistenceTest) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    writeText(dir / "locked.wav", "x");
    ::chmod((dir / "locked.wav").c_str(), 0);
    EXPECT_EQ(JobQuellenbefund::inspect({dir / "locked.wav"}), JobQuellenbefund::unlesbar("locked.wav"));
    // locked.wav stands first in the list, yet gone.wav is reported: a missing file anywhere
    // outranks an unreadable one before it.
    EXPECT_EQ(JobQuellenbefund::inspect({dir / "locked.wav", dir / "gone.wav"}), JobQuellenbefund::fehlt("gone.wav"));
}

// A missing file or folder counts as holding no data and raises no error, so callers need no
// existence test first.
TEST(JobSourceCheck, OnlyAFileWithBytesHoldsData) {
    TempDir dir;
    writeText(dir / "empty", "");
    writeText(dir / "one", "1");
    EXPECT_FALSE(fileHoldsData(dir / "empty"));
    EXPECT_FALSE(fileHoldsData(dir / "missing"));
    EXPECT_FALSE(fileHoldsData(dir / "no-folder" / "x"));
    EXPECT_TRUE(fileHoldsData(dir / "one"));
}

TEST(JobFailureText, ChoosesBySourceThenByTheErrorsOwnText) {
    setLanguageOverride("en");
    TempDir dir;
    writeText(dir / "here.wav", "x");
    const auto cancelled = std::make_exception_ptr(CancellationError());
    // A plain runtime_error carries no text meant for users; its "internal detail" must give way
    // to the general message.
    const auto bare = std::make_exception_ptr(std::runtime_error("internal detail"));

    // Without a given finding the subject's sources are inspected: here.wav exists and gone.mov
    // does not, so the missing source is told instead of the cancellation.
    JobFailureSubject missing{false, {dir / "here.wav", dir / "gone.mov"}};
    EXPECT_EQ(jobFailureText(cancelled, missing, std::nullopt), localizedFormat("error.sourceMissing", {"gone.mov"}));
    // The comparison above would also hold if the format had lost its placeholder; this makes sure
    // the name is really in the text.
    EXPECT_NE(localizedFormat("error.sourceMissing", {"gone.mov"}).find("gone.mov"), std::string::npos);

    // A given check is taken as it is, even when the file is back.
    JobFailureSubject fine{false, {dir / "here.wav"}};
    EXPECT_EQ(jobFailureText(cancelled, fine, JobQuellenbefund::fehlt("here.wav")),
              localizedFormat("error.sourceMissing", {"here.wav"}));
    EXPECT_EQ(jobFailureText(cancelled, fine, JobQuellenbefund::unlesbar("here.wav")),
              localizedFormat("error.sourceUnreadable", {"here.wav"}));

    // With the sources in order the error speaks for itself, and the general text stands in where
    // it has none, including for a null error.
    EXPECT_EQ(jobFailureText(cancelled, fine, std::nullopt), CancellationError().localizedDescription());
    EXPECT_EQ(jobFailureText(bare, fine, std::nullopt), localized("error.operationFailed"));
    EXPECT_EQ(jobFailureText(bare, JobFailureSubject{}, std::nullopt), localized("error.operationFailed"));
    EXPECT_EQ(jobFailureText(nullptr, fine, std::nullopt), localized("error.operationFailed"));
}

// A full volume is told by the output's own name and its volume, whatever road
// refused the write of its hidden working file.
TEST(JobFailureText, AFullVolumeNamesTheOutputNotItsWorkingFile) {
    setLanguageOverride("en");
    TempDir dir;
    // A working name is a dot, the output's stem, the part marker, a UUID and the extension. The
    // assertion below proves that this one reads back as "Spot A.mp3", on which the expected texts
    // rest.
    const auto working = dir / (".Spot A" + std::string(OutputTransaction::partMarker) + makeUUIDString() + ".mp3");
    ASSERT_EQ(OutputTransaction::publishedNameOfWorkingFile(working), std::optional<std::string>("Spot A.mp3"));
    const std::string full = localizedFormat("error.volumeFull.output", {"Spot A.mp3", volumeRootOf(dir.path()).string()});
    // ENOSPC means that the volume has no room, EDQUOT that the user's quota is used up; each has
    // its own pair of texts.
    for (const int error : {ENOSPC, EDQUOT}) {
        SCOPED_TRACE(error);
        const auto refused = std::make_exception_ptr(
            FileOperationError(FileOperationError::writeCodeForErrno(error), working, error));
        // The subject's third field is the output's folder, from which the expected volume root is
        // taken as well.
        const JobFailure failure = jobFailure(refused, JobFailureSubject{false, {}, dir.path()}, JobQuellenbefund::inOrdnung());
        const std::string& text = failure.reason;
        EXPECT_EQ(text.find(working.filename().string()), std::string::npos) << text;
        const std::string root = volumeRootOf(dir.path()).string();
        if (error == ENOSPC) { EXPECT_EQ(text, full); }
        else { EXPECT_EQ(text, localizedFormat("error.volumeFull.quota", {"Spot A.mp3", root})); }
        // What every job stopped by it shares: the volume alone.
        EXPECT_EQ(failure.cause, localizedFormat(error == ENOSPC ? "error.volumeFull.jobs" : "error.volumeFull.quota.jobs", {root}));
    }
    // Another refusal keeps its own text.
    const auto denied = std::make_exception_ptr(
        FileOperationError(FileOperationError::writeCodeForErrno(EACCES), working, EACCES));
    EXPECT_EQ(jobFailureText(denied, JobFailureSubject{}, JobQuellenbefund::inOrdnung()),
              FileOperationError(FileOperationError::writeCodeForErrno(EACCES), working, EACCES).localizedDescription());
    // A refusal that concerns this file alone has no cause to share with other jobs, so the cause
    // stays empty.
    EXPECT_EQ(jobFailure(denied, JobFailureSubject{}, JobQuellenbefund::inOrdnung()).cause, "");
}

// The subject's first field marks an AAF export. Its missing source is then left out of the text,
// whether the sources would have to be inspected or the finding is handed in: a localized error
// keeps its words, any other gets the export's general failure.
TEST(JobFailureText, AnAAFExportKeepsItsOwnTextWhateverItsSources) {
    setLanguageOverride("en");
    TempDir dir;
    JobFailureSubject subject{true, {dir / "gone.aaf"}};
    const auto own = std::make_exception_ptr(LocalizedError("aaf.export.error.writerFailed"));
    const auto other = std::make_exception_ptr(std::runtime_error("x"));
    EXPECT_EQ(jobFailureText(own, subject, std::nullopt), localized("aaf.export.error.writerFailed"));
    EXPECT_EQ(jobFailureText(other, subject, JobQuellenbefund::fehlt("gone.aaf")), localized("aaf.export.error.failed"));
    // Comparing with the key itself catches an entry missing from the table, which the equalities
    // above could not show. The loop also requires German to differ from English.
    EXPECT_NE(localized("aaf.export.error.failed"), "aaf.export.error.failed");
    for (const char* key : {"error.sourceMissing", "error.sourceUnreadable"}) {
        EXPECT_NE(localized(key, "de"), key);
        EXPECT_NE(localized(key, "en"), localized(key, "de"));
    }
}

}  // namespace
}  // namespace tarvello
