/*
 * Carries one export from its document to a published AAF. Media and plan are put into an owned
 * work folder beside the destination, the worker client writes the AAF there and reads it back,
 * and the result is compared with the plan and, where given, with what the import played. Only
 * then are the media folder and the file moved to the destination. Stop checks sit between the
 * steps, and an error once the work folder exists leads to one handler, which rolls back a
 * publication that has begun or else releases the work folder.
 */
#include "Tarvello/AAF/Worker/AAFExportPipelineRun.h"

#include <cerrno>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Crypto/Digest.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/FileURL.h"
#include "Tarvello/AAF/Export/AAFExportComparison.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaPreparation.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello::AAFExportPipeline {

namespace {

namespace fs = std::filesystem;
using Code = FileOperationError::Code;
namespace OT = OutputTransaction;


// The caller's stop first, then its closure: either ends the run as cancelled.
void checkStopped(const Run& run, bool askClosure) {
    throwIfCancelled(run.stop);
    if (askClosure && run.isCancelled && run.isCancelled()) throw CancellationError();
}

std::string canonicalBytes(const AAFExportDocument& document) {
    std::string bytes = document.canonicalJSON();
    // A plan of exactly the limit passes. `run` calls this twice: on the given document before a
    // folder exists, and on the prepared one, whose JSON may have grown.
    if (bytes.size() > maximumPlanBytes) throw Failure(FailureCase::planTooLarge);
    return bytes;
}

void writeExclusive(const fs::path& url, std::string_view bytes) {
    UniqueFd fd(::open(url.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) throw FileOperationError(Code::fileWriteUnknown, url, errno);
    try {
        writeAll(fd.get(), bytes);
    } catch (const std::system_error& error) {
        throw FileOperationError(FileOperationError::writeCodeForErrno(error.code().value()), url, error.code().value());
    }
    // The descriptor is released first so that UniqueFd does not close it again, and the result of
    // the close counts because some file systems report a failed write only there.
    if (::close(fd.release()) != 0) throw FileOperationError(Code::fileWriteUnknown, url, errno);
}

// What the process's file-creation mask leaves of 0666 in this folder.
mode_t ordinaryFileMode(const fs::path& folder) {
    const fs::path probe = folder / (".mode-probe-" + makeUUIDString());
    // Reading the mask directly would mean setting it for the whole process, so a new file shows
    // it instead: a mask of 022 turns 0666 into 0644.
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) throw FileOperationError(Code::fileWriteUnknown, probe, errno);
    struct stat status {};
    const bool read = ::fstat(fd.get(), &status) == 0;
    // The probe is closed and unlinked before the result is judged, so a failed fstat does not
    // leave it behind.
    fd.reset();
    ::unlink(probe.c_str());
    if (!read) throw FileOperationError(Code::fileWriteUnknown, probe);
    return status.st_mode & 0666;
}

void setMode(const fs::path& url, mode_t mode) {
    if (::fchmodat(AT_FDCWD, url.c_str(), mode, 0) != 0) throw FileOperationError(Code::fileWriteNoPermission, url, errno);
}

void applyOrdinaryModes(const fs::path& work, const fs::path& output, const std::optional<std::string>& mediaFolder) {
    const mode_t fileMode = ordinaryFileMode(work);
    struct stat status {};
    if (::lstat(output.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        throw FileOperationError(Code::fileWriteNoPermission, output);
    setMode(output, fileMode);
    if (!mediaFolder) return;
    const fs::path folder = work / *mediaFolder;
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw FileOperationError(Code::fileNoSuchFile, folder);
    // A folder needs a search bit wherever it has a read bit: 0644 shifted by two and masked gives
    // 0111, making 0755, while 0640 becomes 0750.
    setMode(folder, fileMode | ((fileMode >> 2) & 0111));
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) throw FileOperationError(Code::fileReadUnknown, folder, errno);
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{listing};
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path item = folder / entry->d_name;
        // Only regular files directly in the folder are changed; links and subfolders keep their
        // modes.
        if (::lstat(item.c_str(), &status) == 0 && S_ISREG(status.st_mode)) setMode(item, fileMode);
    }
}

AAFMediaVersion::FileState writtenState(const fs::path& output) {
    struct stat status {};
    if (::lstat(output.c_str(), &status) != 0)
        throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::unavailable);
    return AAFMediaVersion::FileState(status);
}

}  // namespace


bool rollBackPublication(const OT::AAFPublication& publication, Defaults& defaults) {
    // The record comes first because the release acts on what it says about rollback.
    OT::writeRecord(publication.record.version, true, publication.record.objects, publication.workspace, false);
    OT::releaseOwnedDirectory(publication.workspace, defaults);
    return true;
}

