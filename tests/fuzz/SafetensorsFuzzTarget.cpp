// Feeds arbitrary bytes to the weight file reader. It must refuse what is not
// a well-formed file with its own error, and never read outside the bytes.

#include <cstdint>

#include "Tarvello/DudarEzedu/Network/SafetensorsReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto arrays = tarvello::SafetensorsReader::parse(data, size);
        std::size_t values = 0;
        for (const auto& [key, array] : arrays) values += array.count();
        (void)values;
    } catch (const tarvello::SafetensorsError&) {
    }
    return 0;
}
