#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvello {

// The remedy chosen when an audio file and its picture differ in length. It
// travels with the job and its recovery record and is applied by the media job
// and the pass-through muxer.
struct LengthResolution {
    enum class Case { freezeLastFrame, extendWithBlack, fadeOutAudio, retimeVideo, zizurOrer, adoptLengthDifferenceTolerance };

    Case kind = Case::freezeLastFrame;
    double milliseconds = 0;         // fadeOutAudio only
    std::int64_t quarterFrames = 0;  // adoptLengthDifferenceTolerance only

    static LengthResolution freezeLastFrame() { return {Case::freezeLastFrame}; }
    static LengthResolution extendWithBlack() { return {Case::extendWithBlack}; }
    static LengthResolution fadeOutAudio(double milliseconds) { return {Case::fadeOutAudio, milliseconds}; }
    static LengthResolution retimeVideo() { return {Case::retimeVideo}; }
    static LengthResolution zizurOrer() { return {Case::zizurOrer}; }
    static LengthResolution adoptLengthDifferenceTolerance(std::int64_t quarterFrames) {
        return {Case::adoptLengthDifferenceTolerance, 0, quarterFrames};
    }

    // Same case and equal associated value (a NaN fade length equals nothing).
    friend bool operator==(const LengthResolution& a, const LengthResolution& b);
};

// One member named after the case, holding an object with the associated value
// under its label ({} for the cases without one): {"fadeOutAudio":{"milliseconds":500}}.
// Reading considers only members named like a case; not exactly one of them is
// a typeMismatch "Invalid number of keys found, expected one.". Throws
// PlanDecodingError; writing a non-finite fade length throws std::invalid_argument.
nlohmann::ordered_json encodeLengthResolution(const LengthResolution& resolution);
LengthResolution decodeLengthResolution(const nlohmann::json& coded, const std::string& path = "");

}  // namespace tarvello
