/*
 * Changes the movie box (moov) of an MP4 or QuickTime file through an open descriptor and leaves
 * the media data alone. Each change loads the whole box into memory, works by offsets into that
 * buffer, builds a new box beside it and writes it back as the last step, so a failed check leaves
 * the file as it was. The movie box has to be the last in the file: it can then grow or shrink
 * while chunk offsets into the media data stay true. The changing functions return nothing on
 * success and the reason as text on failure.
 */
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

// Fills from the last byte backwards and keeps just the low `bytes` bytes of the value. Whatever
// does not fit is dropped silently, so a value that can outgrow its field must be checked first.
void writeBigEndian(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        at[i] = std::uint8_t(value);
}

void appendBigEndian(EditBytes& out, std::uint64_t value, int bytes) {
    out.resize(out.size() + std::size_t(bytes));
    writeBigEndian(out.data() + out.size() - std::size_t(bytes), value, bytes);
}

// Where a box lies, as offsets and not pointers: they also hold in a copy of the buffer, up to the
// point where its length was changed.
struct Mp4Box {
    std::uint32_t type = 0;
    std::size_t start = 0;   // of the header, within the buffer
    std::size_t header = 0;  // header length
    std::size_t size = 0;    // header included
};

// Packs four letters into the number a box header holds, so types compare as integers: "moov" is
// 0x6D6F6F76. The cast to uint8_t keeps a negative char from spreading its sign over the higher
// bytes.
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
        // Size 1 means the real size follows the type in 8 bytes, making the header 16 long; size
        // 0 means the box runs to the end of the range.
        if (size == 1) {
            if (to - at < 16) return std::nullopt;
            size = readBigEndian(&data[at + 8], 8);
            box.header = 16;
        } else if (size == 0) {
            size = to - at;
        }
        // A size below its own header could stall the walk, and one beyond the range would let
        // later reads leave the buffer.
        if (size < box.header || size > to - at) return std::nullopt;
        box.size = std::size_t(size);
        boxes.push_back(box);
        at += box.size;
    }
    return boxes;
}

// Gives the first box of the type, or null. The pointer leads into `boxes`, which must outlive it
// unchanged.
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
// v0Length and v1Length count the bytes a caller needs after version and flags. The 20 and 32
// passed below reach the end of the duration in a track header, with 4-byte or 8-byte times. A
// version above 1 is refused, as its layout is not handled here.
std::optional<Mp4FullBox> readFullBox(const EditBytes& data, const Mp4Box& box, std::size_t v0Length,
                                      std::size_t v1Length) {
    if (box.size < box.header + 4) return std::nullopt;
    Mp4FullBox full{data[box.start + box.header], box.start + box.header + 4};
    if (full.version > 1 || box.size < box.header + 4 + (full.version == 1 ? v1Length : v0Length)) return std::nullopt;
    return full;
}

// Converts ticks between time scales, rounded to the nearest: 1001 ticks at 30000 become (1001 *
// 600 + 15000) / 30000 = 20 at 600. The product is 128 bits wide so that it cannot overflow, and
// the result is held between 0 and the largest int64. `from` must not be zero.
std::int64_t rescaleEditTicks(std::int64_t value, std::int64_t from, std::int64_t to) {
    const __int128 scaled = (__int128(value) * to + from / 2) / from;
    return std::int64_t(std::clamp<__int128>(scaled, 0, std::numeric_limits<std::int64_t>::max()));
}

// Builds an edts box around one edit list. Durations in the list count in the movie's time scale,
// but the start within the media stays in the media's own, so mediaStart is not rescaled.
EditBytes makeEditBox(const TrackEdit& edit, std::int64_t movieTimescale) {
    const std::int64_t empty = rescaleEditTicks(edit.emptyTicks, edit.mediaTimescale, movieTimescale);
    const std::int64_t duration = rescaleEditTicks(edit.mediaDuration, edit.mediaTimescale, movieTimescale);
    // One value too large for 4 bytes moves the whole list to version 1 with 8-byte fields, since
    // all entries share one field width.
    const bool wide = std::max({empty, duration, edit.mediaStart}) >= std::numeric_limits<std::int32_t>::max();
    const int field = wide ? 8 : 4;
    // A delay before the media becomes an entry of its own, ahead of the media's. With 4-byte
    // fields an entry takes 12 bytes, so two entries make an elst of 40 bytes and an edts of 48.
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
        // A header is 8 or 16 bytes long. Asking for 16, but no more than the file still has, lets
        // an 8-byte box at the very end be read.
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
    // With several movie boxes the last one found counts. Up to 7 stray bytes after it end the
    // walk without an error, but its end then differs from the file's and it is refused here.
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
    // The file is cut after the write, because a shorter box would otherwise leave the tail of the
    // old one behind it. A longer box has already extended the file, and the cut changes nothing.
    if (writeFullyAt(fd, moov.data(), moov.size(), off_t(moovStart)) &&
        ::ftruncate(fd, off_t(moovStart + moov.size())) == 0)
        return std::nullopt;
    const int error = errno != 0 ? errno : EIO;
    if (writeError) *writeError = error;
    return std::system_category().message(error);
}

}  // namespace