Outcome run(const Run& run) {
    checkStopped(run, false);
    canonicalBytes(run.document);
    const std::shared_ptr<Defaults> defaults = run.defaults ? run.defaults : TarvelloTestEnvironment::defaults();
    checkStopped(run, true);
    const fs::path destinationFolder = run.destination.parent_path();
    const OT::OwnedAAFDirectory work = OT::makeOwnedDirectory(destinationFolder, *defaults);
    const fs::path output = work.url / "output.aaf";
    const fs::path planFile = work.url / "plan.json";
    // Stays empty until the publication begins, which tells the handler at the end which cleanup
    // applies.
    std::optional<OT::AAFPublication> publication;
    const auto cancelled = [&run] { return run.stop.stop_requested() || (run.isCancelled && run.isCancelled()); };

    try {
        AAFExportDocument prepared = AAFExportMediaPreparation::prepare(run.document, work.url, cancelled);
        // The locator names the place the media will have after publishing, not the work folder it
        // is in while the AAF is written.
        if (prepared.mediaFolder) prepared.mediaLocatorBase = fileURLString((destinationFolder / *prepared.mediaFolder).lexically_normal(), true);
        const std::string bytes = canonicalBytes(prepared);
        const std::string digest = sha256Hex(bytes);
        checkStopped(run, true);
        writeExclusive(planFile, bytes);

        AAFExportWorkerClient::Request request;
        request.planPath = planFile.string();
        request.planSHA256 = digest;
        request.outputPath = output.string();
        if (run.project)
            request.projectOwnership = AAFExportWorkerClient::ProjectOwnership{
                run.project->directory.string(), run.project->id, run.project->ownershipNonce,
                static_cast<std::int32_t>(run.project->directoryDevice), run.project->directoryInode};
        const auto report = [&run](Phase phase) {
            return [&run, phase](const AAFExportWorkerClient::Progress& p) {
                if (run.progress) run.progress(phase, p.fraction);
            };
        };
        run.client->write(request, work.url, run.maximumWorkerDuration, run.registry, report(Phase::writing), run.stop,
                          defaults);
        // From the worker's start to the publication only the stop token is asked; the closure
        // returns through `cancelled`.
        checkStopped(run, false);

        applyOrdinaryModes(work.url, output, prepared.mediaFolder);
        checkStopped(run, false);
        // Taken after the modes are set, since a chmod alters the file's status.
        const AAFMediaVersion::FileState written = writtenState(output);

        const AAFWorkerProtocol::Result back =
            run.client->verifyExport(output, work.url, run.maximumWorkerDuration, run.maximumReadbackBytes,
                                     run.registry, report(Phase::verifying), run.stop, defaults);
        if (!back.embeddedMediaSHA256)
            throw AAFExportVerification::Failure(AAFExportVerification::FailureCase::mediaContent);
        const auto digests = AAFExportVerification::digestsByEssence(back.timeline, *back.embeddedMediaSHA256);
        const AAFExportVerification::Summary summary = AAFExportVerification::compare(prepared, back.timeline, digests);
        checkStopped(run, false);
        if (run.played) AAFExportPlayback::compare(*run.played, prepared, back.timeline, digests);
        // An equal state before the read-back and after both comparisons ties their verdict to the
        // file about to be published.
        if (!(writtenState(output) == written))
            throw AAFExportVerification::Failure(AAFExportVerification::FailureCase::outputChanged);
        checkStopped(run, false);
        const AAFExportVerification::VerifiedOutput verified{output, written, ""};
        checkStopped(run, false);

        // Assigned before anything moves, so an error in either move is rolled back.
        publication = OT::beginPublication(work, run.destination, prepared.mediaFolder);
        // The media goes first, so the AAF does not appear before the folder it refers to.
        if (prepared.mediaFolder)
            OT::publishDirectory(work.url / *prepared.mediaFolder, destinationFolder / *prepared.mediaFolder, cancelled);
        OT::publishVerifiedFile(verified, run.destination, cancelled);
        if (cancelled()) throw CancellationError();
        if (run.progress) run.progress(Phase::publishing, 1.0);

        Outcome outcome;
        outcome.verification = summary;
        if (cancelled()) throw CancellationError();
        // The publication is handed over unfinished; the caller has to finish it or roll it back.
        if (run.returnsPublication) {
            outcome.publication = publication;
            return outcome;
        }
        try {
            OT::finishPublication(*publication, true, *defaults);
        } catch (const AAFExportVerification::Failure& failure) {
            // A changed output goes to the outer handler and is rolled back. After other errors
            // the published file stays and only the cleanup is marked as deferred.
            if (failure.failureCase() == AAFExportVerification::FailureCase::outputChanged) throw;
            outcome.cleanupDeferred = true;
        } catch (const std::exception&) {
            outcome.cleanupDeferred = true;
        }
        return outcome;
    } catch (...) {
        try {
            if (publication)
                rollBackPublication(*publication, *defaults);
            else
                OT::releaseOwnedDirectory(work, *defaults);
        } catch (...) {
            // Still registered: the start-up cleanup settles it.
        }
        // Errors of the cleanup have been swallowed by now, so the caller gets the one that ended
        // the run.
        throw;
    }
}

}  // namespace tarvello::AAFExportPipeline
