/*
 * Joins mono files into one interleaved WAV file. build examines each role's source, insists on
 * one channel, one rate and one length, chooses a sample format for all and then has
 * writeInterleaved write the file. There each source sits behind a QuellLeser that places its
 * samples into its own channel of a shared block, and silence fills whatever a source fails to
 * deliver. The header is written twice, first as a placeholder and at the end with the real sizes.
 * When the checks or the writing fail, build removes the target folder, including one the caller
 * passed in.
 */
#include "Tarvello/Media/Multichannel/MultiMonoAufbau.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/MediaError.h"
#include "Platform/Media/SampleReader.h"
#include "Platform/Text/AsciiCase.h"
#include "Platform/Text/PlainNumbers.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Media/WAVPCMInspector.h"

namespace tarvello::MultiMonoAufbau {
namespace {

namespace fs = std::filesystem;
using Zeitpunkt = MultiMonoAsset::Zeitpunkt;

// Frames per round of the write loop, and so the distance between two checks for a stop. Six
// channels of 24 bits make a buffer of 131072 × 18 = 2359296 bytes.
constexpr std::int64_t blockFrames = 131072;

std::string verbunden(const std::vector<std::string>& teile) {
    std::string out;
    for (const auto& t : teile) out += (out.empty() ? "" : ", ") + t;
    return out;
}

std::string rateText(double rate) {
    char text[64];
    plainSnprintf(text, sizeof text, "%.0f", rate);
    return text;
}

// What the assembly needs to know of one source.
struct QuellInfo {
    double rate = 0;
    // Stays 0 for a decoded source that is not mono; build refuses such a source before it looks
    // at the length.
    std::int64_t frames = 0;
    std::int64_t kanaele = 0;
    std::int64_t bits = 0;  // 0 when the file states none
    bool fliesskomma = false;
    std::optional<WAVPCMInspector::Info> wav;  // read directly when set
};

// A WAV file the inspector understands is described from its header; everything else is probed by
// the media layer.
QuellInfo untersuche(const fs::path& url, const std::stop_token& stop) {
    QuellInfo info;
    if (auto wav = WAVPCMInspector::inspect(url)) {
        info.rate = wav->sampleRate;
        info.frames = static_cast<std::int64_t>(wav->sampleFrames);
        info.kanaele = wav->channels;
        info.bits = wav->bitDepth;
        info.fliesskomma = wav->isFloat;
        info.wav = wav;
        return info;
    }
    try {
        const auto asset = MediaAsset::probe(url, stop);
        const MediaTrack* track = asset.firstTrack(TrackKind::audio);
        if (!track || track->sampleRate <= 0 || track->channels <= 0) throw Fehler::unlesbar(url.filename().string());
        info.rate = track->sampleRate;
        info.kanaele = track->channels;
        info.bits = track->bitsPerSample;
        info.fliesskomma = track->isFloat;
        // The length of a decoded source has to be counted, so this is spared for files that will
        // be refused for their channels.
        if (info.kanaele == 1) info.frames = countAudioFrames(url, track->index, stop);
        return info;
    } catch (const MediaError&) {
        throw Fehler::unlesbar(url.filename().string());
    }
}

// Seconds and nanoseconds are joined first and then cut to the resolution of the system clock.
std::optional<Zeitpunkt> zeitpunkt(const struct statx_timestamp& t) {
    return Zeitpunkt(std::chrono::duration_cast<Zeitpunkt::duration>(std::chrono::seconds(t.tv_sec) +
                                                                     std::chrono::nanoseconds(t.tv_nsec)));
}

// Creation and content modification dates; what the file system does not keep is absent.
std::pair<std::optional<Zeitpunkt>, std::optional<Zeitpunkt>> daten(const fs::path& url) {
    struct statx status {};
    if (::statx(AT_FDCWD, url.c_str(), 0, STATX_BTIME | STATX_MTIME, &status) != 0) return {};
    std::optional<Zeitpunkt> erstellt, geaendert;
    // The mask says which fields were really filled. Without this test a creation date the file
    // system does not keep would read as 1970.
    if (status.stx_mask & STATX_BTIME) erstellt = zeitpunkt(status.stx_btime);
    if (status.stx_mask & STATX_MTIME) geaendert = zeitpunkt(status.stx_mtime);
    return {erstellt, geaendert};
}

// Called while another error is on its way out, so a failed removal is swallowed and cannot
// replace that error.
void entferneOrdner(const std::optional<Ziel>& ziel) {
    if (!ziel) return;
    try {
        removeItem(ziel->ordner);
    } catch (...) {
    }
}

// ---- Samples ----

struct Format {
    // Size and kind of one sample in the output; every reader converts to it. writeInterleaved
    // sets bits to eight times bytes.
    int bytes = 3;
    int bits = 24;
    bool fliesskomma = false;
};

// Reads a little-endian sample of 1 to 4 bytes and extends its sign: FF FF FF becomes 0x00FFFFFF,
// moves up to 0xFFFFFF00, and the arithmetic shift back gives -1.
inline std::int32_t leseInt(const std::uint8_t* p, int bytes) {
    if (bytes == 1) return static_cast<std::int32_t>(p[0]) - 128;  // WAV's 8 bits are unsigned
    std::uint32_t u = 0;
    for (int b = 0; b < bytes; ++b) u |= static_cast<std::uint32_t>(p[b]) << (8 * b);
    const int shift = 32 - 8 * bytes;
    return static_cast<std::int32_t>(u << shift) >> shift;
}

// The reverse of leseInt. The value must already fit the width, since higher bytes are simply cut
// off: -2 in three bytes is FE FF FF.
inline void schreibeInt(std::uint8_t* p, std::int32_t v, int bytes) {
    if (bytes == 1) {
        p[0] = static_cast<std::uint8_t>(v + 128);
        return;
    }
    const auto u = static_cast<std::uint32_t>(v);
    for (int b = 0; b < bytes; ++b) p[b] = static_cast<std::uint8_t>(u >> (8 * b));
}

// Copies the bits unchanged in the machine's byte order, which is the order WAV wants on a
// little-endian host.
inline void schreibeFloat(std::uint8_t* p, float x) { std::memcpy(p, &x, 4); }

// The width is a template argument so that each memcpy has a constant size. The source advances by
// one sample, the target by a whole frame.
template <int B>
void kopiereKanal(const std::uint8_t* quelle, std::uint8_t* ziel, std::int64_t n, std::size_t schritt) {
    for (std::int64_t f = 0; f < n; ++f, quelle += B, ziel += schritt) std::memcpy(ziel, quelle, B);
}

// One source, delivering its frames into one channel of the interleaved block.
class QuellLeser {
public:
    // Readers are owned through pointers to this base, so the destructor must be virtual for their
    // files and buffers to be released.
    virtual ~QuellLeser() = default;
    // Writes up to n frames at `ziel` with the given stride; returns how many.
    virtual std::int64_t fuelle(std::uint8_t* ziel, std::int64_t n, std::size_t schritt) = 0;
};

// A PCM WAV file read straight from its data chunk; same-format samples are copied bit for bit.
class WavLeser final : public QuellLeser {
public:
    // The width is rounded up to whole bytes, so 20 bits are read as 3. The read-ahead advice is
    // only a hint and its result does not matter.
    WavLeser(const fs::path& url, const WAVPCMInspector::Info& info, Format aus)
        : fd_(openRegularFileForReading(url)), info_(info), aus_(aus), rest_(static_cast<std::int64_t>(info.sampleFrames)),
          position_(info.dataOffset), bytes_(static_cast<int>((info.bitDepth + 7) / 8)) {
        ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    std::int64_t fuelle(std::uint8_t* ziel, std::int64_t n, std::size_t schritt) override {
        // Limited to the samples the data chunk still has, so chunks that follow it are not read
        // as sound.
        n = std::min(n, rest_);
        if (n <= 0) return 0;
        puffer_.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(bytes_));
        std::size_t gelesen = 0;
        while (gelesen < puffer_.size()) {
            // pread may deliver less than asked, so it is repeated until the buffer is full or the
            // file ends. The offset is kept here, not in the descriptor.
            const ssize_t r = ::pread(fd_.get(), puffer_.data() + gelesen, puffer_.size() - gelesen,
                                      static_cast<off_t>(position_ + gelesen));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
            if (r == 0) break;
            gelesen += static_cast<std::size_t>(r);
        }
        // Only whole samples count: 100 bytes at 3 bytes each give 33.
        n = static_cast<std::int64_t>(gelesen / static_cast<std::size_t>(bytes_));
        position_ += gelesen;
        // A short read means the file ends before its header says; the reader is then finished and
        // later calls return 0.
        rest_ = gelesen < puffer_.size() ? 0 : rest_ - n;
        const std::uint8_t* q = puffer_.data();
        // Same width and same kind need no arithmetic. Widths here are 1 to 4 bytes, so the
        // default case is 4.
        if (bytes_ == aus_.bytes && info_.isFloat == aus_.fliesskomma) {
            switch (bytes_) {
            case 1: kopiereKanal<1>(q, ziel, n, schritt); break;
            case 2: kopiereKanal<2>(q, ziel, n, schritt); break;
            case 3: kopiereKanal<3>(q, ziel, n, schritt); break;
            default: kopiereKanal<4>(q, ziel, n, schritt); break;
            }
            return n;
        }
        // Integer samples into a wider integer or into float: both exact.
        const int srcBits = static_cast<int>(info_.bitDepth);
        // Full scale of the source becomes 1.0: with 16 bits the factor is 1/32768 and -32768
        // gives -1.0. The 64-bit shift leaves room for 32-bit sources.
        const float skala = 1.0f / static_cast<float>(std::int64_t{1} << (srcBits - 1));
        for (std::int64_t f = 0; f < n; ++f, q += bytes_, ziel += schritt) {
            const std::int32_t v = leseInt(q, bytes_);
            // Widening moves the value to the top of the larger sample: 1000 in 16 bits becomes
            // 256000 in 24. The target must be at least as wide as the source, which build ensures
            // by taking the widest.
            if (aus_.fliesskomma) schreibeFloat(ziel, static_cast<float>(v) * skala);
            else schreibeInt(ziel, static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << (aus_.bits - srcBits)), aus_.bytes);
        }
        return n;
    }

private:
    UniqueFd fd_;
    WAVPCMInspector::Info info_;
    Format aus_;
    // Samples the header still promises; position_ is the file offset of the next unread byte and
    // moves along with it.
    std::int64_t rest_;
    std::uint64_t position_;
    int bytes_;
    std::vector<std::uint8_t> puffer_;
};

// Any other file, decoded by the media layer to float.
class DecodierLeser final : public QuellLeser {
public:
    DecodierLeser(const fs::path& url, Format aus, std::stop_token stop) : reader_(url, optionen(stop)), aus_(aus) {}

