/*
 * Turns facts about a source movie into the fixed choices of a package: rotation, sound slots,
 * frame rate, container raster and sample count. The functions are plain lookups and calculations
 * without shared state, and input they cannot map comes back as an empty optional or as the
 * unsupported decision, not as an exception. The rest builds VadeziDCPBackendError, where each
 * factory pairs a text for the user with the raw details a caller can read from texts() or from
 * expected() and got().
 */
#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"

#include <cmath>

#include "Platform/Localization/Localization.h"

namespace tarvello {

// Exact matches only: 90 is found, while -90, 360 or 45 give none, so callers must normalize
// angles first.
std::optional<DCPRotation> dcpRotation(std::int64_t degrees) {
    for (DCPRotation rotation : allDCPRotations)
        if (rawValue(rotation) == degrees) return rotation;
    return std::nullopt;
}

std::optional<DCPAudioSlot> dcpAudioSlot(std::int64_t number) {
    // The range test must come before the cast, which would accept a number that names no slot.
    if (number < 1 || number > 16) return std::nullopt;
    return static_cast<DCPAudioSlot>(number);
}

std::vector<std::pair<DCPAudioSlot, VadeziChannel>> dcpSlotAssignment(VadeziLayout layout) {
    std::vector<std::pair<DCPAudioSlot, VadeziChannel>> slots{
        {DCPAudioSlot::channel1, VadeziChannel::left},
        {DCPAudioSlot::channel2, VadeziChannel::right},
        {DCPAudioSlot::channel3, VadeziChannel::center},
        {DCPAudioSlot::channel4, VadeziChannel::lfe},
        {DCPAudioSlot::channel5, VadeziChannel::leftSideSurround},
        {DCPAudioSlot::channel6, VadeziChannel::rightSideSurround},
    };
    // 7.1 leaves 7 to 10 (HI, VIN and two unused) silent and puts the rears on 11 and 12.
    if (layout == VadeziLayout::sevenOne) {
        slots.emplace_back(DCPAudioSlot::channel11, VadeziChannel::leftRearSurround);
        slots.emplace_back(DCPAudioSlot::channel12, VadeziChannel::rightRearSurround);
    }
    return slots;
}

std::optional<VadeziChannel> dcpSlotChannel(DCPAudioSlot slot, VadeziLayout layout) {
    for (const auto& [occupied, channel] : dcpSlotAssignment(layout))
        if (occupied == slot) return channel;
    return std::nullopt;
}

// Compares numerator and denominator as they stand, without reducing: 48/2 is not taken for 24/1.
bool VadeziEditRate::meetsConstraintsProfile(bool isFourK) const {
    if (*this == VadeziEditRate{24, 1}) return true;
    if (isFourK) return false;
    return *this == VadeziEditRate{25, 1} || *this == VadeziEditRate{48, 1};
}

// The tolerance lets a rounded 23.976 match 24000/1001 (23.976024), but 23.98 is already 0.004 off
// and unsupported. 24 and 24000/1001 lie 0.024 apart, so their windows never overlap. A NaN fails
// every comparison and ends as unsupported too.
DCPFrameRateDecision DCPFrameRateDecision::decide(double rate, bool require24) {
    constexpr double tolerance = 0.001;
    if (std::fabs(rate - 24.0) <= tolerance) return passthrough({24, 1});
    if (std::fabs(rate - 24000.0 / 1001.0) <= tolerance) return conform23976To24();
    if (std::fabs(rate - 30.0) <= tolerance) return passthrough({30, 1});
    if (std::fabs(rate - 25.0) <= tolerance) return require24 ? requireConfirmed25To24() : author25SMPTE();
    return unsupported();
}

VadeziEditRate DCPFrameRateDecision::sourceEditRate() const {
    switch (kind_) {
    case Kind::passthrough: return rate_;
    // The source's own rate, not the 24 it is conformed to. rate_ cannot serve here, as it is set
    // only for passthrough and otherwise holds the default 24/1.
    case Kind::conform23976To24: return {24000, 1001};
    case Kind::author25SMPTE:
    case Kind::requireConfirmed25To24: return {25, 1};
    case Kind::unsupported: break;
    }
    return {24, 1};
}

DCPContainerRaster dcpContainerRaster(DCPAspect aspect, DCPResolution resolution) {
    const bool fourK = resolution == DCPResolution::fourK;
    if (aspect == DCPAspect::scope) return fourK ? DCPContainerRaster{4096, 1716} : DCPContainerRaster{2048, 858};
    return fourK ? DCPContainerRaster{3996, 2160} : DCPContainerRaster{1998, 1080};
}

bool isDCPContainerRaster(std::int64_t width, std::int64_t height) {
    // Tries the four results of dcpContainerRaster, so the sizes are written down in one place.
    // Width and height are not exchanged: 1080 by 1998 is no match.
    for (DCPAspect aspect : {DCPAspect::flat, DCPAspect::scope})
        for (DCPResolution resolution : {DCPResolution::twoK, DCPResolution::fourK}) {
            const DCPContainerRaster raster = dcpContainerRaster(aspect, resolution);
            if (raster.width == width && raster.height == height) return true;
        }
    return false;
}

bool DCPSourcePicture::isHDR() const {
    return transferFunction && (*transferFunction == "ITU_R_2100_HLG" || *transferFunction == "SMPTE_ST_2084_PQ");
}

// Works out the samples of one frame first and then multiplies, so the result is exact. At 48000
// Hz, 24/1 gives 48000 / 24 = 2000 samples a frame and 24000/1001 gives 48048000 / 24000 = 2002,
// but 30000/1001 gives 1601.6 and so none.
std::optional<std::int64_t> dcpAudioSampleCount(std::int64_t frameCount, VadeziEditRate editRate, int sampleRate) {
    if (frameCount < 0 || editRate.numerator <= 0 || editRate.denominator <= 0) return std::nullopt;
    std::int64_t product = 0;
    if (__builtin_mul_overflow(editRate.denominator, std::int64_t(sampleRate), &product)) return std::nullopt;
    if (product % editRate.numerator != 0) return std::nullopt;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(frameCount, product / editRate.numerator, &total)) return std::nullopt;
    return total;
}

