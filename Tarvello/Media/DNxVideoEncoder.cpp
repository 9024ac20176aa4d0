/*
 * Turns pictures into DNx packets through the C bridge's encoder. A source picture is reduced to
 * 8-bit 4:2:2 planes, either in planes this object owns or directly in the encoder's own buffer.
 * It is then coded in one call that returns the packet, or handed over with send and fetched later
 * with receive. After a direct send the object's own planes are out of date, and planesBehind_
 * makes the next load copy the last picture back first. That matters because a load may cover only
 * part of the raster and leaves the rest as it was.
 */
#include "Tarvello/Media/DNxVideoEncoder.h"

#include <algorithm>
#include <cstring>
#include <emmintrin.h>
#include <system_error>
#include <thread>

#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaAsset.h"
#include "Tarvello/Media/DNxMuxError.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace tarvello {

std::unique_ptr<DNxVideoEncoder> DNxVideoEncoder::create(int width, int height, int fpsNum, int fpsDen,
                                                         const std::map<std::string, std::string>& extensions,
                                                         FieldOrder fieldOrder) {
    return make(width, height, fpsNum, fpsDen, extensions, false, fieldOrder);
}

// Differs from create in two ways: the bridge opens its pipelined encoder, and wrap may start a
// crew that shares the copying of planar pictures.
std::unique_ptr<DNxVideoEncoder> DNxVideoEncoder::createPipelined(
    int width, int height, int fpsNum, int fpsDen, const std::map<std::string, std::string>& extensions,
    FieldOrder fieldOrder) {
    return make(width, height, fpsNum, fpsDen, extensions, true, fieldOrder);
}

bool DNxVideoEncoder::codesFields(int width, int height, int fpsNum, int fpsDen) {
    // Interlaced DNxHD exists for 1080i only; the codec library codes no DNxHR fields.
    return width == 1920 && height == 1080 && ((fpsNum == 25 && fpsDen == 1) || (fpsNum == 30000 && fpsDen == 1001));
}

std::unique_ptr<DNxVideoEncoder> DNxVideoEncoder::make(int width, int height, int fpsNum, int fpsDen,
                                                       const std::map<std::string, std::string>& extensions,
                                                       bool pipelined, FieldOrder fieldOrder) {
    // Odd sizes are refused because chromaWidth is exactly half the width. The caller sees the
    // same null as when the bridge cannot open an encoder.
    if (width <= 0 || height <= 0 || width % 2 || height % 2) return nullptr;
    // Fields asked for on a raster that cannot carry them are not an error: topFirst at 1280x720
    // opens a whole-frame encoder, and the result's fieldOrder then says progressive.
    const bool fields = isInterlaced(fieldOrder) && codesFields(width, height, fpsNum, fpsDen);
    const int profile = !fields ? 0 : fieldOrder == FieldOrder::topFirst ? 3 : 4;
    return wrap(pipelined ? dnx_open_pipelined(width, height, fpsNum, fpsDen, profile)
                          : dnx_open(width, height, fpsNum, fpsDen, profile),
                width, height, extensions, pipelined, fields ? fieldOrder : FieldOrder::progressive);
}

// Unlike make, this does not ask codesFields: the wanted order goes to the bridge as it is and is
// recorded unchanged. The format description gets no extensions, and no crew is started.
std::unique_ptr<DNxVideoEncoder> DNxVideoEncoder::createForCompressionID(int width, int height, int fpsNum,
                                                                         int fpsDen, std::uint32_t compressionID,
                                                                         FieldOrder fieldOrder, int frameBytes,
                                                                         bool rgb) {
    if (width <= 0 || height <= 0 || width % 2 || height % 2) return nullptr;
    const int order = !isInterlaced(fieldOrder) ? 0 : fieldOrder == FieldOrder::topFirst ? 1 : 2;
    return wrap(dnx_open_cid(width, height, fpsNum, fpsDen, compressionID, order, frameBytes, rgb ? 1 : 0), width,
                height, {}, false, fieldOrder);
}

