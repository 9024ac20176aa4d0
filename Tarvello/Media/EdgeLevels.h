#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>

namespace tarvello::EdgeLevels {

// Level of a short window at a file's start or end.
struct Randpegel {
    double rmsDB = -160;  // -160 when nothing was counted or the mean square is not positive
    double peakDB = -160;
    std::int64_t anzahl = 0;      // finite samples counted, all channels together
    bool sampleGesehen = false;   // at least one sample block of the window was read
    bool readerVollstaendig = false;  // the whole window was read
    bool operator==(const Randpegel&) const = default;
};

struct LeadInSilence {
    std::optional<bool> silence;
    std::optional<bool> audioSilent;
    bool operator==(const LeadInSilence&) const = default;
};

inline constexpr double silencePeakLimitDB = -40;
inline constexpr double silenceRMSLimitDB = -55;
inline constexpr double audioSilentPeakLimitDB = -48;
inline constexpr double shortestEdgeWindow = 0.005;
inline constexpr double shortestAudioSilentWindow = 0.01;

// The span actually read for a window: a small margin less, at least 4 ms.
double measuredEdgeLength(double window);
// Where the read starts: duration − length at the end (0 when negative or NaN), else 0.
double edgeStart(bool atEnd, double length, double duration);

// Sums blocks of interleaved samples into a Randpegel; NaN and infinities are skipped.
class RandpegelSumme {
public:
    void add(std::span<const float> block);
    Randpegel finish(bool readerComplete) const;

private:
    std::int64_t count_ = 0;
    float peak_ = 0;
    double sum_ = 0;
    bool seen_ = false;
};

// Silence: peak ≤ −40 dBFS and RMS ≤ −55 dBFS over a completely read window with samples.
std::optional<bool> isSilence(const Randpegel& level);
// Audio silent: peak below −48 dBFS, for windows above 10 ms of which something was read.
std::optional<bool> isAudioSilent(const Randpegel& level, double window);

// Measures the first audio track's start or end window (blocking; run on a media lane).
std::optional<Randpegel> measureEdgeLevel(const std::filesystem::path& file, bool atEnd, double window,
                                          double duration, std::stop_token stop = {});

// The probes: never throw; nothing means no answer.
std::optional<Randpegel> edgeLevel(const std::filesystem::path& file, bool atEnd, double window,
                                   std::stop_token stop = {});
LeadInSilence leadInSilence(const std::filesystem::path& file, double window, std::stop_token stop = {});
std::optional<bool> leadOutSilence(const std::filesystem::path& file, double window, std::stop_token stop = {});

}  // namespace tarvello::EdgeLevels
