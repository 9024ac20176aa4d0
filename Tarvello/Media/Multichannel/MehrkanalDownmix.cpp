/*
 * Folds a multichannel programme down to a stereo float WAV by reading the same source twice.
 * mixFile drives both passes through a reader callback: the first measures loudness, peaks and
 * excerpts, and the gains derived from them are applied while the second writes. For files that
 * callback is readBlocks, which decodes on a thread of its own and hands blocks to the caller's
 * thread through a small queue. The gains fit only if both passes deliver the same frames, so the
 * frame count is checked in each. The filters and excerpt functions serve the figures and notes in
 * the report, not the sound.
 */
#include "Tarvello/Media/Multichannel/MehrkanalDownmix.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Media/Export/AudioExportError.h"
#include "Tarvello/Media/Export/ExportStageTypes.h"
#include "Tarvello/Media/Multichannel/KFilterStrom.h"
#include "Tarvello/Media/Multichannel/MehrkanalStromMischer.h"
#include "Tarvello/Media/Multichannel/SerielleArbeit.h"
#include "Tarvello/Media/Multichannel/StereoTruePeakStrom.h"

namespace tarvello::MehrkanalDownmix {
namespace {

constexpr double minusUnendlich = -std::numeric_limits<double>::infinity();
constexpr double lfeSekunden = 10.0;
// Largest value of the 32-bit size fields in the WAV header; mixFile derives its limit on frames
// from it.
constexpr std::uint64_t groessterRiffWert = 0xFFFFFFFFull;

AudioExportError lesefehler() { return AudioExportError::failed(localized("error.audioReadFailed")); }

// max(1, whole part of x), safe for any double.
std::int64_t ganzzahlMindestensEins(double x) {
    // The negated test also catches NaN, which fails every comparison and so becomes 1.
    if (!(x >= 1)) return 1;
    // Converting a double outside the target's range is undefined, so the cap sits a little below
    // 2^63, about 9.22e18.
    if (x >= 9.0e18) return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(x);
}

// A centred window of the timeline [0, n): start and length.
struct Fenster {
    std::int64_t start = 0;
    std::int64_t laenge = 0;
};
// With n = 1000000, 10 s and 48000 Hz, k is 480000 and the window starts at 260000. A programme no
// longer than the window is taken whole.
Fenster zentriertesFenster(std::int64_t n, double sekunden, double rate) {
    const std::int64_t k = ganzzahlMindestensEins(rate * sekunden);
    if (k < n) return {(n - k) / 2, k};
    return {0, n};
}

double quadratSumme(const std::vector<float>& x) {
    double s = 0;
    for (float v : x) s += double(v) * double(v);
    return s;
}
// The test for empty keeps 0/0, a NaN, out of the band sums.
double mittleresQuadrat(const std::vector<float>& x) {
    return x.empty() ? 0.0 : quadratSumme(x) / double(x.size());
}

// Takes a sum of weighted mean squares. Zero and NaN both give minus infinity, which mixFile
// recognises with isfinite before it derives a gain.
double lautheit(double summe) { return summe > 0 ? 10 * std::log10(summe) - 0.691 : minusUnendlich; }

// Four one-pole stages in a row fall off at about 24 dB per octave instead of 6, so little above
// the LFE's range enters the comparison.
std::vector<float> tiefpassKaskade(std::vector<float> x, double rate) {
    for (int i = 0; i < 4; ++i) x = lowPass(x, rate, 120.0);
    return x;
}

void append(std::vector<float>& to, const std::vector<float>& samples) {
    to.insert(to.end(), samples.begin(), samples.end());
}

// Shifting the value out lowest byte first gives little-endian fields on any host.
void put32(std::byte* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = std::byte((v >> (8 * i)) & 0xFF);
}
void put16(std::byte* at, std::uint16_t v) {
    at[0] = std::byte(v & 0xFF);
    at[1] = std::byte(v >> 8);
}

// The places whose channels the loudness counts, with their weights; the LFE never counts.
struct Gewicht {
    std::optional<std::int64_t> platz;
    double gewicht;
};
// The index into the layout's weights serves as the channel index of the source, so callers check
// it with innerhalb before using it.
std::vector<Gewicht> lautheitsGewichte(const Kanalbelegung& layout) {
    std::vector<Gewicht> result;
    const auto weights = layout.gewichte();
    for (std::size_t i = 0; i < weights.size(); ++i)
        if (weights[i] > 0) result.push_back({std::int64_t(i), weights[i]});
    return result;
}

// Must come before the cast to size_t, where a negative place would turn into a huge index.
bool innerhalb(const std::optional<std::int64_t>& platz, std::int64_t kanalzahl) {
    return platz && *platz >= 0 && *platz < kanalzahl;
}

void skaliere(StereoBlock& block, float gain) {
    for (float& v : block.links) v *= gain;
    for (float& v : block.rechts) v *= gain;
}
// Carries the peak on from block to block through `bisher`. A NaN sample leaves it unchanged,
// because std::max keeps its first argument when the comparison fails.
float spitze(const StereoBlock& block, float bisher) {
    for (float v : block.links) bisher = std::max(bisher, std::abs(v));
    for (float v : block.rechts) bisher = std::max(bisher, std::abs(v));
    return bisher;
}

// The stereo work file, written behind its header as little-endian floats.
class Schreiber {
public:
    // Whatever stands at the destination is removed first. A failed removal is not reported by
    // itself; only a failure to create the file counts. Mode 0600 lets only the owner read and
    // write it.
    explicit Schreiber(const std::filesystem::path& ziel) {
        std::error_code ignored;
        std::filesystem::remove(ziel, ignored);
        try {
            fd_ = createExclusive(ziel, 0600);
        } catch (const std::system_error&) {
            throw AudioExportError::cannotCreateWriter();
        }
    }
    ~Schreiber() = default;

