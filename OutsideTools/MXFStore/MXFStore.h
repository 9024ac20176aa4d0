#pragma once

// Our own reading and writing of the MXF track files of a digital cinema
// package: frame-wrapped JPEG 2000 pictures and frame-wrapped 24-bit PCM sound,
// each an OP-Atom file of one essence track. Built from the structure of the
// public SMPTE documents (file format, generic container, JPEG 2000 and wave
// mappings, the cinema track file constraints).

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvello::mxf {

using Bytes = std::string;
using UL = std::array<std::uint8_t, 16>;
using UUID = std::array<std::uint8_t, 16>;
using UMID = std::array<std::uint8_t, 32>;

// Any fault of an input or an output, with a text for the tool's one line.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Rational {
    std::int32_t numerator = 0;
    std::int32_t denominator = 1;
    friend bool operator==(const Rational&, const Rational&) = default;
};

// --- bytes ------------------------------------------------------------------

// Big-endian appends.
class Writer {
public:
    void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void raw(std::string_view data) { bytes_.append(data); }
    template <std::size_t N>
    void raw(const std::array<std::uint8_t, N>& data) {
        bytes_.append(reinterpret_cast<const char*>(data.data()), N);
    }
    void rational(Rational r) {
        u32(static_cast<std::uint32_t>(r.numerator));
        u32(static_cast<std::uint32_t>(r.denominator));
    }
    const Bytes& bytes() const { return bytes_; }
    Bytes take() { return std::move(bytes_); }
    std::size_t size() const { return bytes_.size(); }

private:
    Bytes bytes_;
};

// Big-endian reads that never pass the end of their window: any read beyond it
// throws Failure.
class Reader {
public:
    Reader(std::string_view data, std::string what) : data_(data), what_(std::move(what)) {}
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    Rational rational();
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> out{};
        const std::string_view part = take(N);
        for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(part[i]);
        return out;
    }
    std::string_view take(std::size_t count);
    std::size_t remaining() const { return data_.size() - position_; }
    std::size_t position() const { return position_; }
    bool atEnd() const { return position_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t position_ = 0;
    std::string what_;
};

// BER length of four bytes (0x83 and three), as every element here is written.
void writeLength(Writer& out, std::uint64_t length);
// A BER length of up to eight bytes; throws Failure on a form MXF does not allow.
std::uint64_t readLength(Reader& in);

std::string hexUL(const UL& ul);
std::string uuidText(const UUID& uuid);
std::optional<UUID> parseUUID(std::string_view text);
UUID randomUUID();

// --- labels -------------------------------------------------------------------

// Two labels that differ only in their version byte (7) mean the same thing.
bool sameLabel(const UL& a, const UL& b);

namespace labels {
// Partition packs: byte 13 the kind (2 header, 3 body, 4 footer), byte 14 the status.
UL partition(std::uint8_t kind, std::uint8_t status);
extern const UL primer, randomIndex, indexSegment, fill;
extern const UL opAtom;
extern const UL j2kContainer, waveContainer, genericContainerMultipleWrappings;
extern const UL j2kElement, waveElement;
extern const UL pictureData, soundData, timecodeData;
extern const UL j2kCoding2K, j2kCoding4K;
extern const UL wildTrackFormat;
// Header metadata set keys.
extern const UL preface, identification, contentStorage, essenceContainerData, materialPackage, sourcePackage,
    timelineTrack, sequence, sourceClip, timecodeComponent, rgbaDescriptor, waveDescriptor, j2kSubDescriptor,
    audioChannelLabelSubDescriptor, soundfieldGroupLabelSubDescriptor;
// Multichannel audio label dictionary entries of digital cinema: a channel by
// its number in the register (1 L ... 10 Rrs, 14 HI, 15 VIN), a soundfield
// (1 5.1, 2 7.1DS).
UL cinemaChannelLabel(std::uint8_t number);
UL cinemaSoundfieldLabel(std::uint8_t number);
}  // namespace labels

inline constexpr std::uint32_t pictureTrackNumber = 0x15010801;
inline constexpr std::uint32_t soundTrackNumber = 0x16010101;
inline constexpr std::uint32_t bodySID = 1;
inline constexpr std::uint32_t indexSID = 129;

// --- essence ------------------------------------------------------------------

