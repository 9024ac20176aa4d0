#pragma once

// Thin procedural bridge over the codec library for DNx pictures, MXF files and
// raw PCM: opaque handles, integer return codes, a per-thread last-error text.
//
// Return codes: 1 item delivered, 0 success or end of stream, -1 input could not
// be opened or analysed, -3 no audio stream, -6 decoding or picture conversion
// failed, -7 encoding failed, -8 writing failed, -9 reading (or closing the
// output) failed, -10 invalid arguments or call out of order, -11 no memory,
// -12 cancelled through the caller's interrupt.
//
// Files are read only when they are regular files (a FIFO or device is refused
// before anything is read, with -1), through the bridge's own descriptor.

#include <cstdint>

extern "C" {

enum {
    DNX_OK = 0,
    DNX_ITEM = 1,
    DNX_ERR_INPUT = -1,
    DNX_ERR_NO_AUDIO = -3,
    DNX_ERR_DECODE = -6,
    DNX_ERR_ENCODE = -7,
    DNX_ERR_WRITE = -8,
    DNX_ERR_READ = -9,
    DNX_ERR_ARGS = -10,
    DNX_ERR_MEMORY = -11,
    DNX_ERR_CANCELLED = -12,
};

// Cancellation of a reading family: asked before every read of the file and by
// the library's own loops; a non-zero answer ends the call with
// DNX_ERR_CANCELLED. Copied into the handle: `opaque` must outlive it.
typedef struct dnx_interrupt {
    int (*cancelled)(void* opaque);
    void* opaque;
} dnx_interrupt;

// Decoder output layouts: plane 0 luma, plane 1 interleaved Cb/Cr.
enum {
    DNX_OUT_NV12 = 1,    // 4:2:0, 8 bit
    DNX_OUT_P010LE = 2,  // 4:2:0, 10 bit in 16-bit words
    DNX_OUT_NV16 = 3,    // 4:2:2, 8 bit
    DNX_OUT_P210LE = 4,  // 4:2:2, 10 bit in 16-bit words
};

typedef struct dnx_encoder dnx_encoder;
typedef struct dnx_decoder dnx_decoder;
typedef struct dnx_packet_reader dnx_packet_reader;
typedef struct dnx_mxf_writer dnx_mxf_writer;
typedef struct dnx_audio_reader dnx_audio_reader;

// Encoder: 8-bit 4:2:2 planar pictures in, DNxHD 36 or DNxHR LB frames out.
// profile 0 automatic, 1 DNxHD 36, 2 DNxHR LB; 3 and 4 interlaced DNxHD of
// 1080i at 25 or 29.97 frames (120 or 145 Mbit/s), top or bottom field first.
dnx_encoder* dnx_open(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, int32_t profile);
// An encoder whose frames carry the compression ID `cid`, in the bits and
// sampling that ID codes (RGB for a 4:4:4 ID where `rgb` is set), coding
// fields in `fieldOrder` (0 whole frames, 1 top field first, 2 bottom first)
// where the ID codes fields; it takes 8-bit 4:2:2 planes whatever it codes. `frameBytes`, the size of one of
// the source's frames (0 when unknown), only speeds up the search. Null when
// no such flavour exists at this raster.
dnx_encoder* dnx_open_cid(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, uint32_t cid,
                          int32_t fieldOrder, int32_t frameBytes, int32_t rgb);
int dnx_encode(dnx_encoder* handle, const uint8_t* y, int32_t yStride, const uint8_t* cb, int32_t cbStride,
               const uint8_t* cr, int32_t crStride, int64_t pts, const uint8_t** data, int32_t* size);
int dnx_is_dnxhr(const dnx_encoder* handle);
void dnx_close(dnx_encoder* handle);

// The same encoder with frame threads, for long runs: pictures go in with
// dnx_encode_send and their frames come out, in the same order, with
// dnx_encode_receive, several pictures later. dnx_encode refuses such a handle.
dnx_encoder* dnx_open_pipelined(int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen, int32_t profile);
// One picture as for dnx_encode; with all three planes null, the end of the
// pictures (after which only dnx_encode_receive is called).
int dnx_encode_send(dnx_encoder* handle, const uint8_t* y, int32_t yStride, const uint8_t* cb, int32_t cbStride,
                    const uint8_t* cr, int32_t crStride, int64_t pts);
// The planes of a picture to fill for dnx_encode_send_planes, taken from the
// handle's pool of pictures the frame threads no longer hold, so that a
// picture is written once, straight into the encoder's buffer. Valid until
// the picture is sent.
int dnx_encode_planes(dnx_encoder* handle, uint8_t** y, int32_t* yStride, uint8_t** cb, int32_t* cbStride,
                      uint8_t** cr, int32_t* crStride);
// Sends the picture dnx_encode_planes handed out, as dnx_encode_send would.
int dnx_encode_send_planes(dnx_encoder* handle, int64_t pts);
// The planes of the picture sent last (read only, until the next picture is
// sent); -10 before the first.
int dnx_encode_last_planes(dnx_encoder* handle, const uint8_t** y, int32_t* yStride, const uint8_t** cb,
                           int32_t* cbStride, const uint8_t** cr, int32_t* crStride);
// 1 with the next frame (borrowed as for dnx_encode) and its pts; 0 when none is
// ready yet, or after the end when all came out. Waits for the oldest picture
// only once the pipeline is full or ended.
int dnx_encode_receive(dnx_encoder* handle, const uint8_t** data, int32_t* size, int64_t* pts);

// Decoder of a file's DNx video stream into caller-owned pixel buffers (whose
// planes are the codec library's, sized by its rules), of the raster and the
// layout dnx_decoder_output_format names. The output raster is the stream's at
// opening; a picture whose raster differs from the first one's fails with -6
// (a change of pixel format alone is followed).
dnx_decoder* dnx_decoder_open(const char* path, int prefer422);
dnx_decoder* dnx_decoder_open_simple(const char* path);
dnx_decoder* dnx_decoder_open_cancellable(const char* path, int prefer422, const dnx_interrupt* interrupt);
int dnx_decoder_width(const dnx_decoder* handle);
int dnx_decoder_height(const dnx_decoder* handle);
int dnx_decoder_fps_num(const dnx_decoder* handle);
int dnx_decoder_fps_den(const dnx_decoder* handle);
int dnx_decoder_timebase_num(const dnx_decoder* handle);
int dnx_decoder_timebase_den(const dnx_decoder* handle);
int64_t dnx_decoder_duration(const dnx_decoder* handle);
int dnx_decoder_output_format(const dnx_decoder* handle);
// 1 when the movie states its pictures are of full range.
int dnx_decoder_full_range(const dnx_decoder* handle);
void dnx_decoder_close(dnx_decoder* handle);

// The compressed DNx packets of a file, unchanged.
dnx_packet_reader* dnx_packets_open(const char* path);
dnx_packet_reader* dnx_packets_open_cancellable(const char* path, const dnx_interrupt* interrupt);
int dnx_packets_next(dnx_packet_reader* handle, const uint8_t** data, int32_t* size, int64_t* pts, int64_t* duration);
int dnx_packets_width(const dnx_packet_reader* handle);
int dnx_packets_height(const dnx_packet_reader* handle);
int dnx_packets_fps_num(const dnx_packet_reader* handle);
int dnx_packets_fps_den(const dnx_packet_reader* handle);
int dnx_packets_timebase_num(const dnx_packet_reader* handle);
int dnx_packets_timebase_den(const dnx_packet_reader* handle);
int64_t dnx_packets_duration(const dnx_packet_reader* handle);
int dnx_packets_is_dnxhr(const dnx_packet_reader* handle);
void dnx_packets_close(dnx_packet_reader* handle);

// The calling thread's last error of the dnx families (never null).
const char* dnx_last_error(void);
// The linked codec library's version, e.g. "FFmpeg/libavcodec 59.37.100".
const char* dnx_library_version(void);

// MXF writer.
typedef struct dnx_mxf_options {
    int32_t color_primaries;
    int32_t color_trc;
    int32_t colorspace;
    const char* timecode;
    int32_t field_order;  // 0 whole frames, 1 top field first, 2 bottom field first
    int32_t sample_aspect_num;  // width : height of one pixel; 0 for square
    int32_t sample_aspect_den;
    // The part of the picture that is shown, in pixels of a frame from its top
    // left corner; a width of 0 for the whole raster.
    int32_t display_width;
    int32_t display_height;
    int32_t display_x_offset;
    int32_t display_y_offset;
    // The picture's mastering display and content light level as the codec
    // library lays out its AVMasteringDisplayMetadata and AVContentLightMetadata
    // (copied; null when unknown; a size other than the library's is refused).
    const uint8_t* mastering_display;
    int32_t mastering_display_size;
    const uint8_t* content_light;
    int32_t content_light_size;
} dnx_mxf_options;

dnx_mxf_writer* dnx_mxf_open(const char* path, int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen,
                             int32_t isDNxHR, int32_t audioChannels, int32_t audioSampleRate, int32_t audioBits,
                             const dnx_mxf_options* options);
dnx_mxf_writer* dnx_mxf_open_simple(const char* path, int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen,
                                    int32_t isDNxHR, int32_t audioChannels, int32_t audioSampleRate,
                                    int32_t audioBits);
int dnx_mxf_write_video(dnx_mxf_writer* handle, const uint8_t* data, int32_t size, int64_t frameIndex,
                        int64_t durationFrames);
int dnx_mxf_write_audio(dnx_mxf_writer* handle, const uint8_t* data, int32_t frames, int64_t samplePosition);
int dnx_mxf_finish(dnx_mxf_writer* handle);
void dnx_mxf_close(dnx_mxf_writer* handle);

// Raw little-endian PCM packets of a file's audio stream.
dnx_audio_reader* dnx_audio_open(const char* path);
dnx_audio_reader* dnx_audio_open_cancellable(const char* path, const dnx_interrupt* interrupt);
int dnx_audio_next(dnx_audio_reader* handle, const uint8_t** data, int32_t* size, int32_t* frames, int64_t* pts);
int dnx_audio_channels(const dnx_audio_reader* handle);
int dnx_audio_sample_rate(const dnx_audio_reader* handle);
int dnx_audio_bits(const dnx_audio_reader* handle);
int dnx_audio_sample_kind(const dnx_audio_reader* handle);
int dnx_audio_is_float(const dnx_audio_reader* handle);
int dnx_audio_stream_index(const dnx_audio_reader* handle);
int64_t dnx_audio_duration(const dnx_audio_reader* handle);
int dnx_audio_timebase_num(const dnx_audio_reader* handle);
int dnx_audio_timebase_den(const dnx_audio_reader* handle);
void dnx_audio_close(dnx_audio_reader* handle);

// Probes; each opens and closes the file by itself.
int dnx_probe_stream_types(const char* path, int* hasVideo, int* hasAudio);
int dnx_count_audio_streams(const char* path);
int dnx_probe_video_info(const char* path, int* primaries, int* transfer, int* matrix, char* timecodeBuffer,
                         int bufferSize);
int dnx_probe_audio_tail(const char* path, double endSeconds, double toleranceSeconds);
// The same with a cancellation interrupt (null: none).
int dnx_probe_stream_types_cancellable(const char* path, int* hasVideo, int* hasAudio,
                                       const dnx_interrupt* interrupt);
int dnx_count_audio_streams_cancellable(const char* path, const dnx_interrupt* interrupt);
int dnx_probe_video_info_cancellable(const char* path, int* primaries, int* transfer, int* matrix,
                                     char* timecodeBuffer, int bufferSize, const dnx_interrupt* interrupt);
int dnx_probe_audio_tail_cancellable(const char* path, double endSeconds, double toleranceSeconds,
                                     const dnx_interrupt* interrupt);

}  // extern "C"

namespace tarvello {
class PixelBuffer;
}

// 1 with the next picture in `picture` (of the decoder's raster and layout, else
// -10) and its pts and duration; 0 after the last.
int dnx_decoder_next_frame(dnx_decoder* handle, tarvello::PixelBuffer& picture, int64_t* pts, int64_t* duration);