std::unique_ptr<DNxVideoEncoder> DNxVideoEncoder::wrap(dnx_encoder* encoder, int width, int height,
                                                       const std::map<std::string, std::string>& extensions,
                                                       bool pipelined, FieldOrder fieldOrder) {
    // The factories pass the bridge's result straight in, so a failed open becomes their null
    // result here.
    if (!encoder) return nullptr;
    std::unique_ptr<DNxVideoEncoder> result(new DNxVideoEncoder);
    // From here on the destructor closes the encoder, also when one of the allocations below
    // throws.
    result->encoder_ = encoder;
    result->width = width;
    result->height = height;
    result->chromaWidth = width / 2;
    // The planes are packed, with a stride equal to their width. At 1920x1080 luma takes 2073600
    // bytes and each chroma plane 1036800.
    result->planeY_.resize(std::size_t(width) * height);
    result->planeCb_.resize(std::size_t(result->chromaWidth) * height);
    result->planeCr_.resize(std::size_t(result->chromaWidth) * height);
    // Has to precede the first load, which leaves uncovered samples alone: a smaller source then
    // gets a black border, where zeros in all three planes would show as green.
    result->fillBlack();
    result->isDNxHR = dnx_is_dnxhr(encoder) != 0;
    result->fieldOrder = fieldOrder;
    // Reading a decoded picture is bound by memory latency, which one thread
    // cannot hide; the helpers live as long as the encoder.
    if (pipelined) {
        // Half the hardware threads, held between 1 and 4: 6 give 3 bands, 16 give 4. The
        // library's 0 for an unknown number gives 1, and then no crew is made.
        const int bands = std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4);
        if (bands > 1) {
            try {
                result->crew_ = std::make_unique<WorkerCrew>(bands);
            } catch (const std::system_error&) {
                // No thread to be had: the caller's thread reads alone.
            }
        }
    }
    // Built once and shared by all sample buffers of this encoder. The subtype follows what the
    // opened encoder reports, not what was asked for.
    auto format = std::make_shared<FormatDescription>();
    format->mediaType = FormatDescription::MediaType::video;
    format->subtype = result->isDNxHR ? fourCharacterCode("AVdh") : fourCharacterCode("AVdn");
    format->width = width;
    format->height = height;
    format->extensions = extensions;
    result->formatDescription = std::move(format);
    return result;
}

DNxVideoEncoder::~DNxVideoEncoder() { dnx_close(encoder_); }

void DNxVideoEncoder::fillBlack() {
    // Black replaces whatever the last direct send left to copy back; with the flag still set, the
    // next load would overwrite it with that older picture.
    planesBehind_ = false;
    // 16 for luma and 128 for both chroma planes is black at 8-bit limited range.
    std::fill(planeY_.begin(), planeY_.end(), 16);
    std::fill(planeCb_.begin(), planeCb_.end(), 128);
    std::fill(planeCr_.begin(), planeCr_.end(), 128);
}

namespace {
// Limited and full range codes are both accepted, and load copies their samples without rescaling
// them.
bool isAcceptedBiPlanar(std::uint32_t format) {
    switch (format) {
    case fourCharacterCode("420v"):
    case fourCharacterCode("420f"):
    case fourCharacterCode("422v"):
    case fourCharacterCode("422f"):
    case fourCharacterCode("x420"):
    case fourCharacterCode("xf20"):
    case fourCharacterCode("x422"):
    case fourCharacterCode("xf22"): return true;
    default: return false;
    }
}

[[noreturn]] void encoderError(int rc) {
    throw MuxError::writerFailed(localizedFormat("error.dnx.encoderError", {std::int64_t(rc)}));
}

// The top 8 of 10-bit samples, sixteen at a time; a word above 10 bits gives 255.
void keepTopEightBits(const std::uint16_t* words, std::uint8_t* bytes, std::size_t count) {
    std::size_t x = 0;
    // Each round takes two registers of eight words. After the shift a word is at most 16383, so
    // the signed pack sees no negative value and only clamps at 255: 64 gives 16, 940 gives 235,
    // and 1024 gives 255.
    for (; x + 16 <= count; x += 16) {
        const __m128i low = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + x)), 2);
        const __m128i high = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + x + 8)), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + x), _mm_packus_epi16(low, high));
    }
    // The remaining 0 to 15 samples, with the same shift and clamp as above so that the picture's
    // right edge matches the rest.
    for (; x < count; ++x) bytes[x] = std::uint8_t(std::min<std::uint16_t>(words[x] >> 2, 255));
}

[[noreturn]] void unexpectedPixelFormat() {
    throw MuxError::readerFailed(localized("error.dnx.unexpectedPixelFormat"));
}
}  // namespace