    std::int64_t fuelle(std::uint8_t* ziel, std::int64_t n, std::size_t schritt) override {
        // Decoded chunks have sizes of their own, so samples are collected until n are there or
        // the source ends. The used part is erased only when more is needed; with 5000 held and
        // 4000 used, 1000 move to the front before the next chunk.
        while (static_cast<std::int64_t>(vorrat_.size() - genutzt_) < n) {
            auto chunk = reader_.nextChunk();
            if (!chunk) break;
            vorrat_.erase(vorrat_.begin(), vorrat_.begin() + static_cast<std::ptrdiff_t>(genutzt_));
            genutzt_ = 0;
            vorrat_.insert(vorrat_.end(), chunk->samples.begin(), chunk->samples.end());
        }
        n = std::min<std::int64_t>(n, static_cast<std::int64_t>(vorrat_.size() - genutzt_));
        const double skala = std::ldexp(1.0, aus_.bits - 1);
        // The positive side has one step less: in 24 bits 1.0 is held at 8388607, while -1.0 is
        // exactly -8388608. Double is needed because float cannot hold the upper limit of 32 bits.
        const double hoch = skala - 1, tief = -skala;
        for (std::int64_t f = 0; f < n; ++f, ziel += schritt) {
            const float x = vorrat_[genutzt_ + static_cast<std::size_t>(f)];
            if (aus_.fliesskomma) {
                schreibeFloat(ziel, x);
            } else {
                // Converting NaN or infinity to an integer is undefined, so both become silence. A
                // float target receives them unchanged.
                double v = std::isfinite(x) ? std::round(static_cast<double>(x) * skala) : 0.0;
                v = std::clamp(v, tief, hoch);
                schreibeInt(ziel, static_cast<std::int32_t>(v), aus_.bytes);
            }
        }
        genutzt_ += static_cast<std::size_t>(n);
        return n;
    }

private:
    // Static, because it is called while the members are still being initialised.
    static SampleReaderOptions optionen(std::stop_token stop) {
        SampleReaderOptions o;
        o.stop = std::move(stop);
        return o;
    }
    SampleReader reader_;
    Format aus_;
    // Decoded samples, of which the first genutzt_ are already delivered.
    std::vector<float> vorrat_;
    std::size_t genutzt_ = 0;
};

// ---- Header ----

void le16(std::vector<std::uint8_t>& b, std::uint32_t v) {
    // Low byte first, and only the lower 16 bits are kept.
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void le64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The array type admits only literals of four letters; their terminator is not written.
void tag(std::vector<std::uint8_t>& b, const char (&t)[5]) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
}

// The part of the header that does not depend on the amount of sound, so the placeholder and the
// final header come from the same values. A mask of 0 assigns no speakers.
struct KopfDaten {
    bool rf64 = false;
    std::uint32_t kanaele = 0;
    std::uint32_t rate = 0;
    Format format;
    std::uint32_t maske = 0;
};

// 12 bytes for the file header, 36 for ds64, 48 for the format and 8 for the data header: 68, or
// 104 with ds64. It must match what kopf emits, because the final header is laid exactly over the
// placeholder.
constexpr std::size_t kopfLaenge(bool rf64) { return 12 + (rf64 ? 36 : 0) + 48 + 8; }

// The header for `datenBytes` of samples; 0 for the placeholder of an unfinished file.
std::vector<std::uint8_t> kopf(const KopfDaten& k, std::uint64_t datenBytes, std::uint64_t frames) {
    // Counts everything after the first 8 bytes, the padding byte included. Five mono frames of 24
    // bits are 15 bytes: 68 - 8 + 15 + 1 = 76.
    const std::uint64_t riff = kopfLaenge(k.rf64) - 8 + datenBytes + (datenBytes & 1);
    std::vector<std::uint8_t> b;
    b.reserve(kopfLaenge(k.rf64));
    if (k.rf64) {
        tag(b, "RF64");
        // All ones sends a reader to the 64-bit sizes in ds64; the data length below does the
        // same.
        le32(b, datenBytes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff));
        tag(b, "WAVE");
        tag(b, "ds64");
        le32(b, 28);
        le64(b, riff);
        le64(b, datenBytes);
        le64(b, frames);
        le32(b, 0);
    } else {
        tag(b, "RIFF");
        le32(b, static_cast<std::uint32_t>(riff));
        tag(b, "WAVE");
    }
    const std::uint32_t block = k.kanaele * static_cast<std::uint32_t>(k.format.bytes);
    tag(b, "fmt ");
    // 40 bytes are the 16 basic ones, a 2-byte extension length and the 22 bytes of the extension,
    // which carries the mask and the sample kind.
    le32(b, 40);
    le16(b, 0xFFFE);
    le16(b, k.kanaele);
    le32(b, k.rate);
    le32(b, k.rate * block);
    le16(b, block);
    le16(b, static_cast<std::uint32_t>(k.format.bytes * 8));
    le16(b, 22);
    le16(b, static_cast<std::uint32_t>(k.format.bits));
    le32(b, k.maske);
    static constexpr std::uint8_t guidRest[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                  0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    // 1 marks integer samples and 3 float; with the fixed 14 bytes it forms the 16-byte format
    // identifier.
    le16(b, k.format.fliesskomma ? 3 : 1);
    for (std::uint8_t byte : guidRest) b.push_back(byte);
    tag(b, "data");
    // The padding byte after odd data is not part of this length, although the file size includes
    // it.
    le32(b, k.rf64 && datenBytes ? 0xFFFFFFFFu : static_cast<std::uint32_t>(datenBytes));
    return b;
}

// write may take only part of the buffer, so it goes on from where the last call stopped. The path
// serves only to name the file in an error.
void schreibeAlles(int fd, const std::uint8_t* p, std::size_t n, const fs::path& ziel) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::system_error(errno, std::generic_category(), ziel.string());
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Film order (L C R Ls Rs LFE, 7.1 likewise) has no WAV channel mask, and a
// reader takes unlabelled six and eight channels for wave order: such a set is
// written in wave order. Wave position i holds source order[i].
std::optional<std::vector<std::size_t>> filmToWave(const Kanalbelegung& belegung, std::size_t kanaele) {
    using F = Kanalbelegung::Fall;
    // Both the layout and the number of files must fit, otherwise the order stays as given.
    const bool fuenf = belegung.fall() == F::fuenfEinsFilm && kanaele == 6;
    const bool sieben = belegung.fall() == F::siebenEinsFilm && kanaele == 8;
    const auto p = belegung.plaetze();
    if (!(fuenf || sieben) || !p) return std::nullopt;
    // Targets in wave order L R C LFE Ls Rs, each holding its place in the source. Film order L C
    // R Ls Rs LFE gives 0 2 1 5 3 4.
    std::vector<std::int64_t> platz = {*p->l, *p->r, *p->c, *p->lfe, *p->ls, *p->rs};
    if (sieben) platz.insert(platz.end(), {*p->lsr, *p->rsr});
    return std::vector<std::size_t>(platz.begin(), platz.end());
}

template <class T>
std::vector<T> umgestellt(const std::vector<T>& werte, const std::vector<std::size_t>& reihe) {
    // Result i is input reihe[i]. The paths and the roles both go through here with the same
    // order, so the roles reported match the channels written.
    std::vector<T> aus;
    for (std::size_t i : reihe) aus.push_back(werte.at(i));
    return aus;
}

}  // namespace

