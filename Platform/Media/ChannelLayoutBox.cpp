#include "Platform/Media/ChannelLayoutBox.h"

#include <array>
#include <cstring>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Media/MediaAsset.h"

namespace tarvello {
namespace {

std::uint32_t be32(const std::byte* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
std::uint64_t be64(const std::byte* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
std::uint16_t be16(const std::byte* p) { return std::uint16_t((unsigned(p[0]) << 8) | unsigned(p[1])); }

constexpr std::uint32_t code(const char (&text)[5]) { return fourCharacterCode(text); }

// A sample description is small; anything larger is not one we read.
constexpr std::uint64_t maximumBoxBytes = 1u << 20;
// Bounds the walk of a damaged file made of countless tiny boxes.
constexpr int maximumBoxesPerLevel = 100000;

class FileReader {
public:
    explicit FileReader(int fd) : fd_(fd) {
        struct stat info {};
        if (fstat(fd_, &info) == 0 && info.st_size > 0) size_ = std::uint64_t(info.st_size);
    }
    std::uint64_t size() const { return size_; }
    bool read(std::uint64_t offset, std::size_t count, std::byte* into) const {
        if (offset > size_ || count > size_ - offset) return false;
        std::size_t done = 0;
        while (done < count) {
            ssize_t n = pread(fd_, into + done, count - done, off_t(offset + done));
            if (n <= 0) return false;
            done += std::size_t(n);
        }
        return true;
    }
    std::optional<std::vector<std::byte>> readBlock(std::uint64_t offset, std::uint64_t count) const {
        if (count > maximumBoxBytes) return std::nullopt;
        std::vector<std::byte> bytes(static_cast<std::size_t>(count));
        if (!read(offset, bytes.size(), bytes.data())) return std::nullopt;
        return bytes;
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

struct Box {
    std::uint32_t type = 0;
    std::uint64_t payload = 0;  // offset of the contents
    std::uint64_t end = 0;      // offset after the box
};

// The boxes between `begin` and `end` of the file; stops at the first damaged header.
std::vector<Box> boxesIn(const FileReader& file, std::uint64_t begin, std::uint64_t end) {
    std::vector<Box> boxes;
    std::uint64_t at = begin;
    while (at + 8 <= end && int(boxes.size()) < maximumBoxesPerLevel) {
        std::byte header[16];
        if (!file.read(at, 8, header)) break;
        std::uint64_t size = be32(header);
        std::uint64_t headerSize = 8;
        if (size == 1) {
            if (at + 16 > end || !file.read(at + 8, 8, header + 8)) break;
            size = be64(header + 8);
            headerSize = 16;
        } else if (size == 0) {
            size = end - at;  // runs to the end of its parent
        }
        if (size < headerSize || size > end - at) break;
        boxes.push_back({be32(header + 4), at + headerSize, at + size});
        at += size;
    }
    return boxes;
}

std::optional<Box> childOf(const FileReader& file, const Box& parent, std::uint32_t type) {
    for (const Box& box : boxesIn(file, parent.payload, parent.end))
        if (box.type == type) return box;
    return std::nullopt;
}

// The 'chan' payload among the boxes of bytes[begin, end); looks into 'wave'
// too. Nothing unless the boxes fill the range exactly (a zero terminator of
// fewer than 8 bytes may close it), which is how the right start is told.
std::optional<std::span<const std::byte>> chanAmong(std::span<const std::byte> bytes, std::size_t begin,
                                                    bool& wellFormed) {
    wellFormed = false;
    std::optional<std::span<const std::byte>> found;
    std::size_t at = begin;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = be32(bytes.data() + at);
        std::uint32_t type = be32(bytes.data() + at + 4);
        if (size == 0 && type == 0) {  // terminator box
            at += 8;
            continue;
        }
        if (size < 8 || size > bytes.size() - at) return std::nullopt;
        auto contents = bytes.subspan(at + 8, size - 8);
        if (type == code("chan") && !found) {
            found = contents;
        } else if (type == code("wave") && !found) {
            bool inner = false;
            if (auto nested = chanAmong(contents, 0, inner); nested && inner) found = nested;
        }
        at += size;
    }
    for (std::size_t i = at; i < bytes.size(); ++i)
        if (bytes[i] != std::byte{0}) return std::nullopt;
    wellFormed = true;
    return found;
}

// The 'chan' payload of one sound sample entry (the bytes after its size and type).
std::optional<std::span<const std::byte>> chanOfSampleEntry(std::span<const std::byte> entry) {
    if (entry.size() < 28) return std::nullopt;
    const std::uint16_t version = be16(entry.data() + 8);
    // Fields before the child boxes: 28 bytes in version 0 (and in the ISO
    // form), 16 more in version 1, 36 more in version 2.
    std::array<std::size_t, 3> starts = {28, 44, 64};
    if (version == 1) std::swap(starts[0], starts[1]);
    if (version == 2) std::swap(starts[0], starts[2]);
    for (std::size_t start : starts) {
        if (start > entry.size()) continue;
        bool wellFormed = false;
        auto chan = chanAmong(entry, start, wellFormed);
        if (wellFormed) return chan;
    }
    return std::nullopt;
}

// A layout structure as read: its record, or how far it runs past its box.
struct ReadLayout {
    std::optional<ChannelLayoutRecord> record;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> overrun;
};

ReadLayout readLayout(std::span<const std::byte> bytes) { return {parseChannelLayout(bytes), channelLayoutOverrun(bytes)}; }

ReadLayout readChanBox(std::span<const std::byte> payload) {
    if (payload.size() < 4) return {};  // version and flags
    return readLayout(payload.subspan(4));
}

// Layout records of the traks in order (none for a trak without one).
std::vector<ReadLayout> quickTimeLayouts(const FileReader& file) {
    std::vector<ReadLayout> layouts;
    std::optional<Box> moov;
    for (const Box& box : boxesIn(file, 0, file.size()))
        if (box.type == code("moov")) {
            moov = box;
            break;
        }
    if (!moov) return layouts;
    for (const Box& trak : boxesIn(file, moov->payload, moov->end)) {
        if (trak.type != code("trak")) continue;
        auto& layout = layouts.emplace_back();
        std::optional<Box> box = trak;
        for (std::uint32_t type : {code("mdia"), code("minf"), code("stbl"), code("stsd")})
            if (box) box = childOf(file, *box, type);
        if (!box) continue;
        auto stsd = file.readBlock(box->payload, box->end - box->payload);
        // Version and flags, entry count, then the first entry's size and type.
        if (!stsd || stsd->size() < 16 || be32(stsd->data() + 4) == 0) continue;
        const std::uint32_t entrySize = be32(stsd->data() + 8);
        if (entrySize < 16 || entrySize > stsd->size() - 8) continue;
        auto entry = std::span<const std::byte>(*stsd).subspan(16, entrySize - 8);
        if (auto chan = chanOfSampleEntry(entry)) layout = readChanBox(*chan);
    }
    return layouts;
}

ReadLayout cafLayout(const FileReader& file) {
    std::uint64_t at = 8;  // 'caff', version, flags
    for (int i = 0; i < maximumBoxesPerLevel && at + 12 <= file.size(); ++i) {
        std::byte header[12];
        if (!file.read(at, 12, header)) return {};
        const auto size = static_cast<std::int64_t>(be64(header + 4));
        if (size < 0) return {};  // the data chunk of unknown size is the last one
        if (be32(header) == code("chan")) {
            auto payload = file.readBlock(at + 12, std::uint64_t(size));
            return payload ? readLayout(*payload) : ReadLayout{};
        }
        if (std::uint64_t(size) > file.size() - at - 12) return {};
        at += 12 + std::uint64_t(size);
    }
    return {};
}

// The layout record of an AIFF or AIFF-C file: its 'CHAN' chunk holds the
// same big-endian structure as CAF's, among chunks of even length.
std::optional<ChannelLayoutRecord> aiffLayout(const FileReader& file) {
    std::uint64_t at = 12;  // 'FORM', its size, 'AIFF' or 'AIFC'
    for (int i = 0; i < maximumBoxesPerLevel && at + 8 <= file.size(); ++i) {
        std::byte header[8];
        if (!file.read(at, 8, header)) return std::nullopt;
        const std::uint64_t size = be32(header + 4);
        if (be32(header) == code("CHAN")) {
            auto payload = file.readBlock(at + 8, size);
            return payload ? parseChannelLayout(*payload) : std::nullopt;
        }
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

struct TagExpansion {
    std::uint32_t tag;
    std::vector<std::uint32_t> labels;
};

const std::vector<TagExpansion>& tagTable() {
    using namespace ChannelLabel;
    constexpr std::uint32_t L = left, R = right, C = center, LFE = lfeScreen, Ls = leftSurround,
                            Rs = rightSurround, Lc = leftCenter, Rc = rightCenter, Cs = centerSurround,
                            Lsd = leftSurroundDirect, Rsd = rightSurroundDirect, Ts = topCenterSurround,
                            Vhl = verticalHeightLeft, Vhc = verticalHeightCenter, Vhr = verticalHeightRight,
                            Rls = rearSurroundLeft, Rrs = rearSurroundRight, Lw = leftWide, Rw = rightWide,
                            Ltm = leftTopMiddle, Rtm = rightTopMiddle, Ltr = leftTopRear, Rtr = rightTopRear;
    auto t = [](std::uint32_t number, std::vector<std::uint32_t> labels) {
        return TagExpansion{ChannelLayoutTag::make(number, std::uint32_t(labels.size())), std::move(labels)};
    };
    static const std::vector<TagExpansion> table = {
        t(100, {C}),                                   // Mono
        t(101, {L, R}),                                // Stereo
        t(102, {headphonesLeft, headphonesRight}),     // StereoHeadphones
        t(103, {leftTotal, rightTotal}),               // MatrixStereo
        t(104, {msMid, msSide}),                       // MidSide
        t(105, {xyX, xyY}),                            // XY
        t(106, {L, R}),                                // Binaural
        t(107, {ambisonicW, ambisonicX, ambisonicY, ambisonicZ}),  // Ambisonic_B_Format
        t(108, {L, R, Ls, Rs}),                        // Quadraphonic
        t(109, {L, R, Ls, Rs, C}),                     // Pentagonal
        t(110, {L, R, Ls, Rs, C, Cs}),                 // Hexagonal
        t(111, {L, R, Ls, Rs, C, Cs, Lw, Rw}),         // Octagonal
        t(112, {L, R, Ls, Rs, Vhl, Vhr, topBackLeft, topBackRight}),  // Cube
        t(113, {L, R, C}),                             // MPEG_3_0_A
        t(114, {C, L, R}),                             // MPEG_3_0_B
        t(115, {L, R, C, Cs}),                         // MPEG_4_0_A
        t(116, {C, L, R, Cs}),                         // MPEG_4_0_B
        t(117, {L, R, C, Ls, Rs}),                     // MPEG_5_0_A
        t(118, {L, R, Ls, Rs, C}),                     // MPEG_5_0_B
        t(119, {L, C, R, Ls, Rs}),                     // MPEG_5_0_C
        t(120, {C, L, R, Ls, Rs}),                     // MPEG_5_0_D
        t(121, {L, R, C, LFE, Ls, Rs}),                // MPEG_5_1_A
        t(122, {L, R, Ls, Rs, C, LFE}),                // MPEG_5_1_B
        t(123, {L, C, R, Ls, Rs, LFE}),                // MPEG_5_1_C
        t(124, {C, L, R, Ls, Rs, LFE}),                // MPEG_5_1_D
        t(125, {L, R, C, LFE, Ls, Rs, Cs}),            // MPEG_6_1_A
        t(126, {L, R, C, LFE, Ls, Rs, Lc, Rc}),        // MPEG_7_1_A
        t(127, {C, Lc, Rc, L, R, Ls, Rs, LFE}),        // MPEG_7_1_B
        t(128, {L, R, C, LFE, Ls, Rs, Rls, Rrs}),      // MPEG_7_1_C
        t(129, {L, R, Ls, Rs, C, LFE, Lc, Rc}),        // Emagic_Default_7_1
        t(130, {L, R, C, LFE, Ls, Rs, leftTotal, rightTotal}),  // SMPTE_DTV
        t(131, {L, R, Cs}),                            // ITU_2_1
        t(132, {L, R, Ls, Rs}),                        // ITU_2_2
        t(133, {L, R, LFE}),                           // DVD_4
        t(134, {L, R, LFE, Cs}),                       // DVD_5
        t(135, {L, R, LFE, Ls, Rs}),                   // DVD_6
        t(136, {L, R, C, LFE}),                        // DVD_10
        t(137, {L, R, C, LFE, Cs}),                    // DVD_11
        t(138, {L, R, Ls, Rs, LFE}),                   // DVD_18
        t(139, {L, R, Ls, Rs, C, Cs}),                 // AudioUnit_6_0
        t(140, {L, R, Ls, Rs, C, Rls, Rrs}),           // AudioUnit_7_0
        t(141, {C, L, R, Ls, Rs, Cs}),                 // AAC_6_0
        t(142, {C, L, R, Ls, Rs, Cs, LFE}),            // AAC_6_1
        t(143, {C, L, R, Ls, Rs, Rls, Rrs}),           // AAC_7_0
        t(144, {C, L, R, Ls, Rs, Rls, Rrs, Cs}),       // AAC_Octagonal
        t(145, {L, R, C, Vhc, Lsd, Rsd, Ls, Rs, Vhl, Vhr, Lw, Rw, centerSurroundDirect, Cs, LFE, lfe2}),  // TMH_10_2_std
        t(146, {L, R, C, Vhc, Lsd, Rsd, Ls, Rs, Vhl, Vhr, Lw, Rw, centerSurroundDirect, Cs, LFE, lfe2, Lc, Rc,
                hearingImpaired, narration, haptic}),  // TMH_10_2_full
        t(148, {L, R, Ls, Rs, C, Lc, Rc}),             // AudioUnit_7_0_Front
        t(149, {C, LFE}),                              // AC3_1_0_1
        t(150, {L, C, R}),                             // AC3_3_0
        t(151, {L, C, R, Cs}),                         // AC3_3_1
        t(152, {L, C, R, LFE}),                        // AC3_3_0_1
        t(153, {L, R, Cs, LFE}),                       // AC3_2_1_1
        t(154, {L, C, R, Cs, LFE}),                    // AC3_3_1_1
        t(155, {L, C, R, Ls, Rs, Cs}),                 // EAC_6_0_A
        t(156, {L, C, R, Ls, Rs, Rls, Rrs}),           // EAC_7_0_A
        t(157, {L, C, R, Ls, Rs, LFE, Cs}),            // EAC3_6_1_A
        t(158, {L, C, R, Ls, Rs, LFE, Ts}),            // EAC3_6_1_B
        t(159, {L, C, R, Ls, Rs, LFE, Vhc}),           // EAC3_6_1_C
        t(160, {L, C, R, Ls, Rs, LFE, Rls, Rrs}),      // EAC3_7_1_A
        t(161, {L, C, R, Ls, Rs, LFE, Lc, Rc}),        // EAC3_7_1_B
        t(162, {L, C, R, Ls, Rs, LFE, Lsd, Rsd}),      // EAC3_7_1_C
        t(163, {L, C, R, Ls, Rs, LFE, Lw, Rw}),        // EAC3_7_1_D
        t(164, {L, C, R, Ls, Rs, LFE, Vhl, Vhr}),      // EAC3_7_1_E
        t(165, {L, C, R, Ls, Rs, LFE, Cs, Ts}),        // EAC3_7_1_F
        t(166, {L, C, R, Ls, Rs, LFE, Cs, Vhc}),       // EAC3_7_1_G
        t(167, {L, C, R, Ls, Rs, LFE, Ts, Vhc}),       // EAC3_7_1_H
        t(168, {C, L, R, LFE}),                        // DTS_3_1
        t(169, {C, L, R, Cs, LFE}),                    // DTS_4_1
        t(170, {Lc, Rc, L, R, Ls, Rs}),                // DTS_6_0_A
        t(171, {C, L, R, Rls, Rrs, Ts}),               // DTS_6_0_B
        t(172, {C, Cs, L, R, Rls, Rrs}),               // DTS_6_0_C
        t(173, {Lc, Rc, L, R, Ls, Rs, LFE}),           // DTS_6_1_A
        t(174, {C, L, R, Rls, Rrs, Ts, LFE}),          // DTS_6_1_B
        t(175, {C, Cs, L, R, Rls, Rrs, LFE}),          // DTS_6_1_C
        t(176, {Lc, C, Rc, L, R, Ls, Rs}),             // DTS_7_0
        t(177, {Lc, C, Rc, L, R, Ls, Rs, LFE}),        // DTS_7_1
        t(178, {Lc, Rc, L, R, Ls, Rs, Rls, Rrs}),      // DTS_8_0_A
        t(179, {Lc, C, Rc, L, R, Ls, Cs, Rs}),         // DTS_8_0_B
        t(180, {Lc, Rc, L, R, Ls, Rs, Rls, Rrs, LFE}),  // DTS_8_1_A
        t(181, {Lc, C, Rc, L, R, Ls, Cs, Rs, LFE}),    // DTS_8_1_B
        t(182, {C, L, R, Ls, Rs, LFE, Cs}),            // DTS_6_1_D
        t(183, {C, L, R, Ls, Rs, Rls, Rrs, LFE}),      // AAC_7_1_B
        t(184, {C, L, R, Ls, Rs, LFE, Vhl, Vhr}),      // AAC_7_1_C
        t(185, {L, R, Rls, Rrs}),                      // WAVE_4_0_B
        t(186, {L, R, C, Rls, Rrs}),                   // WAVE_5_0_B
        t(187, {L, R, C, LFE, Rls, Rrs}),              // WAVE_5_1_B
        t(188, {L, R, C, LFE, Cs, Ls, Rs}),            // WAVE_6_1
        t(189, {L, R, C, LFE, Rls, Rrs, Ls, Rs}),      // WAVE_7_1
        t(192, {L, R, C, LFE, Ls, Rs, Rls, Rrs, Vhl, Vhr, Ltr, Rtr}),  // Atmos_7_1_4
        t(193, {L, R, C, LFE, Ls, Rs, Rls, Rrs, Lw, Rw, Vhl, Vhr, Ltm, Rtm, Ltr, Rtr}),  // Atmos_9_1_6
        t(194, {L, R, C, LFE, Ls, Rs, Ltm, Rtm}),      // Atmos_5_1_2
        t(195, {L, R, C, LFE, Ls, Rs, Vhl, Vhr, Ltr, Rtr}),  // Atmos_5_1_4
        t(196, {L, R, C, LFE, Ls, Rs, Rls, Rrs, Ltm, Rtm}),  // Atmos_7_1_2
        t(212, {L, C, R, Rls, Rrs}),                   // Ogg_5_0
        t(213, {L, C, R, Rls, Rrs, LFE}),              // Ogg_5_1
        t(214, {L, C, R, Ls, Rs, Cs, LFE}),            // Ogg_6_1
        t(215, {L, C, R, Ls, Rs, Rls, Rrs, LFE}),      // Ogg_7_1
        t(216, {L, R, Rls, Rrs, C}),                   // MPEG_5_0_E
        t(217, {L, R, Rls, Rrs, C, LFE}),              // MPEG_5_1_E
    };
    return table;
}

}  // namespace

std::optional<ChannelLayoutRecord> parseChannelLayout(std::span<const std::byte> bytes) {
    if (bytes.size() < 12) return std::nullopt;
    ChannelLayoutRecord record;
    record.tag = be32(bytes.data());
    record.bitmap = be32(bytes.data() + 4);
    const std::uint64_t count = be32(bytes.data() + 8);
    if (count > (bytes.size() - 12) / 20) return std::nullopt;
    record.labels.reserve(std::size_t(count));
    for (std::uint64_t i = 0; i < count; ++i) record.labels.push_back(be32(bytes.data() + 12 + 20 * i));
    return record;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> channelLayoutOverrun(std::span<const std::byte> bytes) {
    if (bytes.size() < 12) return std::nullopt;
    const std::uint32_t announced = be32(bytes.data() + 8);
    const std::uint64_t held = (bytes.size() - 12) / 20;
    if (announced <= held) return std::nullopt;
    return std::pair{announced, std::uint32_t(held)};
}

std::optional<std::vector<std::uint32_t>> expandChannelLayoutTag(std::uint32_t tag) {
    for (const auto& entry : tagTable())
        if (entry.tag == tag) return entry.labels;
    return std::nullopt;
}

void attachChannelLayoutBoxes(MediaAsset& asset) noexcept {
    try {
        attachChannelLayoutBoxes(asset, *OpenedFile::open(asset.path));
    } catch (...) {
        // Unreadable here means unreadable for the codec library too; the probe decides.
    }
}

void attachChannelLayoutBoxes(MediaAsset& asset, const OpenedFile& opened) noexcept {
    try {
        const std::string_view container = asset.containerName;
        const bool caf = container == "caf";
        const bool aiff = container == "aiff";
        if (!caf && !aiff && container.find("mov") == std::string_view::npos &&
            container.find("mp4") == std::string_view::npos)
            return;
        FileReader file(opened.fd());
        if (caf || aiff) {
            // An AIFF's overrun is its header reader's: there it depends on where the chunk lies.
            auto layout = caf ? cafLayout(file) : ReadLayout{aiffLayout(file), std::nullopt};
            for (auto& track : asset.tracks)
                if (track.kind == TrackKind::audio) {
                    track.channelLayoutBox = layout.record;
                    track.channelLayoutOverrun = layout.overrun;
                    break;
                }
            return;
        }
        // The codec library makes one stream per trak, in file order.
        auto layouts = quickTimeLayouts(file);
        for (auto& track : asset.tracks)
            if (track.kind == TrackKind::audio && track.index >= 0 && std::size_t(track.index) < layouts.size()) {
                track.channelLayoutBox = layouts[std::size_t(track.index)].record;
                track.channelLayoutOverrun = layouts[std::size_t(track.index)].overrun;
            }
    } catch (...) {
        // Unreadable here means unreadable for the codec library too; the probe decides.
    }
}

}  // namespace tarvello
