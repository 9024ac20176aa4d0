#pragma once

namespace tarvello {

// Plug-in discovery: idle, with no units, until a scan is asked for.
class AudioUnitScanner {
public:
    bool isScanning() const { return false; }
    bool hasScanned() const { return false; }
};

}  // namespace tarvello
