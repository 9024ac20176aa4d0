/*
 * Picks the output rate by a fixed rule for each codec, without state or a call to the bridge;
 * FLAC keeps its rate.
 */
#include "Tarvello/Media/Export/OpenFormatRates.h"

#include <initializer_list>

namespace tarvello {

std::int32_t openFormatOutputRate(OpenFormatCodec codec, std::int32_t rate) {
    if (rate <= 0) return 0;
    switch (codec) {
        case OpenFormatCodec::oggVorbis:
            if (rate <= 48000) return rate;
            // 88200 is 8 × 11025 and gives 44100; 96000 is no multiple and gives 48000.
            return rate % 11025 == 0 ? 44100 : 48000;
        case OpenFormatCodec::opus:
            // Ascending order makes the first match the next rate up: 22050 gives 24000.
            for (std::int32_t supported : {8000, 12000, 16000, 24000, 48000}) {
                if (rate <= supported) return supported;
            }
            return 48000;
        case OpenFormatCodec::flac: break;
    }
    return rate;
}

}  // namespace tarvello
