#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/Vadezi/DCP/DCPCompositionName.h"
#include "Tarvello/Vadezi/DCP/DCPPreflightFinding.h"
#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziPreferences.h"

namespace tarvello {

// Clockwise degrees of the source's display transform.
enum class DCPRotation : std::int64_t { none = 0, deg90 = 90, deg180 = 180, deg270 = 270 };
inline constexpr std::array<DCPRotation, 4> allDCPRotations{DCPRotation::none, DCPRotation::deg90,
                                                             DCPRotation::deg180, DCPRotation::deg270};
std::optional<DCPRotation> dcpRotation(std::int64_t degrees);
inline std::int64_t rawValue(DCPRotation rotation) { return static_cast<std::int64_t>(rotation); }
// The decoded frame has width and height exchanged.
inline bool swapsDimensions(DCPRotation rotation) {
    return rotation == DCPRotation::deg90 || rotation == DCPRotation::deg270;
}

// Channel N (1-based) of the package's sound track file.
enum class DCPAudioSlot : std::int64_t {
    channel1 = 1, channel2, channel3, channel4, channel5, channel6, channel7, channel8,
    channel9, channel10, channel11, channel12, channel13, channel14, channel15, channel16,
};
std::optional<DCPAudioSlot> dcpAudioSlot(std::int64_t number);
inline std::int64_t rawValue(DCPAudioSlot slot) { return static_cast<std::int64_t>(slot); }
// The cinema channel a layout puts into a slot; none for the slots it leaves silent.
std::optional<VadeziChannel> dcpSlotChannel(DCPAudioSlot slot, VadeziLayout layout);
// The occupied slots of a layout with their channels, in slot order.
std::vector<std::pair<DCPAudioSlot, VadeziChannel>> dcpSlotAssignment(VadeziLayout layout);

struct VadeziEditRate {
    std::int64_t numerator = 24;
    std::int64_t denominator = 1;

    friend bool operator==(const VadeziEditRate&, const VadeziEditRate&) = default;
    friend auto operator<=>(const VadeziEditRate&, const VadeziEditRate&) = default;

    // 24/1 always; at 2K also 25/1 and 48/1.
    bool meetsConstraintsProfile(bool isFourK) const;
    // "24 1", as the package documents write it.
    std::string text() const { return std::to_string(numerator) + " " + std::to_string(denominator); }
};

// How a source frame rate is authored.
class DCPFrameRateDecision {
public:
    enum class Kind { passthrough, conform23976To24, author25SMPTE, requireConfirmed25To24, unsupported };

    static DCPFrameRateDecision passthrough(VadeziEditRate rate) { return {Kind::passthrough, rate}; }
    static DCPFrameRateDecision conform23976To24() { return {Kind::conform23976To24, {}}; }
    static DCPFrameRateDecision author25SMPTE() { return {Kind::author25SMPTE, {}}; }
    static DCPFrameRateDecision requireConfirmed25To24() { return {Kind::requireConfirmed25To24, {}}; }
    static DCPFrameRateDecision unsupported() { return {Kind::unsupported, {}}; }

    static DCPFrameRateDecision decide(double nominalFrameRate, bool require24);

    Kind kind() const { return kind_; }
    // The passthrough rate; meaningful for passthrough only.
    VadeziEditRate passthroughRate() const { return rate_; }
    // The rate at which the source picture's duration is measured.
    VadeziEditRate sourceEditRate() const;

    friend bool operator==(const DCPFrameRateDecision& a, const DCPFrameRateDecision& b) {
        return a.kind_ == b.kind_ && (a.kind_ != Kind::passthrough || a.rate_ == b.rate_);
    }

private:
    DCPFrameRateDecision(Kind kind, VadeziEditRate rate) : kind_(kind), rate_(rate) {}
    Kind kind_;
    VadeziEditRate rate_;
};

// The four container rasters.
struct DCPContainerRaster {
    std::int64_t width = 0;
    std::int64_t height = 0;
};
DCPContainerRaster dcpContainerRaster(DCPAspect aspect, DCPResolution resolution);
// Whether a stored raster is one of the four.
bool isDCPContainerRaster(std::int64_t width, std::int64_t height);

// Facts of the source movie's picture track.
struct DCPSourcePicture {
    std::filesystem::path url;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t frameCount = 0;
    VadeziEditRate editRate;
    double nominalFrameRate = 0;
    double durationSeconds = 0;
    std::optional<bool> videoRange;
    std::optional<std::string> colorPrimaries;
    std::optional<std::string> transferFunction;
    std::string codec;
    std::int32_t timeScale = 0;
    bool isVariableFrameRate = false;
    bool hasAmbiguousFrameRate = false;
    DCPRotation rotation = DCPRotation::none;

    // HLG or PQ transfer.
    bool isHDR() const;

    friend bool operator==(const DCPSourcePicture&, const DCPSourcePicture&) = default;
};

// Everything one package build needs; made once per job and never changed.
struct DCPAuthoringPlan {
    DCPCompositionName composition;
    VadeziLayout layout = VadeziLayout::fiveOne;
    DCPSourcePicture picture;
    DCPContainerPlacement placement;
    VadeziEditRate editRate;
    std::int64_t frameCount = 0;
    std::int64_t bitrateMbps = 200;
    std::map<DCPAudioSlot, std::filesystem::path> audioSlots;
    std::int64_t audioSampleCount = 0;
    bool audioConform1001 = false;
    DCPCompatibility compatibility = DCPCompatibility::standardSMPTE;
    std::filesystem::path destination;
    bool assumedRec709 = false;

    friend bool operator==(const DCPAuthoringPlan&, const DCPAuthoringPlan&) = default;
};

// Samples per channel for `frameCount` frames; none unless every frame holds a
// whole number of samples, or on overflow.
std::optional<std::int64_t> dcpAudioSampleCount(std::int64_t frameCount, VadeziEditRate editRate, int sampleRate);

// No package backend is installed.
class DCPBackendError : public LocalizedError {
public:
    enum class Case { notAvailable };
    static DCPBackendError notAvailable() { return DCPBackendError(); }
    Case errorCase() const { return Case::notAvailable; }

private:
    DCPBackendError() : LocalizedError("vadezi.dcp.error.backendUnavailable") {}
};

// The error of a package build.
class VadeziDCPBackendError : public LocalizedError {
public:
    enum class Case {
        pictureUnreadable,
        unsupportedPicture,
        frameMismatch,
        audioMissing,
        audioConversionFailed,
        verificationFailed,
        notEnoughSpace,
    };

    static VadeziDCPBackendError pictureUnreadable(std::string text);
    static VadeziDCPBackendError unsupportedPicture(std::vector<std::string> messages);
    static VadeziDCPBackendError frameMismatch(std::int64_t expected, std::int64_t got);
    static VadeziDCPBackendError audioMissing(std::string name);
    static VadeziDCPBackendError audioConversionFailed(std::string text);
    static VadeziDCPBackendError verificationFailed(std::vector<std::string> findings);
    static VadeziDCPBackendError notEnoughSpace(std::string frei, std::string gebraucht);

    Case errorCase() const { return case_; }
    // The payload texts: the text, the messages, the findings, or frei and gebraucht.
    const std::vector<std::string>& texts() const { return texts_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t got() const { return got_; }

private:
    VadeziDCPBackendError(Case errorCase, std::string description, std::vector<std::string> texts,
                          std::int64_t expected = 0, std::int64_t got = 0);
    Case case_;
    std::vector<std::string> texts_;
    std::int64_t expected_ = 0;
    std::int64_t got_ = 0;
};

}  // namespace tarvello