// Rows and columns outside the buffer are never read; encoder samples the
// buffer does not cover keep their previous values.
void DNxVideoEncoder::load(const PixelBuffer* buffer, SourceLayout layout) {
    // Comes before every other step, even for currentPlanes, because the coding that follows reads
    // the object's own planes and a partial picture is laid over them.
    catchUpPlanes();
    // The buffer is not looked at in this case and may be null; the previous picture is simply
    // coded again.
    if (layout == SourceLayout::currentPlanes) return;
    if (!buffer) unexpectedPixelFormat();
    const int rows = std::min(height, buffer->height());
    if (layout == SourceLayout::packed2vuy) {
        if (buffer->pixelFormat() != fourCharacterCode("2vuy") || !buffer->baseAddress(0)) unexpectedPixelFormat();
        // A group is four bytes holding two luma samples and one chroma pair. The smallest of the
        // encoder, the buffer width and the row bytes decides: 1920 pixels in rows of 3840 bytes
        // give 960 groups.
        const int groups = std::min(chromaWidth, std::min(buffer->width() / 2, buffer->bytesPerRow(0) / 4));
        for (int row = 0; row < rows; ++row) {
            const std::uint8_t* src = buffer->baseAddress(0) + std::ptrdiff_t(row) * buffer->bytesPerRow(0);
            std::uint8_t* y = planeY_.data() + std::ptrdiff_t(row) * width;
            std::uint8_t* cb = planeCb_.data() + std::ptrdiff_t(row) * chromaWidth;
            std::uint8_t* cr = planeCr_.data() + std::ptrdiff_t(row) * chromaWidth;
            for (int g = 0; g < groups; ++g) {
                // The byte order is Cb, Y, Cr, Y, so both luma samples of a group share one chroma
                // pair.
                cb[g] = src[4 * g];
                y[2 * g] = src[4 * g + 1];
                cr[g] = src[4 * g + 2];
                y[2 * g + 1] = src[4 * g + 3];
            }
        }
        return;
    }
    if (!isAcceptedBiPlanar(buffer->pixelFormat()) || !buffer->baseAddress(0) || !buffer->baseAddress(1))
        unexpectedPixelFormat();
    // 10-bit samples are little-endian 16-bit words: their high byte holds the top 8 bits.
    const int step = buffer->isTenBit() ? 2 : 1;
    const int high = buffer->isTenBit() ? 1 : 0;
    const int lumaColumns = std::min(width, std::min(buffer->width(), buffer->bytesPerRow(0) / step));
    for (int row = 0; row < rows; ++row) {
        const std::uint8_t* src = buffer->baseAddress(0) + std::ptrdiff_t(row) * buffer->bytesPerRow(0);
        std::uint8_t* y = planeY_.data() + std::ptrdiff_t(row) * width;
        if (step == 1) std::memcpy(y, src, std::size_t(lumaColumns));
        else
            for (int x = 0; x < lumaColumns; ++x) y[x] = src[2 * x + high];
    }
    // An odd buffer width rounds up, since its last luma column still has a chroma pair. A pair
    // takes 2 * step bytes, so a 10-bit row of 3840 bytes holds 960 pairs.
    const int chromaColumns =
        std::min(chromaWidth, std::min((buffer->width() + 1) / 2, buffer->bytesPerRow(1) / (2 * step)));
    for (int row = 0; row < rows; ++row) {
        // With 4:2:0 each chroma row serves two picture rows: rows 0 and 1 both take source row 0.
        // Once the chroma plane runs out, the rows below keep their earlier values.
        int sourceRow = buffer->isChroma420() ? row / 2 : row;
        if (sourceRow >= buffer->planeHeight(1)) break;
        const std::uint8_t* src = buffer->baseAddress(1) + std::ptrdiff_t(sourceRow) * buffer->bytesPerRow(1);
        std::uint8_t* cb = planeCb_.data() + std::ptrdiff_t(row) * chromaWidth;
        std::uint8_t* cr = planeCr_.data() + std::ptrdiff_t(row) * chromaWidth;
        for (int x = 0; x < chromaColumns; ++x) {
            cb[x] = src[(2 * x) * step + high];
            cr[x] = src[(2 * x + 1) * step + high];
        }
    }
}

// Codes the planes as they stand and does not bring them up to date itself, which is why
// encodeSampleBuffer and encodePacket call load first.
std::pair<const std::uint8_t*, std::int32_t> DNxVideoEncoder::encode(std::int64_t codecPTS) {
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0;
    int rc = dnx_encode(encoder_, planeY_.data(), width, planeCb_.data(), chromaWidth, planeCr_.data(), chromaWidth,
                        codecPTS, &data, &size);
    // An empty result is an error here even when the code is 0, because this path has to return
    // one packet for each picture.
    if (rc != 0 || !data || size <= 0) encoderError(rc);
    return {data, size};
}