    // Writes raw bytes without touching geschrieben_, so the header does not count as frames.
    // After a failed write the descriptor is given up before the error leaves.
    void write(std::span<const std::byte> bytes) {
        try {
            writeAll(fd_.get(), bytes);
        } catch (const std::system_error& error) {
            fd_.reset();
            throw AudioExportError::failed(error.code().message());
        }
    }
    void write(const StereoBlock& block) {
        // Taking the shorter side keeps the interleaving within both lists.
        const std::size_t count = std::min(block.links.size(), block.rechts.size());
        puffer_.resize(2 * count);
        for (std::size_t i = 0; i < count; ++i) {
            puffer_[2 * i] = block.links[i];
            puffer_[2 * i + 1] = block.rechts[i];
        }
        if constexpr (std::endian::native == std::endian::big)
            for (float& v : puffer_) v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(v)));
        write(std::as_bytes(std::span<const float>(puffer_)));
        // Counted only after the write succeeded. Between two blocks the count is therefore also
        // the timeline position of the next block, which mixFile uses to cut its excerpts.
        geschrieben_ += std::int64_t(count);
    }
    void close() {
        // release() hands the descriptor over first, so that fd_ does not close it a second time.
        // Closing here rather than in the destructor lets an error that appears only at closing
        // fail the export.
        if (::close(fd_.release()) != 0) throw AudioExportError::failed(std::generic_category().message(errno));
    }
    std::int64_t geschrieben() const { return geschrieben_; }

private:
    UniqueFd fd_;
    std::vector<float> puffer_;
    std::int64_t geschrieben_ = 0;
};

}  // namespace

std::vector<float> centreExcerpt(const std::vector<float>& signal, std::int64_t length) {
    const auto n = std::int64_t(signal.size());
    if (length >= n) return signal;
    if (length <= 0) return {};
    // For 10 samples and length 4 the start is 3, giving samples 3 to 6. When the difference is
    // odd, the extra sample is left off at the end: 9 samples and length 4 start at 2.
    const std::int64_t start = (n - length) / 2;
    return std::vector<float>(signal.begin() + std::ptrdiff_t(start),
                              signal.begin() + std::ptrdiff_t(start + length));
}

std::vector<float> lowPass(const std::vector<float>& signal, double sampleRate, double cutoff) {
    // At 48000 Hz and a cutoff of 120 Hz, a is about 0.9844, so a constant input of 1 yields
    // 0.0156, then 0.0309, and approaches 1. The weights a and 1 - a add up to 1, which leaves a
    // constant level unchanged.
    const double a = std::exp(-2.0 * std::numbers::pi * cutoff / sampleRate);
    std::vector<float> out(signal.size());
    // The state is kept in double and starts from silence, so every call has a short run-in at its
    // beginning.
    double y = 0;
    for (std::size_t k = 0; k < signal.size(); ++k) {
        y = a * y + (1 - a) * double(signal[k]);
        out[k] = float(y);
    }
    return out;
}

std::vector<float> highPass(const std::vector<float>& signal, double sampleRate, double cutoff) {
    auto out = lowPass(signal, sampleRate, cutoff);
    // Subtracting the low-pass from the signal means the two parts add up to the input again,
    // apart from rounding.
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = signal[k] - out[k];
    return out;
}

