#pragma once

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "Tarvello/Media/ErsterGewinnt.h"

namespace tarvello {

// Loads a movie's properties on a thread of its own, raced against a time-out
// and against `stop`: absent when either comes first. A loader that stalls may
// outlive the call (it owns all it touches, the lease duplicate included) and
// is asked to stop when its answer is no longer wanted.
template <class Kontext>
std::optional<Kontext> racedLoad(const std::filesystem::path& url, std::stop_token stop,
                                 std::chrono::milliseconds timeout, std::shared_ptr<void> lease,
                                 std::function<std::optional<Kontext>(const std::filesystem::path&, std::stop_token)> load) {
    if (stop.stop_requested()) return std::nullopt;
    auto box = std::make_shared<ErsterGewinnt<std::optional<Kontext>>>();
    std::stop_source loaderStop;
    std::thread([box, url, token = loaderStop.get_token(), lease = std::move(lease), load = std::move(load)]() mutable {
        std::optional<Kontext> kontext;
        try {
            kontext = load(url, token);
        } catch (...) {
        }
        box->liefere(std::move(kontext));
        lease.reset();
    }).detach();
    std::optional<Kontext> answer;
    {
        std::stop_callback onStop(stop, [&] { box->liefere(std::nullopt); });
        if (!box->wert(timeout)) box->liefere(std::nullopt);
        answer = box->wert();
    }
    if (!answer) loaderStop.request_stop();
    return answer;
}

// The size a picture scan decodes frames at: the natural size, or `widest`
// pixels wide at the natural aspect when the picture is wider (then `scaled`).
struct ScanSize {
    int width = 0;
    int height = 0;
    bool scaled = false;
};

inline ScanSize scanSizeOf(double naturalWidth, double naturalHeight, int widest) {
    ScanSize size{int(std::lround(naturalWidth)), int(std::lround(naturalHeight)), false};
    if (naturalWidth > widest && naturalHeight > 0)
        size = {widest, int(std::round(naturalHeight * (widest / naturalWidth))), true};
    return size;
}

}  // namespace tarvello
