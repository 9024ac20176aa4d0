#pragma once

namespace tarvello {

// What a writer needs to know of a source track's stream format to choose a PCM
// format of its own: the media layer fills it from the probed stream.
struct SourceStreamDescription {
    double sampleRate = 0;
    bool isLinearPCM = false;  // uncompressed PCM, as opposed to a compressed codec
    bool isFloat = false;      // samples are IEEE float
    int bitsPerChannel = 0;
    int channels = 0;

    friend bool operator==(const SourceStreamDescription&, const SourceStreamDescription&) = default;
};

}  // namespace tarvello
