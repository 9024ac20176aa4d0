/*
 * Writes a full mix and its stems as stereo 32-bit float WAV files that grow together. The
 * constructor creates the files with a header for zero samples, and write appends the same number
 * of frames to the files it is given data for. The audio can then be read back to measure its peak
 * and be scaled in place, before finish puts the real sizes into the headers and closes the files.
 * framesWritten_ is the length all of these steps go by, so measuring and scaling belong after the
 * last write and before finish.
 */
#include "Tarvello/AAF/Render/AAFStemFileWriter.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <span>
#include <system_error>
#include <thread>

#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {

namespace {

// Shifting fixes the byte order WAV requires, whatever the order of the host.
void putLE32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void putLE16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}
// Text longer than its field is cut and no terminator is added. Shorter text is padded by the
// zeros the header buffer starts with.
void putText(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size, std::string_view text) {
    std::memcpy(bytes.data() + offset, text.data(), std::min(size, text.size()));
}
// Holds a large size at the limit, where a plain cast would wrap round to a small one.
std::uint32_t clamped32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, AAFStemFile::sizeLimit));
}

// pwrite leaves the file position alone. A short write does not set errno, so EIO stands in for
// it.
void patchLE32(int fd, off_t offset, std::uint32_t value) {
    std::uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    const ssize_t written = ::pwrite(fd, bytes, 4, offset);
    if (written != 4) throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), "pwrite");
}

// A position in this list is also the index into stemIndex_ and into the stems array of write, so
// callers must pass their buffers in this order. A role that is not listed here gets no file.
constexpr std::array<AAFStemRole, 4> kStemOrder{AAFStemRole::music, AAFStemRole::sounds, AAFStemRole::voice,
                                                AAFStemRole::other};

}  // namespace

std::vector<std::uint8_t> AAFStemFile::header(std::int64_t sampleRate, int channels, std::uint64_t dataBytes,
                                              std::int64_t timeReferenceSamples, const std::string& title) {
    std::vector<std::uint8_t> bytes(headerBytes, 0);
    putText(bytes, 0, 4, "RIFF");
    // The RIFF size leaves out its own first 8 bytes. The last header field ends at byte 668, so
    // 660 header bytes count besides the audio.
    putLE32(bytes, 4, clamped32(dataBytes + 660));
    putText(bytes, 8, 4, "WAVE");
    putText(bytes, 12, 4, "bext");
    // Chunk sizes and offsets depend on each other: 20 + 602 = 622, where the next chunk begins.
    // Changing one moves all that follow, including the offsets patched in finish.
    putLE32(bytes, 16, 602);
    putText(bytes, 20, 256, "Tarvello AAF stem render");
    putText(bytes, 276, 32, "Tarvello");
    putText(bytes, 308, 32, title);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    char time[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    putText(bytes, 340, 10, date);
    putText(bytes, 350, 8, time);
    // The field is unsigned, so a negative reference becomes 0. It is stored low half first:
    // 5000000000 gives 705032704 and then 1.
    const std::uint64_t reference = static_cast<std::uint64_t>(std::max<std::int64_t>(timeReferenceSamples, 0));
    putLE32(bytes, 358, static_cast<std::uint32_t>(reference & 0xFFFFFFFFu));
    putLE32(bytes, 362, static_cast<std::uint32_t>(reference >> 32));
    putLE16(bytes, 366, 1);
    putText(bytes, 622, 4, "fmt ");
    putLE32(bytes, 626, 18);
    // Format tag 3 marks IEEE float samples, which is why 32 bits and 4 bytes per sample follow.
    putLE16(bytes, 630, 3);
    putLE16(bytes, 632, static_cast<std::uint16_t>(channels));
    putLE32(bytes, 634, static_cast<std::uint32_t>(sampleRate));
    // Two channels at 48000 Hz give 384000 bytes per second, in blocks of 8 bytes.
    putLE32(bytes, 638, static_cast<std::uint32_t>(channels * sampleRate * 4));
    putLE16(bytes, 642, static_cast<std::uint16_t>(channels * 4));
    putLE16(bytes, 644, 32);
    putLE16(bytes, 646, 0);
    putText(bytes, 648, 4, "fact");
    putLE32(bytes, 652, 4);
    // Counts frames, not single samples: the data size divided by the bytes of one frame across
    // all channels.
    putLE32(bytes, 656, clamped32(dataBytes / (static_cast<std::uint64_t>(channels) * 4)));
    putText(bytes, 660, 4, "data");
    putLE32(bytes, 664, clamped32(dataBytes));
    return bytes;
}

AAFStemWriters::AAFStemWriters(const std::filesystem::path& fullMix,
                               const std::map<AAFStemRole, std::filesystem::path>& stems, std::int64_t sampleRate,
                               std::int64_t timeReferenceSamples, const std::string& title) {
    const std::vector<std::uint8_t> header = AAFStemFile::header(sampleRate, 2, 0, timeReferenceSamples, title);
    auto create = [&](const std::filesystem::path& path) {
        // Truncates a file that is there; O_NOFOLLOW keeps a planted link from
        // redirecting the output. Read back too, to prove its peaks.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            throw AAFStemRenderError::outputFailed("cannot create " + path.string() + " (errno " +
                                                   std::to_string(errno) + ")");
        File file{path, UniqueFd(fd)};
        writeAll(file.fd.get(), std::as_bytes(std::span(header.data(), header.size())));
        files_.push_back(std::move(file));
    };
    // The full mix has to be first, since write takes files_.front() for it.
    create(fullMix);
    for (std::size_t i = 0; i < kStemOrder.size(); ++i) {
        const auto found = stems.find(kStemOrder[i]);
        if (found == stems.end()) continue;
        // Read before create appends the file, so the current size is the index the new file will
        // get.
        stemIndex_[i] = files_.size();
        create(found->second);
    }
}