// The two layouts copyPicture can read. Both callers check this before they touch the picture's
// planes.
bool DNxVideoEncoder::takesPlanarPicture(int pixelFormat) {
    return pixelFormat == AV_PIX_FMT_YUV422P || pixelFormat == AV_PIX_FMT_YUV422P10LE;
}

// Runs work(first, end) over bands of the rows, on the crew where there is one.
template <class Work>
void DNxVideoEncoder::inRowBands(int rows, const Work& work) {
    // Small pictures stay on the calling thread, as they do when no crew could be started.
    if (!crew_ || rows < 64) {
        work(0, rows);
        return;
    }
    const int bands = crew_->threads();
    // Rounded up so that the bands cover all rows: 1082 rows in 4 bands give steps of 271, and the
    // last band has 269. The std::min calls below keep that band from running past the end.
    const int step = (rows + bands - 1) / bands;
    WorkerCrew::Group group;
    for (int band = 1; band < bands; ++band)
        crew_->submit(group, [&work, band, step, rows] {
            work(std::min(rows, band * step), std::min(rows, (band + 1) * step));
        });
    // The calling thread does the first band itself, which is why the loop above starts at 1.
    work(0, std::min(rows, step));
    // Must finish before returning, because the submitted jobs hold references to work and what it
    // captures, and the group is a local.
    crew_->wait(group);
}

void DNxVideoEncoder::copyPicture(const AVFrame& picture, std::uint8_t* const targets[3], const int targetStrides[3]) {
    const bool tenBit = picture.format == AV_PIX_FMT_YUV422P10LE;
    // All three planes use the same row count, since 4:2:2 halves the chroma only in width.
    const int rows = std::min(height, picture.height);
    const int columns[3] = {std::min(width, picture.width), std::min(chromaWidth, (picture.width + 1) / 2),
                            std::min(chromaWidth, (picture.width + 1) / 2)};
    // The bands share no rows, so the threads write to the targets without a lock.
    inRowBands(rows, [&](int first, int end) {
        for (int plane = 0; plane < 3; ++plane) {
            const std::size_t count = std::size_t(columns[plane]);
            for (int row = first; row < end; ++row) {
                const std::uint8_t* src = picture.data[plane] + std::ptrdiff_t(row) * picture.linesize[plane];
                std::uint8_t* dst = targets[plane] + std::ptrdiff_t(row) * targetStrides[plane];
                if (tenBit) keepTopEightBits(reinterpret_cast<const std::uint16_t*>(src), dst, count);
                else std::memcpy(dst, src, count);
            }
        }
    });
}

// Fetches the picture last coded from the encoder's own buffer. Costs nothing unless a direct send
// came before.
void DNxVideoEncoder::catchUpPlanes() const {
    if (!planesBehind_) return;
    const std::uint8_t* sources[3] = {};
    std::int32_t strides[3] = {};
    if (int rc = dnx_encode_last_planes(encoder_, &sources[0], &strides[0], &sources[1], &strides[1], &sources[2],
                                        &strides[2]);
        rc != 0)
        encoderError(rc);
    std::uint8_t* const targets[3] = {planeY_.data(), planeCb_.data(), planeCr_.data()};
    const int columns[3] = {width, chromaWidth, chromaWidth};
    // Copied row by row because the encoder's strides may be wider than the packed planes.
    for (int plane = 0; plane < 3; ++plane)
        for (int row = 0; row < height; ++row)
            std::memcpy(targets[plane] + std::ptrdiff_t(row) * columns[plane],
                        sources[plane] + std::ptrdiff_t(row) * strides[plane], std::size_t(columns[plane]));
    // Cleared only after the whole copy, so a failure above leaves the planes marked as out of
    // date.
    planesBehind_ = false;
}

// As for pixel buffers: what the picture does not cover keeps its previous values.
void DNxVideoEncoder::load(const AVFrame& picture) {
    if (!takesPlanarPicture(picture.format) || !picture.data[0] || !picture.data[1] || !picture.data[2])
        unexpectedPixelFormat();
    // Runs after the format check, so a refused picture changes nothing, and before the copy,
    // which would otherwise be overwritten by the older picture.
    catchUpPlanes();
    std::uint8_t* const targets[3] = {planeY_.data(), planeCb_.data(), planeCr_.data()};
    const int targetStrides[3] = {width, chromaWidth, chromaWidth};
    copyPicture(picture, targets, targetStrides);
}

