/*
 * Checks how the DNx bridge functions, and the typed readers built over them, refuse input they
 * must not read and how they stop when asked to. Calls on special files run on a helper thread
 * with a time-out, and each must report the same refusal. Cancellation comes in two ways: the
 * bridge functions get a callback with an opaque pointer and answer with an error code, while the
 * typed readers get a std::stop_token and throw CancellationError. Both cancellation tests use a
 * generated five-picture file with sound and let reads succeed first, so that only the stop can
 * explain the later failure.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/PixelBuffer.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Media/DNxMediaSources.h"
#include "Tarvello/Media/DNxProbes.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// What a call left behind: whether it refused, and the thread's error text.
struct Outcome {
    bool refused = false;
    std::string error;
};

// Runs `call` on a thread of its own. When it is still blocked after the
// time-out, the FIFO is opened for writing and closed again, which ends a
// blocked open or read, so that the test fails instead of hanging.
Outcome promptly(const std::filesystem::path& fifo, const std::function<bool()>& call) {
    // The async policy is needed: a deferred task would not start until get(), wait_for would not
    // report it as ready, and the loop below would not end. Capturing `call` by reference holds
    // because get() waits for the thread before this function returns.
    auto future = std::async(std::launch::async, [&] {
        bool refused = call();
        // The error text belongs to the thread that made the call, so it is fetched here and
        // copied into the Outcome; fetched on the test's own thread it would not be this call's
        // text.
        return Outcome{refused, dnx_last_error()};
    });
    if (future.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "still blocked after 5 s";
        // With O_NONBLOCK, opening a FIFO for writing fails while nobody has it open for reading,
        // so the attempt is repeated every 100 ms until the call has come back.
        while (future.wait_for(100ms) != std::future_status::ready)
            if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    }
    // This also rethrows an exception that `call` threw on its thread.
    return future.get();
}

TEST(BridgeInput, SpecialFilesAreRefusedAtOnce) {
    TempDir dir;
    const auto fifo = dir / "x.mxf";
    // Nobody ever writes to this FIFO, so a plain blocking open for reading would wait without
    // end.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const char* refusal = "Datei oeffnen: keine regulaere Datei (FIFO, Geraet oder Socket)";

    // The two paths fail differently when unchecked: the FIFO blocks in the open, while /dev/zero
    // opens at once and delivers bytes without end.
    for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/zero")}) {
        const std::string text = path.string();
        const char* p = text.c_str();
        // Each entry turns its own way of failing into one bool: a null handle, DNX_ERR_INPUT or
        // an empty result. The lambdas refer to `p` and `path` of this round, so the table is
        // built anew for each path.
        const std::pair<const char*, std::function<bool()>> calls[] = {
            {"decoder", [&] { return dnx_decoder_open(p, 1) == nullptr; }},
            {"packets", [&] { return dnx_packets_open(p) == nullptr; }},
            {"audio", [&] { return dnx_audio_open(p) == nullptr; }},
            {"stream types", [&] { return dnx_probe_stream_types(p, nullptr, nullptr) == DNX_ERR_INPUT; }},
            {"audio streams", [&] { return dnx_count_audio_streams(p) == DNX_ERR_INPUT; }},
            {"video info", [&] { return dnx_probe_video_info(p, nullptr, nullptr, nullptr, nullptr, 0) == DNX_ERR_INPUT; }},
            {"audio tail", [&] { return dnx_probe_audio_tail(p, 1, 0) == DNX_ERR_INPUT; }},
            {"media probe", [&] { return !DNxMediaSource::probe(path); }},
            {"audio source", [&] { return DNxAudioSource::open(path) == nullptr; }},
            {"passthrough", [&] { return DNxPacketPassthrough::open(path, std::nullopt) == nullptr; }},
            {"typed stream types", [&] { return !probeStreamTypes(path); }},
            {"typed audio tail", [&] { return !audioTailPresent(path, 1, 0); }},
            {"packet scan", [&] { return !scanDNxPackets(path, 1); }},
        };
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(text + ": " + name);
            Outcome outcome = promptly(fifo, call);
            EXPECT_TRUE(outcome.refused);
            // The whole text is compared for the typed entries too, so they must leave the
            // bridge's message in place for the caller.
            EXPECT_EQ(outcome.error, refusal);
        }
    }
}

// The recipe keeps its own picture count; the comparison with 5 stops a test early should that
// count change.
bool makeFivePicturesWithSound(const std::filesystem::path& mxf) {
    testing::DNxMXFRecipe recipe;
    recipe.channels = 2;
    return testing::makeDNxMXF(mxf, recipe).size() == 5;
}

// An interrupt that answers "cancelled" from its n-th question on.
struct CountingInterrupt {
    int asked = 0;
    int stopAt = INT_MAX;
    // The hook carries a bare pointer to this object, which must therefore stay in place and
    // outlive each call that uses the hook. The lambda captures nothing, as only then does it
    // convert to a C function pointer.
    dnx_interrupt hook() {
        return {[](void* opaque) {
                    auto* self = static_cast<CountingInterrupt*>(opaque);
                    // Counted before comparing: with stopAt 3 the answers are 0, 0, 1, and 1 from
                    // then on.
                    return ++self->asked >= self->stopAt ? 1 : 0;
                },
                this};
    }
};

TEST(BridgeInput, InterruptEndsOpeningInsideTheLibraryAndEveryRead) {
    TempDir dir;
    const auto mxf = dir / "av.mxf";
    ASSERT_TRUE(makeFivePicturesWithSound(mxf));

    // Uncancelled, the library asks many times while it opens and analyses the file.
    CountingInterrupt counting;
    dnx_interrupt hook = counting.hook();
    int video = 0;
    ASSERT_EQ(dnx_probe_stream_types_cancellable(mxf.c_str(), &video, nullptr, &hook), DNX_OK) << dnx_last_error();
    EXPECT_EQ(video, 1);
    const int asked = counting.asked;
    // With at least 5 questions, asked / 2 is at least 2 and lies below `asked`, so the stops
    // below run from the first question to the last in order.
    ASSERT_GT(asked, 4);
    for (int stopAt : {1, 2, asked / 2, asked}) {
        SCOPED_TRACE(stopAt);
        // The count starts at 0 in each round, and the hook is taken again because it must point
        // to this round's object.
        CountingInterrupt stopping{0, stopAt};
        hook = stopping.hook();
        EXPECT_EQ(dnx_probe_stream_types_cancellable(mxf.c_str(), &video, nullptr, &hook), DNX_ERR_CANCELLED);
        EXPECT_STREQ(dnx_last_error(), "Datei oeffnen: abgebrochen");
    }

    // A stop after opening ends the next read of each reading family.
    std::atomic<bool> stop{false};
    const dnx_interrupt flag{[](void* opaque) { return static_cast<std::atomic<bool>*>(opaque)->load() ? 1 : 0; },
                             &stop};
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0, frames = 0;

    dnx_packet_reader* packets = dnx_packets_open_cancellable(mxf.c_str(), &flag);
    ASSERT_NE(packets, nullptr) << dnx_last_error();
    ASSERT_EQ(dnx_packets_next(packets, &data, &size, nullptr, nullptr), 1);  // the one read while opening
    ASSERT_EQ(dnx_packets_next(packets, &data, &size, nullptr, nullptr), 1);
    stop = true;
    EXPECT_EQ(dnx_packets_next(packets, &data, &size, nullptr, nullptr), DNX_ERR_CANCELLED);
    EXPECT_STREQ(dnx_last_error(), "dnx_packets_next: abgebrochen");
    dnx_packets_close(packets);

    // All readers share the one flag, so it is cleared before the next open, which would otherwise
    // be cancelled itself.
    stop = false;
    dnx_audio_reader* audio = dnx_audio_open_cancellable(mxf.c_str(), &flag);
    ASSERT_NE(audio, nullptr) << dnx_last_error();
    ASSERT_EQ(dnx_audio_next(audio, &data, &size, &frames, nullptr), 1);
    stop = true;
    EXPECT_EQ(dnx_audio_next(audio, &data, &size, &frames, nullptr), DNX_ERR_CANCELLED);
    EXPECT_STREQ(dnx_last_error(), "dnx_audio_next: abgebrochen");
    dnx_audio_close(audio);

    stop = false;
    dnx_decoder* decoder = dnx_decoder_open_cancellable(mxf.c_str(), 1, &flag);
    ASSERT_NE(decoder, nullptr) << dnx_last_error();
    const auto picture = PixelBuffer::create(fourCharacterCode("422v"), 256, 144);
    ASSERT_EQ(dnx_decoder_next_frame(decoder, *picture, nullptr, nullptr), 1);
    stop = true;
    EXPECT_EQ(dnx_decoder_next_frame(decoder, *picture, nullptr, nullptr), DNX_ERR_CANCELLED);
    EXPECT_STREQ(dnx_last_error(), "DNx-Decoder (read): abgebrochen");
    dnx_decoder_close(decoder);

    // The flag is still set from the decoder's stop, so these three calls are cancelled without
    // further preparation.
    EXPECT_EQ(dnx_probe_audio_tail_cancellable(mxf.c_str(), 0.2, 0, &flag), DNX_ERR_CANCELLED);
    EXPECT_EQ(dnx_probe_video_info_cancellable(mxf.c_str(), nullptr, nullptr, nullptr, nullptr, 0, &flag),
              DNX_ERR_CANCELLED);
    EXPECT_EQ(dnx_count_audio_streams_cancellable(mxf.c_str(), &flag), DNX_ERR_CANCELLED);
}

TEST(BridgeInput, StopTokenEndsTypedReadsWithCancellation) {
    TempDir dir;
    const auto mxf = dir / "av.mxf";
    ASSERT_TRUE(makeFivePicturesWithSound(mxf));

    // Each typed reader, opened with a token, as a call that reads one item.
    using Read = std::function<bool()>;
    // std::function needs a target that can be copied, hence the shared_ptr captured by value,
    // which also keeps the reader alive as long as its Read. A failed open gives an empty Read,
    // which the test checks before calling it.
    const std::pair<const char*, std::function<Read(std::stop_token)>> readers[] = {
        {"packets",
         [&](std::stop_token stop) -> Read {
             std::shared_ptr source = DNxPacketPassthrough::open(mxf, std::nullopt, stop);
             return source ? Read([source] { return source->nextPacket().has_value(); }) : Read();
         }},
        {"pictures",
         [&](std::stop_token stop) -> Read {
             std::shared_ptr source = DNxMediaSource::open(mxf, stop);
             return source ? Read([source] { return source->nextFrame().has_value(); }) : Read();
         }},
        {"sound",
         [&](std::stop_token stop) -> Read {
             std::shared_ptr source = DNxAudioSource::open(mxf, stop);
             return source ? Read([source] { return source->nextSampleBuffer().has_value(); }) : Read();
         }},
    };
    for (const auto& [name, open] : readers) {
        SCOPED_TRACE(name);
        std::stop_source stop;
        Read read = open(stop.get_token());
        ASSERT_TRUE(read);
        ASSERT_TRUE(read());
        ASSERT_TRUE(read());
        stop.request_stop();
        // Two of five pictures are read by now, so the end of the file is not the reason; an end
        // would show as an empty result, not as an exception.
        EXPECT_THROW(read(), CancellationError);
    }

    // Stopped before they read, the opens and probes end with cancellation, not "no file".
    std::stop_source stopped;
    stopped.request_stop();
    const auto token = stopped.get_token();
    EXPECT_THROW(DNxMediaSource::open(mxf, token), CancellationError);
    EXPECT_THROW(DNxAudioSource::open(mxf, token), CancellationError);
    EXPECT_THROW(DNxPacketPassthrough::open(mxf, std::nullopt, token), CancellationError);
    EXPECT_THROW(probeStreamTypes(mxf, token), CancellationError);
    EXPECT_THROW(audioTailPresent(mxf, 0.2, 0, token), CancellationError);
    // Checked only every 1000 packets, the scan still stops at its first read.
    EXPECT_THROW(scanDNxPackets(mxf, 1000, {}, token), CancellationError);
    // A cancelled probe caches nothing: the next one opens the file.
    DNxMediaSource::probeCache().values.clear();
    EXPECT_THROW(DNxMediaSource::probe(mxf, token), CancellationError);
    // The cache was cleared first, so an entry found here could only come from the cancelled
    // probe.
    EXPECT_TRUE(DNxMediaSource::probeCache().values.empty());
    EXPECT_TRUE(DNxMediaSource::probe(mxf));
}

}  // namespace
}  // namespace tarvello