// Fits the sum of the other channels to the LFE with the one gain that leaves the least energy,
// after both went through the same low-pass, and returns the remaining energy relative to the
// LFE's own. Since a single gain serves the whole sum, LFE content spread over the channels in
// other proportions counts partly as its own.
double lfeOwnShareDB(const std::vector<float>& lfe, const std::vector<std::vector<float>>& others, double sampleRate,
                     double seconds) {
    if (lfe.empty() || others.empty()) return minusUnendlich;
    const std::int64_t w = ganzzahlMindestensEins(sampleRate * seconds);
    const auto length = std::int64_t(lfe.size());
    // mixFile passes excerpts already cut to this length, so there the window covers them whole;
    // longer signals are cut to their centre here.
    const std::int64_t start = w < length ? (length - w) / 2 : 0;
    const std::int64_t count = w < length ? w : length;
    const auto from = std::ptrdiff_t(start), to = std::ptrdiff_t(start + count);

    std::vector<float> x(lfe.begin() + from, lfe.begin() + to);
    std::vector<float> s(std::size_t(count), 0.0f);
    for (const auto& other : others) {
        // A channel that does not reach the end of the window is left out, since the sum below
        // would read past its end.
        if (std::int64_t(other.size()) < start + count) continue;
        for (std::int64_t i = 0; i < count; ++i) s[std::size_t(i)] += other[std::size_t(start + i)];
    }
    const auto X = tiefpassKaskade(std::move(x), sampleRate);
    const auto S = tiefpassKaskade(std::move(s), sampleRate);
    double cross = 0, ex = 0, es = 0;
    for (std::size_t i = 0; i < X.size(); ++i) {
        cross += double(X[i]) * double(S[i]);
        ex += double(X[i]) * double(X[i]);
        es += double(S[i]) * double(S[i]);
    }
    // An LFE without energy in the low band has no share to express, and the division below would
    // fail.
    if (!(ex > 0)) return minusUnendlich;
    // g is the least-squares gain. With ex = 4, es = 1 and cross = 1, g is 1 and the residual 1 +
    // (4 - 2) = 3, about -1.2 dB. If the other channels are silent, g is 0 and the result 0 dB:
    // everything is the LFE's own.
    const double g = es > 0 ? cross / es : 0.0;
    const double residual = es * g * g + (ex - 2 * g * cross);
    // A perfect fit can leave zero, or slightly less through rounding; the floor keeps the
    // logarithm finite.
    return 10 * std::log10(std::max(residual, 1e-30) / ex);
}

std::vector<DownmixBericht::Band> bandBalance(const std::vector<std::vector<float>>& sources,
                                             const Kanalbelegung& layout, const std::vector<float>& left,
                                             const std::vector<float>& right, double sampleRate, double seconds) {
    std::vector<DownmixBericht::Band> result;
    const auto plaetze = layout.plaetze();
    if (!plaetze) return result;
    const std::int64_t laenge = ganzzahlMindestensEins(sampleRate * seconds);
    std::vector<std::vector<float>> auszuege;
    // Only places with a positive weight that lie within the sources take part. The weight itself
    // is not applied: each such channel adds its plain power.
    for (const auto& [platz, gewicht] : lautheitsGewichte(layout)) {
        (void)gewicht;
        if (innerhalb(platz, std::int64_t(sources.size())))
            auszuege.push_back(centreExcerpt(sources[std::size_t(*platz)], laenge));
    }
    const auto links = centreExcerpt(left, laenge);
    const auto rechts = centreExcerpt(right, laenge);
    // An octave around f, from f/√2 to f·√2. The one-pole slopes are shallow, so neighbouring
    // bands overlap, but source and mix pass through the same filters and their ratio stays
    // comparable.
    auto band = [&](const std::vector<float>& x, double f) {
        return mittleresQuadrat(lowPass(highPass(x, sampleRate, f / 1.4142), sampleRate, f * 1.4142));
    };
    for (double f : {63.0, 125.0, 250.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0}) {
        // The band needs room below half the sample rate. At 44100 Hz the 8 kHz band stays, since
        // 22050 > 16000; at 32000 Hz it is dropped, since 16000 is not greater than 16000.
        if (!(sampleRate / 2 > 2 * f)) continue;
        double src = 0;
        for (const auto& auszug : auszuege) src += band(auszug, f);
        const double mix = band(links, f) + band(rechts, f);
        // A band silent on either side has no finite ratio and is left out, so the list can be
        // shorter than the list of frequencies. A mix with twice the source's power gives about +3
        // dB.
        if (src > 0 && mix > 0) result.push_back({f, 10 * std::log10(mix / src)});
    }
    return result;
}

