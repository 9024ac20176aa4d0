// MXF writer, raw PCM reader and the quick file probes of the bridge.

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "Platform/Media/LibraryBuffers.h"
#include "Tarvello/Bridges/FFmpeg/BridgeCommon.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Bridges/FFmpeg/MXFFieldDominance.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

using namespace tarvello::bridge;

// Writes coded DNx video and optional PCM into an MXF file, lends raw PCM packets out of a media
// file, and answers short questions about a file. A writer goes through open, writes, finish and
// close: open fixes the streams and writes the header, both write calls share one packet, and
// finish completes the file and then edits its header on disk with values kept in the handle. A
// reader settles on one audio stream and hands out its packets one by one. The probes open an
// input of their own for the length of the call. Failures come back as a null handle or a code,
// with the text left in the bridge's error state.
struct dnx_mxf_writer {
    AVFormatContext* output = nullptr;
    // Reused by both write calls and emptied after each, so two writes on one handle must not
    // overlap.
    AVPacket* packet = nullptr;
    int videoIndex = -1;
    // Stays -1 without a sound track, which is how dnx_mxf_write_audio knows to refuse.
    int audioIndex = -1;
    // Seconds per picture, the frame rate turned over: 30000/1001 fps becomes 1001/30000. Frame
    // indexes are counted in this unit.
    AVRational frameDuration{1, 25};
    AVRational sampleDuration{1, 48000};
    // Bytes of one sample across the channels: 24 bits and 2 channels give 6.
    int blockAlign = 0;
    bool open = false;
    // Set once the trailer is written and the file closed, before the header edits; from then on
    // writes are refused.
    bool finished = false;
    bool broken = false;  // a flush or trailer failed: the muxer must not be driven again
    // Kept because dnx_mxf_finish opens the closed file again by name to edit its header.
    std::string path;
    int fieldOrder = 0;  // as dnx_mxf_options states it
    AVRational displayAspect{0, 0};  // of pixels that are not square; 0:0 otherwise
    int displayRectangle[4] = {0, 0, 0, 0};  // width, height, x, y of the part shown; 0 wide: all of it
    int lightLevels[2] = {-1, -1};           // MaxCLL, MaxFALL; -1 unknown
    int width = 0;                           // of the pictures, which the muxer stores padded to 16
};

// An input, the audio stream chosen from it and the packet last lent to the caller. The format
// fields are filled once on opening and stay fixed, so the getters can answer without reading.
struct dnx_audio_reader {
    Input input;
    AVPacket* packet = nullptr;
    int streamIndex = -1;
    // 1, 2 and 3 are 16, 24 and 32-bit integers, 4 is 32-bit float; bits alone cannot tell the
    // last two apart.
    int sampleKind = 0;
    int bits = 0;
    bool isFloat = false;
    // One sample of every channel; divides a packet's size into sample frames.
    int bytesPerFrame = 0;
};

