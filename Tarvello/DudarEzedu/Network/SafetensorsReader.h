#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "Tarvello/DudarEzedu/Network/DudarEzeduTensor.h"

namespace tarvello {

// A weight file that is not a well-formed safetensors file of F32, BF16 or F16 arrays.
class SafetensorsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads every array of a safetensors file. The file is outside input: the
// header's length, every shape, type and byte range is checked before use.
class SafetensorsReader {
public:
    static constexpr std::uint64_t maximumHeaderBytes = 100ull * 1024 * 1024;

    static std::map<std::string, DudarEzeduStoredArray> read(const std::filesystem::path& file);
    // The same checks over bytes in memory (the fuzz target's entry).
    static std::map<std::string, DudarEzeduStoredArray> parse(const unsigned char* bytes, std::size_t size);
};

}  // namespace tarvello