std::array<std::byte, wavHeaderBytes> wavHeader(std::int64_t frames, double sampleRate) {
    std::array<std::byte, wavHeaderBytes> h{};
    // The fields hold 32 bits, so the caller must keep 8 * frames + 50 and 8 * rate within them;
    // mixFile checks both. A fractional sample rate loses its fraction.
    const auto f = std::uint32_t(frames);
    const auto rate = std::uint32_t(sampleRate);
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 50 more header bytes plus 8 bytes per stereo
    // frame. 48000 frames give 384000 bytes of data and 384050 here.
    put32(h.data() + 4, 8 * f + 50);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put32(h.data() + 16, 18);
    // Format 3 is IEEE float. Formats other than plain PCM carry the extension size, zero below,
    // and the fact chunk with the frame count.
    put16(h.data() + 20, 3);
    put16(h.data() + 22, 2);
    put32(h.data() + 24, rate);
    put32(h.data() + 28, rate * 8);
    put16(h.data() + 32, 8);
    put16(h.data() + 34, 32);
    put16(h.data() + 36, 0);
    std::memcpy(h.data() + 38, "fact", 4);
    put32(h.data() + 42, 4);
    put32(h.data() + 46, f);
    std::memcpy(h.data() + 50, "data", 4);
    put32(h.data() + 54, 8 * f);
    return h;
}