VadeziDCPBackendError::VadeziDCPBackendError(Case errorCase, std::string description, std::vector<std::string> texts,
                                             std::int64_t expected, std::int64_t got)
    : LocalizedError(OwnText{}, std::move(description)),
      case_(errorCase),
      texts_(std::move(texts)),
      expected_(expected),
      got_(got) {}

VadeziDCPBackendError VadeziDCPBackendError::pictureUnreadable(std::string text) {
    // Formatted before text is moved into the payload, which would leave nothing dependable to
    // format.
    std::string description = localizedFormat("vadezi.dcp.error.pictureUnreadable", {text});
    return {Case::pictureUnreadable, std::move(description), {std::move(text)}};
}

VadeziDCPBackendError VadeziDCPBackendError::unsupportedPicture(std::vector<std::string> messages) {
    std::string joined;
    for (const std::string& message : messages) joined += (joined.empty() ? "" : "\n") + message;
    return {Case::unsupportedPicture, std::move(joined), std::move(messages)};
}

VadeziDCPBackendError VadeziDCPBackendError::frameMismatch(std::int64_t expected, std::int64_t got) {
    return {Case::frameMismatch, localizedFormat("vadezi.dcp.error.frameCount", {expected, got}), {}, expected, got};
}

VadeziDCPBackendError VadeziDCPBackendError::audioMissing(std::string name) {
    std::string description = localizedFormat("vadezi.dcp.error.missingChannel", {name});
    return {Case::audioMissing, std::move(description), {std::move(name)}};
}

VadeziDCPBackendError VadeziDCPBackendError::audioConversionFailed(std::string text) {
    // The text is not part of the description; it is only reachable through texts().
    return {Case::audioConversionFailed, localized("vadezi.dcp.error.audioConversion"), {std::move(text)}};
}

VadeziDCPBackendError VadeziDCPBackendError::verificationFailed(std::vector<std::string> findings) {
    // The findings go to the log; the user is pointed at it.
    return {Case::verificationFailed,
            localizedFormat("vadezi.dcp.error.verification", {localized("vadezi.dcp.error.technicalLog")}),
            std::move(findings)};
}

VadeziDCPBackendError VadeziDCPBackendError::notEnoughSpace(std::string frei, std::string gebraucht) {
    std::string description = localizedFormat("vadezi.dcp.error.notEnoughSpace", {frei, gebraucht});
    // The order matters to readers of texts(): frei is at index 0, gebraucht at 1.
    return {Case::notEnoughSpace, std::move(description), {std::move(frei), std::move(gebraucht)}};
}

}  // namespace tarvello
