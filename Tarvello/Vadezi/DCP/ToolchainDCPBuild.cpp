/*
 * Builds a finished cinema package from a plan inside a temporary working folder below the
 * destination, and publishes it with one move once it has passed verification. run checks the
 * picture and the free space, creates the folder and has the frames encoded; finishPackage then
 * wraps picture and sound, writes the XML, verifies, moves and verifies again. The folder's entry
 * with OutputTransaction lasts as long as the folder may exist, so the order of registering,
 * creating, removing and unregistering matters. The process-wide backend pointer sits behind its
 * own mutex, and callers get a shared_ptr that outlives a later replacement.
 */
#include <algorithm>
#include <mutex>

#include "Platform/Files/FileIdentity.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Process/ChildRegistry.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Vadezi/DCP/DCPPackageXML.h"
#include "Tarvello/Vadezi/DCP/DCPPreflight.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPVerifier.h"
#include "VadeziMixer/Engine/VadeziUpmixError.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

std::mutex installedBackendLock;
std::shared_ptr<DCPEssenceBackend> installedBackend;

// The name itself, else "name 2" … "name 999", whichever is free first.
fs::path uniquePackageURL(const fs::path& destination, const std::string& name) {
    // The error_code overload keeps a failed lookup from throwing; such a name counts as taken,
    // because its type is not not_found. symlink_status does not follow links, so a dangling link
    // also blocks a name. The loop ends with "name 999" without having tested it, which is why
    // finishPackage looks at the chosen path once more.
    std::error_code error;
    fs::path candidate = destination / name;
    for (int number = 2; number <= 999 && fs::symlink_status(candidate, error).type() != fs::file_type::not_found;
         ++number)
        candidate = destination / (name + " " + std::to_string(number));
    return candidate;
}

// The last key of audioSlots sets the count, not the number of entries: slots 1, 2 and 6 give six
// files, the gaps being filled with silence. Without any slot, six silent channels are written.
// writeChannelFiles uses the same rule, and both must change together or the space estimate drifts
// from what is written.
std::int64_t soundChannelFileCount(const DCPAuthoringPlan& plan) {
    return plan.audioSlots.empty() ? 6 : rawValue(plan.audioSlots.rbegin()->first);
}

}  // namespace

std::shared_ptr<DCPEssenceBackend> installedDCPEssenceBackend() {
    std::lock_guard lock(installedBackendLock);
    return installedBackend;
}

void installDCPEssenceBackend(std::shared_ptr<DCPEssenceBackend> backend) {
    std::lock_guard lock(installedBackendLock);
    installedBackend = std::move(backend);
}

// Keeps a backend that is already installed. If locateInBundle yields no toolchain, the pointer
// stays empty and installedDCPEssenceBackend goes on returning null.
void ToolchainDCPBackend::installIfAvailable() {
    if (installedDCPEssenceBackend()) return;
    if (auto toolchain = VadeziDCPToolchain::locateInBundle(false))
        installDCPEssenceBackend(std::make_shared<ToolchainDCPBackend>(std::move(*toolchain)));
}

std::int64_t ToolchainDCPBackend::requiredBytes(const DCPAuthoringPlan& plan) {
    const std::int64_t cap = frameByteCap(plan.bitrateMbps, plan.editRate);
    const std::int64_t pictureBytes = cap * plan.frameCount;
    // As many channel files as the sound stage writes: twelve for 7.1.
    const std::int64_t soundBytes = soundChannelFileCount(plan) * plan.audioSampleCount * 3;
    // Both essences count twice, since the loose j2c and wav files still lie beside the MXF files
    // made from them until verification has passed; a tenth comes on top. One second at 24 fps and
    // 250 Mbps with six channels: 31249992 picture bytes and 864000 sound bytes, doubled 64227984,
    // with the margin 70650782. Multiplying before dividing keeps the integer rounding below one
    // byte.
    return (2 * soundBytes + 2 * pictureBytes) * 11 / 10;
}

void ToolchainDCPBackend::registerWorkingFolder(const fs::path& folder) {
    if (!OutputTransaction::isWorkingFile(folder)) return;
    OutputTransaction::registerWorkingFile(folder, *TarvelloTestEnvironment::defaults());
}

// Throws no std::exception, because run calls it from a catch block and must still rethrow the
// error that ended the build. The entry is dropped only after the folder is really gone.
void ToolchainDCPBackend::removeWorkFolder(const fs::path& folder) {
    try {
        removeItem(folder);
    } catch (const std::exception&) {
        // Stays registered: the next start removes it.
        return;
    }
    try {
        OutputTransaction::unregisterWorkingFile(folder, *TarvelloTestEnvironment::defaults());
    } catch (const std::exception&) {
    }
}

