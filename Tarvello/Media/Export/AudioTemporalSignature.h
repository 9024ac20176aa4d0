#pragma once

#include <vector>

namespace tarvello {

// A coarse level curve of a file's sound: one level per consecutive window.
struct AudioTemporalSignature {
    double windowSeconds = 0;
    std::vector<double> windows;
    friend bool operator==(const AudioTemporalSignature&, const AudioTemporalSignature&) = default;
};

}  // namespace tarvello
