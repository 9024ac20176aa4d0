/*
 * Reads and rescales 40-byte clean aperture boxes, copies codec parameters into shared ownership,
 * and builds the samples that carry a decoded frame or a compressed packet. scaledCleanAperture
 * works on a box only after shownArea has accepted it, so both apply the same test. The factory
 * that takes raw bytes fills a packet and passes it to the compressed factory; a sample made here
 * holds a frame or a packet, not both. The library's objects sit behind shared pointers to const,
 * whose deleters cast the const away to call the matching free function.
 */
#include "Platform/Media/MovieSample.h"

#include <climits>
#include <cmath>
#include <numeric>

#include <cstring>

#include "Platform/Media/LibraryBuffers.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tarvello {

std::optional<ShownArea> shownArea(const std::vector<std::uint8_t>& box, int width, int height) {
    // The 40 bytes are an 8-byte header, which is not looked at here, and four pairs of 32-bit
    // big-endian numbers.
    if (box.size() != 40 || width <= 0 || height <= 0) return std::nullopt;
    // Read as signed, because the offsets may be negative: the bytes FF FF FF FE give -2.
    auto field = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | box[at + i];
        return std::int32_t(value);
    };
    // Each a fraction: the width and height, then the centre's offsets from the picture's centre.
    double values[4];
    for (std::size_t i = 0; i < 4; ++i) {
        // The pairs start at bytes 8, 16, 24 and 32, numerator first. Only the two sizes must be
        // positive; an offset may be zero or negative.
        const std::int32_t num = field(8 + 8 * i), den = field(12 + 8 * i);
        if (den <= 0 || (i < 2 && num <= 0)) return std::nullopt;
        values[i] = double(num) / double(den);
    }
    // The offsets lie between the two centres, so half the difference in size is added to reach
    // the corner: an area 704 wide in a picture 720 wide starts at x = 8 with offset 0, and at x =
    // 4 with offset -4.
    ShownArea area{values[0], values[1], (double(width) - values[0]) / 2 + values[2],
                   (double(height) - values[1]) / 2 + values[3]};
    // Within the picture, to the half pixel the fractions hold.
    constexpr double slack = 0.25;
    if (area.x < -slack || area.y < -slack || area.x + area.width > width + slack || area.y + area.height > height + slack)
        return std::nullopt;
    return area;
}

std::vector<std::uint8_t> scaledCleanAperture(const std::vector<std::uint8_t>& box, int width, int height,
                                              int toWidth, int toHeight) {
    // Past this test the box has 40 bytes and positive denominators, which the arithmetic below
    // relies on.
    if (!shownArea(box, width, height) || toWidth <= 0 || toHeight <= 0) return {};
    std::vector<std::uint8_t> scaled(box.begin(), box.begin() + 8);
    auto field = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | box[at + i];
        return std::int64_t(std::int32_t(value));
    };
    auto put = [&](std::int64_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) scaled.push_back(std::uint8_t(std::uint32_t(value) >> shift));
    };
    // Width and horizontal offset go with the width, height and vertical offset
    // with the height: num × to / (den × from), in lowest terms, else to the
    // thousandth of a pixel.
    for (std::size_t i = 0; i < 4; ++i) {
        const bool across = i % 2 == 0;
        const std::int64_t to = across ? toWidth : toHeight, from = across ? width : height;
        // Products of two 32-bit factors fit in 64 bits. A width of 704/1 in a picture 720 wide
        // brought to 1280 gives 901120/720, which the common divisor 80 reduces to 11264/9.
        std::int64_t num = field(8 + 8 * i) * to, den = field(12 + 8 * i) * from;
        const std::int64_t common = std::gcd(num < 0 ? -num : num, den);
        if (common > 1) num /= common, den /= common;
        if (num > INT32_MAX || num < INT32_MIN || den > INT32_MAX) {
            num = std::llround(double(num) / double(den) * 1000);
            den = 1000;
            // When even the rounded numerator does not fit 32 bits, the result is empty, as for a
            // box that shows nothing.
            if (num > INT32_MAX || num < INT32_MIN) return {};
        }
        put(num);
        put(den);
    }
    return scaled;
}

std::shared_ptr<const AVCodecParameters> copyCodecParameters(const AVCodecParameters* parameters) {
    if (!parameters) return nullptr;
    AVCodecParameters* copy = avcodec_parameters_alloc();
    if (!copy) return nullptr;
    if (avcodec_parameters_copy(copy, parameters) < 0) {
        avcodec_parameters_free(&copy);
        return nullptr;
    }
    return std::shared_ptr<const AVCodecParameters>(copy, [](const AVCodecParameters* owned) {
        auto* p = const_cast<AVCodecParameters*>(owned);
        avcodec_parameters_free(&p);
    });
}

std::shared_ptr<const AVCodecParameters> copyCodecParameters(const AVCodecParameters* parameters,
                                                             const std::uint8_t* extradata, std::size_t size) {
    auto copy = copyCodecParameters(parameters);
    // The limit keeps the size with its padding within an int, the type of extradata_size.
    if (!copy || size > std::size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return nullptr;
    // Decoders read past the extradata's end: it is followed by zeroed padding.
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!bytes) return nullptr;
    if (size > 0) std::memcpy(bytes, extradata, size);
    // This copy was made above and has no other holder yet, so it may still be changed. Its old
    // extradata is freed before the pointer is replaced, or that buffer would leak.
    auto* par = const_cast<AVCodecParameters*>(copy.get());
    av_freep(&par->extradata);
    par->extradata = bytes;
    par->extradata_size = int(size);
    return copy;
}

MovieSample MovieSample::picture(std::shared_ptr<const AVFrame> frame, MediaTime presentationTime,
                                 MediaTime duration) {
    MovieSample sample;
    sample.frame_ = std::move(frame);
    sample.presentationTime = presentationTime;
    sample.duration = duration;
    return sample;
}

MovieSample MovieSample::compressed(std::shared_ptr<const AVPacket> packet, MediaTime presentationTime,
                                    MediaTime decodeTime, MediaTime duration) {
    MovieSample sample;
    sample.packet_ = std::move(packet);
    sample.presentationTime = presentationTime;
    sample.decodeTime = decodeTime;
    sample.duration = duration;
    return sample;
}

std::optional<MovieSample> MovieSample::copyingBytes(const std::uint8_t* data, std::size_t size,
                                                     MediaTime presentationTime, MediaTime duration, bool keyFrame) {
    if (!data || size == 0 || size > std::size_t(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return std::nullopt;
    AVPacket* packet = av_packet_alloc();
    if (!packet) return std::nullopt;
    if (ffmpeg::allocatePacket(packet, int(size)) < 0) {
        av_packet_free(&packet);
        return std::nullopt;
    }
    std::memcpy(packet->data, data, size);
    if (keyFrame) packet->flags |= AV_PKT_FLAG_KEY;
    // From here the shared pointer frees the packet; the early return above has to do it by hand.
    std::shared_ptr<const AVPacket> owned(packet, [](const AVPacket* p) {
        auto* mutablePacket = const_cast<AVPacket*>(p);
        av_packet_free(&mutablePacket);
    });
    return compressed(std::move(owned), presentationTime, MediaTime::invalid(), duration);
}

// A compressed sample has no frame and reports 0 x 0.
int MovieSample::imageWidth() const { return frame_ ? frame_->width : 0; }
int MovieSample::imageHeight() const { return frame_ ? frame_->height : 0; }

}  // namespace tarvello