// The calling thread runs `body` while a second thread decodes, splits the channels and repairs
// samples. Errors and the count of repaired samples cross over in Vorrat, and the decoder has been
// joined before the call returns or throws.
std::int64_t readBlocks(const std::filesystem::path& url, int trackIndex, std::int64_t frames, const BlockBody& body,
                        const std::stop_token* stop, std::int64_t* nichtEndlich) {
    if (stop) throwIfCancelled(*stop);
    std::unique_ptr<SampleReader> reader;
    try {
        SampleReaderOptions options;
        options.trackIndex = trackIndex;
        if (stop) options.stop = *stop;  // also ends a read the codec library waits on
        reader = std::make_unique<SampleReader>(url, options);
    } catch (const std::system_error&) {
        throw AudioExportError::cannotCreateReader();
    } catch (const MediaError&) {
        throw AudioExportError::cannotCreateReader();
    }
    const auto kanaele = std::size_t(reader->channels());
    // At least 1, because a block length of 0 would end the decoder before it had read anything.
    const auto blockLaenge = std::size_t(std::max<std::int64_t>(frames, 1));
    // Without a token, the empty one reports no stop, so the decoder needs no second case.
    const std::stop_token halt = stop ? *stop : std::stop_token();

    // Decoding runs one thread ahead of the passes' work, at most two blocks.
    using Block = std::vector<std::vector<float>>;
    // Everything in here is touched only under the mutex. Both directions share one condition
    // variable: the decoder waits for room, the caller for a block or the end.
    struct Vorrat {
        std::mutex mutex;
        std::condition_variable signal;
        std::deque<Block> fertig;
        // Blocks `body` is done with come back here, so their buffers serve again instead of being
        // allocated for each block.
        std::vector<Block> frei;
        bool ende = false;
        bool abbruch = false;
        std::exception_ptr fehler;
        std::int64_t ersetzt = 0;  // samples that were no number or infinite
    } vorrat;

    std::int64_t ersetzt = 0;  // the decoder's own, handed over as it ends
    auto dekodiere = [&] {
        std::vector<float> rest;  // interleaved frames read beyond the last block
        bool quelleLeer = false;
        while (!quelleLeer || !rest.empty()) {
            while (!quelleLeer && rest.size() < blockLaenge * kanaele) {
                // Ends the decoder without an error; the caller's own check of the token then
                // turns the stop into a cancellation.
                if (halt.stop_requested()) return;
                std::optional<PCMChunk> chunk;
                try {
                    chunk = reader->nextChunk();
                } catch (const MediaError&) {
                    throw lesefehler();
                }
                if (!chunk) quelleLeer = true;
                else rest.insert(rest.end(), chunk->samples.begin(), chunk->samples.end());
            }
            // Chunks need not match the block length, so samples are gathered until a full block
            // is there. Only at the end of the source does a block come out shorter.
            const std::size_t anzahl = std::min(rest.size() / kanaele, blockLaenge);
            // At the end, samples that do not fill a frame are dropped: 4 left over from 6
            // channels give 0 frames, and the loop ends although `rest` is not empty.
            if (anzahl == 0) return;
            Block block;
            {
                std::lock_guard lock(vorrat.mutex);
                if (!vorrat.frei.empty()) {
                    block = std::move(vorrat.frei.back());
                    vorrat.frei.pop_back();
                }
            }
            // A reused block may have another size or old content; both are resized here and each
            // sample is overwritten below.
            block.resize(kanaele);
            for (std::size_t c = 0; c < kanaele; ++c) {
                auto& kanal = block[c];
                kanal.resize(anzahl);
                const float* quelle = rest.data() + c;
                for (std::size_t i = 0; i < anzahl; ++i) kanal[i] = quelle[i * kanaele];
                // Silence, as on every other road: a NaN in one channel
                // would make the whole fold no number.
                ersetzt += repairInvalidSamples(kanal);
            }
            rest.erase(rest.begin(), rest.begin() + std::ptrdiff_t(anzahl * kanaele));
            std::unique_lock lock(vorrat.mutex);
            // The decoder already holds a finished block while it waits. With two queued and one
            // in `body`, up to four blocks can exist at once.
            vorrat.signal.wait(lock, [&] { return vorrat.fertig.size() < 2 || vorrat.abbruch; });
            if (vorrat.abbruch) return;
            vorrat.fertig.push_back(std::move(block));
            vorrat.signal.notify_all();
        }
    };
    std::thread dekoder;
    try {
        dekoder = std::thread([&] {
        // An exception that left a thread's function would terminate the process, so it is kept
        // and thrown again on the calling thread.
        std::exception_ptr fehler;
        try {
            dekodiere();
        } catch (...) {
            fehler = std::current_exception();
        }
        // Error, count and end are set under one lock, so whoever sees `ende` sees the other two
        // as well.
        std::lock_guard lock(vorrat.mutex);
        vorrat.fehler = fehler;
        vorrat.ersetzt = ersetzt;
        vorrat.ende = true;
        vorrat.signal.notify_all();
        });
    } catch (const std::system_error&) {
        throw AudioExportError::cannotCreateReader();
    }
    // However this call ends, the decoder stops and is joined first.
    struct Anhalten {
        // Declared after the thread and the queue, this is destroyed before them. That order
        // matters: the decoder uses locals of this call by reference, and destroying a thread not
        // yet joined terminates the process. The decoder looks at `abbruch` only when it queues a
        // block, so the join may last until the current one is decoded.
        Vorrat& vorrat;
        std::thread& faden;
        ~Anhalten() {
            {
                std::lock_guard lock(vorrat.mutex);
                vorrat.abbruch = true;
            }
            vorrat.signal.notify_all();
            faden.join();
        }
    } anhalten{vorrat, dekoder};

    std::int64_t gelesen = 0;
    while (true) {
        if (stop) throwIfCancelled(*stop);
        Block block;
        {
            std::unique_lock lock(vorrat.mutex);
            vorrat.signal.wait(lock, [&] { return !vorrat.fertig.empty() || vorrat.ende; });
            // Queued blocks come before the end and before an error, so everything decoded ahead
            // of a failure still reaches `body`.
            if (vorrat.fertig.empty()) {
                if (vorrat.fehler) std::rethrow_exception(vorrat.fehler);
                break;
            }
            block = std::move(vorrat.fertig.front());
            vorrat.fertig.pop_front();
        }
        vorrat.signal.notify_all();
        // Runs without the lock, so the decoder can work meanwhile. The block's buffers are reused
        // afterwards; a `body` that needs samples for longer must copy them.
        body(block);
        gelesen += std::int64_t(block.empty() ? 0 : block[0].size());
        std::lock_guard lock(vorrat.mutex);
        vorrat.frei.push_back(std::move(block));
    }
    // A decoder that stopped for a stop request has not read everything.
    if (stop) throwIfCancelled(*stop);
    // Added only when the whole source was read; a call that throws leaves the caller's count as
    // it was.
    if (nichtEndlich) {
        std::lock_guard lock(vorrat.mutex);
        *nichtEndlich += vorrat.ersetzt;
    }
    return gelesen;
}

