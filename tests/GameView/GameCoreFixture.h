#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Tarvello/Game/VortaneGameCore.h"

namespace tarvello::testing {

// A game core on the built-in track with a hand-driven clock and platform state the
// test sets: in a window, focused, no reduce motion, no world renderer.
struct GameCoreRig {
    double clock = 100;
    bool window = true;
    bool focused = true;
    bool reduceMotion = false;
    int exits = 0;
    int overlayMarks = 0;
    std::vector<std::function<void()>> queued;
    std::vector<std::string> perfLines;
    std::vector<bool> haptics;
    std::function<bool(const VortaneWorldFrame&)> renderer;
    std::unique_ptr<VortaneGameCore> core;

    explicit GameCoreRig(bool withRenderer = false, bool withLighting = false) {
        VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
        VortaneGameHost host;
        host.hasWindow = [this] { return window; };
        host.isGameplayFocused = [this] { return focused; };
        host.reduceMotion = [this] { return reduceMotion; };
        host.uptime = [this] { return clock; };
        host.markOverlayDirty = [this] { ++overlayMarks; };
        host.postToMainQueue = [this](std::function<void()> f) { queued.push_back(std::move(f)); };
        host.performanceLog = [this](const std::string& line) { perfLines.push_back(line); };
        host.haptic = [this](bool heavy) { haptics.push_back(heavy); };
        if (withRenderer) host.renderWorld = [this](const VortaneWorldFrame& f) { return renderer ? renderer(f) : false; };
        host.rayLighting = withLighting;
        core = std::make_unique<VortaneGameCore>([this] { ++exits; }, std::move(host));
        core->width = 640;
        core->height = 360;
        core->perfLogging = false;
    }
    void tickAfter(double dt) {
        clock += dt;
        core->tick(clock);
    }
    void runQueued() {
        auto calls = std::move(queued);
        queued.clear();
        for (auto& f : calls) f();
    }
    static VortaneKeyEvent letter(char32_t c, bool repeat = false, bool command = false) {
        return {0x41 + static_cast<int>(c - U'a'), c, repeat, command};
    }
    static VortaneKeyEvent key(int code, bool repeat = false) { return {code, std::nullopt, repeat, false}; }
};

}  // namespace tarvello::testing
