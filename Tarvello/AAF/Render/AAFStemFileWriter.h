#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/Timeline/AAFTrackState.h"

namespace tarvello {

// The stem files of a render: 32-bit float stereo broadcast-wave files with
// one fixed 668-byte header, written in one pass and patched at the end.
namespace AAFStemFile {
inline constexpr std::size_t headerBytes = 668;
inline constexpr std::uint64_t sizeLimit = 0xFFFFFFFFull;

// The header for `dataBytes` of samples. Text fields are cut at their byte
// size (also inside a multi-byte character); a negative time reference is 0.
std::vector<std::uint8_t> header(std::int64_t sampleRate, int channels, std::uint64_t dataBytes,
                                 std::int64_t timeReferenceSamples, const std::string& title);
}  // namespace AAFStemFile

// The open output files of one render: the full mix first, then the stems in
// the order music, sounds, voice, other.
class AAFStemWriters {
public:
    // Creates every file (a file already there is replaced, a symbolic link is
    // not followed: it fails "cannot create") and writes its header. Throws
    // AAFStemRenderError outputFailed, or std::system_error for a write error.
    AAFStemWriters(const std::filesystem::path& fullMix, const std::map<AAFStemRole, std::filesystem::path>& stems,
                   std::int64_t sampleRate, std::int64_t timeReferenceSamples, const std::string& title);

    // Appends k frames of interleaved stereo to every file; a stem without a
    // file ignores its buffer. Stems are indexed music, sounds, voice, other.
    void write(const double* fullMix, const std::array<const double*, 4>& stems, std::int64_t frames);
    // The largest true peak of what every file holds so far, read back on the
    // high-precision meter. Throws std::system_error for a read error.
    double writtenTruePeakDBTP(double sampleRate);
    // Multiplies every sample written to every file by `factor`, in place.
    void scaleWritten(float factor);
    // Patches the sizes into every header, syncs and closes the files.
    void finish();

    std::int64_t framesWritten() const { return framesWritten_; }
    int channels() const { return 2; }
    bool hasStem(AAFStemRole role) const;

private:
    struct File {
        std::filesystem::path path;
        UniqueFd fd;
    };
    void appendFloats(File& file, const double* samples, std::int64_t count);
    // Hands each run of written samples of `file` to `visit`, which may change them in place when `writeBack`.
    void visitWritten(File& file, bool writeBack, const std::function<void(std::span<float>)>& visit);
    // The same through a buffer of the caller's, so that files can be visited at once.
    void visitWritten(File& file, bool writeBack, std::vector<float>& scratch,
                      const std::function<void(std::span<float>)>& visit);

    std::vector<File> files_;
    std::array<std::optional<std::size_t>, 4> stemIndex_{};
    std::int64_t framesWritten_ = 0;
    std::vector<float> scratch_;
};

}  // namespace tarvello
