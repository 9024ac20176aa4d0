#pragma once

#include <functional>
#include <optional>
#include <stop_token>

#include "Tarvello/Jobs/Manager/MediaJobRun.h"

namespace tarvello {

class Defaults;

// The job's quality, else the "zizurOrer.quality" preference: "precise" or fast.
ZizurOrerQuality zizurOrerQualityFor(const std::optional<ZizurOrerQuality>& jobQuality, const Defaults& defaults);

// The road of a music bed under a picture: the bed fitted to the picture, summed
// with the job's additional tracks, its loudness target and insert chain,
// laid into the picture, and the bed's hints noted. Leaves the working file;
// its temporary files are gone on every way out. Throws what the stages throw.
void runZizurOrerRoad(const MediaJobRun& run, ProgressGate& gate, const std::function<void(double)>& progress,
                      std::stop_token stop);

}  // namespace tarvello