DownmixBericht mixFile(const std::filesystem::path& destination, const Kanalbelegung& layout, std::int64_t kanalzahl,
                       std::int64_t n, const DownmixEinstellungen& e, double rate, const BlockReader& reader,
                       const PassObserver& passEnded) {
    const auto plaetze = layout.plaetze();
    if (!plaetze) throw Fehler::belegungUnbekannt(layout.kanalzahl());
    MehrkanalStromMischer mischer1(layout, kanalzahl, e, n, rate);
    // 536870912 is 2^29, and 8 bytes per frame at that rate would no longer fit the header's
    // 32-bit byte rate. The negated form refuses NaN too. In the next check a negative n becomes a
    // huge unsigned number and is refused with the overlong ones.
    if (!(rate >= 1 && rate < 536870912.0)) throw std::invalid_argument("sample rate outside the work file's range");
    // Refused before any pass, not only before the writing one: nothing is read in vain.
    if (std::uint64_t(n) > (groessterRiffWert - 50) / 8) throw AudioExportError::fileTooLarge();
    const Kanalbelegung::Plaetze& p = *plaetze;

    DownmixBericht bericht;
    bericht.belegung = layout;
    bericht.verfahren = e.verfahren;
    bericht.centerDB = e.centerDB;
    bericht.surroundDB = e.surroundDB;

    // One power stream per file channel that a weight names, and one per side of the mix.
    const auto gewichte = lautheitsGewichte(layout);
    // Channels without a weight, such as the LFE, keep an empty slot. The list must not change its
    // size later, because the weighting jobs hold pointers into it.
    std::vector<std::optional<LeistungsStrom>> quelle(static_cast<std::size_t>(std::max<std::int64_t>(kanalzahl, 0)));
    for (const auto& g : gewichte)
        if (innerhalb(g.platz, kanalzahl) && !quelle[std::size_t(*g.platz)])
            quelle[std::size_t(*g.platz)].emplace(rate);
    LeistungsStrom mixLinks(rate), mixRechts(rate);

    const Fenster lfeFenster = zentriertesFenster(n, lfeSekunden, rate);
    const Fenster bandFenster = zentriertesFenster(n, e.bandbilanzSekunden, rate);
    std::vector<float> lfeAuszug, lAuszug, rAuszug, cAuszug;
    // Without the band balance the list is empty, and the loop that fills it in the first pass
    // does nothing.
    std::vector<std::vector<float>> bandQuellen(e.bandbilanzBerechnen ? quelle.size() : 0);

    // Every pass reads exactly n frames; more or fewer is a damaged file.
    auto zaehle = [n](std::int64_t& s, std::int64_t k) {
        // Written as n - s so that no sum can overflow. Too many frames fail here, within the
        // pass; too few show only at its end, in the comparison with n.
        if (k > n - s) throw lesefehler();
        s += k;
    };

    // Pass 1: loudness of source and raw mix, LFE and band excerpts, phase
    // statistics, and the peaks of the raw mix. The K-weighting of the source
    // channels runs beside the mix on two threads, the true peak on two more.
    // The true-peak meter is linear, so the matched mix's true peak is the raw
    // mix's plus the match gain: measured here, it spares a second reading of
    // the source; its sample peak is exactly the raw one times the gain.
    std::array<SerielleArbeit, 2> gewichtung;
    StereoTruePeakStrom truePeak(rate, e.deckelGenau ? LoudnessTruePeakPrecision::high
                                                     : LoudnessTruePeakPrecision::standard);
    float rohSpitze = 0;
    auto rohMix = [&](const StereoBlock& out) {
        mixLinks.push(out.links);
        mixRechts.push(out.rechts);
        rohSpitze = spitze(out, rohSpitze);
        truePeak.push(out.links, out.rechts);
    };
    // The working channels, the mixed block and the channels' copies for the
    // K-weighting keep their buffers from block to block.
    Puffervorrat kanalkopien;
    MehrkanalStromMischer::Vorbereitet vorbereitet;
    StereoBlock gemischt;
    std::int64_t s = 0;
    std::int64_t gelesen = reader([&](const std::vector<std::vector<float>>& block) {
        const std::int64_t k = block.empty() ? 0 : std::int64_t(block[0].size());
        // Taken before zaehle moves s on, since the excerpts need the position of the block's
        // first frame.
        const std::int64_t blockStart = s;
        zaehle(s, k);
        for (std::size_t i = 0; i < quelle.size() && i < block.size(); ++i) {
            if (!quelle[i]) continue;
            // The job may run after this block's buffers have been handed back to the reader, so
            // it gets a copy that it keeps alive itself.
            auto kanal = kanalkopien.kopie(block[i].data(), block[i].size());
            LeistungsStrom* strom = &*quelle[i];
            // A channel stays with the same worker for the whole pass, so the blocks of one stream
            // are not spread over two threads.
            gewichtung[i % 2].gib([strom, kanal] { strom->push(*kanal); });
        }
        mischer1.prepare(block, vorbereitet);
        if (mischer1.hatLFE() && vorbereitet.LFE) {
            // The window is gathered piece by piece. With start 260000, length 480000 and blocks
            // of 262144 frames, the first three blocks give 2144, 262144 and 215712 samples.
            append(lfeAuszug, ProbenSchlange::slice(*vorbereitet.LFE, blockStart, lfeFenster.start, lfeFenster.laenge));
            append(lAuszug, ProbenSchlange::slice(vorbereitet.L, blockStart, lfeFenster.start, lfeFenster.laenge));
            append(rAuszug, ProbenSchlange::slice(vorbereitet.R, blockStart, lfeFenster.start, lfeFenster.laenge));
            if (vorbereitet.C)
                append(cAuszug, ProbenSchlange::slice(*vorbereitet.C, blockStart, lfeFenster.start, lfeFenster.laenge));
        }
        for (std::size_t i = 0; i < bandQuellen.size() && i < block.size(); ++i)
            append(bandQuellen[i], ProbenSchlange::slice(block[i], blockStart, bandFenster.start, bandFenster.laenge));
        mischer1.feed(vorbereitet, gemischt);
        rohMix(gemischt);
    });
    // The streams are read further down, so the jobs must be done first; the copies, too, may be
    // released only after that.
    for (auto& arbeit : gewichtung) arbeit.warte();
    // The writing pass takes no copies: its mixer's queues take their room.
    kanalkopien.freigeben();
    if (gelesen != n) throw lesefehler();
    // The mixer can still hold frames after the last block. They belong to the peaks and the
    // loudness, so they go through rohMix before truePeak is finished.
    mischer1.finish(gemischt);
    rohMix(gemischt);
    const double rohTruePeak = truePeak.finish();

    if (mischer1.hatLFE()) {
        std::vector<std::vector<float>> andere = {lAuszug, rAuszug};
        if (mischer1.hatC()) andere.push_back(cAuszug);
        bericht.lfeEigenanteilDB = lfeOwnShareDB(lfeAuszug, andere, rate, lfeSekunden);
    }
    bericht.phaseGedrehterAnteil = mischer1.rotatedShare();

    if (innerhalb(p.lc, kanalzahl) && innerhalb(p.rc, kanalzahl))
        bericht.hinweise.push_back(localized("downmix.note.frontWideFolded"));
    if (innerhalb(p.lsr, kanalzahl) && innerhalb(p.rsr, kanalzahl) && mischer1.hatLs() && mischer1.hatRs())
        bericht.hinweise.push_back(localized("downmix.note.sevenOneFolded"));
    // Worth a note only while no LFE level is set, because then the LFE is not part of the mix and
    // its own content would be missing.
    if (mischer1.hatLFE() && bericht.lfeEigenanteilDB && *bericht.lfeEigenanteilDB > e.lfeEigenanteilSchwelleDB &&
        !e.lfeDB)
        bericht.hinweise.push_back(localizedFormat("downmix.note.lfeUnique", {*bericht.lfeEigenanteilDB}));
    // The share is a fraction, shown as a percentage: 0.25 becomes 25.
    if (bericht.phaseGedrehterAnteil && *bericht.phaseGedrehterAnteil > 0.01)
        bericht.hinweise.push_back(localizedFormat("downmix.note.phaseAligned", {*bericht.phaseGedrehterAnteil * 100}));
    if (e.verfahren == DownmixEinstellungen::Verfahren::ltRt) bericht.hinweise.push_back(localized("downmix.note.ltrt"));

    double summeQuelle = 0;
    for (const auto& g : gewichte)
        if (innerhalb(g.platz, kanalzahl)) summeQuelle += g.gewicht * quelle[std::size_t(*g.platz)]->mittleresQuadrat();
    const double q = lautheit(summeQuelle);
    const double m = lautheit(mixLinks.mittleresQuadrat() + mixRechts.mittleresQuadrat());
    bericht.quelleLUFS = q;
    std::optional<float> angleich;
    // Silence on either side has a loudness of minus infinity, from which no usable gain follows;
    // the mix then keeps its level.
    if (e.lautheitAngleichen && std::isfinite(q) && std::isfinite(m)) {
        // A source at -23 and a mix at -20 give -3 dB. rohMixLUFS below then holds the mix's
        // loudness with this gain included, here -23.
        bericht.angleichDB = q - m;
        bericht.rohMixLUFS = m + bericht.angleichDB;
        angleich = lineareVerstaerkung(bericht.angleichDB);
    } else {
        bericht.angleichDB = 0;
        bericht.rohMixLUFS = m;
    }
    // Computed from the float factor actually applied, not from the decibel value, so its rounding
    // is included.
    const double t = angleich ? rohTruePeak + 20 * std::log10(double(*angleich)) : rohTruePeak;
    float spitzenwert = angleich ? rohSpitze * *angleich : rohSpitze;
    std::optional<float> deckel;
    // The ceiling only lowers. A true peak of +0.5 against a ceiling of -1 gives d = -1.5 dB, and
    // the result ends up that much below the matched loudness.
    if (t > e.deckelDBTP && spitzenwert > 0) {
        const double d = e.deckelDBTP - t;
        deckel = lineareVerstaerkung(d);
        // With a ceiling the second pass measures the final sample peak afresh, starting from
        // zero; without one the value predicted from the first pass stands.
        spitzenwert = 0;
        bericht.uebersteuerungsschutzDB = d;
    }
    if (passEnded) passEnded(1);

    // Pass 2: the mix with match and ceiling gains, written behind the header.
    MehrkanalStromMischer mischer2(layout, kanalzahl, e, n, rate);
    // Created only now, so a failure in the first pass leaves the destination untouched.
    Schreiber datei(destination);
    // The header states n frames before any are written; the count checked after the pass makes
    // that true.
    const auto kopf = wavHeader(n, rate);
    datei.write(kopf);
    std::vector<float> bandLinks, bandRechts;
    // Scales the block in place, match before ceiling. The excerpts are cut after the gains, so
    // the band balance describes the sound as written.
    auto schreibe = [&](StereoBlock& out) {
        if (angleich) skaliere(out, *angleich);
        if (deckel) {
            skaliere(out, *deckel);
            spitzenwert = spitze(out, spitzenwert);
        }
        if (e.bandbilanzBerechnen) {
            // Must be read before the write below, which moves it on to the next block.
            const std::int64_t position = datei.geschrieben();
            append(bandLinks, ProbenSchlange::slice(out.links, position, bandFenster.start, bandFenster.laenge));
            append(bandRechts, ProbenSchlange::slice(out.rechts, position, bandFenster.start, bandFenster.laenge));
        }
        datei.write(out);
    };
    s = 0;
    gelesen = reader([&](const std::vector<std::vector<float>>& block) {
        zaehle(s, block.empty() ? 0 : std::int64_t(block[0].size()));
        mischer2.prepare(block, vorbereitet);
        mischer2.feed(vorbereitet, gemischt);
        schreibe(gemischt);
    });
    if (gelesen != n) throw lesefehler();
    mischer2.finish(gemischt);
    schreibe(gemischt);
    // Checks the mixer's output as well: reading n frames does not by itself prove that n came out
    // after finish.
    if (datei.geschrieben() != n) throw lesefehler();
    datei.close();

    if (deckel)
        bericht.hinweise.push_back(localizedFormat("downmix.note.headroom", {-bericht.uebersteuerungsschutzDB}));
    // A linear sample peak, not decibels and not the true peak.
    bericht.endSpitze = spitzenwert;
    bericht.lfeEnthalten = e.lfeDB.has_value() && mischer2.hatLFE();
    // The excerpts already have the length bandBalance cuts to, so it takes them whole.
    if (e.bandbilanzBerechnen)
        bericht.bandbilanzDB = bandBalance(bandQuellen, layout, bandLinks, bandRechts, rate, e.bandbilanzSekunden);
    if (passEnded) passEnded(2);
    return bericht;
}

