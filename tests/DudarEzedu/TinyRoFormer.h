#pragma once

#include <nlohmann/json.hpp>
#include <string>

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