namespace {

// HH:MM:SS:FF or HH:MM:SS;FF, exactly 11 characters.
bool validTimecode(const char* text) {
    // The length comes first so that the loop's 11 reads stay inside the string. Form is checked,
    // not range: digits may have any value.
    if (std::strlen(text) != 11) return false;
    for (int i = 0; i < 11; ++i) {
        char c = text[i];
        if (i == 2 || i == 5) {
            if (c != ':') return false;
        } else if (i == 8) {
            // The semicolon is the usual notation for drop-frame timecode.
            if (c != ':' && c != ';') return false;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// Takes a writer in any state of construction, so the failure paths of dnx_mxf_open and
// dnx_mxf_close share it. It writes no trailer.
void freeWriter(dnx_mxf_writer* handle) {
    if (!handle) return;
    if (handle->output) {
        // avformat_free_context does not close the file, so that has to happen first. After a
        // finished write pb is already null and this is skipped.
        if (handle->output->pb && !(handle->output->oformat->flags & AVFMT_NOFILE)) avio_closep(&handle->output->pb);
        avformat_free_context(handle->output);
        handle->output = nullptr;
    }
    av_packet_free(&handle->packet);
    delete handle;
}

// Hands a copy of the caller's bytes, padded, to the packet.
int fillPacket(AVPacket* packet, const uint8_t* data, std::size_t size, const char* memoryText, const char* packetStep) {
    // Packet sizes are int; without this check the cast below could cut the size short and the
    // copy would overrun the packet.
    if (size > std::size_t(INT_MAX)) {
        setError("%s", memoryText);
        return DNX_ERR_MEMORY;
    }
    if (int rc = tarvello::ffmpeg::allocatePacket(packet, int(size)); rc < 0) {
        // Lack of memory gets the caller's wording, other failures the library's text with the
        // step's name; the code returned is the same.
        if (rc == AVERROR(ENOMEM)) setError("%s", memoryText);
        else setLibraryError(packetStep, rc);
        return DNX_ERR_MEMORY;
    }
    if (size) std::memcpy(packet->data, data, size);
    return DNX_OK;
}

// The part of the picture shown, where it is not all of it.
int takeDisplayRectangle(dnx_mxf_writer& handle, const dnx_mxf_options& options, int width, int height) {
    // A width of 0 means that no rectangle was given, and the other three values are ignored.
    if (options.display_width == 0) return DNX_OK;
    // Widened to 64 bits so that x + w and y + h cannot wrap: two values of 2147483647 add up to
    // 4294967294 and fail the bounds check as they should.
    const std::int64_t w = options.display_width, h = options.display_height, x = options.display_x_offset,
                       y = options.display_y_offset;
    if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > width || y + h > height) {
        setError("dnx_mxf_open: ungueltiger Bildausschnitt");
        return DNX_ERR_ARGS;
    }
    // The whole picture needs no header edit. The offsets can be ignored here: with w equal to
    // width, x + w <= width has already forced x to 0, and likewise y.
    if (w == width && h == height) return DNX_OK;
    handle.displayRectangle[0] = int(w);
    handle.displayRectangle[1] = int(h);
    handle.displayRectangle[2] = int(x);
    handle.displayRectangle[3] = int(y);
    return DNX_OK;
}

// The mastering display goes to the muxer, which writes it from the stream's
// side data; the light levels into the finished file.
int takeHDRMetadata(dnx_mxf_writer& handle, AVStream& video, const dnx_mxf_options& options) {
    if (options.mastering_display) {
        // The bytes are copied as a struct of this library build, so a caller with another layout
        // is turned away by its size.
        if (options.mastering_display_size != int32_t(sizeof(AVMasteringDisplayMetadata))) {
            setError("dnx_mxf_open: Mastering-Display-Angaben in falscher Groesse");
            return DNX_ERR_ARGS;
        }
        // The stream takes ownership of the block and later frees it with the library's allocator,
        // hence av_malloc. If adding it fails, ownership stays here and the block is freed below.
        auto* copy = static_cast<uint8_t*>(av_malloc(sizeof(AVMasteringDisplayMetadata)));
        if (!copy) {
            setError("dnx_mxf_open: kein Speicher");
            return DNX_ERR_MEMORY;
        }
        std::memcpy(copy, options.mastering_display, sizeof(AVMasteringDisplayMetadata));
        if (int rc = av_stream_add_side_data(&video, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, copy,
                                             sizeof(AVMasteringDisplayMetadata));
            rc < 0) {
            av_free(copy);
            setLibraryError("dnx_mxf_open (Mastering-Display)", rc);
            return DNX_ERR_MEMORY;
        }
    }
    if (options.content_light) {
        if (options.content_light_size != int32_t(sizeof(AVContentLightMetadata))) {
            setError("dnx_mxf_open: Lichtwerte in falscher Groesse");
            return DNX_ERR_ARGS;
        }
        AVContentLightMetadata light;
        // Copied into a local, so the caller's bytes need no particular alignment.
        std::memcpy(&light, options.content_light, sizeof light);
        // Each level ends up as a 2-byte number in the file: 1000 is stored as 03 E8, and 65535 is
        // the largest that fits.
        if (light.MaxCLL > 0xFFFF || light.MaxFALL > 0xFFFF) {
            setError("dnx_mxf_open: ungueltige Lichtwerte");
            return DNX_ERR_ARGS;
        }
        // A level of 0 is a stated value and gets written; -1, the default, makes dnx_mxf_finish
        // skip the edit.
        handle.lightLevels[0] = int(light.MaxCLL);
        handle.lightLevels[1] = int(light.MaxFALL);
    }
    return DNX_OK;
}

}  // namespace

extern "C" {

// Checks the plain arguments before allocating anything, then builds container, streams, file and
// header in that order. The muxer takes the stream descriptions when the header is written, so
// whatever describes a stream must be set before that. Each failure after the allocation frees the
// partly built writer and returns null.
dnx_mxf_writer* dnx_mxf_open(const char* path, int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen,
                             int32_t /*isDNxHR*/, int32_t audioChannels, int32_t audioSampleRate, int32_t audioBits,
                             const dnx_mxf_options* options) {
    setUpLogging();
    clearError();
    // Zero channels is valid and means a file without sound; the rate and bit depth are then not
    // looked at.
    if (!path || !*path || width <= 0 || height <= 0 || fpsNum <= 0 || fpsDen <= 0 || audioChannels < 0) {
        setError("dnx_mxf_open: ungueltige Argumente");
        return nullptr;
    }
    // Null and the empty string both mean no start timecode; a malformed one is an error.
    const char* timecode = options && options->timecode && *options->timecode ? options->timecode : nullptr;
    if (timecode && !validTimecode(timecode)) {
        setError("dnx_mxf_open: ungueltiger Start-Timecode");
        return nullptr;
    }
    if (audioChannels > 0) {
        if (audioSampleRate <= 0) {
            setError("dnx_mxf_open: ungueltige Audio-Samplerate");
            return nullptr;
        }
        if (audioBits != 16 && audioBits != 24) {
            setError("dnx_mxf_open: MXF-Ton nur mit 16 oder 24 Bit (angefordert: %d) — DNX_ERR_UNSUPPORTED_DEPTH",
                     audioBits);
            return nullptr;
        }
    }
    auto* handle = new (std::nothrow) dnx_mxf_writer;
    if (!handle) {
        setError("dnx_mxf_open: kein Speicher");
        return nullptr;
    }
    // The format is named outright, so the extension of path does not choose the container.
    if (int rc = avformat_alloc_output_context2(&handle->output, nullptr, "mxf", path); rc < 0 || !handle->output) {
        setLibraryError("dnx_mxf_open (Container)", rc < 0 ? rc : AVERROR(ENOMEM));
        freeWriter(handle);
        return nullptr;
    }
    handle->packet = av_packet_alloc();
    if (!handle->packet) {
        setError("dnx_mxf_open: kein Speicher");
        freeWriter(handle);
        return nullptr;
    }
    handle->frameDuration = AVRational{fpsDen, fpsNum};
    handle->width = width;
    // The string may throw. The exception must be caught here, or it would leave through a C
    // interface and leak the handle.
    try {
        handle->path = path;
    } catch (const std::bad_alloc&) {
        setError("dnx_mxf_open: kein Speicher");
        freeWriter(handle);
        return nullptr;
    }
    AVStream* video = avformat_new_stream(handle->output, nullptr);
    if (!video) {
        setError("dnx_mxf_open: Videospur fehlgeschlagen");
        freeWriter(handle);
        return nullptr;
    }
    handle->videoIndex = video->index;
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_DNXHD;
    video->codecpar->width = width;
    video->codecpar->height = height;
    video->codecpar->format = AV_PIX_FMT_YUV422P;
    video->time_base = AVRational{fpsDen, fpsNum};
    video->avg_frame_rate = AVRational{fpsNum, fpsDen};
    if (options) {
        // 2 is the standard code for "unspecified" in all three colour fields; such a field keeps
        // the default of the codec parameters.
        if (options->color_primaries != 2) video->codecpar->color_primaries = AVColorPrimaries(options->color_primaries);
        if (options->color_trc != 2) video->codecpar->color_trc = AVColorTransferCharacteristic(options->color_trc);
        if (options->colorspace != 2) video->codecpar->color_space = AVColorSpace(options->colorspace);
        if (options->field_order == 1) video->codecpar->field_order = AV_FIELD_TT;
        if (options->field_order == 2) video->codecpar->field_order = AV_FIELD_BB;
        // The muxer is told through codecpar, but dnx_mxf_finish needs the value again to add the
        // field dominance for order 2.
        handle->fieldOrder = options->field_order;
        if (int rc = takeDisplayRectangle(*handle, *options, width, height); rc != DNX_OK) {
            freeWriter(handle);
            return nullptr;
        }
        if (int rc = takeHDRMetadata(*handle, *video, *options); rc != DNX_OK) {
            freeWriter(handle);
            return nullptr;
        }
        // Both parts must be positive, otherwise no pixel aspect is stated at all.
        if (options->sample_aspect_num > 0 && options->sample_aspect_den > 0) {
            // Stream and codec parameters get the same ratio, as libavformat compares the two when
            // it writes the header.
            video->sample_aspect_ratio = AVRational{options->sample_aspect_num, options->sample_aspect_den};
            video->codecpar->sample_aspect_ratio = video->sample_aspect_ratio;
            // Display aspect is picture size times pixel aspect: 1440x1080 with 4:3 pixels gives
            // 5760:3240, reduced to 16:9. Square pixels leave it at 0:0, so no edit follows. The
            // products are 64-bit because width times the numerator can exceed an int.
            if (options->sample_aspect_num != options->sample_aspect_den)
                av_reduce(&handle->displayAspect.num, &handle->displayAspect.den,
                          std::int64_t(width) * options->sample_aspect_num,
                          std::int64_t(height) * options->sample_aspect_den, INT_MAX);
        }
    }
    if (audioChannels > 0) {
        AVStream* audio = avformat_new_stream(handle->output, nullptr);
        if (!audio) {
            setError("dnx_mxf_open: Tonspur fehlgeschlagen");
            freeWriter(handle);
            return nullptr;
        }
        handle->audioIndex = audio->index;
        handle->sampleDuration = AVRational{1, audioSampleRate};
        handle->blockAlign = audioBits * audioChannels / 8;
        AVCodecParameters* par = audio->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        // The codec id decides how many bytes a sample takes in the file, 2 or 3.
        par->codec_id = audioBits == 16 ? AV_CODEC_ID_PCM_S16LE : AV_CODEC_ID_PCM_S24LE;
        par->sample_rate = audioSampleRate;
        // There is no 24-bit sample format in the library, so 24-bit sound is declared as S32 and
        // bits_per_coded_sample carries the true depth.
        par->format = audioBits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
        av_channel_layout_default(&par->ch_layout, audioChannels);
        par->bits_per_coded_sample = audioBits;
        par->block_align = handle->blockAlign;
        // Widened before multiplying: 48000 samples of 6 bytes are 2304000 bits per second.
        par->bit_rate = int64_t(audioSampleRate) * handle->blockAlign * 8;
        audio->time_base = AVRational{1, audioSampleRate};
    }
    // Opening for writing empties an existing file, so this waits until the arguments and options
    // have been accepted.
    if (int rc = avio_open(&handle->output->pb, path, AVIO_FLAG_WRITE); rc < 0) {
        setLibraryError("dnx_mxf_open (Datei anlegen)", rc);
        freeWriter(handle);
        return nullptr;
    }
    if (timecode) {
        // Has to be in the metadata before the header is written, since that is when the muxer
        // reads the start timecode.
        if (int rc = av_dict_set(&handle->output->metadata, "timecode", timecode, 0); rc < 0) {
            setLibraryError("dnx_mxf_open (Timecode)", rc);
            freeWriter(handle);
            return nullptr;
        }
    }
    if (int rc = avformat_write_header(handle->output, nullptr); rc < 0) {
        setLibraryError("dnx_mxf_open (Header)", rc);
        freeWriter(handle);
        return nullptr;
    }
    handle->open = true;
    return handle;
}

// Without options there is no timecode, colour, field order, rectangle or light level.
// dnx_mxf_finish still corrects the stored width where it is not a multiple of 16.
dnx_mxf_writer* dnx_mxf_open_simple(const char* path, int32_t width, int32_t height, int32_t fpsNum, int32_t fpsDen,
                                    int32_t isDNxHR, int32_t audioChannels, int32_t audioSampleRate,
                                    int32_t audioBits) {
    return dnx_mxf_open(path, width, height, fpsNum, fpsDen, isDNxHR, audioChannels, audioSampleRate, audioBits,
                        nullptr);
}

// Copies the coded picture, so the caller may reuse its buffer on return. The muxer may hold
// packets back to interleave them with sound, so an error reported here can belong to an earlier
// packet.
int dnx_mxf_write_video(dnx_mxf_writer* handle, const uint8_t* data, int32_t size, int64_t frameIndex,
                        int64_t durationFrames) {
    clearError();
    if (!handle || !data || size <= 0 || !handle->open || handle->finished || handle->broken) {
        setError("dnx_mxf_write_video: ungueltige Argumente/Reihenfolge");
        return DNX_ERR_ARGS;
    }
    AVPacket* packet = handle->packet;
    if (int rc = fillPacket(packet, data, std::size_t(size), "dnx_mxf_write_video: kein Speicher",
                            "dnx_mxf_write_video (Paket)");
        rc != DNX_OK)
        return rc;
    // Read from the stream each time, as writing the header may have replaced the time base set on
    // opening.
    AVRational base = handle->output->streams[handle->videoIndex]->time_base;
    packet->stream_index = handle->videoIndex;
    // DNx pictures are not reordered, so both times are equal. Frame 50 at 25 fps is 2 seconds: 50
    // in a base of 1/25.
    packet->pts = packet->dts = av_rescale_q(frameIndex, handle->frameDuration, base);
    // A duration below 1 counts as one frame.
    packet->duration = av_rescale_q(durationFrames < 1 ? 1 : durationFrames, handle->frameDuration, base);
    // Every DNx picture decodes on its own.
    packet->flags |= AV_PKT_FLAG_KEY;
    int rc = av_interleaved_write_frame(handle->output, packet);
    // The library has already taken over the reference; this makes sure that the shared packet is
    // empty for the next write.
    av_packet_unref(packet);
    if (rc < 0) {
        setLibraryError("MXF-Writer (write)", rc);
        return DNX_ERR_WRITE;
    }
    return DNX_OK;
}

// Both frames and samplePosition count samples per channel, not bytes or single values. The data
// must be interleaved little-endian PCM in the depth given on opening, as it is stored unchanged.
int dnx_mxf_write_audio(dnx_mxf_writer* handle, const uint8_t* data, int32_t frames, int64_t samplePosition) {
    clearError();
    if (!handle || !data || frames <= 0 || handle->audioIndex < 0 || !handle->open || handle->finished ||
        handle->broken) {
        setError("dnx_mxf_write_audio: ungueltige Argumente/Reihenfolge");
        return DNX_ERR_ARGS;
    }
    // The limit is divided instead of frames multiplied, so the check itself cannot overflow;
    // testing blockAlign first rules out a division by zero. With 6 bytes per frame, 357913930
    // frames still pass.
    if (handle->blockAlign <= 0 || frames > 2147483582 / handle->blockAlign) {
        setError("dnx_mxf_write_audio: PCM-Paket ueberschreitet die Groessengrenze");
        return DNX_ERR_ARGS;
    }
    AVPacket* packet = handle->packet;
    if (int rc = fillPacket(packet, data, std::size_t(frames) * std::size_t(handle->blockAlign),
                            "dnx_mxf_write_audio: kein Speicher", "dnx_mxf_write_audio (Paket)");
        rc != DNX_OK)
        return rc;
    AVRational base = handle->output->streams[handle->audioIndex]->time_base;
    packet->stream_index = handle->audioIndex;
    // Position 96000 at 48 kHz is 2 seconds, whatever time base the muxer settled on.
    packet->pts = packet->dts = av_rescale_q(samplePosition, handle->sampleDuration, base);
    packet->duration = av_rescale_q(frames, handle->sampleDuration, base);
    packet->flags |= AV_PKT_FLAG_KEY;
    int rc = av_interleaved_write_frame(handle->output, packet);
    av_packet_unref(packet);
    if (rc < 0) {
        setLibraryError("MXF-Writer (write)", rc);
        return DNX_ERR_WRITE;
    }
    return DNX_OK;
}

// Flushes, writes the trailer and closes the file, and only then edits the header, each edit
// opening the file anew. The first edit to fail ends the call and leaves later ones undone. The
// handle stays allocated until dnx_mxf_close.
int dnx_mxf_finish(dnx_mxf_writer* handle) {
    clearError();
    if (!handle || !handle->open) {
        setError("dnx_mxf_finish: Writer nicht offen");
        return DNX_ERR_ARGS;
    }
    // Calling again after completion writes no second trailer.
    if (handle->finished) return DNX_OK;
    // After a failed trailer the library's MXF muxer crashes on a second attempt.
    if (handle->broken) {
        setError("dnx_mxf_finish: Writer nach Fehler nicht mehr nutzbar");
        return DNX_ERR_ARGS;
    }
    // A null packet pushes out what the library still holds for interleaving.
    if (int rc = av_interleaved_write_frame(handle->output, nullptr); rc < 0) {
        handle->broken = true;
        setLibraryError("MXF-Writer (Flush)", rc);
        return DNX_ERR_WRITE;
    }
    if (int rc = av_write_trailer(handle->output); rc < 0) {
        handle->broken = true;
        setLibraryError("MXF-Writer (Trailer)", rc);
        return DNX_ERR_WRITE;
    }
    // The edits read the file through descriptors of their own, so buffered bytes must be on disk
    // first. This also sets pb to null, which keeps freeWriter from closing it twice.
    if (int rc = avio_closep(&handle->output->pb); rc < 0) {
        setLibraryError("MXF-Writer (Datei schliessen)", rc);
        return DNX_ERR_READ;
    }
    handle->finished = true;
    if (handle->displayAspect.num > 0 && handle->displayAspect.den > 0) {
        if (const char* reason =
                writeAspectRatio(handle->path.c_str(), handle->displayAspect.num, handle->displayAspect.den)) {
            setError("MXF-Writer (Seitenverhaeltnis): %s", reason);
            return DNX_ERR_WRITE;
        }
    }
    // Whole macroblocks are stored; the picture is as wide as it is.
    if (handle->width % 16 != 0) {
        if (const char* reason = writePictureWidth(handle->path.c_str(), handle->width)) {
            setError("MXF-Writer (Bildbreite): %s", reason);
            return DNX_ERR_WRITE;
        }
    }
    // Given in lines of the whole picture; writeDisplayRectangle halves height and y itself where
    // the file stores separate fields.
    if (const int* shown = handle->displayRectangle; shown[0] > 0) {
        if (const char* reason = writeDisplayRectangle(handle->path.c_str(), shown[0], shown[1], shown[2], shown[3])) {
            setError("MXF-Writer (Bildausschnitt): %s", reason);
            return DNX_ERR_WRITE;
        }
    }
    // Unlike the edits above, which replace values in place, this one may add items and takes
    // their bytes from the header's fill. It fails when there is too little.
    if (handle->lightLevels[0] >= 0) {
        if (const char* reason = writeContentLightLevel(handle->path.c_str(), handle->lightLevels[0],
                                                        handle->lightLevels[1])) {
            setError("MXF-Writer (Lichtwerte): %s", reason);
            return DNX_ERR_WRITE;
        }
    }
    // The muxer states no field order for DNx: a reader would take top first.
    // Last, as it may leave out offsets of 0 for want of room.
    if (handle->fieldOrder == 2) {
        // Among the zero offsets it may drop are the display offsets 0x320A and 0x320B, which
        // writeDisplayRectangle has to find. Run earlier, it could make that edit fail.
        if (const char* reason = writeFieldDominance(handle->path.c_str(), 2)) {
            setError("MXF-Writer (Halbbildfolge): %s", reason);
            return DNX_ERR_WRITE;
        }
    }
    return DNX_OK;
}

// Does not finish the file: a writer closed early leaves one without a trailer.
void dnx_mxf_close(dnx_mxf_writer* handle) { freeWriter(handle); }

// ---- PCM reader ----

void dnx_audio_close(dnx_audio_reader* handle) {
    // Also serves the failure paths of opening, where the packet may still be null. Data lent by
    // dnx_audio_next is gone afterwards.
    if (!handle) return;
    av_packet_free(&handle->packet);
    handle->input.close();
    delete handle;
}

dnx_audio_reader* dnx_audio_open(const char* path) { return dnx_audio_open_cancellable(path, nullptr); }

// Picks one audio stream and accepts it only if its samples can be handed out byte for byte. Each
// failure closes the half-built reader and returns null.
dnx_audio_reader* dnx_audio_open_cancellable(const char* path, const dnx_interrupt* interrupt) {
    setUpLogging();
    clearError();
    auto* handle = new (std::nothrow) dnx_audio_reader;
    if (!handle) {
        setError("dnx_audio_open: kein Speicher");
        return nullptr;
    }
    if (openInput(path, interrupt, handle->input) != DNX_OK) {
        dnx_audio_close(handle);
        return nullptr;
    }
    // The two -1 leave the choice to the library: no wanted stream, no related one.
    handle->streamIndex = av_find_best_stream(handle->input.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (handle->streamIndex < 0) {
        setError("Keine Audiospur vorhanden");
        dnx_audio_close(handle);
        return nullptr;
    }
    const AVCodecParameters* par = handle->input.format->streams[handle->streamIndex]->codecpar;
    int bytes = 0;
    // Nothing is decoded later, so other codecs, big-endian PCM included, are refused here.
    switch (par->codec_id) {
    case AV_CODEC_ID_PCM_S16LE: handle->sampleKind = 1; handle->bits = 16; bytes = 2; break;
    case AV_CODEC_ID_PCM_S24LE: handle->sampleKind = 2; handle->bits = 24; bytes = 3; break;
    case AV_CODEC_ID_PCM_S32LE: handle->sampleKind = 3; handle->bits = 32; bytes = 4; break;
    case AV_CODEC_ID_PCM_F32LE: handle->sampleKind = 4; handle->bits = 32; bytes = 4; handle->isFloat = true; break;
    default:
        setError("Audiospur ist kein unterstuetztes PCM (little-endian 16/24/32/Float)");
        dnx_audio_close(handle);
        return nullptr;
    }
    // With at least one channel, bytesPerFrame below is at least 2 and can be divided by.
    if (par->ch_layout.nb_channels < 1 || par->sample_rate < 1) {
        setError("Audiospur ohne gueltige Kanal-/Ratenangaben");
        dnx_audio_close(handle);
        return nullptr;
    }
    handle->packet = av_packet_alloc();
    if (!handle->packet) {
        setError("dnx_audio_open: kein Speicher");
        dnx_audio_close(handle);
        return nullptr;
    }
    // 24-bit stereo gives 3 * 2 = 6.
    handle->bytesPerFrame = bytes * par->ch_layout.nb_channels;
    return handle;
}

// Returns DNX_ITEM with one packet, DNX_OK at the end of the file, or an error code; in the last
// two cases the outputs are not written. The data pointer reaches into the reader's own packet and
// holds until the next call or the close. frames is the packet's size in whole sample frames: 6144
// bytes at 6 each are 1024.
int dnx_audio_next(dnx_audio_reader* handle, const uint8_t** data, int32_t* size, int32_t* frames, int64_t* pts) {
    clearError();
    if (!handle || !data || !size || !frames) {
        setError("dnx_audio_next: ungueltige Argumente");
        return DNX_ERR_ARGS;
    }
    // This is where the pointer from the previous call becomes invalid.
    av_packet_unref(handle->packet);
    while (true) {
        int rc = readFrame(handle->input, handle->packet);
        if (rc == AVERROR_EOF) return DNX_OK;
        if (rc < 0) return readFailure("dnx_audio_next", rc);
        if (handle->packet->stream_index == handle->streamIndex) break;
        // Packets of other streams must be released before the next read reuses the packet.
        av_packet_unref(handle->packet);
    }
    *data = handle->packet->data;
    *size = handle->packet->size;
    *frames = handle->bytesPerFrame > 0 ? handle->packet->size / handle->bytesPerFrame : 0;
    // In units of the stream's time base. If the packet has neither time, the caller receives
    // AV_NOPTS_VALUE.
    if (pts) *pts = handle->packet->pts != AV_NOPTS_VALUE ? handle->packet->pts : handle->packet->dts;
    return DNX_ITEM;
}

namespace {
// Expects a reader that opened successfully; the getters test for null before they call it.
const AVStream* audioStream(const dnx_audio_reader* handle) {
    return handle->input.format->streams[handle->streamIndex];
}
}  // namespace

int dnx_audio_channels(const dnx_audio_reader* handle) {
    return handle ? audioStream(handle)->codecpar->ch_layout.nb_channels : 0;
}
int dnx_audio_sample_rate(const dnx_audio_reader* handle) {
    return handle ? audioStream(handle)->codecpar->sample_rate : 0;
}
int dnx_audio_bits(const dnx_audio_reader* handle) { return handle ? handle->bits : 0; }
int dnx_audio_sample_kind(const dnx_audio_reader* handle) { return handle ? handle->sampleKind : 0; }
int dnx_audio_is_float(const dnx_audio_reader* handle) { return handle && handle->isFloat ? 1 : 0; }
// Null gives -1 here, since 0 is a valid stream index.
int dnx_audio_stream_index(const dnx_audio_reader* handle) { return handle ? handle->streamIndex : -1; }
int64_t dnx_audio_duration(const dnx_audio_reader* handle) {
    if (!handle) return -1;
    // In time base units; an unknown, zero or negative duration is reported as -1.
    int64_t duration = audioStream(handle)->duration;
    return duration == AV_NOPTS_VALUE || duration <= 0 ? -1 : duration;
}
// Seconds are value * num / den: 96000 in a base of 1/48000 is 2 seconds.
int dnx_audio_timebase_num(const dnx_audio_reader* handle) { return handle ? audioStream(handle)->time_base.num : 0; }
int dnx_audio_timebase_den(const dnx_audio_reader* handle) { return handle ? audioStream(handle)->time_base.den : 0; }

// ---- probes ----

int dnx_probe_stream_types(const char* path, int* hasVideo, int* hasAudio) {
    return dnx_probe_stream_types_cancellable(path, hasVideo, hasAudio, nullptr);
}

int dnx_probe_stream_types_cancellable(const char* path, int* hasVideo, int* hasAudio,
                                       const dnx_interrupt* interrupt) {
    setUpLogging();
    clearError();
    // Cleared before opening, so the outputs are defined even when the call fails. Either pointer
    // may be null.
    if (hasVideo) *hasVideo = 0;
    if (hasAudio) *hasAudio = 0;
    Input input;
    if (int rc = openInput(path, interrupt, input); rc != DNX_OK) return rc;
    for (unsigned i = 0; i < input.format->nb_streams; ++i) {
        AVMediaType type = input.format->streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO && hasVideo) *hasVideo = 1;
        if (type == AVMEDIA_TYPE_AUDIO && hasAudio) *hasAudio = 1;
    }
    return DNX_OK;
}

int dnx_count_audio_streams(const char* path) { return dnx_count_audio_streams_cancellable(path, nullptr); }

// The count and the code of a failed open share the return value; a file without sound gives 0.
int dnx_count_audio_streams_cancellable(const char* path, const dnx_interrupt* interrupt) {
    setUpLogging();
    clearError();
    Input input;
    if (int rc = openInput(path, interrupt, input); rc != DNX_OK) return rc;
    int count = 0;
    for (unsigned i = 0; i < input.format->nb_streams; ++i)
        if (input.format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) ++count;
    return count;
}

int dnx_probe_video_info(const char* path, int* primaries, int* transfer, int* matrix, char* timecodeBuffer,
                         int bufferSize) {
    return dnx_probe_video_info_cancellable(path, primaries, transfer, matrix, timecodeBuffer, bufferSize, nullptr);
}

int dnx_probe_video_info_cancellable(const char* path, int* primaries, int* transfer, int* matrix,
                                     char* timecodeBuffer, int bufferSize, const dnx_interrupt* interrupt) {
    setUpLogging();
    clearError();
    // 2 stands for "unspecified" and remains when opening fails or there is no video stream.
    if (primaries) *primaries = 2;
    if (transfer) *transfer = 2;
    if (matrix) *matrix = 2;
    if (timecodeBuffer && bufferSize > 0) timecodeBuffer[0] = '\0';
    Input input;
    if (int rc = openInput(path, interrupt, input); rc != DNX_OK) return rc;
    const AVFormatContext* format = input.format;
    const char* timecode = nullptr;
    // The container's own timecode wins; the streams are asked in order only if it has none. The
    // pointer refers to text owned by the input, so it must be copied while that is open.
    if (AVDictionaryEntry* entry = av_dict_get(format->metadata, "timecode", nullptr, 0)) timecode = entry->value;
    for (unsigned i = 0; !timecode && i < format->nb_streams; ++i)
        if (AVDictionaryEntry* entry = av_dict_get(format->streams[i]->metadata, "timecode", nullptr, 0))
            timecode = entry->value;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if (primaries) *primaries = par->color_primaries;
        if (transfer) *transfer = par->color_trc;
        if (matrix) *matrix = par->color_space;
        // The first video stream decides, even if its colours are unspecified.
        break;
    }
    // A malformed timecode is no error; the buffer just stays empty.
    if (timecode && validTimecode(timecode) && timecodeBuffer && bufferSize > 0) {
        // 12 bytes hold a full timecode. A buffer of 8 gets the first 7 characters, and as strncpy
        // adds no terminator when it cuts, the next line sets one.
        std::strncpy(timecodeBuffer, timecode, std::size_t(bufferSize) - 1);
        timecodeBuffer[bufferSize - 1] = '\0';
    }
    return DNX_OK;
}

int dnx_probe_audio_tail(const char* path, double endSeconds, double toleranceSeconds) {
    return dnx_probe_audio_tail_cancellable(path, endSeconds, toleranceSeconds, nullptr);
}

// Tells whether the sound reaches endSeconds less the tolerance: DNX_ITEM if it does, DNX_OK if
// the file ends sooner, an error code otherwise. It reads packet times near the end instead of
// relying on a stated duration.
int dnx_probe_audio_tail_cancellable(const char* path, double endSeconds, double toleranceSeconds,
                                     const dnx_interrupt* interrupt) {
    setUpLogging();
    clearError();
    Input input;
    if (int rc = openInput(path, interrupt, input); rc != DNX_OK) return rc;
    int index = av_find_best_stream(input.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        setError("Keine Audiospur vorhanden");
        return DNX_ERR_NO_AUDIO;
    }
    AVStream* stream = input.format->streams[index];
    // An end of 10 s with 0.5 s tolerance gives 9.5 s; a tolerance larger than the end gives 0.
    double targetSeconds = std::max(endSeconds - toleranceSeconds, 0.0);
    // Non-finite or huge times would overflow the microsecond count.
    if (!std::isfinite(targetSeconds)) targetSeconds = 0;
    targetSeconds = std::min(targetSeconds, double(INT64_MAX / 2) / 1e6);
    // 9.5 s is 9500000 microseconds, or 456000 in a base of 1/48000.
    int64_t target = av_rescale_q(int64_t(targetSeconds * 1e6), AVRational{1, 1000000}, stream->time_base);
    // Seeking backward lands at or before the target, so the packet that covers it is not skipped.
    // The result can be ignored: the loop compares times itself, and without the seek it merely
    // has more to read.
    av_seek_frame(input.format, index, target, AVSEEK_FLAG_BACKWARD);
    AVPacket* packet = av_packet_alloc();
    if (!packet) {
        setError("dnx_probe_audio_tail: kein Speicher");
        return DNX_ERR_MEMORY;
    }
    int result = DNX_OK;
    while (true) {
        int rc = readFrame(input, packet);
        if (rc == AVERROR_EOF) break;
        if (rc < 0) {
            result = readFailure("dnx_probe_audio_tail (read)", rc);
            break;
        }
        if (packet->stream_index == index) {
            int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            // The packet's end counts, not its start: one at 455000 lasting 1024 ends at 456024
            // and reaches 456000. A packet without any time is taken as reaching the target, and a
            // negative duration as 0.
            if (time == AV_NOPTS_VALUE || time + (packet->duration >= 0 ? packet->duration : 0) >= target) {
                result = DNX_ITEM;
                av_packet_unref(packet);
                break;
            }
        }
        av_packet_unref(packet);
    }
    // The loop is left by break alone, so the packet is freed on success, end of file and read
    // failure alike.
    av_packet_free(&packet);
    return result;
}

}  // extern "C"