// Rebuilds the movie box part by part: an edited track gets a new edit list and duration, the
// other parts are copied, and the movie's duration becomes that of its longest track. If an edit
// finds no track, nothing is written. A track ID may occur only once in `edits`: a second edit for
// the same track is not applied, and the count at the end fails.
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
            // The place of the copied header is kept, because the longest duration is known only
            // after the last track.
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
        // The duration comes after the track ID and 4 reserved bytes: 8 + 4 + 4 = 16 with short
        // times, 16 + 4 + 4 = 24 with long ones.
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
        // The two parts are rounded separately, as in makeEditBox, so the header equals the sum of
        // the list's entries.
        const std::uint64_t duration =
            std::uint64_t(rescaleEditTicks(edit->emptyTicks, edit->mediaTimescale, movieTimescale) +
                          rescaleEditTicks(edit->mediaDuration, edit->mediaTimescale, movieTimescale));
        if (!wide && duration > std::numeric_limits<std::uint32_t>::max()) return "track too long for its header";
        longest = std::max(longest, duration);
        appendBigEndian(out, 0, 4);
        appendBigEndian(out, boxCode("trak"), 4);
        for (const Mp4Box& box : *inner) {
            // The old edit list is left out and the new one goes right after the track header, so
            // the track does not end up with both.
            if (box.type == boxCode("edts")) continue;
            const std::size_t boxAt = out.size();
            out.insert(out.end(), moov.begin() + std::ptrdiff_t(box.start),
                       moov.begin() + std::ptrdiff_t(box.start + box.size));
            if (box.type == boxCode("tkhd")) {
                // durationAt is a place in `moov`; its distance from the start of the header
                // carries it over to the copy in `out`.
                writeBigEndian(&out[boxAt + (durationAt - box.start)], duration, wide ? 8 : 4);
                out.insert(out.end(), edts.begin(), edts.end());
            }
        }
        writeBigEndian(&out[partAt], out.size() - partAt, 4);
        ++applied;
    }
    if (applied != edits.size()) return "a track to edit is missing";
    // With a short box header and version 0 this is 8 + 4 + 12 = 24 bytes into the copied movie
    // header. In version 1 the duration follows two 8-byte times and the 4-byte time scale, hence
    // 20.
    const std::size_t movieDurationAt = mvhdAt + (movieHeader->fields - mvhd->start) + (movieWide ? 20 : 12);
    if (!movieWide && longest > std::numeric_limits<std::uint32_t>::max()) return "movie too long for its header";
    writeBigEndian(&out[movieDurationAt], longest, movieWide ? 8 : 4);
    writeBigEndian(&out[0], out.size(), 4);

    return replaceMovieBox(fd, moovStart, out, writeError);
}

