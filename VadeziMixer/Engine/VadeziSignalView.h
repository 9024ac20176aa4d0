#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "VadeziMixer/Engine/VadeziChannel.h"
#include "VadeziMixer/Engine/VadeziSignalBuffer.h"

namespace tarvello {

// A read-only indexed run of samples with a length: views, paged source
// signals and computed signals alike.
template <class T>
concept VadeziSignalReadable = requires(const T& signal, std::int64_t index) {
    { signal.count } -> std::convertible_to<std::int64_t>;
    { signal[index] } -> std::convertible_to<double>;
};

// A non-owning window over contiguous samples. A view of a buffer keeps the
// count it was made with; the buffer must outlive it.
struct VadeziSignalView {
    const double* base = nullptr;
    std::int64_t count = 0;

    static const VadeziSignalView empty;

    VadeziSignalView() = default;
    VadeziSignalView(const double* base, std::int64_t count) : base(count > 0 ? base : nullptr), count(count) {}
    explicit VadeziSignalView(std::span<const double> samples)
        : VadeziSignalView(samples.data(), std::int64_t(samples.size())) {}
    explicit VadeziSignalView(const VadeziSignalBuffer& buffer)
        : VadeziSignalView(buffer.samples().data(), buffer.count()) {}
    explicit VadeziSignalView(const VadeziSignalBufferPtr& buffer)
        : VadeziSignalView(buffer ? VadeziSignalView(*buffer) : VadeziSignalView()) {}

    bool isEmpty() const { return count == 0; }
    double operator[](std::int64_t index) const { return base[index]; }
    const double* begin() const { return base; }
    const double* end() const { return base ? base + count : nullptr; }
    std::int64_t size() const { return count; }
    // Samples [from, to), sharing the storage.
    VadeziSignalView slice(std::int64_t from, std::int64_t to) const { return {base + from, to - from}; }
    std::vector<double> toArray() const { return {begin(), end()}; }
};

inline const VadeziSignalView VadeziSignalView::empty{};

// Lends one view per array to `body` for the length of the call.
template <class Arrays, class Body>
decltype(auto) withVadeziSignalViews(const Arrays& arrays, Body&& body) {
    std::vector<VadeziSignalView> views;
    views.reserve(std::size(arrays));
    for (const auto& array : arrays) {
        const std::vector<double>& samples = array;  // arrays or reference wrappers
        views.emplace_back(std::span<const double>(samples));
    }
    return std::forward<Body>(body)(std::as_const(views));
}

template <class Body>
decltype(auto) withVadeziChannelViews(const std::map<VadeziChannel, std::vector<double>>& channels, Body&& body) {
    std::map<VadeziChannel, VadeziSignalView> views;
    for (const auto& [channel, samples] : channels) views.emplace(channel, VadeziSignalView(std::span<const double>(samples)));
    return std::forward<Body>(body)(std::as_const(views));
}

}  // namespace tarvello