// ---- Fehler ----

Fehler::Fehler(Fall fall, std::string key, std::vector<FormatArgument> arguments)
    : LocalizedError(std::move(key), std::move(arguments)), fall_(fall) {}

// The text shows whole hertz, while raten_ keeps the exact values. The vector is moved only after
// the text has been built from it.
Fehler Fehler::unterschiedlicheRaten(std::vector<double> raten) {
    std::vector<std::string> teile;
    for (double r : raten) teile.push_back(rateText(r));
    Fehler f(Fall::unterschiedlicheRaten, "multimono.error.rates", {verbunden(teile)});
    f.raten_ = std::move(raten);
    return f;
}

Fehler Fehler::unterschiedlicheLaengen(std::vector<std::int64_t> laengen) {
    std::vector<std::string> teile;
    for (auto l : laengen) teile.push_back(std::to_string(l));
    Fehler f(Fall::unterschiedlicheLaengen, "multimono.error.lengths", {verbunden(teile)});
    f.laengen_ = std::move(laengen);
    return f;
}

Fehler Fehler::nichtMono(std::string datei, std::int64_t kanaele) {
    Fehler f(Fall::nichtMono, "multimono.error.notMono", {datei, kanaele});
    f.name_ = std::move(datei);
    f.kanaele_ = kanaele;
    return f;
}