namespace {

// The way down to a track's sample table: the movie, track, media, media
// information and sample table boxes. An empty way names the reason it is missing.
std::optional<std::string> sampleTablePath(const EditBytes& moov, std::uint32_t trackID, std::vector<Mp4Box>& path) {
    path.clear();
    const auto top = childBoxes(moov, 0, moov.size());
    if (!top || top->size() != 1) return "damaged movie box";
    const Mp4Box movie = top->front();
    const auto tracks = childBoxes(moov, movie.start + movie.header, movie.start + movie.size);
    if (!tracks) return "damaged movie box";
    for (const Mp4Box& trak : *tracks) {
        if (trak.type != boxCode("trak")) continue;
        const auto parts = childBoxes(moov, trak.start + trak.header, trak.start + trak.size);
        const Mp4Box* tkhd = parts ? findBox(*parts, boxCode("tkhd")) : nullptr;
        const auto header = tkhd ? readFullBox(moov, *tkhd, 20, 32) : std::nullopt;
        // An unreadable header ends the search even if the track is another one, since its ID
        // cannot be told.
        if (!header) return "damaged track box";
        if (readBigEndian(&moov[header->fields + (header->version == 1 ? 16 : 8)], 4) != trackID) continue;
        path = {movie, trak};
        for (const std::uint32_t code : {boxCode("mdia"), boxCode("minf"), boxCode("stbl")}) {
            const Mp4Box& outer = path.back();
            const auto children = childBoxes(moov, outer.start + outer.header, outer.start + outer.size);
            const Mp4Box* child = children ? findBox(*children, code) : nullptr;
            if (!child) {
                path.clear();
                return "damaged track box";
            }
            // Copied, because the list the box was found in ends with this round. The push may
            // move the path's storage, so `outer` must not be used after it.
            path.push_back(*child);
        }
        return std::nullopt;
    }
    return "no such track";
}

// The sizes of the boxes on the way to an edit, each grown by `grown`: their
// headers lie before the edit, where `out` still holds them as they were.
std::optional<std::string> growBoxes(EditBytes& out, const std::vector<Mp4Box>& path, std::int64_t grown) {
    for (const Mp4Box& box : path) {
        const std::uint64_t size = std::uint64_t(std::int64_t(box.size) + grown);
        // A long header keeps its size in the 8 bytes after the type. A short one cannot become
        // long here, as that would shift everything behind it, so a size past 4 bytes is refused.
        if (box.header == 16)
            writeBigEndian(&out[box.start + 8], size, 8);
        else if (size > std::numeric_limits<std::uint32_t>::max())
            return "movie box too large";
        else
            writeBigEndian(&out[box.start], size, 4);
    }
    return std::nullopt;
}

// Writes the movie box with `box` replaced by `replacement`, the boxes on the
// way to it (`path`, outermost first) grown to hold it.
std::optional<std::string> replaceInMovie(int fd, std::uint64_t moovStart, const EditBytes& moov, const Mp4Box& box,
                                          const EditBytes& replacement, const std::vector<Mp4Box>& path,
                                          int* writeError) {
    // `replacement` must already state its own size, and `path` must not contain `box`: just the
    // boxes around it are adjusted.
    EditBytes out(moov.begin(), moov.begin() + std::ptrdiff_t(box.start));
    out.insert(out.end(), replacement.begin(), replacement.end());
    out.insert(out.end(), moov.begin() + std::ptrdiff_t(box.start + box.size), moov.end());
    if (auto failure = growBoxes(out, path, std::int64_t(replacement.size()) - std::int64_t(box.size))) return failure;
    return replaceMovieBox(fd, moovStart, out, writeError);
}

// The picture descriptions of a sample description box: what comes before
// them (version, flags, count) is skipped.
constexpr std::size_t descriptionsSkip = 8;
// A picture description's own fields, before its boxes.
constexpr std::size_t visualFields = 78;

// A picture description with `box` in place of its boxes of that type: first
// among its boxes, or where the first of them stood (`inPlace`, none when it
// has no such box). A box inside that does not parse (a closing zero, say)
// stays whole.
std::optional<EditBytes> withDescriptionBox(const EditBytes& moov, const Mp4Box& entry, const EditBytes& box,
                                            bool inPlace) {
    const std::uint32_t type = std::uint32_t(readBigEndian(&box[4], 4));
    const std::size_t childrenAt = entry.start + entry.header + visualFields;
    EditBytes described(moov.begin() + std::ptrdiff_t(entry.start), moov.begin() + std::ptrdiff_t(childrenAt));
    // Starting out as placed is what makes a missing box no failure when `inPlace` is false.
    bool placed = !inPlace;
    if (placed) described.insert(described.end(), box.begin(), box.end());
    if (const auto children = childBoxes(moov, childrenAt, entry.start + entry.size)) {
        for (const Mp4Box& child : *children) {
            if (child.type != type)
                described.insert(described.end(), moov.begin() + std::ptrdiff_t(child.start),
                                 moov.begin() + std::ptrdiff_t(child.start + child.size));
            else if (!placed)
                described.insert(described.end(), box.begin(), box.end());
            // After the first match, further boxes of the type are dropped, so the result holds
            // one.
            placed = placed || child.type == type;
        }
    } else {
        described.insert(described.end(), moov.begin() + std::ptrdiff_t(childrenAt),
                         moov.begin() + std::ptrdiff_t(entry.start + entry.size));
    }
    if (!placed) return std::nullopt;
    writeBigEndian(described.data(), described.size(), 4);
    return described;
}

// Puts `box` into the first sample description of a picture track, in place of
// one of its type.
std::optional<std::string> putDescriptionBox(int fd, std::uint32_t trackID, const EditBytes& field, int* writeError) {
    std::uint64_t moovStart = 0;
    EditBytes moov;
    if (auto failure = readLastMovieBox(fd, moovStart, moov)) return failure;
    std::vector<Mp4Box> path;
    if (auto failure = sampleTablePath(moov, trackID, path)) return failure;
    const auto tables = childBoxes(moov, path.back().start + path.back().header, path.back().start + path.back().size);
    const Mp4Box* stsd = tables ? findBox(*tables, boxCode("stsd")) : nullptr;
    if (!stsd) return "damaged track box";
    // The description box joins the path because it grows with the entry inside it. Its count
    // stays, as one entry replaces one.
    path.push_back(*stsd);
    // If the box is too short for its version and count, the range starts at or past its end and
    // childBoxes gives an empty list, refused below.
    const auto entries = childBoxes(moov, stsd->start + stsd->header + descriptionsSkip, stsd->start + stsd->size);
    if (!entries || entries->empty()) return "no sample description";
    const Mp4Box& entry = entries->front();
    // withDescriptionBox copies the header and the fixed fields unchecked, so 8 + 78 = 86 bytes
    // must be there.
    if (entry.header != 8 || entry.size < entry.header + visualFields) return "no picture description";

    // With `inPlace` false the result is always filled, so it can be dereferenced at once.
    return replaceInMovie(fd, moovStart, moov, entry, *withDescriptionBox(moov, entry, field, false), path, writeError);
}

}  // namespace

