#pragma once

namespace tarvello {

// Plug-in discovery: idle, with no units, until a scan is asked for.
class AudioUnitScanner {
public:
    bool isScanning() const { return false; }
    bool hasScanned() const { return false; }
    // Asks for a new scan that follows the current restriction of units; with
    // no plug-in host yet there is nothing to scan, and the request is counted.
    void rescan() { ++rescanRequests_; }
    int rescanRequests() const { return rescanRequests_; }

private:
    int rescanRequests_ = 0;
};

}  // namespace tarvello