Fehler Fehler::unlesbar(std::string name) {
    Fehler f(Fall::unlesbar, "multimono.error.unreadable", {name});
    f.name_ = std::move(name);
    return f;
}

// ---- Ziel ----

Ziel Ziel::make(const std::string& basisname) {
    // A fresh folder for each call, so two assemblies with the same base name do not meet.
    const std::string uuid = ascii::uppercased(makeUUIDString());
    Ziel ziel;
    ziel.ordner = TarvelloTemporaryWorkspace::directory() / ("tarvello-multimono-" + uuid);
    fs::create_directories(ziel.ordner);
    // The base name comes from a file name; anything that is not one plain
    // component would place the file elsewhere.
    const bool schlicht = !basisname.empty() && basisname != "." && basisname != ".." &&
                          basisname.find('/') == std::string::npos && basisname.find('\0') == std::string::npos;
    // A name such as "a/b" is replaced by "Multi-Mono"; the file then still lies directly in the
    // new folder.
    ziel.datei = ziel.ordner / ((schlicht ? basisname : std::string("Multi-Mono")) + ".wav");
    return ziel;
}

// ---- Assembly ----

MultiMonoAsset build(const std::string& basisname, const Kanalbelegung& belegung,
                     const std::vector<AudioKanalrolle>& reihenfolge,
                     const std::map<AudioKanalrolle, fs::path>& quellen, std::optional<Ziel> ziel,
                     const Fortschritt& fortschritt, std::stop_token stop) {
    // Even a stop before any work removes the folder handed in, as every later failure does.
    if (stop.stop_requested()) {
        entferneOrdner(ziel);
        throw CancellationError();
    }
    MultiMonoAsset asset;
    std::vector<fs::path> reihe;
    try {
        std::vector<double> raten;
        std::vector<std::int64_t> laengen;
        bool fliesskomma = false;
        std::int64_t maxBits = 0;
        for (auto rolle : reihenfolge) {
            auto it = quellen.find(rolle);
            // No file exists to be named for a role without a source, so the error carries the
            // role's label.
            if (it == quellen.end()) throw Fehler::unlesbar(label(rolle));
            const fs::path& url = it->second;
            const QuellInfo info = untersuche(url, stop);
            if (info.kanaele != 1) throw Fehler::nichtMono(url.filename().string(), info.kanaele);
            raten.push_back(info.rate);
            laengen.push_back(info.frames);
            fliesskomma = fliesskomma || info.fliesskomma;
            // A source that states no depth counts as 24 bits, so 16 and unknown together give 24.
            maxBits = std::max(maxBits, info.bits == 0 ? std::int64_t{24} : info.bits);
            auto [erstellt, geaendert] = daten(url);
            if (erstellt) asset.originalErstellt[url] = *erstellt;
            if (geaendert) asset.originalGeaendert[url] = *geaendert;
            reihe.push_back(url);
        }
        std::set<long long> gerundet;
        // Rates are compared in thousandths of a hertz, so 47999.9999 and 48000 are equal. An
        // empty role list leaves the set empty and fails here too, which keeps the front() calls
        // below valid.
        for (double r : raten) gerundet.insert(std::llround(r * 1000));
        if (gerundet.size() != 1) {
            const std::set<double> verschieden(raten.begin(), raten.end());
            throw Fehler::unterschiedlicheRaten({verschieden.begin(), verschieden.end()});
        }
        // Lengths must agree to the frame; the error lists each differing length once, in rising
        // order.
        const std::set<std::int64_t> verschiedeneLaengen(laengen.begin(), laengen.end());
        if (verschiedeneLaengen.size() != 1)
            throw Fehler::unterschiedlicheLaengen({verschiedeneLaengen.begin(), verschiedeneLaengen.end()});

        // One float source makes the whole file 32-bit float. Otherwise the widest source counts,
        // rounded up to bytes: 20 bits give (20 + 7) / 8 * 8 = 24.
        asset.istFliesskomma = fliesskomma;
        // The file holds whole bytes per sample.
        asset.bits = fliesskomma ? 32 : std::clamp<std::int64_t>((maxBits + 7) / 8 * 8, 8, 32);
        asset.rate = raten.front();
        asset.frames = laengen.front();
        asset.zeitstempel = Zeitpunkt{};
        for (const auto& [url, datum] : asset.originalGeaendert) asset.zeitstempel = std::max(asset.zeitstempel, datum);
        // Created only after all checks have passed, so a refused set leaves no new folder behind.
        if (!ziel) ziel = Ziel::make(basisname);
    } catch (...) {
        entferneOrdner(ziel);
        throw;
    }

    // writeInterleaved leaves a partly written file where it is; removing the folder clears it
    // away.
    try {
        writeInterleaved(reihe, asset.frames, asset.bits, asset.istFliesskomma, belegung, ziel->datei, fortschritt,
                         asset.rate, stop);
    } catch (...) {
        entferneOrdner(ziel);
        throw;
    }

    // Linux keeps no settable creation date: the modification date carries it.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(asset.zeitstempel.time_since_epoch()).count();
    // The first entry is the access time, the second the modification time. The date starts at
    // 1970 and can only grow, so the remainder is never negative. If setting it fails, the file
    // just keeps its present date.
    const struct timespec zeiten[2] = {{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)},
                                       {static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)}};
    (void)::utimensat(AT_FDCWD, ziel->datei.c_str(), zeiten, 0);

    asset.id = makeUUIDString();
    asset.basisname = basisname;
    asset.belegung = belegung;
    asset.reihenfolge = reihenfolge;
    // The file says what writeInterleaved wrote.
    if (auto welle = filmToWave(belegung, reihenfolge.size())) {
        // Layout and roles are switched together to wave order. The map of sources is keyed by
        // role and needs no change.
        asset.belegung = belegung.fall() == Kanalbelegung::Fall::fuenfEinsFilm ? Kanalbelegung::fuenfEinsWave()
                                                                               : Kanalbelegung::siebenEinsWave();
        asset.reihenfolge = umgestellt(reihenfolge, *welle);
    }
    asset.quellen = quellen;
    asset.interleavedURL = ziel->datei;
    asset.temporaerOrdner = ziel->ordner;

    Logger("app").info("MULTI-MONO " + logPrivate(basisname) + " · " + asset.formatName() + " · " +
                       std::to_string(asset.kanalzahl()) + " Kanäle · " + std::to_string(asset.frames) + " Frames @ " +
                       rateText(asset.rate) + " Hz");
    return asset;
}

