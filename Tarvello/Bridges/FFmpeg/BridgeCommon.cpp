#include "Tarvello/Bridges/FFmpeg/BridgeCommon.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/FFmpegHandles.h"
#include "Platform/Media/LibraryBuffers.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace tarvello::bridge {

namespace {
thread_local ErrorBuffer lastError;

constexpr int ioBufferSize = 64 * 1024;

int readFile(void* opaque, uint8_t* buffer, int size) {
    auto* input = static_cast<Input*>(opaque);
    while (true) {
        if (input->cancelled()) return AVERROR_EXIT;
        if (input->riff.view) return input->riff.read(input->fd, buffer, size);
        ssize_t n = ::read(input->fd, buffer, std::size_t(size));
        if (n > 0) return int(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

int64_t seekFile(void* opaque, int64_t offset, int whence) {
    auto* input = static_cast<Input*>(opaque);
    if (input->riff.view) return input->riff.seek(offset, whence);
    if (whence & AVSEEK_SIZE) {
        struct stat info {};
        return ::fstat(input->fd, &info) == 0 ? int64_t(info.st_size) : AVERROR(errno);
    }
    off_t at = ::lseek(input->fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

int interrupted(void* opaque) { return static_cast<const Input*>(opaque)->cancelled() ? 1 : 0; }

int cancelledOpen(Input& input) {
    input.close();
    setError("Datei oeffnen: abgebrochen");
    return DNX_ERR_CANCELLED;
}
}  // namespace

void formatErrorInto(ErrorBuffer& buffer, const char* format, va_list args) {
    std::vsnprintf(buffer, sizeof buffer, format, args);
}

void formatLibraryErrorInto(ErrorBuffer& buffer, const char* step, int code) {
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    std::snprintf(buffer, sizeof buffer, "%s: %s (FFmpeg %d)", step, text, code);
}

void clearError() { lastError[0] = '\0'; }

void setError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatErrorInto(lastError, format, args);
    va_end(args);
}

void setLibraryError(const char* step, int code) { formatLibraryErrorInto(lastError, step, code); }

void setUpLogging() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

void Input::close() {
    // Our own I/O context is neither closed nor freed by the library.
    avformat_close_input(&format);
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
    if (fd >= 0) ::close(fd);
    fd = -1;
    riff = {};
}

int openInput(const char* path, const dnx_interrupt* interrupt, Input& input) {
    input.close();
    input.interrupt = interrupt ? *interrupt : dnx_interrupt{};
    if (!path || !*path) {
        setError("Eingabe: leerer Pfad");
        return DNX_ERR_ARGS;
    }
    if (input.cancelled()) return cancelledOpen(input);
    try {
        input.fd = openRegularFileForReading(path).release();
    } catch (const std::system_error& error) {
        if (isNotRegularFileError(error)) {
            setError("Datei oeffnen: keine regulaere Datei (FIFO, Geraet oder Socket)");
        } else {
            const int code = error.code().category() == std::generic_category() ||
                                     error.code().category() == std::system_category()
                                 ? error.code().value()
                                 : EIO;
            setLibraryError("Datei oeffnen", AVERROR(code));
        }
        return DNX_ERR_INPUT;
    }
    // A file of many empty chunks is walked once, here or by an earlier open
    // of the same file, and read through its view: the demuxer's own walk
    // costs seconds at every open.
    try {
        input.riff = ffmpeg::RiffCursor{ffmpeg::RiffCompaction::forFile(input.fd, path)};
    } catch (const MediaError& error) {
        input.close();
        setError("Datei oeffnen: %s", error.detail().c_str());
        return DNX_ERR_INPUT;
    } catch (const std::exception&) {
        input.close();
        setError("Datei oeffnen: Gliederung nicht lesbar");
        return DNX_ERR_INPUT;
    }
    auto* buffer = tarvello::ffmpeg::allocateIOBuffer(ioBufferSize);
    if (buffer) input.io = avio_alloc_context(buffer, ioBufferSize, 0, &input, readFile, nullptr, seekFile);
    input.format = input.io ? avformat_alloc_context() : nullptr;
    if (!input.format) {
        if (!input.io) av_free(buffer);
        input.close();
        setError("Datei oeffnen: kein Speicher");
        return DNX_ERR_MEMORY;
    }
    input.format->pb = input.io;
    input.format->interrupt_callback = AVIOInterruptCB{interrupted, &input};
    // The name still guides format probing by extension, as with a path opened by the library.
    if (int rc = avformat_open_input(&input.format, path, nullptr, nullptr); rc < 0) {
        if (input.cancelled()) return cancelledOpen(input);
        input.close();
        setLibraryError("Datei oeffnen", rc);
        return DNX_ERR_INPUT;
    }
    // As every other reader of the media layer reads the file: what a WAV holds is decided once.
    if (int rc = ffmpeg::findStreamInfo(input.format, input.fd); rc < 0) {
        if (input.cancelled()) return cancelledOpen(input);
        input.close();
        setLibraryError("Streamanalyse", rc);
        return DNX_ERR_INPUT;
    }
    if (input.cancelled()) return cancelledOpen(input);
    return DNX_OK;
}

int readFrame(Input& input, AVPacket* packet) {
    if (input.cancelled()) return AVERROR_EXIT;
    int rc = av_read_frame(input.format, packet);
    if (rc >= 0) return 0;
    if (input.cancelled()) return AVERROR_EXIT;
    // Demuxers end quietly on a failing read; the I/O context still holds the error.
    if (rc == AVERROR_EOF && input.format->pb && input.format->pb->error < 0) return input.format->pb->error;
    return rc;
}

int readFailure(const char* step, int code) {
    if (code == AVERROR_EXIT) {
        setError("%s: abgebrochen", step);
        return DNX_ERR_CANCELLED;
    }
    setLibraryError(step, code);
    return DNX_ERR_READ;
}

AVRational streamFrameRate(const AVStream* stream) {
    // The rate the media layer reads too, so that a probe of a movie agrees with its facts.
    const AVRational rate = ffmpeg::pictureRateOf(stream).rate;
    if (rate.num > 0 && rate.den > 0) return rate;
    return AVRational{25, 1};
}

bool isDNxCodec(const AVStream* stream) { return stream->codecpar->codec_id == AV_CODEC_ID_DNXHD; }

}  // namespace tarvello::bridge

extern "C" const char* dnx_last_error(void) { return tarvello::bridge::lastError; }
