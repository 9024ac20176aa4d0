#include "Platform/Media/LibraryBuffers.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "Platform/TestHost/TestHost.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

namespace tarvello::ffmpeg {

namespace {

constexpr std::size_t alignment = std::size_t(libraryAlignment);
// The library pads its own pictures to whole blocks of rows (its slice
// threads and vector loops step through them) and leaves this after each plane.
constexpr int paddedRowMultiple = 32;
constexpr std::size_t planePadding = alignment;

std::size_t roundUp(std::size_t bytes, std::size_t multiple) { return (bytes + multiple - 1) / multiple * multiple; }

std::size_t pageBytes() {
    static const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    return page;
}

void unmapGuarded(void* length, std::uint8_t* data) {
    // The block starts within the mapping's first page.
    auto* base = reinterpret_cast<std::uint8_t*>(reinterpret_cast<std::uintptr_t>(data) & ~(pageBytes() - 1));
    ::munmap(base, reinterpret_cast<std::size_t>(length));
}

// `usable` bytes whose end touches a page that faults on any access.
AVBufferRef* guardedBuffer(std::size_t usable) {
    const std::size_t page = pageBytes();
    const std::size_t dataBytes = roundUp(usable, page);
    const std::size_t length = dataBytes + page;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* base = static_cast<std::uint8_t*>(mapped);
    if (::mprotect(base + dataBytes, page, PROT_NONE) != 0) {
        ::munmap(mapped, length);
        return nullptr;
    }
    AVBufferRef* buffer =
        av_buffer_create(base + dataBytes - usable, usable, unmapGuarded, reinterpret_cast<void*>(length), 0);
    if (!buffer) ::munmap(mapped, length);
    return buffer;
}

int allocatePicture(AVFrame* frame) {
    const auto format = AVPixelFormat(frame->format);
    const AVPixFmtDescriptor* descriptor = av_pix_fmt_desc_get(format);
    if (!descriptor || av_image_check_size(unsigned(frame->width), unsigned(frame->height), 0, nullptr) < 0)
        return AVERROR(EINVAL);
    int linesizes[4] = {};
    // As the library does: widen the row until its first plane's stride is aligned, then align every stride.
    for (int step = 1; step <= libraryAlignment; step += step) {
        const int width = (frame->width + step - 1) / step * step;
        if (int rc = av_image_fill_linesizes(linesizes, format, width); rc < 0) return rc;
        if (linesizes[0] % libraryAlignment == 0) break;
    }
    ptrdiff_t strides[4] = {};
    for (int plane = 0; plane < 4; ++plane) {
        if (linesizes[plane] > INT_MAX - libraryAlignment) return AVERROR(EINVAL);
        strides[plane] = ptrdiff_t(roundUp(std::size_t(linesizes[plane]), alignment));
    }
    const int paddedHeight = (frame->height + paddedRowMultiple - 1) / paddedRowMultiple * paddedRowMultiple;
    std::size_t sizes[4] = {};
    if (int rc = av_image_fill_plane_sizes(sizes, format, paddedHeight, strides); rc < 0) return rc;
    std::size_t offsets[4] = {};
    std::size_t total = 0;
    for (int plane = 0; plane < 4 && sizes[plane]; ++plane) {
        offsets[plane] = total;
        total += roundUp(sizes[plane], alignment) + planePadding;
        if (total > std::size_t(INT_MAX)) return AVERROR(EINVAL);
    }
    AVBufferRef* buffer = allocateLibraryBuffer(total);
    if (!buffer) return AVERROR(ENOMEM);
    frame->buf[0] = buffer;
    for (int plane = 0; plane < 4 && sizes[plane]; ++plane) {
        frame->data[plane] = buffer->data + offsets[plane];
        frame->linesize[plane] = int(strides[plane]);
    }
    frame->extended_data = frame->data;
    return 0;
}

int allocateSamples(AVFrame* frame) {
    const auto format = AVSampleFormat(frame->format);
    const int channels = frame->ch_layout.nb_channels;
    if (channels < 1 || frame->nb_samples < 1 || av_get_bytes_per_sample(format) < 1) return AVERROR(EINVAL);
    // The library's own plane size (the sample count rounded up to its block of 32).
    int planeBytes = 0;
    if (int rc = av_samples_get_buffer_size(&planeBytes, channels, frame->nb_samples, format, 0); rc < 0) return rc;
    const int planes = av_sample_fmt_is_planar(format) ? channels : 1;
    const std::size_t stride = roundUp(std::size_t(planeBytes), alignment);
    if (stride * std::size_t(planes) > std::size_t(INT_MAX)) return AVERROR(EINVAL);
    std::uint8_t** pointers = frame->data;
    if (planes > AV_NUM_DATA_POINTERS) {
        pointers = static_cast<std::uint8_t**>(av_calloc(std::size_t(planes), sizeof *pointers));
        if (!pointers) return AVERROR(ENOMEM);
    }
    AVBufferRef* buffer = allocateLibraryBuffer(stride * std::size_t(planes));
    if (!buffer) {
        if (pointers != frame->data) av_free(pointers);
        return AVERROR(ENOMEM);
    }
    frame->buf[0] = buffer;
    frame->extended_data = pointers;
    for (int plane = 0; plane < planes; ++plane) {
        pointers[plane] = buffer->data + stride * std::size_t(plane);
        if (plane < AV_NUM_DATA_POINTERS) frame->data[plane] = pointers[plane];
    }
    frame->linesize[0] = planeBytes;
    return 0;
}

}  // namespace

bool libraryBuffersGuarded() {
    static const bool guarded = [] {
        const char* chosen = std::getenv("TARVELLO_GUARD_LIBRARY_BUFFERS");
        if (chosen && *chosen) return std::strcmp(chosen, "0") != 0;
        return testHostMarkerPresent();
    }();
    return guarded;
}

AVBufferRef* allocateLibraryBuffer(std::size_t bytes, bool zeroed) {
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return nullptr;
    const std::size_t usable = roundUp(std::max<std::size_t>(bytes, 1), alignment);
    // Fresh mappings are zero already.
    if (libraryBuffersGuarded()) return guardedBuffer(usable);
    return zeroed ? av_buffer_allocz(usable) : av_buffer_alloc(usable);
}

std::size_t libraryPlaneBytes(int stride, int rows) {
    if (stride < 0 || rows < 0 || rows > INT_MAX - paddedRowMultiple) return 0;
    const std::size_t paddedRows = roundUp(std::size_t(rows), paddedRowMultiple);
    const std::size_t rowBytes = roundUp(std::size_t(stride), alignment);
    if (rowBytes && paddedRows > (std::size_t(INT_MAX) - planePadding) / rowBytes) return 0;
    return rowBytes * paddedRows + planePadding;
}

int allocateFrameBuffers(AVFrame* frame) {
    if (!frame || frame->buf[0]) return AVERROR(EINVAL);
    if (frame->width > 0 && frame->height > 0) return allocatePicture(frame);
    if (frame->nb_samples > 0) return allocateSamples(frame);
    return AVERROR(EINVAL);
}

int allocatePacket(AVPacket* packet, int size) {
    if (!packet || size < 0 || size > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE) return AVERROR(EINVAL);
    AVBufferRef* buffer = allocateLibraryBuffer(std::size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!buffer) return AVERROR(ENOMEM);
    std::memset(buffer->data + size, 0, buffer->size - std::size_t(size));
    av_packet_unref(packet);
    packet->buf = buffer;
    packet->data = buffer->data;
    packet->size = size;
    return 0;
}

unsigned char* allocateIOBuffer(int bytes) {
    return bytes > 0 ? static_cast<unsigned char*>(av_malloc(std::size_t(bytes))) : nullptr;
}

LibraryPlane LibraryPlane::field(int which) const {
    if (!data_) return {};
    return {data_ + std::ptrdiff_t(which != 0 ? 1 : 0) * stride_, 2 * stride_};
}

std::optional<LibraryPicture> LibraryPicture::make(int pixelFormat, int width, int height) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) return std::nullopt;
    frame->format = pixelFormat;
    frame->width = width;
    frame->height = height;
    if (width <= 0 || height <= 0 || allocateFrameBuffers(frame) < 0) {
        av_frame_free(&frame);
        return std::nullopt;
    }
    return LibraryPicture(frame);
}

