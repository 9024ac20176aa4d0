#include "Platform/Media/MovieEdits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "Platform/Files/FileOps.h"

namespace tarvello {

namespace {

using EditBytes = std::vector<std::uint8_t>;

std::uint64_t readBigEndian(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = value << 8 | at[i];
    return value;
}

void writeBigEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        at[i] = std::uint8_t(value);
}

void appendBigEndian(EditBytes& out, std::uint64_t value, int bytes) {
    out.resize(out.size() + std::size_t(bytes));
    writeBigEndian(out.data() + out.size() - std::size_t(bytes), value, bytes);
}

struct Mp4Box {
    std::uint32_t type = 0;
    std::size_t start = 0;   // of the header, within the buffer
    std::size_t header = 0;  // header length
    std::size_t size = 0;    // header included
};

constexpr std::uint32_t boxCode(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
           std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

// The boxes inside [from, to) of a buffer; none when their sizes do not add up.
std::optional<std::vector<Mp4Box>> childBoxes(const EditBytes& data, std::size_t from, std::size_t to) {
    std::vector<Mp4Box> boxes;
    std::size_t at = from;
    while (at < to) {
        if (to - at < 8) return std::nullopt;
        Mp4Box box;
        box.start = at;
        box.header = 8;
        std::uint64_t size = readBigEndian(&data[at], 4);
        box.type = std::uint32_t(readBigEndian(&data[at + 4], 4));
        if (size == 1) {
            if (to - at < 16) return std::nullopt;
            size = readBigEndian(&data[at + 8], 8);
            box.header = 16;
        } else if (size == 0) {
            size = to - at;
        }
        if (size < box.header || size > to - at) return std::nullopt;
        box.size = std::size_t(size);
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

const Mp4Box* findBox(const std::vector<Mp4Box>& boxes, std::uint32_t type) {
    for (const Mp4Box& box : boxes)
        if (box.type == type) return &box;
    return nullptr;
}

// A full box's version and where its fields begin.
struct Mp4FullBox {
    int version = 0;
    std::size_t fields = 0;
};
std::optional<Mp4FullBox> readFullBox(const EditBytes& data, const Mp4Box& box, std::size_t v0Length,
                                      std::size_t v1Length) {
    if (box.size < box.header + 4) return std::nullopt;
    Mp4FullBox full{data[box.start + box.header], box.start + box.header + 4};
    if (full.version > 1 || box.size < box.header + 4 + (full.version == 1 ? v1Length : v0Length)) return std::nullopt;
    return full;
}

std::int64_t rescaleEditTicks(std::int64_t value, std::int64_t from, std::int64_t to) {
    const __int128 scaled = (__int128(value) * to + from / 2) / from;
    return std::int64_t(std::clamp<__int128>(scaled, 0, std::numeric_limits<std::int64_t>::max()));
}

EditBytes makeEditBox(const TrackEdit& edit, std::int64_t movieTimescale) {
    const std::int64_t empty = rescaleEditTicks(edit.emptyTicks, edit.mediaTimescale, movieTimescale);
    const std::int64_t duration = rescaleEditTicks(edit.mediaDuration, edit.mediaTimescale, movieTimescale);
    const bool wide = std::max({empty, duration, edit.mediaStart}) >= std::numeric_limits<std::int32_t>::max();
    const int field = wide ? 8 : 4;
    const std::uint32_t entries = empty > 0 ? 2 : 1;
    const std::size_t entrySize = std::size_t(2 * field + 4);
    const std::size_t elstSize = 16 + entries * entrySize;
    EditBytes out;
    appendBigEndian(out, 8 + elstSize, 4);
    appendBigEndian(out, boxCode("edts"), 4);
    appendBigEndian(out, elstSize, 4);
    appendBigEndian(out, boxCode("elst"), 4);
    appendBigEndian(out, wide ? 1u << 24 : 0u, 4);  // version and flags
    appendBigEndian(out, entries, 4);
    if (empty > 0) {
        appendBigEndian(out, std::uint64_t(empty), field);
        appendBigEndian(out, std::uint64_t(-1), field);  // nothing is shown
        appendBigEndian(out, 0x00010000, 4);
    }
    appendBigEndian(out, std::uint64_t(duration), field);
    appendBigEndian(out, std::uint64_t(edit.mediaStart), field);
    appendBigEndian(out, 0x00010000, 4);
    return out;
}

// The movie box of a file whose last box it is, and where it begins.
std::optional<std::string> readLastMovieBox(int fd, std::uint64_t& moovStart, EditBytes& moov) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::system_category().message(errno);
    const auto fileSize = std::uint64_t(info.st_size);

    // The top level is walked by its headers alone.
    std::uint64_t at = 0, moovSize = 0;
    while (at + 8 <= fileSize) {
        std::uint8_t header[16];
        if (!readFullyAt(fd, header, std::min<std::uint64_t>(16, fileSize - at), off_t(at))) return "unreadable movie";
        std::uint64_t size = readBigEndian(header, 4);
        if (size == 1)
            size = fileSize - at >= 16 ? readBigEndian(header + 8, 8) : 0;
        else if (size == 0)
            size = fileSize - at;
        if (size < 8 || size > fileSize - at) return "damaged box sizes";
        if (readBigEndian(header + 4, 4) == boxCode("moov")) {
            moovStart = at;
            moovSize = size;
        }
        at += size;
    }
    if (moovSize == 0 || moovStart + moovSize != fileSize) return "the movie box is not the last box";
    if (moovSize > (std::uint64_t(1) << 31)) return "movie box too large";
    moov.resize(moovSize);
    if (!readFullyAt(fd, moov.data(), moov.size(), off_t(moovStart))) return "unreadable movie box";
    return std::nullopt;
}

// Writes a new movie box in place of the last one. The errno is the failed
// call's own: a write that takes no byte sets none, and an earlier call's
// would be told instead.
std::optional<std::string> replaceMovieBox(int fd, std::uint64_t moovStart, const EditBytes& moov, int* writeError) {
    errno = 0;
    if (writeFullyAt(fd, moov.data(), moov.size(), off_t(moovStart)) &&
        ::ftruncate(fd, off_t(moovStart + moov.size())) == 0)
        return std::nullopt;
    const int error = errno != 0 ? errno : EIO;
    if (writeError) *writeError = error;
    return std::system_category().message(error);
}

}  // namespace

std::optional<std::string> rewriteTrackEdits(int fd, const std::vector<TrackEdit>& edits, int* writeError) {
    if (edits.empty()) return std::nullopt;
    std::uint64_t moovStart = 0;
    EditBytes moov;
    if (auto failure = readLastMovieBox(fd, moovStart, moov)) return failure;
    const auto top = childBoxes(moov, 0, moov.size());
    if (!top || top->size() != 1) return "damaged movie box";
    const Mp4Box& movieBox = top->front();
    const auto parts = childBoxes(moov, movieBox.start + movieBox.header, movieBox.start + movieBox.size);
    if (!parts) return "damaged movie box";
    const Mp4Box* mvhd = findBox(*parts, boxCode("mvhd"));
    const auto movieHeader = mvhd ? readFullBox(moov, *mvhd, 20, 32) : std::nullopt;
    if (!movieHeader) return "no movie header";
    const bool movieWide = movieHeader->version == 1;
    const std::int64_t movieTimescale =
        std::int64_t(readBigEndian(&moov[movieHeader->fields + (movieWide ? 16 : 8)], 4));
    if (movieTimescale <= 0) return "no movie time scale";

    EditBytes out;
    appendBigEndian(out, 0, 4);
    appendBigEndian(out, boxCode("moov"), 4);
    std::size_t mvhdAt = 0;
    std::uint64_t longest = 0;
    std::size_t applied = 0;
    for (const Mp4Box& part : *parts) {
        const std::size_t partAt = out.size();
        if (part.type != boxCode("trak")) {
            if (part.type == boxCode("mvhd")) mvhdAt = partAt;
            out.insert(out.end(), moov.begin() + std::ptrdiff_t(part.start),
                       moov.begin() + std::ptrdiff_t(part.start + part.size));
            continue;
        }
        const auto inner = childBoxes(moov, part.start + part.header, part.start + part.size);
        const Mp4Box* tkhd = inner ? findBox(*inner, boxCode("tkhd")) : nullptr;
        const auto trackHeader = tkhd ? readFullBox(moov, *tkhd, 20, 32) : std::nullopt;
        if (!trackHeader) return "damaged track box";
        const bool wide = trackHeader->version == 1;
        const auto trackID = std::uint32_t(readBigEndian(&moov[trackHeader->fields + (wide ? 16 : 8)], 4));
        const std::size_t durationAt = trackHeader->fields + (wide ? 24 : 16);
        const auto edit =
            std::find_if(edits.begin(), edits.end(), [&](const TrackEdit& e) { return e.trackID == trackID; });
        if (edit == edits.end()) {
            longest = std::max(longest, readBigEndian(&moov[durationAt], wide ? 8 : 4));
            out.insert(out.end(), moov.begin() + std::ptrdiff_t(part.start),
                       moov.begin() + std::ptrdiff_t(part.start + part.size));
            continue;
        }
        // The media's own time scale must be the one the edit counts in.
        const Mp4Box* mdia = findBox(*inner, boxCode("mdia"));
        const auto media = mdia ? childBoxes(moov, mdia->start + mdia->header, mdia->start + mdia->size) : std::nullopt;
        const Mp4Box* mdhd = media ? findBox(*media, boxCode("mdhd")) : nullptr;
        const auto mediaHeader = mdhd ? readFullBox(moov, *mdhd, 20, 32) : std::nullopt;
        if (!mediaHeader ||
            std::int64_t(readBigEndian(&moov[mediaHeader->fields + (mediaHeader->version == 1 ? 16 : 8)], 4)) !=
                edit->mediaTimescale)
            return "track time scale differs";

        const EditBytes edts = makeEditBox(*edit, movieTimescale);
        const std::uint64_t duration =
            std::uint64_t(rescaleEditTicks(edit->emptyTicks, edit->mediaTimescale, movieTimescale) +
                          rescaleEditTicks(edit->mediaDuration, edit->mediaTimescale, movieTimescale));
        if (!wide && duration > std::numeric_limits<std::uint32_t>::max()) return "track too long for its header";
        longest = std::max(longest, duration);
        appendBigEndian(out, 0, 4);
        appendBigEndian(out, boxCode("trak"), 4);
        for (const Mp4Box& box : *inner) {
            if (box.type == boxCode("edts")) continue;
            const std::size_t boxAt = out.size();
            out.insert(out.end(), moov.begin() + std::ptrdiff_t(box.start),
                       moov.begin() + std::ptrdiff_t(box.start + box.size));
            if (box.type == boxCode("tkhd")) {
                writeBigEndian(&out[boxAt + (durationAt - box.start)], duration, wide ? 8 : 4);
                out.insert(out.end(), edts.begin(), edts.end());
            }
        }
        writeBigEndian(&out[partAt], out.size() - partAt, 4);
        ++applied;
    }
    if (applied != edits.size()) return "a track to edit is missing";
    const std::size_t movieDurationAt = mvhdAt + (movieHeader->fields - mvhd->start) + (movieWide ? 20 : 12);
    if (!movieWide && longest > std::numeric_limits<std::uint32_t>::max()) return "movie too long for its header";
    writeBigEndian(&out[movieDurationAt], longest, movieWide ? 8 : 4);
    writeBigEndian(&out[0], out.size(), 4);

    return replaceMovieBox(fd, moovStart, out, writeError);
}

namespace {

// Puts `box` into the first sample description of a picture track, in place of
// one of its type.
std::optional<std::string> putDescriptionBox(int fd, std::uint32_t trackID, const EditBytes& field, int* writeError) {
    const std::uint32_t type = std::uint32_t(readBigEndian(&field[4], 4));
    std::uint64_t moovStart = 0;
    EditBytes moov;
    if (auto failure = readLastMovieBox(fd, moovStart, moov)) return failure;
    // The way down to the track's first sample description; each box on it grows.
    std::vector<Mp4Box> path;
    const auto top = childBoxes(moov, 0, moov.size());
    if (!top || top->size() != 1) return "damaged movie box";
    path.push_back(top->front());
    auto inside = [&](const Mp4Box& box, std::size_t skip = 0) {
        return childBoxes(moov, box.start + box.header + skip, box.start + box.size);
    };
    const auto tracks = inside(path.back());
    if (!tracks) return "damaged movie box";
    for (const Mp4Box& trak : *tracks) {
        if (trak.type != boxCode("trak")) continue;
        const auto parts = inside(trak);
        const Mp4Box* tkhd = parts ? findBox(*parts, boxCode("tkhd")) : nullptr;
        const auto header = tkhd ? readFullBox(moov, *tkhd, 20, 32) : std::nullopt;
        if (!header) return "damaged track box";
        if (readBigEndian(&moov[header->fields + (header->version == 1 ? 16 : 8)], 4) != trackID) continue;
        path.push_back(trak);
        for (const std::uint32_t code : {boxCode("mdia"), boxCode("minf"), boxCode("stbl"), boxCode("stsd")}) {
            const auto children = inside(path.back());
            const Mp4Box* child = children ? findBox(*children, code) : nullptr;
            if (!child) return "damaged track box";
            path.push_back(*child);
        }
        break;
    }
    if (path.size() != 6) return "no such track";
    const Mp4Box& stsd = path.back();
    // Version, flags and the entry count come before the descriptions.
    const auto entries = inside(stsd, 8);
    if (!entries || entries->empty()) return "no sample description";
    const Mp4Box& entry = entries->front();
    constexpr std::size_t visualFields = 78;  // a picture description's own fields
    if (entry.header != 8 || entry.size < entry.header + visualFields) return "no picture description";

    const std::size_t childrenAt = entry.start + entry.header + visualFields;
    EditBytes described(moov.begin() + std::ptrdiff_t(entry.start), moov.begin() + std::ptrdiff_t(childrenAt));
    described.insert(described.end(), field.begin(), field.end());
    // The other boxes stay; one that does not parse (a closing zero, say) stays whole.
    if (const auto children = childBoxes(moov, childrenAt, entry.start + entry.size)) {
        for (const Mp4Box& child : *children)
            if (child.type != type)
                described.insert(described.end(), moov.begin() + std::ptrdiff_t(child.start),
                                 moov.begin() + std::ptrdiff_t(child.start + child.size));
    } else {
        described.insert(described.end(), moov.begin() + std::ptrdiff_t(childrenAt),
                         moov.begin() + std::ptrdiff_t(entry.start + entry.size));
    }
    writeBigEndian(described.data(), described.size(), 4);
    const auto grown = std::int64_t(described.size()) - std::int64_t(entry.size);

    EditBytes out(moov.begin(), moov.begin() + std::ptrdiff_t(entry.start));
    out.insert(out.end(), described.begin(), described.end());
    out.insert(out.end(), moov.begin() + std::ptrdiff_t(entry.start + entry.size), moov.end());
    for (const Mp4Box& box : path) {
        const std::uint64_t size = std::uint64_t(std::int64_t(box.size) + grown);
        if (box.header == 16)
            writeBigEndian(&out[box.start + 8], size, 8);
        else if (size > std::numeric_limits<std::uint32_t>::max())
            return "movie box too large";
        else
            writeBigEndian(&out[box.start], size, 4);
    }
    return replaceMovieBox(fd, moovStart, out, writeError);
}

}  // namespace

std::optional<std::string> addFieldInfo(int fd, std::uint32_t trackID, std::uint8_t fields, std::uint8_t detail,
                                        int* writeError) {
    EditBytes field;
    appendBigEndian(field, 10, 4);
    appendBigEndian(field, boxCode("fiel"), 4);
    field.push_back(fields);
    field.push_back(detail);
    return putDescriptionBox(fd, trackID, field, writeError);
}

std::optional<std::string> addFullRangeColourInfo(int fd, std::uint32_t trackID, std::uint16_t primaries,
                                                  std::uint16_t transfer, std::uint16_t matrix, int* writeError) {
    EditBytes colour;
    appendBigEndian(colour, 19, 4);
    appendBigEndian(colour, boxCode("colr"), 4);
    appendBigEndian(colour, boxCode("nclx"), 4);
    appendBigEndian(colour, primaries, 2);
    appendBigEndian(colour, transfer, 2);
    appendBigEndian(colour, matrix, 2);
    colour.push_back(0x80);  // full range
    return putDescriptionBox(fd, trackID, colour, writeError);
}

std::optional<std::string> addPictureDescriptionBox(int fd, std::uint32_t trackID, const std::vector<std::uint8_t>& box,
                                                    int* writeError) {
    if (box.size() < 8 || readBigEndian(box.data(), 4) != box.size()) return "damaged box";
    return putDescriptionBox(fd, trackID, box, writeError);
}

}  // namespace tarvello
