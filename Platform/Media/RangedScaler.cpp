/*
 * Keeps one libswscale context and rebuilds it when the sizes, formats, ranges or flags asked
 * differ from those it was made with. get() reduces the formats to plain layouts, compares the
 * request with the last one, and otherwise sets every option before sws_init_context. The context
 * stays owned here: a returned pointer lasts until a get() for another conversion, or the
 * destructor.
 */
#include "Platform/Media/RangedScaler.h"

#include <cstddef>

extern "C" {
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tarvello::ffmpeg {

namespace {

// The library takes the full-range variants of its formats for their plain
// layout at full range.
AVPixelFormat plainLayout(AVPixelFormat format, bool& full) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P: full = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: full = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: full = true; return AV_PIX_FMT_YUV411P;
    default: return format;
    }
}

}  // namespace

RangedScaler::~RangedScaler() { sws_freeContext(context_); }

SwsContext* RangedScaler::get(int sourceWidth, int sourceHeight, AVPixelFormat sourceFormat, bool sourceFull,
                              int targetWidth, int targetHeight, AVPixelFormat targetFormat, bool targetFull,
                              int flags) {
    // Reduced before the comparison, so that equal conversions share a key: YUVJ420P asked as
    // limited becomes YUV420P at full range.
    sourceFormat = plainLayout(sourceFormat, sourceFull);
    targetFormat = plainLayout(targetFormat, targetFull);
    const std::array<std::int64_t, 9> asked{sourceWidth, sourceHeight, sourceFormat, sourceFull,  targetWidth,
                                            targetHeight, targetFormat, targetFull,  flags};
    // made_ counts only while context_ is set: after a failure it still holds an older key, and
    // the next call tries again.
    if (context_ && asked == made_) return context_;
    sws_freeContext(context_);
    context_ = sws_alloc_context();
    if (!context_) return nullptr;
    // In the order of `asked`, since the loop pairs the two by index.
    static constexpr const char* names[] = {"srcw", "srch", "src_format", "src_range", "dstw",
                                            "dsth", "dst_format", "dst_range", "sws_flags"};
    bool set = true;
    for (std::size_t i = 0; i < asked.size(); ++i) set = set && av_opt_set_int(context_, names[i], asked[i], 0) >= 0;
    if (!set || sws_init_context(context_, nullptr, nullptr) < 0) {
        sws_freeContext(context_);
        context_ = nullptr;
        return nullptr;
    }
    made_ = asked;
    return context_;
}

}  // namespace tarvello::ffmpeg