// The progress scale is shared: encoding fills 0 to 0.7, finishPackage reports from 0.72 to 0.96.
// Both callbacks may be empty. On failure the working folder goes and the first error is passed
// on; on success finishPackage has dealt with the folder, and just the entry is left to drop.
fs::path ToolchainDCPBackend::run(const DCPAuthoringPlan& plan, const DCPProgress& progress,
                                  const DCPCancellationProbe& isCancelled) {
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto report = [&](double fraction) {
        if (progress) progress(fraction);
    };
    std::vector<std::string> blockers;
    // All blocking findings are gathered first, so that the user gets them in one error instead of
    // one per attempt.
    for (const DCPPreflightFinding& finding : DCPPreflight::pictureBlockers(plan.picture))
        blockers.push_back(finding.message);
    if (!blockers.empty()) throw VadeziDCPBackendError::unsupportedPicture(std::move(blockers));

    const std::int64_t required = requiredBytes(plan);
    namespace Workspace = TarvelloTemporaryWorkspace;
    // An unknown capacity does not stop the build; only a known value below the requirement does.
    if (const auto capacity = Workspace::availableCapacity(plan.destination); capacity && *capacity < required) {
        const std::string language = currentLanguage();
        throw VadeziDCPBackendError::notEnoughSpace(Workspace::formatFileByteCount(*capacity, language),
                                                    Workspace::formatFileByteCount(required, language));
    }

    // Registered before it is made, and made exclusively, so a crash at any
    // point never leaves an unregistered folder behind: an entry whose folder
    // never came goes with the next start.
    const fs::path work = plan.destination / (".TarvelloDCP-temp-" + makeUUIDString());
    registerWorkingFolder(work);
    try {
        createDirectoryExclusive(work, 0755);
    } catch (...) {
        try {
            OutputTransaction::unregisterWorkingFile(work, *TarvelloTestEnvironment::defaults());
        } catch (const std::exception&) {
        }
        throw;
    }
    fs::path package;
    try {
        for (const char* sub : {"j2c", "audio", "dcp"}) fs::create_directory(work / sub);
        withFrameReader(plan, [&](VadeziDCPFrameReader& reader) {
            encodePicture(plan, work, reader, [&](double f) { report(0.7 * f); }, isCancelled);
        });
        if (cancelled()) throw VadeziDCPProcessError::cancelled();
        package = finishPackage(plan, work, work / "dcp", progress, isCancelled);
    } catch (...) {
        removeWorkFolder(work);
        throw;
    }
    try {
        OutputTransaction::unregisterWorkingFile(work, *TarvelloTestEnvironment::defaults());
    } catch (const std::exception&) {
    }
    return package;
}

// Expects the encoded frames in work/j2c and an existing work/audio and dcp folder. Until the
// move, a failure leaves nothing outside the working folder, which run clears; after it, rollBack
// has to take the published package back.
fs::path ToolchainDCPBackend::finishPackage(const DCPAuthoringPlan& plan, const fs::path& work,
                                            const fs::path& dcp, const DCPProgress& progress,
                                            const DCPCancellationProbe& isCancelled) const {
    auto cancelled = [&] { return isCancelled && isCancelled(); };
    auto report = [&](double fraction) {
        if (progress) progress(fraction);
    };
    ChildRegistry& registry = ChildRegistry::shared();
    report(0.72);
    // The same two IDs go into the MXF files and into the package XML, which refers to the files
    // by them.
    const std::string pictureID = dcpLowerCaseUUID();
    VadeziDCPToolchain::run(toolchain.asdcpWrap,
                            pictureWrapArguments(pictureID, plan.editRate.numerator, work / "j2c", dcp / "picture.mxf"),
                            toolchain.libraryPath, std::nullopt, isCancelled, registry);
    report(0.78);
    const auto channelFiles = writeChannelFiles(plan, work / "audio");
    const std::string soundID = dcpLowerCaseUUID();
    VadeziDCPToolchain::run(toolchain.asdcpWrap,
                            soundWrapArguments(plan, soundID, plan.editRate.numerator, channelFiles, dcp / "sound.mxf"),
                            toolchain.libraryPath, std::nullopt, isCancelled, registry);
    if (cancelled()) throw VadeziDCPProcessError::cancelled();
    report(0.8725);
    writeDCPPackageXML(plan, {pictureID, soundID}, dcp);
    report(0.9);
    removeForeignFiles(dcp);
    const auto expectation = VadeziDCPVerifier::Expectation::of(plan);
    if (auto findings = VadeziDCPVerifier::verify(dcp, expectation, toolchain, isCancelled); !findings.empty())
        throw VadeziDCPBackendError::verificationFailed(std::move(findings));
    // The intermediates go only after the first verification. These overloads throw, but the
    // package is not yet published, so run can still clear everything.
    fs::remove_all(work / "j2c");
    fs::remove_all(work / "audio");
    report(0.96);

    const fs::path package = uniquePackageURL(plan.destination, plan.composition.string());
    // From here cancellation is thrown as VadeziUpmixError, while the steps above use
    // VadeziDCPProcessError; a caller has to expect both.
    if (cancelled()) throw VadeziUpmixError::cancelled();
    std::error_code error;
    if (fs::symlink_status(package, error).type() != fs::file_type::not_found)
        throw FileOperationError(FileOperationError::Code::fileWriteFileExists, package);
    if (cancelled()) throw VadeziUpmixError::cancelled();
    // Taken before the move, so that the recorded identity belongs to the folder built here and
    // not to whatever may lie at the published path later.
    const auto identity = directoryIdentity(dcp);
    if (!identity) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "identity " + dcp.string());
    if (cancelled()) throw VadeziUpmixError::cancelled();
    moveWithoutReplacing(dcp, package);
    OutputTransaction::recordPublishedOutput(package, *identity);
    auto rollBack = [&] {
        OutputTransaction::removePublishedOutputIfUnchanged(package);
        OutputTransaction::forgetPublishedOutput(package);
    };
    // The package is visible to others now. Any exception in this block, cancellation included,
    // passes through rollBack before it leaves.
    try {
        if (cancelled()) throw VadeziUpmixError::cancelled();
        if (auto findings = VadeziDCPVerifier::verify(package, expectation, toolchain, isCancelled); !findings.empty())
            throw VadeziDCPBackendError::verificationFailed(std::move(findings));
        if (cancelled()) throw VadeziUpmixError::cancelled();
    } catch (...) {
        rollBack();
        throw;
    }
    // The package is already verified and published, so trouble while clearing up must not turn
    // success into an error.
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return package;
}

}  // namespace tarvello