// Builds a `fiel` box: 4 bytes of size, 4 of type and the two values as given, 10 in all. The
// values are not checked.
std::optional<std::string> addFieldInfo(int fd, std::uint32_t trackID, std::uint8_t fields, std::uint8_t detail,
                                        int* writeError) {
    EditBytes field;
    appendBigEndian(field, 10, 4);
    appendBigEndian(field, boxCode("fiel"), 4);
    field.push_back(fields);
    field.push_back(detail);
    return putDescriptionBox(fd, trackID, field, writeError);
}

// Builds a `colr` box of kind `nclx`: 8 bytes of header, 4 of kind, three 2-byte codes and a flag
// byte make 19. Where the description's boxes parse, a `colr` box already there gives way to it,
// whatever its kind.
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

// Takes a finished box. Its first 4 bytes must state its exact length, so the special sizes 0 and
// 1 are refused; a wrong size would make the boxes after it unreadable.
std::optional<std::string> addPictureDescriptionBox(int fd, std::uint32_t trackID, const std::vector<std::uint8_t>& box,
                                                    int* writeError) {
    if (box.size() < 8 || readBigEndian(box.data(), 4) != box.size()) return "damaged box";
    return putDescriptionBox(fd, trackID, box, writeError);
}

}  // namespace tarvello