void DNxVideoEncoder::send(const AVFrame& picture, std::int64_t codecPTS) {
    if (!takesPlanarPicture(picture.format) || !picture.data[0] || !picture.data[1] || !picture.data[2])
        unexpectedPixelFormat();
    // A smaller picture has to go through the object's own planes: they hold the earlier samples
    // for the uncovered part, which the direct path below would not fill in.
    if (picture.width < width || picture.height < height) {
        load(picture);
        sendPlanes(codecPTS);
        return;
    }
    // A picture that covers the raster is read once, into the encoder's own buffer.
    std::uint8_t* targets[3] = {};
    std::int32_t strides[3] = {};
    // The order is fixed: ask for the buffer, fill it, then send it. The strides are the encoder's
    // and need not equal the plane widths.
    if (int rc = dnx_encode_planes(encoder_, &targets[0], &strides[0], &targets[1], &strides[1], &targets[2],
                                   &strides[2]);
        rc != 0)
        encoderError(rc);
    const int targetStrides[3] = {strides[0], strides[1], strides[2]};
    copyPicture(picture, targets, targetStrides);
    if (int rc = dnx_encode_send_planes(encoder_, codecPTS); rc != 0) encoderError(rc);
    // Set only once the send has succeeded. The copy back is left to the next load, so a run of
    // covering pictures is never copied twice.
    planesBehind_ = true;
}

void DNxVideoEncoder::send(const PixelBuffer* pixelBuffer, SourceLayout layout, std::int64_t codecPTS) {
    load(pixelBuffer, layout);
    sendPlanes(codecPTS);
}

// Like encode, this takes the planes as they are; both send overloads load the picture first.
void DNxVideoEncoder::sendPlanes(std::int64_t codecPTS) {
    if (int rc = dnx_encode_send(encoder_, planeY_.data(), width, planeCb_.data(), chromaWidth, planeCr_.data(),
                                 chromaWidth, codecPTS);
        rc != 0)
        encoderError(rc);
}

void DNxVideoEncoder::finish() {
    // Null planes in place of a picture mark the end of the input; packets still held back are
    // then fetched with receive.
    if (int rc = dnx_encode_send(encoder_, nullptr, 0, nullptr, 0, nullptr, 0, 0); rc != 0) encoderError(rc);
}

std::optional<DNxVideoEncoder::Packet> DNxVideoEncoder::receive() {
    Packet packet;
    const int rc = dnx_encode_receive(encoder_, &packet.data, &packet.size, &packet.codecPTS);
    // DNX_OK means there is no packet to hand out and DNX_ITEM that there is one, so none is not
    // an error. An item without data is treated as one.
    if (rc == DNX_OK) return std::nullopt;
    if (rc != DNX_ITEM || !packet.data || packet.size <= 0) encoderError(rc);
    return packet;
}

SampleBuffer DNxVideoEncoder::encodeSampleBuffer(const PixelBuffer* pixelBuffer, SourceLayout layout, MediaTime pts,
                                                 MediaTime duration, std::optional<std::int64_t> codecPTS) {
    load(pixelBuffer, layout);
    // Without an own codecPTS the bare value of pts is used, in ticks of its time scale: 1001 at
    // 30000 goes in as 1001.
    auto [data, size] = encode(codecPTS.value_or(pts.value));
    SampleBuffer buffer;
    buffer.format = formatDescription;
    // The bytes are copied, so the sample buffer does not depend on the encoder's memory.
    buffer.data.assign(data, data + size);
    buffer.sampleCount = 1;
    buffer.presentationTime = pts;
    buffer.duration = duration;
    buffer.decodeTime = MediaTime::invalid();
    buffer.sampleSizes = {std::size_t(size)};
    return buffer;
}

// The lighter form of encodeSampleBuffer: the returned pointer is the one the bridge gave, without
// a copy, timing or format description.
std::pair<const std::uint8_t*, std::int32_t> DNxVideoEncoder::encodePacket(const PixelBuffer* pixelBuffer,
                                                                           SourceLayout layout, std::int64_t codecPTS) {
    load(pixelBuffer, layout);
    return encode(codecPTS);
}

}  // namespace tarvello
