/*
 * Sets up a FrameReader for one packed 16-bit pixel format at a fixed size and hands out its
 * samples as bare picture descriptions. next() pulls one sample per call and points the picture at
 * the first plane of its frame.
 */
#include "Platform/Media/RGBA64FrameSource.h"

#include "Platform/Media/FrameReader.h"
#include "Platform/Media/GuardedInput.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MovieSample.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tarvello {

RGBA64FrameSource::RGBA64FrameSource(const std::filesystem::path& movie, int width, int height) {
    FrameReader::Composition composition;
    composition.renderWidth = width;
    composition.renderHeight = height;
    composition.keepsSourceTiming = true;
    FrameReader::Settings settings;
    settings.pixelFormat = fourCharacterCode("l64r");
    reader_ = std::make_unique<FrameReader>(ffmpeg::GuardedInput::open(movie), -1, composition, settings);
}

RGBA64FrameSource::~RGBA64FrameSource() = default;

std::optional<RGBA64Picture> RGBA64FrameSource::next() {
    auto sample = reader_->next();
    // A sample that carries no frame ends the pictures just as the reader's own end does.
    if (!sample || !sample->frame()) return std::nullopt;
    const AVFrame* frame = sample->frame();
    RGBA64Picture picture;
    picture.base = frame->data[0];
    picture.bytesPerRow = frame->linesize[0];
    picture.width = frame->width;
    picture.height = frame->height;
    // Moved last, once the fields above are read through it; the picture then shares ownership of
    // the sample its base points into.
    picture.owner = std::make_shared<MovieSample>(std::move(*sample));
    return picture;
}

void RGBA64FrameSource::interrupt() { reader_->interrupt(); }

}  // namespace tarvello
