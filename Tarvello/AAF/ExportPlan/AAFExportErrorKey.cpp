/*
 * Maps an exception that ended an export to a message for the user. There are two layers:
 * errorLocalizationKey sorts the exception by its type into a fixed key, with planKey and
 * writerKey refining the planner's code and the writer's text code, and errorKey returns finished
 * text. errorKey first looks for wording the exception brings along and falls back to the
 * localized key when there is none. Both rethrow the stored exception and let the first matching
 * handler decide, so the order of the handlers is part of the behaviour. Whatever matches nothing
 * ends at the general export key.
 */
#include "Tarvello/AAF/ExportPlan/AAFExportErrorKey.h"

#include <string_view>
#include <system_error>

#include "Platform/Errors/LocalizedError.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Export/AAFExportCoordinates.h"
#include "Tarvello/AAF/Export/AAFExportPipeline.h"
#include "Tarvello/AAF/Export/AAFExportPlanBuilder.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaPreparation.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Media/Export/AudioExportError.h"

namespace tarvello::AAFExportVerification {

namespace {

using AAFExportPlanBuilder::Code;

// Several planner codes share one key where the same message covers them, for example
// negativePosition and emptyEvent both give the timeline key. The switch has no default label, so
// a compiler that warns about unhandled enumerators can point out a newly added Code.
std::string_view planKey(Code code) {
    switch (code) {
        case Code::mediaUnavailable:
        case Code::missingReference: return "aaf.export.error.media";
        case Code::negativePosition:
        case Code::emptyEvent: return "aaf.export.error.timeline";
        case Code::containerNotEmbeddable: return "aaf.export.error.container";
        case Code::temporalRoutingNotQualified: return "aaf.export.error.categories";
        case Code::channelRepresentationNotQualified: return "aaf.export.error.channels";
        case Code::trackMuteSoloNotQualified: return "aaf.export.error.trackMuteSolo";
        case Code::separateProgramMarkerNotQualified: return "aaf.export.error.programMarker";
        case Code::automationOwnerNotQualified: return "aaf.export.error.automation";
        case Code::overlappingFadesNotQualified:
        case Code::overhangFadeNotQualified: return "aaf.export.error.fades";
        case Code::stereoPanAutomationNotQualified: return "aaf.export.error.stereoPan";
        case Code::categoryChangeInsideFadeNotQualified: return "aaf.export.error.categoryFade";
        case Code::tooManyObjectsNotQualified: return "aaf.export.error.size";
        case Code::textTooLongNotQualified: return "aaf.export.error.text";
        case Code::curveNotQualified: return "aaf.export.error.curve";
    }
    // Reached for a value that none of the cases above names, so the function still returns a
    // usable key.
    return "aaf.export.error.export";
}

// The writer's codes by family; the fade test comes before the stereo one.
std::string_view writerKey(std::string_view code) {
    // These prefixes must be tested ahead of the plain "media_" test below, which would otherwise
    // take them: "media_format" followed by anything gives the container key, while other "media_"
    // codes give the media key.
    if (code.starts_with("media_container") || code.starts_with("media_format") || code == "media_encoding_unsupported")
        return "aaf.export.error.container";
    if (code.starts_with("media_")) return "aaf.export.error.media";
    // Exact comparison, not a prefix: a longer code that merely begins with these words goes on to
    // the later tests.
    if (code == "disk_full") return "aaf.export.error.space";
    // The readers' bounds, which the writer checks before it writes.
    if (code == "limit_objects") return "aaf.export.error.size";
    if (code == "limit_text") return "aaf.export.error.text";
    // A prefix test, so every code of this family gets the curve key. It does not compete with the
    // "curve_" test further down, because that one looks at the start of the code too.
    if (code.starts_with("limit_curve")) return "aaf.export.error.curve";
    if (code == "io_failure") return "aaf.export.error.destination";
    // Stands ahead of the search for "fade", so a "plan_" code that happens to contain that word
    // still reports the project.
    if (code.starts_with("plan_")) return "aaf.export.error.project";
    // "fade" counts anywhere in the code, whereas the families are recognised by how the code
    // begins.
    if (code.starts_with("curve_") || code.find("fade") != std::string_view::npos) return "aaf.export.error.fades";
    if (code.starts_with("stereo_")) return "aaf.export.error.stereoPan";
    return "aaf.export.error.export";
}

}  // namespace

// A null pointer gets the general key at once, because std::rethrow_exception must not be called
// with one. Handlers that find no fitting case simply end, and control then reaches the return at
// the bottom.
std::string errorLocalizationKey(const std::exception_ptr& error) {
    if (!error) return "aaf.export.error.export";
    try {
        // An exception_ptr cannot be inspected directly; throwing it again is what lets the
        // handlers below tell the types apart.
        std::rethrow_exception(error);
    } catch (const AAFExportPlanBuilder::Failure& failure) {
        return std::string(planKey(failure.code()));
    } catch (const AAFExportPipeline::Failure& failure) {
        // Only a rejection by the writer carries a code worth translating. Other pipeline failures
        // leave the handler without returning and get the general key.
        if (failure.failureCase() == AAFExportPipeline::FailureCase::writerRejected)
            return std::string(writerKey(failure.writerCode()));
    } catch (const AAFExportMediaPreparation::Failure&) {
        return "aaf.export.error.container";
    } catch (const AAFExportCoordinates::Failure&) {
        return "aaf.export.error.coordinates";
    } catch (const AAFExportVerification::Failure&) {
        return "aaf.export.error.verification";
    } catch (const AAFExportVerification::PlaybackFailure&) {
        return "aaf.export.error.playback";
    } catch (const AAFMediaVersion::Failure&) {
        return "aaf.export.error.media";
    } catch (const AAFPreparedProjectStore::Failure&) {
        return "aaf.export.error.project";
    } catch (const AAFExportJobPayload::Failure&) {
        return "aaf.export.error.project";
    } catch (const AAFExportWorkerClient::FailureError& failure) {
        // A missing runtime and a timeout have their own messages; the default label gathers every
        // other worker failure, including cases added later.
        switch (failure.failure()) {
            case AAFExportWorkerClient::Failure::missingRuntime: return "aaf.export.error.runtime";
            case AAFExportWorkerClient::Failure::timedOut: return "aaf.export.error.timeout";
            default: return "aaf.export.error.worker";
        }
    } catch (const FileOperationError& failure) {
        // Two write errors are singled out because the user can act on them: permission points to
        // the destination, a full disk to space. Other file errors get the general key.
        if (failure.code() == FileOperationError::Code::fileWriteNoPermission) return "aaf.export.error.destination";
        if (failure.code() == FileOperationError::Code::fileWriteOutOfSpace) return "aaf.export.error.space";
    } catch (const std::system_error& failure) {
        // Compares with a portable error condition, so the platform's own ENOSPC matches as well
        // as the generic code.
        if (failure.code() == std::errc::no_space_on_device) return "aaf.export.error.space";
    } catch (...) {
    }
    return "aaf.export.error.export";
}

// Tries the exception's own words first and the key table second. Once a handler has matched by
// type, its siblings are not tried, so an AudioExportError with empty text goes straight to the
// table at the end.
std::string errorKey(const std::exception_ptr& error) {
    // An error that already says what went wrong with the export keeps its own words.
    try {
        // With a null pointer nothing is thrown, the handlers are skipped and the last line
        // delivers the general message.
        if (error) std::rethrow_exception(error);
    } catch (const AudioExportError& own) {
        // A media file refused in the words every road refuses it with, naming it.
        if (own.errorCase() == AudioExportError::Case::failed && !own.failedText().empty()) return own.failedText();
    } catch (const LocalizedError& own) {
        // The prefix keeps out localized errors from other areas: a key such as
        // "aaf.export.error.space" passes, any other falls through to the table.
        if (own.localizationKey().starts_with("aaf.export.error.")) return own.localizedDescription();
    } catch (const AAFExportPlanBuilder::Failure& located) {
        // Where the project holds it and what to change there.
        if (!located.textKey().empty())
            return localizedFormat(located.textKey(), std::vector<FormatArgument>(located.textArguments().begin(),
                                                                                  located.textArguments().end()));
    } catch (...) {
    }
    // Common exit for everything that brought no text of its own, including a planner failure with
    // an empty textKey, which still gets the message for its code.
    return localized(errorLocalizationKey(error));
}

}  // namespace tarvello::AAFExportVerification
