#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"

namespace tarvello {

class WavFileWriter;

// Collects a stem segment by segment in a 32-bit float file and, at the end,
// keeps it as float or converts it to the source's integer depth.
class DudarEzeduStreamingStemWriter {
public:
    // Throws DudarEzeduError (outputValidationFailed) and the file's errors.
    DudarEzeduStreamingStemWriter(std::filesystem::path temporaryURL, DudarEzeduSourceFormat sourceFormat);
    ~DudarEzeduStreamingStemWriter();

    // Refuses non-finite samples before anything is written.
    void append(const DudarEzeduAudioBuffer& segment);
    // The stem at `destination`. An existing destination is replaced in one
    // rename, so a failure leaves it as it was; the temporary file stays then.
    void finish(const std::filesystem::path& destination);

    float peak() const { return peak_; }
    std::int64_t framesWritten() const { return framesWritten_; }

private:
    std::unique_ptr<WavFileWriter> file_;
    std::filesystem::path temporaryURL_;
    DudarEzeduSourceFormat sourceFormat_;
    float peak_ = 0;
    std::int64_t framesWritten_ = 0;
    int channels_ = 1;
};

}  // namespace tarvello