bool AAFStemWriters::hasStem(AAFStemRole role) const {
    for (std::size_t i = 0; i < kStemOrder.size(); ++i)
        if (kStemOrder[i] == role) return stemIndex_[i].has_value();
    return false;
}

// count is in samples, twice the frames. Float keeps values above full scale unclipped, so
// scaleWritten can still bring them down. The shared scratch_ rules out parallel calls.
void AAFStemWriters::appendFloats(File& file, const double* samples, std::int64_t count) {
    scratch_.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) scratch_[static_cast<std::size_t>(i)] = static_cast<float>(samples[i]);
    writeAll(file.fd.get(), std::as_bytes(std::span(scratch_.data(), scratch_.size())));
}

void AAFStemWriters::write(const double* fullMix, const std::array<const double*, 4>& stems, std::int64_t frames) {
    if (frames <= 0) return;
    // Checked before any file is touched, so a block that does not fit is written to none of them.
    // At 8 bytes per frame and 48000 Hz, 4 GiB lasts a little over three hours.
    const std::uint64_t total = static_cast<std::uint64_t>(framesWritten_ + frames) * 2 * 4 + AAFStemFile::headerBytes;
    if (total > AAFStemFile::sizeLimit) throw AAFStemRenderError::outputFailed("output exceeds the 4 GiB WAV limit");
    appendFloats(files_.front(), fullMix, frames * 2);
    for (std::size_t i = 0; i < stems.size(); ++i)
        if (stemIndex_[i] && stems[i]) appendFloats(files_[*stemIndex_[i]], stems[i], frames * 2);
    // Advanced after all files have the block, so a write that throws is not counted.
    framesWritten_ += frames;
}

// Borrows scratch_, so it suits one thread at a time; parallel readers pass a buffer of their own.
void AAFStemWriters::visitWritten(File& file, bool writeBack, const std::function<void(std::span<float>)>& visit) {
    visitWritten(file, writeBack, scratch_, visit);
}

