/*
 * Feeds FFmpeg's demuxer from an already opened file through callbacks of its own, so that reads
 * can be stopped and the file is checked before the library sees it. open() builds the object
 * first, because the callbacks get its address, then the I/O context, then the format context on
 * top. readPacket() and seek() share one position, or hand over to the compacted RIFF view when
 * there is one. The destructor takes the layers down from the top.
 */
#include "Platform/Media/GuardedInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/Wave64.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

namespace tarvello::ffmpeg {

namespace {
constexpr int ioBufferSize = 1 << 16;
}

// The library polls this in its own waits and loops; a nonzero answer makes it give up.
int GuardedInput::interruptCallback(void* opaque) {
    return static_cast<const GuardedInput*>(opaque)->interrupted() ? 1 : 0;
}

// Reads at this object's own position with pread, so other users of the same descriptor are not
// disturbed. A short read is passed on as it is. A read broken off by a signal is tried again,
// after another look at the interrupt flag.
int GuardedInput::readPacket(void* opaque, unsigned char* buffer, int size) {
    auto* self = static_cast<GuardedInput*>(opaque);
    while (true) {
        if (self->interrupted()) return AVERROR_EXIT;
        if (self->riff_.view) return self->riff_.read(self->file_->fd(), buffer, size);
        ssize_t n = ::pread(self->file_->fd(), buffer, std::size_t(size), off_t(self->position_));
        if (n > 0) {
            self->position_ += std::uint64_t(n);
            return int(n);
        }
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t GuardedInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<GuardedInput*>(opaque);
    if (self->riff_.view) return self->riff_.seek(offset, whence);
    // A question about the size and not a move: the position stays where it is.
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        if (::fstat(self->file_->fd(), &info) != 0) return AVERROR(errno);
        return info.st_size;
    }
    // A position past the end means the file lost its tail (a truncated copy): the
    // demuxer then reports a partial file instead of ending early as if complete.
    struct stat info {};
    if (::fstat(self->file_->fd(), &info) != 0) return AVERROR(errno);
    const int base = whence & ~AVSEEK_FORCE;
    std::int64_t target = offset;
    if (base == SEEK_CUR) target += std::int64_t(self->position_);
    else if (base == SEEK_END) target += info.st_size;
    // In a file of 1000 bytes, a seek to 1000 is accepted and one to 1200 refused. A Wave64 file
    // accepts 1200 as well, and the next read there reports the end of the file.
    if (target < 0 || (target > info.st_size && !self->seeksPastEnd_)) return AVERROR(EINVAL);
    self->position_ = std::uint64_t(target);
    return target;
}

std::unique_ptr<GuardedInput> GuardedInput::open(const std::filesystem::path& path, std::stop_token stop) {
    quietLibraryLog();
    const std::string name = path.string();
    if (name.empty()) throw MediaError(MediaError::Case::invalidArgument, name);
    throwIfCancelled(stop);
    std::unique_ptr<GuardedInput> guarded(new GuardedInput);
    guarded->path_ = path;
    guarded->stop_ = std::move(stop);
    try {
        guarded->file_ = OpenedFile::open(path);
    } catch (const std::system_error& error) {
        throw MediaError(MediaError::Case::cannotOpen, name,
                         isNotRegularFileError(error) ? "not a regular file" : error.code().message());
    }
    // Must be settled before the library reads anything, since both callbacks choose their path by
    // it.
    guarded->riff_.view = RiffCompaction::forFile(guarded->file_->fd(), name, guarded->stop_);
    {
        unsigned char head[40];
        // A file shorter than the 40 header bytes does not count as Wave64.
        guarded->seeksPastEnd_ =
            guarded->file_->readAt(head, sizeof head, 0) == ssize_t(sizeof head) && isWave64Header(head);
    }

    auto* buffer = allocateIOBuffer(ioBufferSize);
    if (!buffer) throw MediaError(MediaError::Case::outOfMemory, name);
    guarded->io_ = avio_alloc_context(buffer, ioBufferSize, 0, guarded.get(), &readPacket, nullptr, &seek);
    if (!guarded->io_) {
        // Until the I/O context exists nothing else owns the buffer, so it is freed by hand;
        // afterwards the destructor does it.
        av_free(buffer);
        throw MediaError(MediaError::Case::outOfMemory, name);
    }
    guarded->io_->seekable = AVIO_SEEKABLE_NORMAL;
    AVFormatContext* context = avformat_alloc_context();
    if (!context) throw MediaError(MediaError::Case::outOfMemory, name);
    // With its I/O context already set, the library reads through the callbacks and does not open
    // the path itself.
    context->pb = guarded->io_;
    context->interrupt_callback = {&interruptCallback, guarded.get()};
    // On failure the library frees the context itself.
    int rc = avformat_open_input(&context, name.c_str(), nullptr, nullptr);
    if (rc >= 0) {
        // Stored after success alone: a failed open has already freed the context, and the
        // destructor must not close it again.
        guarded->input_ = context;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVCodecParameters* par = context->streams[i]->codecpar;
            guarded->containerColours_.push_back({par->color_primaries, par->color_trc, par->color_space});
        }
        rc = findStreamInfo(context, guarded->file_->fd());
    }
    if (rc < 0) {
        if (guarded->stopRequested()) throw CancellationError();
        throw MediaError(rc == unvouchedSampleWords ? MediaError::Case::unsupported : MediaError::Case::cannotOpen, name,
                         streamInfoErrorText(rc));
    }
    return guarded;
}

GuardedInput::~GuardedInput() {
    // The demuxer goes first because it still refers to the I/O context, which it leaves to its
    // owner. The buffer is freed through that context, as the library may have replaced the one
    // allocated in open().
    if (input_) avformat_close_input(&input_);
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

}  // namespace tarvello::ffmpeg
