#pragma once

#include <string>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// Why the media layer could not open, read or convert a file. The detail is
// the codec library's own text when it gave one.
class MediaError : public LocalizedError {
public:
    enum class Case {
        cannotOpen,
        noTrack,
        unsupported,
        readFailed,
        decodeFailed,
        invalidArgument,
        outOfMemory,
        notRegularFile,         // a FIFO, device or socket in place of a file
        formatChanged,          // the channel count or rate changes inside the track
        unsupportedSampleRate,  // outside minimumSampleRate...maximumSampleRate
        noSamples,              // not one sample of the track could be decoded
    };

    MediaError(Case errorCase, std::string path, std::string detail = {});
    // A picture of the file that does not decode, named by its time (seconds
    // from the track's first picture): decodeFailed.
    static MediaError pictureDamaged(std::string path, std::string detail, double seconds);

    Case errorCase() const { return case_; }
    const std::string& path() const { return path_; }
    const std::string& detail() const { return detail_; }

    static const char* localizationKey(Case errorCase);

private:
    MediaError(Case errorCase, std::string key, std::vector<FormatArgument> arguments, std::string path,
               std::string detail);
    Case case_;
    std::string path_;
    std::string detail_;
};

// The codec library's text for an error code, e.g. "Invalid data found when processing input".
std::string ffmpegErrorText(int code);

}  // namespace tarvello