void AAFStemWriters::visitWritten(File& file, bool writeBack, std::vector<float>& scratch,
                                  const std::function<void(std::span<float>)>& visit) {
    // An even number of samples, so no stereo frame is split between two calls of visit.
    constexpr std::int64_t blockSamples = 2 * 65536;
    const std::int64_t total = framesWritten_ * 2;
    scratch.resize(static_cast<std::size_t>(std::min(total, blockSamples)));
    for (std::int64_t at = 0; at < total; at += blockSamples) {
        const auto count = static_cast<std::size_t>(std::min(blockSamples, total - at));
        const auto offset = static_cast<off_t>(AAFStemFile::headerBytes + static_cast<std::uint64_t>(at) * 4);
        auto* bytes = reinterpret_cast<char*>(scratch.data());
        // pread may return less than asked, so the loop continues from what has arrived. An
        // interrupted call is repeated, and a file that ends before framesWritten_ says it should
        // counts as an I/O error.
        for (std::size_t done = 0; done < count * 4;) {
            const ssize_t got = ::pread(file.fd.get(), bytes + done, count * 4 - done, offset + off_t(done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) throw std::system_error(got < 0 ? errno : EIO, std::generic_category(), "pread");
            done += std::size_t(got);
        }
        const std::span<float> samples(scratch.data(), count);
        visit(samples);
        // Without writeBack, changes made by visit stay in the buffer and never reach the file.
        if (!writeBack) continue;
        for (std::size_t done = 0; done < count * 4;) {
            const ssize_t put = ::pwrite(file.fd.get(), bytes + done, count * 4 - done, offset + off_t(done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw std::system_error(put < 0 ? errno : EIO, std::generic_category(), "pwrite");
            done += std::size_t(put);
        }
    }
}

double AAFStemWriters::writtenTruePeakDBTP(double sampleRate) {
    // Each file is read on a processor of its own (the caller's thread reads the
    // first): one after another they took a fifth of a feature's render.
    struct Reading {
        double peak = -INFINITY;
        std::exception_ptr failure;
        std::vector<float> scratch;
    };
    // Sized before any thread starts, so elements do not move and each read touches only its own.
    std::vector<Reading> readings(files_.size());
    auto read = [&](std::size_t i) {
        try {
            Analyzer meter(2, sampleRate, std::nullopt, LoudnessTruePeakPrecision::high);
            visitWritten(files_[i], false, readings[i].scratch, [&meter](std::span<float> samples) { meter.process(samples); });
            readings[i].peak = meter.finish().truePeakDBTP;
        } catch (...) {
            // An exception that left a thread function would end the process, so it is stored and
            // rethrown by the caller's thread.
            readings[i].failure = std::current_exception();
        }
        readings[i].scratch = {};
    };
    cpu_set_t set;
    // Counts the processors this thread may run on, which can be fewer than the machine has. If
    // the query fails, 1 means no helpers.
    const std::size_t processors = sched_getaffinity(0, sizeof set, &set) == 0 ? std::size_t(CPU_COUNT(&set)) : 1;
    std::vector<std::thread> helpers;
    helpers.reserve(files_.size());
    // After the loop, next is the first file no helper took. With five files and three processors,
    // helpers read 1 and 2, and the caller reads 0, 3 and 4.
    std::size_t next = 1;
    for (; next < files_.size() && helpers.size() + 1 < processors; ++next) {
        try {
            helpers.emplace_back(read, next);
        } catch (...) {
            break;  // no more threads to be had: the rest are read here
        }
    }
    if (!files_.empty()) read(0);
    for (std::size_t i = next; i < files_.size(); ++i) read(i);
    // All helpers must be joined before anything is rethrown, because destroying a joinable
    // std::thread terminates the program.
    for (auto& helper : helpers) helper.join();
    // Folded in file order, the first failure told, as when they were read one by one.
    double peak = -INFINITY;
    for (const Reading& reading : readings) {
        if (reading.failure) std::rethrow_exception(reading.failure);
        peak = std::max(peak, reading.peak);
    }
    return peak;
}

// One factor for all files keeps the stems in proportion to the full mix. The samples are
// overwritten, so a second call multiplies on top of the first.
void AAFStemWriters::scaleWritten(float factor) {
    for (File& file : files_)
        visitWritten(file, true, [factor](std::span<float> samples) {
            for (float& x : samples) x *= factor;
        });
}

void AAFStemWriters::finish() {
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(framesWritten_) * 2 * 4;
    if (dataBytes + AAFStemFile::headerBytes > AAFStemFile::sizeLimit)
        throw AAFStemRenderError::outputFailed("output exceeds 4 GiB WAV limit");
    for (File& file : files_) {
        // These offsets are the size fields of the header. For 48000 frames they receive 384660,
        // 48000 and 384000.
        patchLE32(file.fd.get(), 4, static_cast<std::uint32_t>(dataBytes + 660));
        patchLE32(file.fd.get(), 656, static_cast<std::uint32_t>(framesWritten_));
        patchLE32(file.fd.get(), 664, static_cast<std::uint32_t>(dataBytes));
        syncFile(file.fd.get());
        // Ownership is given up first, so the descriptor is not closed a second time later. On
        // Linux an interrupted close has already freed the descriptor, so EINTR is accepted and
        // not retried.
        const int fd = file.fd.release();
        if (::close(fd) != 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "close");
    }
}

}  // namespace tarvello
