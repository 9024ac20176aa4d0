/*
 * Checks which "aaf.export.error." localization key an export error ends up with, and that the
 * keys have wording in English and German. Both table tests build an error, wrap it as an
 * exception pointer through keyOf and compare the resulting string; writer rejections take the
 * extra step through writerKey, because their family depends on a text code instead of an enum.
 * The last test works from the other end: it starts from the family names and looks up their
 * texts. No state is shared, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/AAFExportJobPayload.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Export/AAFExportPipeline.h"
#include "Tarvello/AAF/ExportPlan/AAFExportErrorKey.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaPreparation.h"
#include "Tarvello/AAF/ExportPlan/AAFExportTrackGrouping.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"

namespace tarvello {
namespace {

using AAFExportPlanBuilder::Code;
using AAFExportVerification::errorLocalizationKey;

// The error is taken by its concrete type, so make_exception_ptr stores an object of exactly that
// type and the lookup can tell the types apart. Passing a base class here would slice the error
// and lose that.
template <typename E>
std::string keyOf(E error) {
    return errorLocalizationKey(std::make_exception_ptr(std::move(error)));
}

// Takes the path of a rejection reported by the writer, where the string code alone picks the
// family.
std::string writerKey(std::string code) { return keyOf(AAFExportPipeline::Failure::writerRejected(std::move(code))); }

TEST(AAFExportErrorKey, WriterCodesChooseTheirFamily) {
    // Near misses matter here: "disk_full" gives space but "disk_full_soon" gives export, so a
    // code that merely starts like a known one must not match. Likewise "media_missing" gives
    // media while "media_format" gives container, so the "media_" prefix decides nothing alone.
    // Unlisted trouble such as "writer_failure" and the empty code land in export.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"media_container_rf64", "container"},  {"media_format", "container"},
        {"media_encoding_unsupported", "container"}, {"media_missing", "media"},
        {"disk_full", "space"},                  {"disk_full_soon", "export"},
        {"io_failure", "destination"},           {"plan_invalid", "project"},
        {"curve_points", "fades"},               {"overlapping_fade_sides", "fades"},
        {"stereo_fade_mismatch", "fades"},       {"stereo_layout", "stereoPan"},
        {"writer_failure", "export"},            {"", "export"},
    };
    // The code is streamed so that a failing row names itself.
    for (const auto& [code, family] : cases) EXPECT_EQ(writerKey(code), "aaf.export.error." + family) << code;
}

TEST(AAFExportErrorKey, ErrorTypesChooseTheirKey) {
    using WorkerFailure = AAFExportWorkerClient::Failure;
    // The keys are computed while the table is built, so the loop below compares plain strings.
    // The last rows fix the fallback: a file error outside the two write codes shown, a
    // cancellation and a plain std::runtime_error all give export.
    const std::vector<std::pair<std::string, std::string>> cases{
        {keyOf(AAFExportPlanBuilder::Failure(Code::missingReference, "ev")), "media"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::emptyEvent)), "timeline"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::containerNotEmbeddable)), "container"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::temporalRoutingNotQualified)), "categories"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::channelRepresentationNotQualified)), "channels"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::trackMuteSoloNotQualified)), "trackMuteSolo"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::separateProgramMarkerNotQualified)), "programMarker"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::automationOwnerNotQualified)), "automation"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::overhangFadeNotQualified)), "fades"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::stereoPanAutomationNotQualified)), "stereoPan"},
        {keyOf(AAFExportPlanBuilder::Failure(Code::categoryChangeInsideFadeNotQualified)), "categoryFade"},
        {keyOf(AAFExportPipeline::Failure(AAFExportPipeline::FailureCase::planTooLarge)), "export"},
        {keyOf(AAFExportMediaPreparation::Failure(AAFExportMediaPreparation::FailureCase::truncated)), "container"},
        {keyOf(AAFExportCoordinates::Failure(AAFExportCoordinates::FailureCase::timeNotOnGrid)), "coordinates"},
        {keyOf(AAFExportVerification::Failure(AAFExportVerification::FailureCase::outputChanged)), "verification"},
        {keyOf(AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::changed)), "media"},
        {keyOf(AAFPreparedProjectStore::Failure(AAFPreparedProjectStore::Failure::Case::ownershipChanged)), "project"},
        {keyOf(AAFExportJobPayload::Failure(AAFExportJobPayload::Failure::Case::invalidPlan)), "project"},
        {keyOf(AAFExportWorkerClient::FailureError(WorkerFailure::missingRuntime)), "runtime"},
        {keyOf(AAFExportWorkerClient::FailureError(WorkerFailure::timedOut)), "timeout"},
        {keyOf(AAFExportWorkerClient::FailureError(WorkerFailure::memoryLimit)), "worker"},
        {keyOf(FileOperationError(FileOperationError::Code::fileWriteNoPermission)), "destination"},
        {keyOf(FileOperationError(FileOperationError::Code::fileWriteOutOfSpace)), "space"},
        {keyOf(FileOperationError(FileOperationError::Code::fileNoSuchFile)), "export"},
        {keyOf(CancellationError()), "export"},
        {keyOf(std::runtime_error("anything")), "export"},
    };
    // Several rows share a family, so the zero-based row index is printed to tell them apart.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(cases[i].first, "aaf.export.error." + cases[i].second) << "case " << i;
}

TEST(AAFExportErrorKey, EveryKeyHasATextInBothLanguages) {
    // The list is kept by hand, so a new family has to be added here to be covered. The four
    // dotted automation entries are not reached by the tables above; this is where they are
    // checked.
    for (const char* family : {"automation", "automation.clipLevel", "automation.clipPan", "automation.trackLevel",
                               "automation.trackPan", "categories", "categoryFade", "channels", "container", "coordinates",
                               "destination", "export", "fades", "media", "programMarker", "project", "runtime",
                               "space", "stereoPan", "timeline", "timeout", "trackMuteSolo", "verification", "worker"}) {
        const std::string key = std::string("aaf.export.error.") + family;
        // A result equal to the key itself counts as a missing text.
        EXPECT_NE(localized(key, "en"), key);
        EXPECT_NE(localized(key, "de"), key);
        // An English text copied into the German table also fails, even though both lookups
        // succeed.
        EXPECT_NE(localized(key, "de"), localized(key, "en")) << key;
    }
}

}  // namespace
}  // namespace tarvello