namespace tarvello {

namespace {

// A track's sample tables as its boxes state them.
struct SampleTables {
    // These point into the list handed to readSampleTables, which must outlive them.
    // describeSampleRuns recognises the boxes to replace by these addresses.
    const Mp4Box* stsd = nullptr;
    const Mp4Box* stsc = nullptr;
    const Mp4Box* stsz = nullptr;
    const Mp4Box* offsets = nullptr;  // stco or co64
    std::vector<Mp4Box> descriptions;
    std::vector<std::uint64_t> sizes;          // of each sample
    std::vector<std::uint64_t> chunkOffsets;
    std::vector<std::uint32_t> chunkSamples;   // samples in each chunk
    // Numbers from 1, as in the file: 1 is descriptions[0].
    std::vector<std::uint32_t> chunkDescription;
};

// Expands the packed tables into one entry for each sample and each chunk and checks them against
// each other, so that later code can index them without checks of its own.
std::optional<std::string> readSampleTables(const EditBytes& moov, const std::vector<Mp4Box>& tables, SampleTables& t) {
    for (const Mp4Box& box : tables) {
        if (box.type == boxCode("stsd")) t.stsd = &box;
        if (box.type == boxCode("stsc")) t.stsc = &box;
        if (box.type == boxCode("stsz")) t.stsz = &box;
        if (box.type == boxCode("stco") || box.type == boxCode("co64")) t.offsets = &box;
    }
    if (!t.stsd || !t.stsc || !t.stsz || !t.offsets) return "incomplete sample tables";
    auto fields = [&](const Mp4Box& box, std::size_t least) -> std::optional<std::size_t> {
        if (box.size < box.header + 4 + least) return std::nullopt;
        return box.start + box.header + 4;
    };

    const auto described = fields(*t.stsd, 4);
    if (!described) return "damaged sample descriptions";
    const auto entries = childBoxes(moov, *described + 4, t.stsd->start + t.stsd->size);
    if (!entries || entries->empty() || entries->size() != readBigEndian(&moov[*described], 4))
        return "damaged sample descriptions";
    t.descriptions = *entries;

    const auto sized = fields(*t.stsz, 8);
    if (!sized) return "damaged sample sizes";
    const std::uint64_t constant = readBigEndian(&moov[*sized], 4);
    const std::uint64_t count = readBigEndian(&moov[*sized + 4], 4);
    // A constant size means that no table is read and each sample gets that size. Otherwise the
    // table must have room for `count` entries, which is checked before memory is taken for them.
    if (constant == 0 && (t.stsz->start + t.stsz->size - (*sized + 8)) / 4 < count) return "damaged sample sizes";
    t.sizes.resize(std::size_t(count), constant);
    if (constant == 0)
        for (std::size_t i = 0; i < t.sizes.size(); ++i) t.sizes[i] = readBigEndian(&moov[*sized + 8 + 4 * i], 4);

    const bool wide = t.offsets->type == boxCode("co64");
    const auto offsetsAt = fields(*t.offsets, 4);
    if (!offsetsAt) return "damaged chunk offsets";
    const std::uint64_t chunks = readBigEndian(&moov[*offsetsAt], 4);
    if ((t.offsets->start + t.offsets->size - (*offsetsAt + 4)) / (wide ? 8 : 4) < chunks)
        return "damaged chunk offsets";
    for (std::uint64_t i = 0; i < chunks; ++i)
        t.chunkOffsets.push_back(readBigEndian(&moov[*offsetsAt + 4 + std::size_t(i) * (wide ? 8 : 4)], wide ? 8 : 4));

    const auto runsAt = fields(*t.stsc, 4);
    if (!runsAt) return "damaged sample-to-chunk table";
    const std::uint64_t runs = readBigEndian(&moov[*runsAt], 4);
    if ((t.stsc->start + t.stsc->size - (*runsAt + 4)) / 12 < runs || runs == 0) return "damaged sample-to-chunk table";
    for (std::uint64_t r = 0; r < runs; ++r) {
        const std::size_t at = *runsAt + 4 + std::size_t(r) * 12;
        const std::uint64_t first = readBigEndian(&moov[at], 4);
        // An entry holds from its first chunk up to the next entry's, the last one up to the final
        // chunk. With 5 chunks, an entry at chunk 1 with 10 samples and one at chunk 4 with 6 give
        // 10, 10, 10, 6, 6.
        const std::uint64_t next = r + 1 < runs ? readBigEndian(&moov[at + 12], 4) : chunks + 1;
        const auto samples = std::uint32_t(readBigEndian(&moov[at + 4], 4));
        const auto description = std::uint32_t(readBigEndian(&moov[at + 8], 4));
        // The entries must begin at chunk 1 and follow on without gaps, or chunkSamples would not
        // line up with chunkOffsets. A table with entries but no chunks fails here too.
        if (first != t.chunkSamples.size() + 1 || next <= first || next > chunks + 1 || description == 0 ||
            description > t.descriptions.size())
            return "damaged sample-to-chunk table";
        for (std::uint64_t c = first; c < next; ++c) {
            t.chunkSamples.push_back(samples);
            t.chunkDescription.push_back(description);
        }
    }
    // In the example above, 42 samples must have a size. The splitting of chunks steps through
    // t.sizes by these counts and relies on it.
    std::uint64_t total = 0;
    for (const std::uint32_t n : t.chunkSamples) total += n;
    if (total != t.sizes.size()) return "the sample tables disagree";
    return std::nullopt;
}

EditBytes fullBoxOf(std::uint32_t type, std::uint32_t versionAndFlags, const EditBytes& fields) {
    EditBytes out;
    appendBigEndian(out, 12 + fields.size(), 4);
    appendBigEndian(out, type, 4);
    appendBigEndian(out, versionAndFlags, 4);
    out.insert(out.end(), fields.begin(), fields.end());
    return out;
}

}  // namespace

// Gives stretches of samples descriptions of their own. It adds the descriptions, splits chunks
// where a stretch begins, and builds a new stbl with stsd, stsc and the chunk offsets replaced.
// Samples before the first run keep the description they had. firstSample counts from 0, and the
// runs must come in rising order, as the last match in the list decides.
std::optional<std::string> describeSampleRuns(int fd, std::uint32_t trackID,
                                              const std::vector<SampleDescriptionRun>& runs, int* writeError) {
    if (runs.empty()) return std::nullopt;
    std::uint64_t moovStart = 0;
    EditBytes moov;
    if (auto failure = readLastMovieBox(fd, moovStart, moov)) return failure;
    std::vector<Mp4Box> path;
    if (auto failure = sampleTablePath(moov, trackID, path)) return failure;
    // The sample table is replaced whole and states its own new size, so it leaves the path and
    // just the boxes around it are grown.
    const Mp4Box stbl = path.back();
    path.pop_back();
    const auto tables = childBoxes(moov, stbl.start + stbl.header, stbl.start + stbl.size);
    if (!tables) return "damaged sample table";
    SampleTables t;
    if (auto failure = readSampleTables(moov, *tables, t)) return failure;
    const Mp4Box& first = t.descriptions.front();
    if (first.header != 8 || first.size < first.header + visualFields) return "no picture description";

    // Each configuration gets a description of its own, the first's but for that box.
    EditBytes descriptions;
    std::vector<EditBytes> added;
    std::vector<std::uint32_t> runDescription;
    for (const SampleDescriptionRun& run : runs) {
        if (run.configuration.empty()) {
            runDescription.push_back(1);
            continue;
        }
        if (run.configuration.size() < 8 || readBigEndian(run.configuration.data(), 4) != run.configuration.size())
            return "damaged box";
        // Equal configurations share a description. With one description in the file,
        // configurations A, B, A get the numbers 2, 3, 2: for a new one `same` is the end of
        // `added`, which gives the next free number. The number is worked out before the
        // push_back, which may invalidate `same`.
        const auto same = std::find(added.begin(), added.end(), run.configuration);
        runDescription.push_back(std::uint32_t(t.descriptions.size() + std::size_t(same - added.begin()) + 1));
        if (same != added.end()) continue;
        const auto entry = withDescriptionBox(moov, first, run.configuration, true);
        if (!entry) return "the description has no such configuration";
        added.push_back(run.configuration);
        descriptions.insert(descriptions.end(), entry->begin(), entry->end());
    }
    // The description of the sample at `index`: that of the last run begun by then.
    auto descriptionAt = [&](std::uint64_t index, std::uint32_t stated) {
        std::uint32_t chosen = stated;
        for (std::size_t r = 0; r < runs.size(); ++r)
            if (runs[r].firstSample <= index) chosen = runDescription[r];
        return chosen;
    };

    // A chunk that a run begins inside is split where it begins: its later
    // samples start a chunk of their own at their own offset.
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint32_t> counts, described;
    std::uint64_t sample = 0;
    for (std::size_t c = 0; c < t.chunkOffsets.size(); ++c) {
        std::uint64_t offset = t.chunkOffsets[c];
        const std::uint64_t end = sample + t.chunkSamples[c];
        // For a chunk at offset 1000 with 4 samples of 100 bytes and a run beginning at its third
        // sample, the pieces are 2 samples at 1000 and 2 at 1200. A chunk without samples yields
        // no piece and drops out of the new tables.
        while (sample < end) {
            std::uint64_t pieceEnd = end;
            for (const SampleDescriptionRun& run : runs)
                if (run.firstSample > sample && run.firstSample < pieceEnd) pieceEnd = run.firstSample;
            offsets.push_back(offset);
            counts.push_back(std::uint32_t(pieceEnd - sample));
            described.push_back(descriptionAt(sample, t.chunkDescription[c]));
            for (; sample < pieceEnd; ++sample) offset += t.sizes[std::size_t(sample)];
        }
    }
    EditBytes chunkRuns;
    std::uint32_t chunkRunCount = 0;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        // A chunk like the one before it needs no entry. Counts 2, 2, 4 with descriptions 1, 2, 2
        // give three entries; with equal descriptions the second would fall away.
        if (c > 0 && counts[c] == counts[c - 1] && described[c] == described[c - 1]) continue;
        appendBigEndian(chunkRuns, c + 1, 4);
        appendBigEndian(chunkRuns, counts[c], 4);
        appendBigEndian(chunkRuns, described[c], 4);
        ++chunkRunCount;
    }
    chunkRuns.insert(chunkRuns.begin(), 4, 0);
    writeBigEndian(chunkRuns.data(), chunkRunCount, 4);
    // A split can begin a chunk past 4 GiB though the stored offsets fit 4 bytes, as when a chunk
    // starts just below that limit. The whole table then becomes co64.
    const bool wide = t.offsets->type == boxCode("co64") ||
                      std::any_of(offsets.begin(), offsets.end(),
                                  [](std::uint64_t o) { return o > std::numeric_limits<std::uint32_t>::max(); });
    EditBytes chunkOffsets;
    appendBigEndian(chunkOffsets, offsets.size(), 4);
    for (const std::uint64_t o : offsets) appendBigEndian(chunkOffsets, o, wide ? 8 : 4);

