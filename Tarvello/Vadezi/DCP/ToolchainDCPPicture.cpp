/*
 * Turns the plan's movie into one JPEG 2000 file per frame, using a producer thread, a bounded
 * buffer and short-lived worker threads. The producer reads frames into a Bildpuffer;
 * encodePicture takes them out in order and gives each its own thread, which converts the frame to
 * a container raster and runs the external encoder. Two semaphores limit how many frames are
 * prepared and encoded at once. Errors are collected in Fehlerspeicher objects and rethrown on the
 * calling thread after all workers and the producer have ended. The workers are detached and use
 * encodePicture's locals, so that wait must come before the function returns.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <semaphore>
#include <thread>

#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildRegistry.h"
#include "Platform/System/SystemInfo.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"

namespace tarvello {
namespace fs = std::filesystem;

// Blocks while the buffer holds maximum elements, which keeps the reader from running ahead of the
// encoders. Returns false once the buffer is closed, even if there is room; the frame is then
// dropped and the producer should stop.
bool ToolchainDCPBackend::Bildpuffer::ablegen(std::int64_t index, std::vector<std::uint16_t> daten) {
    std::unique_lock lock(lock_);
    bedingung_.wait(lock, [&] { return schlange_.size() < maximum || abgeschlossen_; });
    if (abgeschlossen_) return false;
    schlange_.push_back({index, std::move(daten)});
    bedingung_.notify_all();
    return true;
}

// Closing does not discard what is queued: the remaining elements are still handed out, and
// nullopt comes only when the buffer is both closed and empty. The notification after a removal
// wakes a producer waiting for room.
std::optional<ToolchainDCPBackend::Bildpuffer::Element> ToolchainDCPBackend::Bildpuffer::entnehmen() {
    std::unique_lock lock(lock_);
    bedingung_.wait(lock, [&] { return !schlange_.empty() || abgeschlossen_; });
    if (schlange_.empty()) {
        bedingung_.notify_all();
        return std::nullopt;
    }
    Element element = std::move(schlange_.front());
    schlange_.pop_front();
    bedingung_.notify_all();
    return element;
}

// May be called repeatedly and from either side. The producer closes at its end so the consumer
// can run dry; the consumer closes on an abort so that a producer blocked in ablegen gets out.
void ToolchainDCPBackend::Bildpuffer::abschliessen() {
    std::lock_guard lock(lock_);
    abgeschlossen_ = true;
    bedingung_.notify_all();
}

// Only the first error is kept. Several workers may fail at nearly the same time, and later errors
// are dropped.
void ToolchainDCPBackend::Fehlerspeicher::merken(std::exception_ptr error) {
    std::lock_guard lock(lock_);
    if (!ersterFehler_) ersterFehler_ = std::move(error);
}

std::exception_ptr ToolchainDCPBackend::Fehlerspeicher::ersterFehler() const {
    std::lock_guard lock(lock_);
    return ersterFehler_;
}

// The largest size of one codestream in bytes, from the plan's rate or the fixed ceiling of
// 31250000 bytes per second, whichever is smaller. At 24 fps, 250 Mbps gives 1302083; 500 Mbps
// would give 2604166 but is held to 1302083 as well. Rounding down keeps a full second within the
// rate.
std::int64_t ToolchainDCPBackend::frameByteCap(std::int64_t bitrateMbps, VadeziEditRate editRate) {
    const double fps = double(editRate.numerator) / double(editRate.denominator);
    const double byRate = std::floor(double(bitrateMbps) * 1000000.0 * 0.125 / fps);
    const double byLimit = std::floor(31250000.0 / fps);
    return std::int64_t(std::min(byRate, byLimit));
}

// Fewer than three cores still give two encoders, and more than 32 give 32. Elevated pressure
// halves the number, rounded up: 7 becomes 4. The result stays between 1 and 32, which fits the
// semaphore of 64 in encodePicture.
std::int64_t ToolchainDCPBackend::encoderParallelism(std::int64_t cores, SystemPressure pressure) {
    std::int64_t n = cores < 3 ? 2 : std::min<std::int64_t>(cores, 32);
    switch (pressure) {
    case SystemPressure::nominal: return n;
    case SystemPressure::elevated: return (n + 1) / 2;
    case SystemPressure::critical: return 1;
    }
    return n;
}

std::int64_t ToolchainDCPBackend::encoderParallelism() {
    // Linux tells no performance cores apart: all processors this process may
    // use (its affinity and its cgroup's quota, not every online one) but one.
    const auto processors = std::max<std::int64_t>(1, systemInfo()->activeProcessorCount());
    // With a single processor this passes 0, which the overload raises to 2 under nominal
    // pressure.
    return encoderParallelism(processors - 1, currentSystemPressure());
}

// The frame must hold activeWidth * activeHeight * 3 samples without padding between rows, and the
// active area must lie within the container, as neither is checked here. The result has two bytes
// per sample, so a 4096 by 2160 container takes 53084160 bytes.
std::vector<std::uint8_t> ToolchainDCPBackend::containerRaster(const std::vector<std::uint16_t>& frame,
                                                               const DCPContainerPlacement& p) {
    // Straight into the little-endian bytes, row by row: the bars stay zero and a
    // 4K frame needs no second full-size copy.
    std::vector<std::uint8_t> bytes(std::size_t(p.containerWidth * p.containerHeight * 3) * 2, 0);
    const std::size_t rowSamples = std::size_t(p.activeWidth * 3);
    std::vector<std::uint16_t> row(rowSamples);
    for (std::int64_t r = 0; r < p.activeHeight; ++r) {
        // Byte position of the row's first sample, at three samples per pixel and two bytes per
        // sample. With a 2048 wide container, offsetX 0 and offsetY 111, the first row starts at
        // 111 * 2048 * 3 * 2 = 1363968.
        std::uint8_t* target = &bytes[std::size_t(((p.offsetY + r) * p.containerWidth + p.offsetX) * 3) * 2];
        VadeziDCPFrameReader::convertRowToXYZ(&frame[std::size_t(r) * rowSamples], std::int64_t(rowSamples),
                                              row.data());
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(target, row.data(), rowSamples * 2);
        } else {
            for (std::size_t i = 0; i < rowSamples; ++i) {
                target[2 * i] = std::uint8_t(row[i] & 0xff);
                target[2 * i + 1] = std::uint8_t(row[i] >> 8);
            }
        }
    }
    return bytes;
}

// Looks at the first 51 bytes, which reach to the end of the third component's entry in the SIZ
// segment. A wrong or too short header comes back as a text; a read error is thrown instead.
std::optional<std::string> ToolchainDCPBackend::codestreamHeaderFault(const fs::path& codestream,
                                                                      const DCPContainerPlacement& p) {
    const std::string fault = "JPEG 2000 raster/profile";
    UniqueFd fd = openRegularFileForReading(codestream);
    std::uint8_t h[51];
    std::size_t got = 0;
    // read may deliver less than asked for or be interrupted by a signal, so it is repeated until
    // the buffer is full or the file ends.
    while (got < sizeof h) {
        const ssize_t n = ::read(fd.get(), h + got, sizeof h - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + codestream.string());
        if (n == 0) break;
        got += std::size_t(n);
    }
    if (got != sizeof h) return fault;
    auto be16 = [&](int at) { return (std::uint32_t(h[at]) << 8) | h[at + 1]; };
    auto be32 = [&](int at) { return (be16(at) << 16) | be16(at + 2); };
    // The profile number follows the container: up to 2048 by 1080 it must be 3 (2K), for anything
    // larger 4 (4K).
    const std::uint32_t rsiz = (p.containerWidth <= 2048 && p.containerHeight <= 1080) ? 3 : 4;
    // Checks the SOC and SIZ markers, the profile, the raster size and three components. The depth
    // byte stores bits minus one, so 11 means 12 bits per sample.
    const bool fits = h[0] == 0xFF && h[1] == 0x4F && h[2] == 0xFF && h[3] == 0x51 && be16(6) == rsiz &&
                      be32(8) == std::uint32_t(p.containerWidth) && be32(12) == std::uint32_t(p.containerHeight) &&
                      be16(40) == 3 && h[42] == 11 && h[45] == 11 && h[48] == 11;
    if (!fits) return fault;
    return std::nullopt;
}

std::vector<std::string> ToolchainDCPBackend::pictureWrapArguments(const std::string& assetID,
                                                                   std::int64_t editRateNumerator, const fs::path& j2c,
                                                                   const fs::path& output) {
    return {"-a", assetID, "-p", std::to_string(editRateNumerator), "-L", j2c.string(), output.string()};
}

// The reader lives on this stack frame, so body must not keep the reference. It is cancelled on
// both ways out, and an exception from body is passed on unchanged.
void ToolchainDCPBackend::withFrameReader(const DCPAuthoringPlan& plan,
                                          const std::function<void(VadeziDCPFrameReader&)>& body) {
    VadeziDCPFrameReader::Prepared prepared;
    prepared.movie = plan.picture.url;
    prepared.placement = plan.placement;
    prepared.rotation = plan.picture.rotation;
    prepared.durationSeconds = plan.picture.durationSeconds;
    prepared.rate = plan.picture.nominalFrameRate;
    prepared.sourceName = plan.picture.url.filename().string();
    VadeziDCPFrameReader reader(prepared);
    try {
        body(reader);
    } catch (...) {
        reader.cancel();
        throw;
    }
    reader.cancel();
}

namespace {

// Work items still running; the phase waits for all before it ends.
struct DCPFrameGroup {
    std::mutex lock;
    std::condition_variable done;
    std::int64_t running = 0;
    // Has to run before the worker starts; otherwise wait could see zero while a worker is still
    // on its way.
    void enter() {
        std::lock_guard guard(lock);
        ++running;
    }
    void leave() {
        std::lock_guard guard(lock);
        // Notified while the lock is held: the waiter cannot return from wait, and so cannot
        // destroy the group, until this call is through with the condition variable.
        if (--running == 0) done.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock);
        done.wait(guard, [&] { return running == 0; });
    }
};

// Padding to six digits keeps the names in frame order up to 999999, which matters because the
// wrapper is given the folder and not a list: frame 1 is f000001.j2c.
std::string frameFileName(std::int64_t number) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06lld.j2c", static_cast<long long>(number));
    return name;
}

// Writes the raw frame, has the encoder turn it into the codestream and checks
// the result; the raw frame goes in every case.
void encodeFrameFile(const VadeziDCPToolchain& tools, std::vector<std::uint8_t>& raster, const fs::path& codestream,
                     const DCPContainerPlacement& placement, std::int64_t cap,
                     const DCPCancellationProbe& isCancelled) {
    fs::path rawFile = codestream;
    rawFile.replace_extension("raw");
    // Declared after rawFile, whose path it refers to, so it is destroyed first. Errors are
    // ignored since a destructor may run while an exception is under way.
    struct RawFileRemoval {
        const fs::path& path;
        ~RawFileRemoval() {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    } removal{rawFile};
    {
        // The enclosing block closes the stream, so buffered bytes reach the file before the
        // encoder opens it.
        std::ofstream out(rawFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(raster.data()), std::streamsize(raster.size()));
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + rawFile.string());
    }
    // Gives the raster's memory back before the encoder runs, because several encoders work side
    // by side.
    raster = {};
    VadeziDCPToolchain::run(tools.vadeziJcodec,
                            {rawFile.string(), codestream.string(), std::to_string(placement.containerWidth),
                             std::to_string(placement.containerHeight), std::to_string(cap)},
                            tools.libraryPath, std::nullopt, isCancelled, ChildRegistry::shared());
    if (auto fault = ToolchainDCPBackend::codestreamHeaderFault(codestream, placement))
        throw VadeziDCPBackendError::pictureUnreadable(*fault);
    std::error_code sizeError;
    const auto size = fs::file_size(codestream, sizeError);
    const std::int64_t bytes = sizeError ? 0 : std::int64_t(size);
    // A codestream of exactly cap bytes is accepted; one byte more fails the frame and with it the
    // whole picture.
    if (bytes > cap)
        throw VadeziDCPBackendError::pictureUnreadable("JPEG 2000 codestream " + std::to_string(bytes) + " > " +
                                                       std::to_string(cap));
}

}  // namespace

void ToolchainDCPBackend::encodePicture(const DCPAuthoringPlan& plan, const fs::path& work,
                                        VadeziDCPFrameReader& reader, const DCPProgress& progress,
                                        const DCPCancellationProbe& isCancelled) const {
    const fs::path j2c = work / "j2c";
    const std::string sourceName = plan.picture.url.filename().string();
    const std::int64_t frameCount = plan.frameCount;
    Bildpuffer puffer;
    Fehlerspeicher leserFehler;
    auto cancelled = [&] { return isCancelled && isCancelled(); };

    // The only thread that calls nextFrame. If the frames end early, just a geometry fault is
    // recorded here; a plain early end shows up below as a frame count mismatch.
    std::thread producer([&] {
        for (std::int64_t i = 0; i < frameCount; ++i) {
            if (cancelled()) break;
            auto frame = reader.nextFrame();
            if (!frame) {
                if (const auto fehler = reader.geometrieFehler())
                    leserFehler.merken(std::make_exception_ptr(
                        VadeziDCPBackendError::pictureUnreadable(sourceName + ": " + *fehler)));
                break;
            }
            if (!puffer.ablegen(i, std::move(*frame))) break;
        }
        puffer.abschliessen();
    });

    DCPFrameGroup group;
    Fehlerspeicher bildFehler;
    std::counting_semaphore<64> encoderSlots{static_cast<std::ptrdiff_t>(encoderParallelism())};
    // Two frames at most are being converted or waiting for an encoder. Together with the encoder
    // slots and the bounded buffer, this limits how many uncompressed frames are in memory.
    std::counting_semaphore<4> preparationSlots(2);
    const std::int64_t cap = frameByteCap(plan.bitrateMbps, plan.editRate);
    const DCPContainerPlacement placement = plan.placement;
    const VadeziDCPToolchain tools = toolchain;

    std::exception_ptr outcome;
    std::int64_t handed = 0;
    bool stopped = false;
    try {
        // Taking an element, waiting for a preparation slot and starting a worker happen one after
        // another here, so this loop is slowed down to the speed of the encoders.
        while (handed < frameCount) {
            if (cancelled()) {
                outcome = std::make_exception_ptr(VadeziDCPProcessError::cancelled());
                stopped = true;
                break;
            }
            // One failed frame makes the package useless, so no further frames are started. The
            // error itself is fetched after the wait.
            if (bildFehler.ersterFehler()) {
                stopped = true;
                break;
            }
            auto element = puffer.entnehmen();
            if (!element) break;
            preparationSlots.acquire();
            const fs::path codestream = j2c / frameFileName(element->index + 1);
            group.enter();
            try {
                // The path and the frame belong to the worker; everything else is captured by
                // reference and depends on group.wait() below.
                std::thread([&, codestream, frame = std::move(element->daten)]() mutable {
                    std::vector<std::uint8_t> raster;
                    try {
                        raster = containerRaster(frame, placement);
                    } catch (...) {
                        bildFehler.merken(std::current_exception());
                    }
                    // The source samples are no longer needed once the raster exists, and the wait
                    // for an encoder slot may be long.
                    frame = {};
                    // The encoder slot is taken before the preparation slot is given back. The
                    // other order would let the loop above pile up finished rasters whenever the
                    // encoders are busy.
                    encoderSlots.acquire();
                    preparationSlots.release();
                    // An empty raster means that the conversion failed and its error is already
                    // recorded. The slots and the group must still be released, or the loop and
                    // the wait would hang.
                    if (!raster.empty()) {
                        try {
                            encodeFrameFile(tools, raster, codestream, placement, cap, isCancelled);
                        } catch (...) {
                            bildFehler.merken(std::current_exception());
                        }
                    }
                    encoderSlots.release();
                    // Must stay the last step: as soon as the count reaches zero, encodePicture
                    // may return and destroy the semaphores and error stores used above.
                    group.leave();
                }).detach();
            } catch (...) {
                // No worker exists to give back the slot and the group entry, so it is done here
                // before the outer handler takes over.
                preparationSlots.release();
                group.leave();
                throw;
            }
            ++handed;
            // Counts frames handed to workers, not finished ones, so 1.0 can be reported while the
            // last encoders are still running.
            if (progress) progress(double(handed) / double(frameCount));
        }
    } catch (...) {
        // A thread that could not start: the frames in flight still end first.
        outcome = std::current_exception();
        stopped = true;
    }
    // Wakes a producer that is waiting for room, since nobody will take further elements out.
    if (stopped) puffer.abschliessen();
    group.wait();
    // The order decides which error the caller sees: cancellation or a failed thread start first,
    // then a frame's error, then the reader's. Errors that a cancellation causes in running
    // encoders therefore do not hide it. With none of these, 98 frames out of 100 give
    // frameMismatch(100, 98).
    if (!outcome) outcome = bildFehler.ersterFehler();
    if (!outcome) outcome = leserFehler.ersterFehler();
    if (!outcome && handed != frameCount)
        outcome = std::make_exception_ptr(VadeziDCPBackendError::frameMismatch(frameCount, handed));
    // A repeated close does no harm, and it guarantees that the producer is not left blocked when
    // join waits for it.
    puffer.abschliessen();
    producer.join();
    if (outcome) std::rethrow_exception(outcome);
}

}  // namespace tarvello
