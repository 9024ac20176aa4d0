/*
 * Writes a stem to disk in segments and delivers it as one WAV file, without holding the whole
 * stem in memory. append adds 32-bit float frames to a temporary file and tracks the peak and the
 * frame count. finish closes that file and, depending on the source format and the peak, either
 * moves it to the destination or converts it block by block to integer PCM. After finish has
 * begun, the writer refuses further calls to append and finish.
 */
#include "Tarvello/DudarEzedu/DudarEzeduStreamingStemWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduPCMBlocks.h"
#include "Tarvello/Media/Export/WavFileWriter.h"

namespace tarvello {

namespace {

// Frames handled at a time, in append as well as in the conversion; it bounds the size of the
// buffers. A stem of 600000 frames is converted in blocks of 262144, 262144 and 75712.
constexpr std::int64_t streamingBlockFrames = 262144;

DudarEzeduError writerRefusal(std::string text) {
    return DudarEzeduError::withText(DudarEzeduError::Case::outputValidationFailed, std::move(text));
}

// Puts `from` in place of `to` in one rename; across file systems the copy is
// made beside `to` first, so `to` is never missing or half written.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    // EXDEV means the two paths lie on different file systems, where rename cannot work; other
    // failures are reported at once.
    if (errno != EXDEV) throw std::filesystem::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
    auto beside = to;
    beside += ".moving";
    std::filesystem::copy_file(from, beside, std::filesystem::copy_options::overwrite_existing);
    if (::rename(beside.c_str(), to.c_str()) != 0) {
        // Saved first because the removal below may change errno.
        const int failure = errno;
        std::error_code ignored;
        std::filesystem::remove(beside, ignored);
        throw std::filesystem::filesystem_error("rename", beside, to, std::error_code(failure, std::generic_category()));
    }
    std::error_code ignored;
    std::filesystem::remove(from, ignored);
}

}  // namespace

DudarEzeduStreamingStemWriter::DudarEzeduStreamingStemWriter(std::filesystem::path temporaryURL,
                                                             DudarEzeduSourceFormat sourceFormat)
    : temporaryURL_(std::move(temporaryURL)),
      sourceFormat_(sourceFormat),
      channels_(static_cast<int>(std::max<std::int64_t>(1, sourceFormat.channelCount))) {
    // Opened in the body and not in the initializer list: file_ is declared before temporaryURL_,
    // sourceFormat_ and channels_, so its initializer would run before they have values.
    file_ = std::make_unique<WavFileWriter>(temporaryURL_, dudarEzeduWavHeader({true, 32}, channels_, sourceFormat_.sampleRate));
}

DudarEzeduStreamingStemWriter::~DudarEzeduStreamingStemWriter() {
    // file_ is still set only if finish never closed it, so an unfinished stem is abandoned here.
    if (file_) file_->abandon();
}

void DudarEzeduStreamingStemWriter::append(const DudarEzeduAudioBuffer& segment) {
    // Checked over the whole segment first, so a refused segment leaves the file, the peak and the
    // frame count unchanged.
    if (segment.containsNonFinite()) throw writerRefusal("non-finite samples before PCM conversion");
    if (!file_) throw writerRefusal("writer already finished");
    const std::int64_t frames = segment.frameCount();
    for (std::int64_t first = 0; first < frames; first += streamingBlockFrames)
        file_->append(dudarEzeduPCMBlock({true, 32}, segment, channels_, first, std::min(streamingBlockFrames, frames - first)));
    peak_ = std::max(peak_, segment.peak());
    framesWritten_ += frames;
}

void DudarEzeduStreamingStemWriter::finish(const std::filesystem::path& destination) {
    if (!file_) throw writerRefusal("writer already finished");
    file_->finish();
    file_.reset();
    // Integer PCM cannot hold samples beyond full scale, so a stem that peaks above 1.0 stays
    // float even when the source was integer.
    if (sourceFormat_.isFloat || peak_ > 1.0f) {
        replaceFile(temporaryURL_, destination);
        return;
    }
    // Our own float file: its header is the float header, the frames follow it.
    const std::size_t headerBytes = AudioExporter::wavHeaderFloat(channels_, 0, sourceFormat_.sampleRate).size();
    const int fd = ::open(temporaryURL_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::filesystem::filesystem_error("open", temporaryURL_, std::error_code(errno, std::generic_category()));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Built beside the destination, so the final rename stays within one folder and an existing
    // destination is untouched until the conversion is complete.
    auto converted = destination;
    converted += ".converting";
    const DudarEzeduPCMForm form = dudarEzeduPCMForm(false, sourceFormat_.bitDepth);
    try {
        WavFileWriter out(converted, dudarEzeduWavHeader(form, channels_, sourceFormat_.sampleRate));
        std::vector<float> interleaved;
        DudarEzeduAudioBuffer block;
        block.channels.assign(static_cast<std::size_t>(channels_), {});
        for (std::int64_t first = 0; first < framesWritten_; first += streamingBlockFrames) {
            const std::int64_t n = std::min(streamingBlockFrames, framesWritten_ - first);
            interleaved.resize(static_cast<std::size_t>(n * channels_));
            const std::size_t bytes = interleaved.size() * sizeof(float);
            // Samples are interleaved floats after the header: in stereo, the second block starts
            // 262144 * 2 * 4 = 2097152 bytes past it.
            const off_t offset = static_cast<off_t>(headerBytes + static_cast<std::size_t>(first * channels_) * sizeof(float));
            std::size_t done = 0;
            // pread may return fewer bytes than asked for, so the loop runs until the block is
            // full. Zero bytes means the file holds fewer frames than framesWritten_ counted.
            while (done < bytes) {
                const ssize_t got = ::pread(fd, reinterpret_cast<char*>(interleaved.data()) + done, bytes - done,
                                            offset + static_cast<off_t>(done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) throw writerRefusal("temporary stem file ended early");
                done += static_cast<std::size_t>(got);
            }
            for (int c = 0; c < channels_; ++c) {
                auto& channel = block.channels[static_cast<std::size_t>(c)];
                channel.resize(static_cast<std::size_t>(n));
                for (std::int64_t i = 0; i < n; ++i) channel[static_cast<std::size_t>(i)] = interleaved[static_cast<std::size_t>(i * channels_ + c)];
            }
            out.append(dudarEzeduPCMBlock(form, block, channels_, 0, n));
        }
        out.finish();
        replaceFile(converted, destination);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(converted, ignored);
        throw;
    }
    // Reached only after the destination is in place; a failed conversion leaves the float file on
    // disk.
    std::error_code ignored;
    std::filesystem::remove(temporaryURL_, ignored);
}

}  // namespace tarvello
