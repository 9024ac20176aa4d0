#include "Tarvello/Inserts/PostInsertsPlayerSource.h"

#include <algorithm>
#include <cmath>

#include "Platform/Files/FileOps.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"

namespace tarvello {

std::filesystem::path PostInsertsPlayerAuditionInput::makeDirectory() {
    const auto url = TarvelloTemporaryWorkspace::directory() / ("PostInsertsPlayerAudition-" + makeUUIDString());
    std::filesystem::create_directories(url);
    return url;
}

void PostInsertsPlayerSourceWaveform::fold(std::vector<float>& peaks, std::span<const float> block,
                                           std::int64_t firstFrame, std::int64_t totalFrames, int channels) {
    if (totalFrames <= 0 || channels <= 0 || peaks.empty()) return;
    const auto c = std::size_t(channels);
    const auto frames = std::int64_t(block.size() / c);
    if (frames <= 0) return;
    const auto bins = std::int64_t(peaks.size());
    std::int64_t f = 0;
    while (f < frames) {
        const std::int64_t absolute = firstFrame + f;
        const std::int64_t bin =
            std::min(bins - 1, std::int64_t(double(absolute) / double(totalFrames) * double(bins)));
        const auto binEnd = std::int64_t(std::ceil(double(totalFrames) * double(bin + 1) / double(bins)));
        const std::int64_t runEnd = std::min(frames, std::max(f + 1, binEnd - firstFrame));
        float peak = 0;
        bool finite = true;
        for (std::size_t i = std::size_t(f) * c; i < std::size_t(runEnd) * c; ++i) {
            if (!std::isfinite(block[i])) finite = false;
            peak = std::max(peak, std::fabs(block[i]));
        }
        if (finite) peaks[std::size_t(bin)] = std::max(peaks[std::size_t(bin)], peak);
        f = runEnd;
    }
}

}  // namespace tarvello