// The main header of a JPEG 2000 codestream, as the picture sub-descriptor carries it.
struct CodestreamHeader {
    std::uint16_t rsiz = 0;
    std::uint32_t xsiz = 0, ysiz = 0, xosiz = 0, yosiz = 0;
    std::uint32_t xtsiz = 0, ytsiz = 0, xtosiz = 0, ytosiz = 0;
    std::uint16_t csiz = 0;
    Bytes componentSizing;  // Ssiz, XRsiz, YRsiz per component
    Bytes codingStyle;      // the COD segment after its length
    Bytes quantization;     // the QCD segment after its length
    std::uint32_t storedWidth() const { return xsiz - xosiz; }
    std::uint32_t storedHeight() const { return ysiz - yosiz; }
    friend bool operator==(const CodestreamHeader&, const CodestreamHeader&) = default;
};
// Throws Failure when the bytes do not begin with a well-formed main header.
CodestreamHeader parseCodestreamHeader(std::string_view codestream);

// One mono PCM channel file: where its samples lie.
struct WaveChannel {
    std::filesystem::path path;
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataBytes = 0;
    std::uint64_t frames() const { return bits ? dataBytes / (channels * (bits / 8u)) : 0; }
};
// Reads a RIFF WAVE header (PCM or extensible PCM); throws Failure.
WaveChannel readWaveChannel(const std::filesystem::path& path);

// --- track files ----------------------------------------------------------------

struct PictureTrack {
    std::vector<std::filesystem::path> codestreams;  // frame order
};
struct SoundTrack {
    std::vector<std::filesystem::path> channels;  // one mono file per channel, in order
    std::optional<UL> channelAssignment;
    // Multichannel audio labels, written as a sound configuration text: the
    // soundfield, then one symbol per channel, "-" for an unlabelled one
    // ("51/L,R,C,LFE,Ls,Rs"; "71/L,R,C,LFE,Lss,Rss,HI,VIN,-,-,Lrs,Rrs").
    std::optional<std::string> mcaConfiguration;
    std::string mcaLanguage;  // RFC 5646 tag of the soundfield's speech; none when empty
};

// The labels a sound configuration text gives, checked against the channel
// count; throws Failure for a text it does not know.
struct MCALabel {
    std::string symbol;   // "L", "LFE", "HI"
    std::string name;     // "Left"
    UL dictionaryID{};
    bool inSoundfield = false;
    std::uint32_t channel = 0;  // 1-based
};
struct MCALayout {
    std::string symbol;  // "sg51"
    std::string name;    // "5.1"
    UL dictionaryID{};
    std::vector<MCALabel> channels;
};
MCALayout mcaLayout(std::string_view configuration, std::size_t channelCount);

struct WrapRequest {
    UUID assetUUID{};
    Rational editRate{24, 1};
    std::optional<PictureTrack> picture;
    std::optional<SoundTrack> sound;
    std::filesystem::path output;
    std::string productVersion;
    // Names the hidden file it grows under (see partialNameFor).
    std::string partialToken = "wrap";
};

// Writes the track file under a hidden name beside the output and renames it
// into place only when complete, never over an existing file. Throws Failure.
void wrapTrackFile(const WrapRequest& request);
// The hidden name the track file is written under while it grows (for clean-up
// when the tool is stopped).
std::filesystem::path partialNameFor(const std::filesystem::path& output, std::string_view token);

// What a track file says about itself, after its structure was checked.
struct TrackFileInfo {
    bool isPicture = false;
    UUID assetUUID{};
    Rational editRate;
    std::int64_t containerDuration = 0;
    std::string essenceContainer;
    // Picture.
    std::uint32_t storedWidth = 0, storedHeight = 0;
    std::optional<CodestreamHeader> codestream;
    // Sound.
    Rational audioSamplingRate;
    std::uint32_t channelCount = 0;
    std::uint32_t quantizationBits = 0;
    std::uint16_t blockAlign = 0;
    std::optional<UL> channelAssignment;
    // Index.
    std::vector<std::uint64_t> frameOffsets;  // file offsets of the essence elements' keys
    std::vector<std::uint64_t> frameLengths;  // their values' lengths
};

// Reads and checks partitions, primer, header metadata, index table and the
// random index pack; every length and offset is bounded by the file. Throws Failure.
TrackFileInfo readTrackFile(const std::filesystem::path& path);

}  // namespace tarvello::mxf
