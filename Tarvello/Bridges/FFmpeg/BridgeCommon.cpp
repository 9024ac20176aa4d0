#include "Tarvello/Bridges/FFmpeg/BridgeCommon.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace tarvello::bridge {

namespace {
thread_local ErrorBuffer lastError;
}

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

int openInput(const char* path, AVFormatContext** input) {
    *input = nullptr;
    if (!path || !*path) {
        setError("Eingabe: leerer Pfad");
        return DNX_ERR_ARGS;
    }
    if (int rc = avformat_open_input(input, path, nullptr, nullptr); rc < 0) {
        setLibraryError("Datei oeffnen", rc);
        return DNX_ERR_INPUT;
    }
    if (int rc = avformat_find_stream_info(*input, nullptr); rc < 0) {
        setLibraryError("Streamanalyse", rc);
        avformat_close_input(input);
        return DNX_ERR_INPUT;
    }
    return DNX_OK;
}

AVRational streamFrameRate(const AVStream* stream) {
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0) return stream->avg_frame_rate;
    if (stream->r_frame_rate.num > 0 && stream->r_frame_rate.den > 0) return stream->r_frame_rate;
    return AVRational{25, 1};
}

bool isDNxCodec(const AVStream* stream) { return stream->codecpar->codec_id == AV_CODEC_ID_DNXHD; }

}  // namespace tarvello::bridge

extern "C" const char* dnx_last_error(void) { return tarvello::bridge::lastError; }