LibraryPicture::LibraryPicture(LibraryPicture&& other) noexcept : frame_(std::exchange(other.frame_, nullptr)) {}

LibraryPicture& LibraryPicture::operator=(LibraryPicture&& other) noexcept {
    if (this != &other) {
        av_frame_free(&frame_);
        frame_ = std::exchange(other.frame_, nullptr);
    }
    return *this;
}

LibraryPicture::~LibraryPicture() { av_frame_free(&frame_); }

LibraryDestination LibraryPicture::planes() const {
    LibraryDestination planes;
    for (int plane = 0; frame_ && plane < 4; ++plane)
        if (frame_->data[plane]) planes[std::size_t(plane)] = LibraryPlane(frame_->data[plane], frame_->linesize[plane]);
    return planes;
}

LibraryDestination LibraryPicture::field(int which) const {
    LibraryDestination fields = planes();
    for (auto& plane : fields) plane = plane.field(which);
    return fields;
}

AVFrame* LibraryPicture::release() { return std::exchange(frame_, nullptr); }

std::optional<LibraryPlanes> LibraryPlanes::make(const std::vector<Shape>& shapes) {
    LibraryPlanes made;
    for (const Shape& shape : shapes) {
        const std::size_t bytes = libraryPlaneBytes(shape.bytesPerRow, shape.rows);
        AVBufferRef* buffer = bytes > 0 ? allocateLibraryBuffer(bytes, true) : nullptr;
        if (!buffer) return std::nullopt;
        made.planes_.push_back({buffer, shape});
    }
    return made;
}