void writeInterleaved(const std::vector<fs::path>& quellen, std::int64_t frames, std::int64_t bits, bool fliesskomma,
                      const Kanalbelegung& belegung, const fs::path& ziel, const Fortschritt& fortschritt, double rate,
                      std::stop_token stop, std::uint64_t grenze) {
    // All arguments are checked before the disk is touched, so a refused call leaves an existing
    // target alone.
    if (quellen.empty() || quellen.size() > 64) throw std::invalid_argument("channel count");
    if (frames < 0) throw std::invalid_argument("frame count");
    const double gerundeteRate = std::round(rate);
    // NaN passes both range comparisons, so it needs the separate test for finite values.
    if (!std::isfinite(rate) || gerundeteRate < 1 || gerundeteRate > 384000) throw std::invalid_argument("sample rate");

    Format format;
    format.fliesskomma = fliesskomma;
    format.bits = fliesskomma ? 32 : static_cast<int>(std::clamp<std::int64_t>(bits, 8, 32));
    format.bytes = (format.bits + 7) / 8;
    // Odd depths fill their bytes: 20 bits take 3 bytes and are written as 24.
    if (!fliesskomma) format.bits = format.bytes * 8;

    const std::size_t kanaele = quellen.size();
    const auto welle = filmToWave(belegung, kanaele);
    const std::vector<fs::path> reihe = welle ? umgestellt(quellen, *welle) : quellen;
    // Bytes of one frame over all channels, which is also the stride from one sample of a channel
    // to the next: 6 × 3 = 18.
    const std::size_t block = kanaele * static_cast<std::size_t>(format.bytes);
    const std::uint64_t datenBytes = static_cast<std::uint64_t>(frames) * block;

    KopfDaten k;
    k.kanaele = static_cast<std::uint32_t>(kanaele);
    k.rate = static_cast<std::uint32_t>(gerundeteRate);
    k.format = format;
    using F = Kanalbelegung::Fall;
    // Set only where the layout and the channel count agree; other layouts keep the mask 0.
    if ((belegung.fall() == F::fuenfEinsWave || belegung.fall() == F::fuenfEinsFilm) && kanaele == 6)
        k.maske = 0x3F;  // L R C LFE Ls Rs, the mask's own order, which film order is written in too
    else if (belegung.fall() == F::stereo && kanaele == 2)
        k.maske = 0x3;  // front left, front right
    // Decided before the first byte, since the longer header moves the start of the samples and
    // cannot be put in afterwards.
    k.rf64 = kopfLaenge(false) - 8 + datenBytes + (datenBytes & 1) > grenze;

    std::error_code ignoriert;
    // An existing entry is removed, not overwritten, so a link under this name is replaced and its
    // target stays untouched.
    fs::remove(ziel, ignoriert);
    UniqueFd fd(::open(ziel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), ziel.string());

    std::vector<std::unique_ptr<QuellLeser>> leser;
    for (const auto& url : reihe) {
        // Chosen per source, so direct and decoded files can be mixed in one set. The readers
        // stand in the order of the written channels.
        if (auto wav = WAVPCMInspector::inspect(url); wav && wav->channels == 1)
            leser.push_back(std::make_unique<WavLeser>(url, *wav, format));
        else
            leser.push_back(std::make_unique<DecodierLeser>(url, format, stop));
    }

    // Reserves the header's room with a data size of 0; the real sizes follow when all samples are
    // down.
    const auto platzhalter = kopf(k, 0, 0);
    schreibeAlles(fd.get(), platzhalter.data(), platzhalter.size(), ziel);

    std::vector<std::uint8_t> puffer;
    // Silence in unsigned 8-bit samples is the middle value 0x80; in the other formats it is zero.
    const std::uint8_t stille = (!fliesskomma && format.bytes == 1) ? 0x80 : 0x00;
    std::int64_t geschrieben = 0;
    std::int64_t gemeldet = -1;
    while (geschrieben < frames) {
        throwIfCancelled(stop);
        const std::int64_t n = std::min(blockFrames, frames - geschrieben);
        puffer.resize(static_cast<std::size_t>(n) * block);
        for (std::size_t i = 0; i < kanaele; ++i) {
            // Channel i begins i samples into the frame: with 24 bits and six channels, channel 2
            // starts at byte 6 and continues at 24.
            std::uint8_t* start = puffer.data() + i * static_cast<std::size_t>(format.bytes);
            const std::int64_t gelesen = leser[i]->fuelle(start, n, block);
            // The buffer still holds the previous block, so frames a source did not deliver must
            // be overwritten.
            for (std::int64_t f = gelesen; f < n; ++f)
                std::memset(start + static_cast<std::size_t>(f) * block, stille, static_cast<std::size_t>(format.bytes));
        }
        schreibeAlles(fd.get(), puffer.data(), puffer.size(), ziel);
        geschrieben += n;

        const std::int64_t p = geschrieben * 100 / frames;
        // Reports after the first block, then after each gain of at least 5 points, and 1.0 just
        // once. With 0 frames the loop does not run, so nothing is divided by zero and nothing is
        // reported.
        if (fortschritt && gemeldet < 100) {
            if (p >= 100) {
                fortschritt(1.0);
                gemeldet = 100;
            } else if (gemeldet < 0 || p >= gemeldet + 5) {
                fortschritt(static_cast<double>(p) / 100.0);
                gemeldet = p;
            }
        }
    }
    // RIFF chunks start at even offsets, so odd data gets one byte more.
    if (datenBytes & 1) {
        const std::uint8_t null = 0;
        schreibeAlles(fd.get(), &null, 1, ziel);
    }
    const auto fertig = kopf(k, datenBytes, static_cast<std::uint64_t>(frames));
    // Written at offset 0 over the placeholder of equal length. A partial write counts as an error
    // here.
    if (::pwrite(fd.get(), fertig.data(), fertig.size(), 0) != static_cast<ssize_t>(fertig.size()))
        throw std::system_error(errno, std::generic_category(), ziel.string());
    // Released first so that the owner does not close it a second time. The result matters because
    // some file systems report a failed write only at close.
    if (::close(fd.release()) != 0) throw std::system_error(errno, std::generic_category(), ziel.string());
}

}  // namespace tarvello::MultiMonoAufbau
