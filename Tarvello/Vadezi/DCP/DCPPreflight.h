#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Vadezi/DCP/DCPAuthoringPlan.h"

namespace tarvello {

// What the package preflight found.
struct DCPPreflightResult {
    std::optional<DCPSourcePicture> picture;
    std::optional<DCPContainerPlacement> placement;
    DCPFrameRateDecision frameRateDecision = DCPFrameRateDecision::unsupported();
    std::optional<VadeziLayout> audioLayout;
    std::int64_t audioSampleCount = 0;
    std::optional<std::int64_t> requiredAudioSamples;
    std::optional<double> leqM;
    std::vector<DCPPreflightFinding> findings;

    bool hasBlocking() const;
    friend bool operator==(const DCPPreflightResult&, const DCPPreflightResult&) = default;
};

namespace DCPPreflight {

// Grades the picture and the sound check's findings; never fails.
DCPPreflightResult evaluate(const std::optional<DCPSourcePicture>& picture,
                            const std::optional<std::string>& pictureError,
                            const std::vector<DCPPreflightFinding>& soundFindings, std::int64_t audioSampleCount,
                            std::optional<VadeziLayout> audioLayout, std::optional<double> leqM,
                            DCPCompatibility compatibility);

// The container and where a picture of the displayed size sits in it.
DCPContainerPlacement placement(std::int64_t width, std::int64_t height);

// What no package can carry: an ambiguous frame rate, HDR.
std::vector<DCPPreflightFinding> pictureBlockers(const DCPSourcePicture& picture);

// ---- Source picture inspection ----

struct FrameTiming {
    std::int64_t frameCount = 0;
    double framesPerSecond = 0;
    double durationSeconds = 0;
    std::int32_t timeScale = 1;
    bool isVariable = false;
    bool hasAmbiguousFrameRate = false;
    friend bool operator==(const FrameTiming&, const FrameTiming&) = default;
};

// A sample time: value / timeScale seconds.
struct SampleTime {
    std::int64_t value = 0;
    std::int32_t timeScale = 0;
};

// 24000/1001, 24, 25, 30000/1001, 30, 48, 50, 60000/1001, 60: also the tie-break order.
const std::vector<VadeziEditRate>& standardEditRates();

// Exactly one of the two: the picture, or a localized message.
struct PictureInspection {
    std::optional<DCPSourcePicture> picture;
    std::optional<std::string> message;
};
PictureInspection inspectPicture(const std::filesystem::path& movie);

// A pure quarter turn (uniform scale allowed) from a transform's a, b, c, d; none otherwise.
std::optional<DCPRotation> rotation(double a, double b, double c, double d);
std::optional<FrameTiming> analyzeFrameTiming(const std::vector<SampleTime>& presentationTimes,
                                              const std::vector<SampleTime>& durations);
std::vector<VadeziEditRate> exactStandardRates(const std::vector<SampleTime>& sortedTimes);
// ---- Sound check ----

struct SoundCheck {
    std::vector<DCPPreflightFinding> findings;
    std::int64_t audioSampleCount = 0;  // at 48 kHz
    std::optional<double> leqM;
};
// Every channel of the layout present, readable, of one length and rate; with
// `measureLeqM` also the programme's Leq(m). Never fails.
SoundCheck checkSound(const std::map<VadeziChannel, std::filesystem::path>& channelFiles, VadeziLayout layout,
                      bool measureLeqM, const std::function<bool()>& isCancelled = {});

// The standard rate nearest to a measured one; ties go to the earlier in the list.
VadeziEditRate nearestEditRate(double framesPerSecond);

}  // namespace DCPPreflight

}  // namespace tarvello