namespace {

// The downmix of a file read in blocks, with the samples its first pass repaired.
DownmixBericht downmixRead(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const Kanalbelegung& layout, std::int64_t kanalzahl, std::int64_t frames,
                           const DownmixEinstellungen& settings, double sampleRate, const std::stop_token* stop,
                           int trackIndex) {
    std::optional<std::int64_t> ersetzt;  // each pass reads the same samples: the first one counts them
    DownmixBericht bericht =
        mixFile(destination, layout, kanalzahl, frames, settings, sampleRate, [&](const BlockBody& body) {
            std::int64_t gezaehlt = 0;
            const std::int64_t gelesen = readBlocks(source, trackIndex, blockFrames, body, stop, &gezaehlt);
            // Without this test the second pass would replace the count kept from the first.
            if (!ersetzt) ersetzt = gezaehlt;
            return gelesen;
        });
    bericht.nichtEndlichErsetzt = ersetzt.value_or(0);
    return bericht;
}

}  // namespace

DownmixBericht downmixFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const Kanalbelegung& layout, std::int64_t kanalzahl, std::int64_t frames,
                           const DownmixEinstellungen& settings, double sampleRate, std::stop_token stop,
                           int trackIndex) {
    // The token is held by value here, so its address stays valid for both passes, and each pass
    // joins its decoder before returning.
    return downmixRead(source, destination, layout, kanalzahl, frames, settings, sampleRate, &stop, trackIndex);
}

DownmixBericht downmixFileSync(const std::filesystem::path& source, const std::filesystem::path& destination,
                               const Kanalbelegung& layout, std::int64_t kanalzahl, std::int64_t frames,
                               const DownmixEinstellungen& settings, double sampleRate, int trackIndex) {
    // A null token leaves out every cancellation check in readBlocks.
    return downmixRead(source, destination, layout, kanalzahl, frames, settings, sampleRate, nullptr, trackIndex);
}

}  // namespace tarvello::MehrkanalDownmix
