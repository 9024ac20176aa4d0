#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/Network/MelRoFormer.h"
#include "Tarvello/DudarEzedu/Network/RoFormerConfiguration.h"

namespace tarvello::testing {

// A network small enough to load and run in milliseconds under the sanitizers.
inline RoFormerConfiguration tinyRoFormerConfiguration() {
    RoFormerConfiguration c;
    c.dim = 8;
    c.depth = 1;
    c.heads = 2;
    c.dimHead = 4;
    c.numBands = 4;
    c.nFFT = 64;
    c.hopLength = 16;
    return c;
}

// Its weights as a safetensors file: every value 0.01.
inline std::string tinyRoFormerWeights() {
    MelRoFormer network(tinyRoFormerConfiguration());
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& [key, slot] : network.parameters()) {
        const std::size_t count = static_cast<std::size_t>(shapeElementCount(slot.parameter->shape));
        header[key] = {{"dtype", "F32"}, {"shape", slot.parameter->shape}, {"data_offsets", {data.size(), data.size() + 4 * count}}};
        const float value = 0.01f;
        for (std::size_t i = 0; i < count; ++i) data.append(reinterpret_cast<const char*>(&value), 4);
    }
    const std::string text = header.dump();
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
    return bytes + text + data;
}

}  // namespace tarvello::testing

namespace tarvello::testing {

// A small network with the shipped head width, long enough sequences for the
// attention to take several query blocks, and weights stored as bfloat16 like
// the shipped ones: the shape the fast kernels have to get right.
inline RoFormerConfiguration headWidthRoFormerConfiguration() {
    RoFormerConfiguration c = tinyRoFormerConfiguration();
    c.dim = 32;
    c.dimHead = 64;
    c.numBands = 6;
    c.nFFT = c.winLength = 256;
    c.hopLength = 64;
    return c;
}

inline void fillHeadWidthRoFormer(MelRoFormer& network) {
    std::uint32_t state = 12345u;
    for (auto& [key, slot] : network.parameters()) {
        auto& value = slot.parameter->value;
        const auto& shape = slot.parameter->shape;
        const std::size_t count = static_cast<std::size_t>(shapeElementCount(shape));
        const float spread = shape.size() == 2 ? 1.7f / std::sqrt(static_cast<float>(shape[1])) : 0.2f;
        const bool gain = key.find("gamma") != std::string::npos;
        const bool frequencies = key.find("freqs") != std::string::npos;
        value.dtype = DudarEzeduDType::bf16;
        value.f32.clear();
        value.half.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            state = state * 1664525u + 1013904223u;
            const float uniform = static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
            float v = frequencies ? 1.0f / std::pow(100.0f, static_cast<float>(i) / static_cast<float>(count))
                                  : uniform * spread + (gain ? 1.0f : 0.0f);
            std::uint32_t bits;
            std::memcpy(&bits, &v, 4);
            value.half[i] = static_cast<std::uint16_t>(bits >> 16);
        }
    }
}

inline std::vector<float> headWidthRoFormerInput(std::int64_t length) {
    std::vector<float> input(static_cast<std::size_t>(2 * length));
    std::uint32_t state = 777u;
    for (std::size_t i = 0; i < input.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        input[i] = 0.3f * std::sin(0.021f * static_cast<float>(i % static_cast<std::size_t>(length))) + 0.2f * noise;
    }
    return input;
}

}  // namespace tarvello::testing