    EditBytes table;
    appendBigEndian(table, 0, 4);
    appendBigEndian(table, boxCode("stbl"), 4);
    for (const Mp4Box& box : *tables) {
        if (&box == t.stsd) {
            EditBytes sampleDescriptions(moov.begin() + std::ptrdiff_t(box.start),
                                         moov.begin() + std::ptrdiff_t(box.start + box.size));
            sampleDescriptions.insert(sampleDescriptions.end(), descriptions.begin(), descriptions.end());
            if (box.header != 8) return "damaged sample descriptions";
            writeBigEndian(sampleDescriptions.data(), sampleDescriptions.size(), 4);
            // The count sits behind the 8-byte header and 4 bytes of version and flags, which is
            // why a longer header is refused above. New descriptions go at the end, so the numbers
            // of the old ones stay valid.
            writeBigEndian(&sampleDescriptions[12], t.descriptions.size() + added.size(), 4);
            table.insert(table.end(), sampleDescriptions.begin(), sampleDescriptions.end());
        } else if (&box == t.stsc) {
            const EditBytes stsc = fullBoxOf(boxCode("stsc"), 0, chunkRuns);
            table.insert(table.end(), stsc.begin(), stsc.end());
        } else if (&box == t.offsets) {
            const EditBytes stco = fullBoxOf(wide ? boxCode("co64") : boxCode("stco"), 0, chunkOffsets);
            table.insert(table.end(), stco.begin(), stco.end());
        } else {
            // The other tables are copied as they are: splitting chunks changes neither the number
            // nor the order of the samples.
            table.insert(table.end(), moov.begin() + std::ptrdiff_t(box.start),
                         moov.begin() + std::ptrdiff_t(box.start + box.size));
        }
    }
    if (table.size() > std::numeric_limits<std::uint32_t>::max()) return "movie box too large";
    writeBigEndian(table.data(), table.size(), 4);
    return replaceInMovie(fd, moovStart, moov, stbl, table, path, writeError);
}

