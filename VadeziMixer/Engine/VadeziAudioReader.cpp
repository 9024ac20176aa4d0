/*
 * Opens a stereo sound file and delivers its two channels as doubles at 48 kHz, either whole or
 * page by page on demand. The whole-file routes copy in chunks, then resample if the rate differs.
 * In the paged route an index miss fills an output block, which pulls source pages from a file
 * shared by both channels. Reading there changes caches and the shared file position even through
 * const methods, so the two channels must not be read at the same time. A failed page read does
 * not throw at the index: its frames read as zeros until the caller asks throwIfReadFailed.
 */
#include "VadeziMixer/Engine/VadeziAudioReader.h"

#include <algorithm>
#include <cmath>

#include "Platform/Media/MediaError.h"
#include "Platform/Media/PlanarSoundFile.h"

namespace tarvello {

namespace {

// Bounds the decode block whatever the file's length: 150000 frames are asked for as 65536, 65536
// and 18928 when each read delivers in full.
constexpr std::int64_t readerChunkFrames = 65536;

std::string sourceFileName(const std::filesystem::path& url) { return url.filename().string(); }

// Opens the file and applies the acceptance checks, in their order.
std::unique_ptr<PlanarSoundFile> openAccepted(const std::filesystem::path& url, std::optional<std::int64_t> heldFrames) {
    std::unique_ptr<PlanarSoundFile> file;
    try {
        file = std::make_unique<PlanarSoundFile>(url);
    } catch (const std::exception&) {
        throw VadeziUpmixError::sourceUnreadable(sourceFileName(url));
    }
    // Comes before the checks, so that they judge the held frames and not the header's count.
    if (heldFrames) file->endAt(*heldFrames);
    // The order decides which error a file with several faults gives: an empty mono file reports
    // notStereo, not emptySource.
    if (file->channels() != 2) throw VadeziUpmixError::notStereo(file->channels());
    VadeziAudioReader::pruefeRate(file->sampleRate(), url);
    if (file->length() < 1) throw VadeziUpmixError::emptySource();
    // A header that states more frames than the file holds would have the
    // readers size buffers for data that is not there.
    if (file->lengthExceedsFile()) throw VadeziUpmixError::sourceUnreadable(sourceFileName(url));
    return file;
}

double readerSampleOf(const PlanarSoundFile::Block& block, int channel, std::int64_t frame) {
    // The largest positive integer maps to exactly 1.0, while the most negative one lands a hair
    // below -1.0. Float samples pass unscaled and may exceed 1.
    if (block.form == PlanarSoundFile::SampleForm::int32)
        return double(block.ints[std::size_t(channel)][std::size_t(frame)]) / 2147483647.0;
    return double(block.floats[std::size_t(channel)][std::size_t(frame)]);
}

// Reads the whole file into two destinations of `length` frames.
void readWhole(PlanarSoundFile& file, const std::filesystem::path& url, double* left, double* right) {
    PlanarSoundFile::Block block;
    const std::int64_t length = file.length();
    std::int64_t position = 0;
    file.setFramePosition(0);
    while (position < length) {
        std::int64_t got = 0;
        try {
            // The minimum keeps the last chunk from running past the destinations, which hold
            // exactly `length` frames. A short read is no failure here; the next one goes on from
            // where it ended.
            got = file.read(std::min(length - position, readerChunkFrames), block);
        } catch (const std::exception&) {
            throw VadeziUpmixError::sourceUnreadable(sourceFileName(url));
        }
        // Without this a read that delivers nothing would loop forever.
        if (got <= 0) throw VadeziUpmixError::sourceUnreadable(sourceFileName(url));
        for (std::int64_t f = 0; f < got; ++f) {
            left[position + f] = readerSampleOf(block, 0, f);
            right[position + f] = readerSampleOf(block, 1, f);
        }
        position += got;
    }
}

VadeziSourceAudio reportMetaOf(const VadeziSourceFacts& facts) {
    VadeziSourceAudio meta;
    // Assigns the base part only, so the sample vectors of the result stay empty.
    static_cast<VadeziSourceFacts&>(meta) = facts;
    return meta;
}

}  // namespace

struct VadeziPagedAudioSignal::SharedFile {
    std::unique_ptr<PlanarSoundFile> file;
    std::string name;
    // The last page read: where it starts, the frames asked and delivered,
    // and each channel's samples until that channel takes them.
    std::int64_t pageStart = -1, pageAsked = 0, pageGot = 0;
    bool pageFailed = false;
    std::vector<std::vector<double>> page;
    std::vector<bool> pageTaken;
};

VadeziSourceAudio VadeziSourceAudioBuffers::reportMeta() const { return reportMetaOf(*this); }
VadeziSourceAudio VadeziStreamingSource::reportMeta() const { return reportMetaOf(*this); }

bool VadeziStreamingSource::reopensAlike() const { return file && !file->file->decodedLength(); }

VadeziStreamingSource VadeziStreamingSource::reopened() const {
    // The copy brings the facts, path, held frames and cancel check. Both readers and the file
    // must then be replaced together, or the two passes would disturb each other's caches and
    // page.
    VadeziStreamingSource other = *this;
    const auto shared = VadeziPagedAudioSignal::openShared(url, heldFrames);
    other.left = std::make_shared<VadeziPagedAudioSignal>(shared, 0, isCancelled);
    other.right = std::make_shared<VadeziPagedAudioSignal>(shared, 1, isCancelled);
    other.file = shared;
    return other;
}

void VadeziStreamingSource::throwIfReadFailed() const {
    if (left) left->throwIfReadFailed();
    if (right) right->throwIfReadFailed();
}

namespace VadeziAudioReader {

void pruefeRate(double rate, const std::filesystem::path& quelle) {
    // The finiteness test is needed for NaN, which compares false against both bounds and would
    // pass the range test. The bounds themselves, 8000 and 384000, are accepted.
    if (!std::isfinite(rate) || rate < minimumRate || rate > maximumRate)
        throw VadeziUpmixError::sourceUnreadable(sourceFileName(quelle));
}

VadeziSourceAudio read(const std::filesystem::path& url, std::optional<std::int64_t> heldFrames) {
    auto file = openAccepted(url, heldFrames);
    VadeziSourceAudio audio;
    // Sized beforehand because readWhole writes through bare pointers and does not grow anything.
    audio.left.assign(std::size_t(file->length()), 0.0);
    audio.right.assign(std::size_t(file->length()), 0.0);
    readWhole(*file, url, audio.left.data(), audio.right.data());
    audio.originalSampleRate = file->sampleRate();
    audio.originalBitDepth = file->bitDepth();
    audio.resampled = audio.originalSampleRate != targetSampleRate;
    if (audio.resampled) {
        const VadeziResampler resampler(int(std::lround(audio.originalSampleRate)), int(targetSampleRate));
        audio.left = resampler.resample(audio.left);
        audio.right = resampler.resample(audio.right);
    }
    audio.sampleRate = targetSampleRate;
    return audio;
}

VadeziSourceAudioBuffers readBuffers(const std::filesystem::path& url, const VadeziScratchAllocator& scratch,
                                     std::optional<std::int64_t> heldFrames) {
    auto file = openAccepted(url, heldFrames);
    VadeziSourceAudioBuffers audio;
    audio.left = scratch.buffer(file->length());
    audio.right = scratch.buffer(file->length());
    readWhole(*file, url, audio.left->samples().data(), audio.right->samples().data());
    audio.originalSampleRate = file->sampleRate();
    audio.originalBitDepth = file->bitDepth();
    audio.resampled = audio.originalSampleRate != targetSampleRate;
    if (audio.resampled) {
        const VadeziResampler resampler(int(std::lround(audio.originalSampleRate)), int(targetSampleRate));
        const std::int64_t outputCount = resampler.outputLength(file->length());
        auto left = scratch.buffer(outputCount);
        auto right = scratch.buffer(outputCount);
        resampler.resample(audio.leftView(), left->samples());
        resampler.resample(audio.rightView(), right->samples());
        // The source buffers are replaced only once both channels are resampled, since the views
        // read from them. Until then source and output buffers exist side by side.
        audio.left = std::move(left);
        audio.right = std::move(right);
    }
    audio.sampleRate = targetSampleRate;
    return audio;
}

VadeziStreamingSource openStreaming(const std::filesystem::path& url, VadeziPagedAudioSignal::CancelCheck isCancelled,
                                    std::optional<std::int64_t> heldFrames) {
    VadeziStreamingSource source;
    // One open serves both channels and the facts: a lossy source is decoded once to learn its length.
    const auto shared = VadeziPagedAudioSignal::openShared(url, heldFrames);
    source.heldFrames = heldFrames;
    source.left = std::make_shared<VadeziPagedAudioSignal>(shared, 0, isCancelled);
    source.right = std::make_shared<VadeziPagedAudioSignal>(shared, 1, isCancelled);
    source.url = url;
    source.file = shared;
    // Moved last, since both readers above take copies of it.
    source.isCancelled = std::move(isCancelled);
    const PlanarSoundFile* facts = shared->file.get();
    source.sampleRate = targetSampleRate;
    source.originalSampleRate = facts->sampleRate();
    source.originalBitDepth = facts->bitDepth();
    source.resampled = source.originalSampleRate != targetSampleRate;
    return source;
}

}  // namespace VadeziAudioReader

// Read only in the constructor, so a change affects just the signals built after it. Values under
// 256 count as 256.
std::optional<std::int64_t> VadeziPagedAudioSignal::pageFramesOverrideForTesting;


std::shared_ptr<VadeziPagedAudioSignal::SharedFile> VadeziPagedAudioSignal::openShared(
    const std::filesystem::path& url, std::optional<std::int64_t> heldFrames) {
    auto shared = std::make_shared<SharedFile>();
    shared->file = openAccepted(url, heldFrames);
    shared->name = sourceFileName(url);
    shared->page.resize(std::size_t(shared->file->channels()));
    // Marked as taken because no samples wait for a channel yet.
    shared->pageTaken.assign(std::size_t(shared->file->channels()), true);
    return shared;
}

// Opens a file of its own, so the other channel's samples, decoded with each page, go unused. For
// both channels, share one open file instead.
VadeziPagedAudioSignal::VadeziPagedAudioSignal(const std::filesystem::path& url, int channel, CancelCheck isCancelled)
    : VadeziPagedAudioSignal(openShared(url), channel, std::move(isCancelled)) {}

VadeziPagedAudioSignal::VadeziPagedAudioSignal(std::shared_ptr<SharedFile> file, int channel, CancelCheck isCancelled)
    : shared_(std::move(file)), channel_(channel), isCancelled_(std::move(isCancelled)), sourceName_(shared_->name) {
    const PlanarSoundFile& source = *shared_->file;
    outputBlockSize_ = pageFramesOverrideForTesting ? std::max<std::int64_t>(*pageFramesOverrideForTesting, 256) : 65536;
    sourceBlockSize_ = 2 * outputBlockSize_;
    sourceCount_ = source.length();
    const long rounded = std::lround(source.sampleRate());
    if (rounded == 48000) {
        count = sourceCount_;
    } else {
        resampler_.emplace(int(rounded), 48000);
        count = resampler_->outputLength(sourceCount_);
        // With a half width of 200 the halo is 401 frames. At an output block of 256 the source
        // page would be 512, and the line below raises it to 802.
        sourceHalo_ = 2 * std::int64_t(resampler_->halbeFilterbreite()) + 1;
        // A source page must hold more than the halo, else reading would stall.
        sourceBlockSize_ = std::max(sourceBlockSize_, 2 * sourceHalo_);
    }
}

VadeziPagedAudioSignal::~VadeziPagedAudioSignal() = default;

void VadeziPagedAudioSignal::throwIfReadFailed() const {
    if (readFailure_) throw *readFailure_;
}

double VadeziPagedAudioSignal::operator[](std::int64_t index) const {
    if (outputStart_ < 0 || index < outputStart_ || index >= outputStart_ + std::int64_t(outputCache_.size()))
        fillOutput(index);
    return outputCache_[std::size_t(index - outputStart_)];
}

void VadeziPagedAudioSignal::fillOutput(std::int64_t index) const {
    // Blocks lie on a fixed grid: with 65536 frames, index 70000 loads the block from 65536. The
    // last block is cut at count.
    const std::int64_t f = outputBlockSize_ * (index / outputBlockSize_);
    const std::int64_t n = std::min(count - f, outputBlockSize_);
    outputStart_ = f;
    outputCache_.assign(std::size_t(n), 0.0);
    if (!resampler_) {
        // A source page is aligned and two output blocks long, so an output block falls wholly
        // inside one page and a single fill is enough.
        if (f < sourceStart_ || sourceStart_ < 0 || f + n > sourceStart_ + std::int64_t(sourceCache_.size()))
            fillSource(f, n, 0);
        std::copy_n(sourceCache_.begin() + std::ptrdiff_t(f - sourceStart_), n, outputCache_.begin());
        return;
    }
    const auto fetch = [this](std::int64_t k) {
        // Beyond either end of the source the filter sees silence.
        if (k < 0 || k >= sourceCount_) return 0.0;
        // The page starts a halo before k, so earlier neighbours that following output frames need
        // again stay cached.
        if (sourceStart_ < 0 || k < sourceStart_ || k >= sourceStart_ + std::int64_t(sourceCache_.size()))
            fillSource(k, sourceBlockSize_, sourceHalo_);
        return sourceCache_[std::size_t(k - sourceStart_)];
    };
    for (std::int64_t j = 0; j < n; ++j) {
        // After a cancel the rest of the block stays zero and remains cached, so output read from
        // then on must be discarded.
        if (j % 1024 == 0 && isCancelled_ && isCancelled_()) return;
        outputCache_[std::size_t(j)] = resampler_->sample(sourceCount_, f + j, fetch);
    }
}

void VadeziPagedAudioSignal::fillSource(std::int64_t position, std::int64_t preferredCount, std::int64_t halo) const {
    // Position 200000 with a page of 131072 starts at 131072 without a halo, and at 199935 with a
    // halo of 65.
    const std::int64_t start =
        halo >= 1 ? std::max<std::int64_t>(position - halo, 0) : sourceBlockSize_ * (position / sourceBlockSize_);
    const std::int64_t m = std::min(sourceCount_ - start, std::max(sourceBlockSize_, preferredCount));
    sourceStart_ = start;
    SharedFile& shared = *shared_;
    const std::size_t own = std::size_t(channel_);
    std::int64_t got = 0;
    bool failed = false;
    // Sharing works only while both channels ask for the same start and length. If one runs ahead,
    // its next page overwrites the waiting samples and the other channel decodes its page again.
    if (shared.pageStart == start && shared.pageAsked == m && !shared.pageTaken[own]) {
        // The other channel decoded this page already.
        sourceCache_.swap(shared.page[own]);
        shared.pageTaken[own] = true;
        got = shared.pageGot;
        failed = shared.pageFailed;
    } else {
        const std::size_t size = std::size_t(std::max<std::int64_t>(m, 0));
        // Zeroed first, so frames that a short or failed read does not deliver are silence.
        sourceCache_.assign(size, 0.0);
        for (std::size_t c = 0; c < shared.page.size(); ++c)
            if (c != own) shared.page[c].assign(size, 0.0);
        try {
            PlanarSoundFile::Block block;
            shared.file->setFramePosition(start);
            got = shared.file->read(m, block);
            for (std::size_t c = 0; c < shared.page.size(); ++c) {
                double* to = c == own ? sourceCache_.data() : shared.page[c].data();
                for (std::int64_t i = 0; i < got; ++i) to[i] = readerSampleOf(block, int(c), i);
            }
        } catch (const std::exception&) {
            failed = true;
        }
        // Recorded after a failure too, so the other channel takes over the failure along with the
        // page instead of trying the read again.
        shared.pageStart = start;
        shared.pageAsked = m;
        shared.pageGot = got;
        shared.pageFailed = failed;
        // This channel's samples went straight into its cache; the other's now wait in the page.
        for (std::size_t c = 0; c < shared.pageTaken.size(); ++c) shared.pageTaken[c] = c == own;
    }
    // Counts pages taken over from the other channel as well, and frames read twice because of the
    // halo count twice.
    gelesenQuellframes += got;
    // The request was already cut to the source's length, so a short read means missing data.
    // Later good reads do not clear the failure.
    if (failed || got < m) readFailure_ = VadeziUpmixError::sourceUnreadable(sourceName_);
}

}  // namespace tarvello