LibraryPlanes::LibraryPlanes(LibraryPlanes&& other) noexcept : planes_(std::exchange(other.planes_, {})) {}

LibraryPlanes& LibraryPlanes::operator=(LibraryPlanes&& other) noexcept {
    if (this != &other) {
        for (Block& block : planes_) av_buffer_unref(&block.buffer);
        planes_ = std::exchange(other.planes_, {});
    }
    return *this;
}

LibraryPlanes::~LibraryPlanes() {
    for (Block& block : planes_) av_buffer_unref(&block.buffer);
}

std::uint8_t* LibraryPlanes::data(int plane) const {
    return plane >= 0 && plane < count() ? planes_[std::size_t(plane)].buffer->data : nullptr;
}

int LibraryPlanes::bytesPerRow(int plane) const {
    return plane >= 0 && plane < count() ? planes_[std::size_t(plane)].shape.bytesPerRow : 0;
}

int LibraryPlanes::rows(int plane) const {
    return plane >= 0 && plane < count() ? planes_[std::size_t(plane)].shape.rows : 0;
}

LibraryPlane LibraryPlanes::plane(int plane) const {
    if (plane < 0 || plane >= count()) return {};
    return LibraryPlane(data(plane), bytesPerRow(plane));
}

LibraryDestination LibraryPlanes::planes() const {
    LibraryDestination planes;
    for (int plane = 0; plane < std::min(count(), 4); ++plane) planes[std::size_t(plane)] = this->plane(plane);
    return planes;
}

int scaleInto(SwsContext* scaler, const std::uint8_t* const source[4], const int sourceStrides[4], int sourceRows,
              const LibraryDestination& destination) {
    std::uint8_t* planes[4] = {};
    int strides[4] = {};
    for (std::size_t plane = 0; plane < destination.size(); ++plane) {
        planes[plane] = destination[plane].data();
        strides[plane] = destination[plane].stride();
    }
    return sws_scale(scaler, source, sourceStrides, 0, sourceRows, planes, strides);
}

int scaleInto(SwsContext* scaler, const AVFrame& source, const LibraryDestination& destination) {
    return scaleInto(scaler, source.data, source.linesize, source.height, destination);
}

}  // namespace tarvello::ffmpeg