// Reads without changing the file. Returns a copy of the first box of `type` in the track's first
// description, header included, or nothing on failure, with no reason told. The sample tables must
// pass the checks of readSampleTables as well, although just the description is used.
std::optional<std::vector<std::uint8_t>> pictureDescriptionBox(int fd, std::uint32_t trackID, std::uint32_t type) {
    std::uint64_t moovStart = 0;
    EditBytes moov;
    std::vector<Mp4Box> path;
    if (readLastMovieBox(fd, moovStart, moov) || sampleTablePath(moov, trackID, path)) return std::nullopt;
    const auto tables = childBoxes(moov, path.back().start + path.back().header, path.back().start + path.back().size);
    SampleTables t;
    if (!tables || readSampleTables(moov, *tables, t)) return std::nullopt;
    const Mp4Box& entry = t.descriptions.front();
    if (entry.header != 8 || entry.size < entry.header + visualFields) return std::nullopt;
    const auto children = childBoxes(moov, entry.start + entry.header + visualFields, entry.start + entry.size);
    const Mp4Box* found = children ? findBox(*children, type) : nullptr;
    if (!found) return std::nullopt;
    return EditBytes(moov.begin() + std::ptrdiff_t(found->start),
                     moov.begin() + std::ptrdiff_t(found->start + found->size));
}

}  // namespace tarvello
