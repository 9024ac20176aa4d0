/*
 * Finds the most telling reason for a failed job and turns it into user-facing text. The causes
 * are tried in a fixed order: the sources, the output folder, a full volume, the error's own
 * description, then a generic text. The first that applies wins, so a failure with several causes
 * shows just one. The file system is read after the failure, so the answer reflects its state at
 * that moment.
 */
#include "Tarvello/Jobs/Manager/JobSourceCheck.h"

#include "Tarvello/AAF/ExportPlan/AAFExportErrorKey.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Errors/LocalizedError.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello {
namespace {

const Logger& sourceCheckLog() {
    static const Logger logger("processing");
    return logger;
}

std::string fileName(const std::filesystem::path& url) {
    std::filesystem::path name = url.filename();
    // A trailing separator leaves an empty last component: take the one before it.
    if (name.empty()) name = url.parent_path().filename();
    return name.string();
}

// A null pointer and a thrown value not derived from std::exception both end in the fixed text.
std::string describe(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
    }
    return "unbekannter Fehler";
}

// Why nothing can be written into the folder any more, when that is so.
std::optional<std::string> outputFolderFailure(const std::filesystem::path& folder) {
    // No trouble found means no text, and the caller goes on to the error itself.
    const auto trouble = outputFolderTrouble(folder);
    if (!trouble) return std::nullopt;
    switch (*trouble) {
        case OutputFolderTrouble::gone: return localizedFormat("error.outputFolderGone", {folder.string()});
        case OutputFolderTrouble::replaced: return localizedFormat("error.outputFolderReplaced", {folder.string()});
        case OutputFolderTrouble::readOnly: return localizedFormat("error.outputFolderReadOnly", {folder.string()});
        case OutputFolderTrouble::noPermission:
            return localizedFormat("error.outputFolderNoPermission", {folder.string()});
    }
    return std::nullopt;
}

}  // namespace

std::optional<OutputFolderTrouble> outputFolderTrouble(const std::filesystem::path& folder) {
    std::error_code ec;
    // is_directory follows symbolic links while symlink_status does not, so a link whose target
    // vanished counts as replaced and a path with no entry at all as gone.
    if (!std::filesystem::is_directory(folder, ec)) {
        // Something else now stands at its place: it was not simply moved away.
        const bool replaced = std::filesystem::exists(std::filesystem::symlink_status(folder, ec));
        return replaced ? OutputFolderTrouble::replaced : OutputFolderTrouble::gone;
    }
    // Creating a file in a folder takes both write and search permission. The errno tests must
    // follow this call directly, before another call can overwrite the value.
    if (::access(folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
    if (errno == EROFS) return OutputFolderTrouble::readOnly;
    if (errno == EACCES || errno == EPERM) return OutputFolderTrouble::noPermission;
    // Other errors are not classed as folder trouble, so the job's own error gets to speak.
    return std::nullopt;
}

JobQuellenbefund JobQuellenbefund::inspect(const std::vector<std::filesystem::path>& urls) {
    for (const auto& url : urls) {
        struct stat status {};
        // stat also fails for a dangling link or when a parent folder may not be searched; both
        // are told as missing.
        if (::stat(url.c_str(), &status) != 0) return fehlt(fileName(url));
    }
    for (const auto& url : urls) {
        if (::access(url.c_str(), R_OK) != 0) return unlesbar(fileName(url));
    }
    // An empty list of sources ends here too.
    return inOrdnung();
}

bool fileHoldsData(const std::filesystem::path& url) {
    struct stat status {};
    if (::stat(url.c_str(), &status) != 0) return false;
    return static_cast<std::int64_t>(status.st_size) > 0;
}

JobFailure jobFailure(const std::exception_ptr& error, const JobFailureSubject& subject,
                      const std::optional<JobQuellenbefund>& check) {
    // An AAF export is settled here, without a look at its sources or output folder.
    if (subject.isAAFExport) return {AAFExportVerification::errorKey(error), {}};
    const JobQuellenbefund befund = check ? *check : JobQuellenbefund::inspect(subject.sources);
    switch (befund.fall) {
        case JobQuellenbefund::Fall::fehlt:
            return {localizedFormat("error.sourceMissing", {befund.dateiname}), {}};
        case JobQuellenbefund::Fall::unlesbar:
            return {localizedFormat("error.sourceUnreadable", {befund.dateiname}), {}};
        case JobQuellenbefund::Fall::inOrdnung:
            break;
    }
    if (subject.outputFolder)
        if (auto folder = outputFolderFailure(*subject.outputFolder)) return {*folder, {}};
    // The error is rethrown to reach its type; a null pointer throws nothing and drops to the
    // generic text.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        // A write refused for room names the output and its volume, never the
        // hidden working file it was written under, whichever road wrote it.
        if (const auto write = failedWriteOf(caught); write && !write->file.empty())
            if (auto full = fullVolumeTexts(write->file, write->posixError))
                return {std::move(full->text), std::move(full->cause)};
        // The cast looks at the object's real type, so LocalizedError need not derive from
        // std::exception itself.
        if (const auto* localizedError = dynamic_cast<const LocalizedError*>(&caught)) {
            std::string text = localizedError->localizedDescription();
            // A road that told the full volume in its own words shares the cause too.
            std::string cause;
            // The cause is attached only when the error's text equals the full-volume text
            // exactly; any other text goes out with an empty cause.
            if (subject.output)
                if (auto full = fullVolumeTexts(*subject.output); full && full->text == text) cause = std::move(full->cause);
            // An empty description would show the user nothing, so it falls through to the generic
            // text.
            if (!text.empty()) return {std::move(text), std::move(cause)};
        }
    } catch (...) {
    }
    sourceCheckLog().error("Unclassified processing error: " + logPrivate(describe(error)));
    return {localized("error.operationFailed"), {}};
}

}  // namespace tarvello
