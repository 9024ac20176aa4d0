/*
 * Keeps the user's tag settings and cover, and turns either them or a source file's tags into the
 * metadata of an output format. The settings object loads once, then each change updates a field,
 * tells the observers and saves to the defaults, while cover changes run through a generation
 * counter that voids late pictures. The static builders do not use that object: they read the
 * defaults and the cover file again, gather the values in a SourceTags (RIFF entries come straight
 * from the defaults) and format them. Both sides therefore meet only in the stored settings and
 * the cover file.
 */
#include "Tarvello/Media/Export/MetadataTags.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <system_error>

#include "Platform/Files/FileOps.h"
#include "Platform/Media/CoverImage.h"
#include "Platform/Media/MediaMetadata.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The most frame bytes the tag's 28-bit synch-safe size can state.
constexpr std::uint64_t maxID3FrameBytes = 0x0FFFFFFF;
// Covers larger than this are not read; they could not be embedded anyway.
constexpr std::size_t maxCoverFileBytes = std::size_t(512) << 20;

// Returns an owning pointer; callers keep it in a local so that the reference they read through
// stays valid.
std::shared_ptr<Defaults> storeDefaults(const MetadataTags::Store& store) {
    return store.defaults ? store.defaults : TarvelloTestEnvironment::defaults();
}

std::filesystem::path storeCoverPath(const MetadataTags::Store& store) {
    return store.supportDirectory.value_or(TarvelloTestEnvironment::applicationSupportDirectory()) /
           std::string(MetadataTags::coverFileName);
}

// The cover file's bytes; none when it is missing, unreadable, not a regular file or empty.
std::optional<Bytes> coverFileBytes(const std::filesystem::path& path) {
    try {
        UniqueFd fd = openRegularFileForReading(path);
        auto text = readAll(fd.get(), maxCoverFileBytes);
        if (!text || text->empty()) return std::nullopt;
        return Bytes(text->begin(), text->end());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Treats a stored empty string like a missing one, which the year's fallback and the RIFF entries
// depend on.
std::optional<std::string> nonEmpty(const Defaults& d, std::string_view key) {
    auto text = d.string(key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Compares the first four bytes of the PNG signature. Shorter or other data counts as not PNG, and
// the builders then label it JPEG.
bool isPNG(const Bytes& bytes) {
    static constexpr std::uint8_t signature[4] = {0x89, 0x50, 0x4E, 0x47};
    return bytes.size() >= 4 && std::equal(signature, signature + 4, bytes.begin());
}

// The next code point of UTF-8 text; an invalid sequence gives U+FFFD and moves one byte.
char32_t nextCodePoint(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return std::uint8_t(text[k]); };
    // The caller must ensure that i is below text.size().
    const std::uint8_t lead = byte(i);
    // The lead byte's high bits give the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray
    // continuation byte such as 0x80 gives 0 and is invalid.
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 1) {
        ++i;
        return lead;
    }
    // The length check comes before any following byte is read, so a sequence cut off at the end
    // of the text is not read past.
    if (length == 0 || i + std::size_t(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask drops the length bits. For C3 A9 it leaves 3, and the loop then makes (3 << 6) |
    // 0x29 = 0xE9.
    char32_t cp = lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr char32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 would decode to 0, below the 0x80 that two bytes must reach),
    // values past the Unicode range, and surrogates, which would otherwise come out as broken
    // UTF-16.
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += std::size_t(length);
    return cp;
}

// Byte-order mark FF FE, then UTF-16 code units low byte first, no terminator.
void appendUTF16(Bytes& out, std::string_view text) {
    out.push_back(0xFF);
    out.push_back(0xFE);
    const auto unit = [&out](std::uint32_t u) {
        out.push_back(std::uint8_t(u & 0xFF));
        out.push_back(std::uint8_t(u >> 8));
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = nextCodePoint(text, i);
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits give D83D
            // and lower ten bits DE00.
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        } else {
            unit(cp);
        }
    }
}

void appendFrame(Bytes& out, const char (&id)[5], const Bytes& payload) {
    // A payload of one byte would be an encoding mark with no content, so no frame is written.
    if (payload.size() < 2) return;
    out.insert(out.end(), id, id + 4);
    const auto size = std::uint32_t(payload.size());
    // ID3v2.3 frame sizes are plain big-endian 32-bit numbers, unlike the tag's own 7-bit size:
    // 300 is written 00 00 01 2C. The ten header bytes are not counted in it.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(size >> shift));
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), payload.begin(), payload.end());
}

void appendTextFrame(Bytes& out, const char (&id)[5], const std::optional<std::string>& text) {
    if (!text || text->empty()) return;
    // Encoding byte 1 announces UTF-16 with a byte-order mark. "Hi" makes 1 + 2 + 4 = 7 payload
    // bytes, a frame of 17.
    Bytes payload{0x01};
    appendUTF16(payload, *text);
    appendFrame(out, id, payload);
}

// Field of SourceTags and the codec library's keys that may hold it, in order.
struct TagSearch {
    // A pointer to member, so readSourceTags can fill the fields in one loop over the table.
    std::optional<std::string> SourceTags::*field;
    std::vector<std::string_view> keys;
};

const std::vector<TagSearch>& tagSearches() {
    static const std::vector<TagSearch> searches{
        {&SourceTags::title, {"title", "TIT2"}},
        {&SourceTags::artist, {"artist", "TPE1"}},
        {&SourceTags::album, {"album", "TALB"}},
        {&SourceTags::albumArtist, {"album_artist", "albumartist", "TPE2"}},
        {&SourceTags::genre, {"genre", "TCON"}},
        {&SourceTags::grouping, {"grouping", "TIT1"}},
        {&SourceTags::comment, {"comment", "COMM"}},
        {&SourceTags::year, {"date", "TYER", "year", "TDRC", "com.apple.quicktime.creationdate"}},
    };
    return searches;
}

bool sameKey(std::string_view a, std::string_view b) { return ascii::equalIgnoringCase(a, b); }

// The first non-empty value under the first key that has one.
std::optional<std::string> findTag(const MediaMetadata& metadata, const std::vector<std::string_view>& keys) {
    // Keys form the outer loop, so their order outranks the order of items in the file: a "date"
    // value wins over a "TYER" value listed before it.
    for (std::string_view key : keys)
        for (const auto& [itemKey, value] : metadata.items)
            if (sameKey(itemKey, key) && !value.empty()) return value;
    return std::nullopt;
}

void addItem(MPEG4MetadataItems& items, std::string key, const std::optional<std::string>& text) {
    if (text && !text->empty()) items.texts.emplace_back(std::move(key), *text);
}

// The settings as tags (no title; the work as grouping; the cover file, always
// JPEG); none when tags are off.
std::optional<SourceTags> settingsTags(const MetadataTags::Store& store) {
    auto defaults = storeDefaults(store);
    const Defaults& d = *defaults;
    if (!d.boolean("tags.enabled")) return std::nullopt;
    SourceTags tags;
    tags.artist = d.string("tags.artist");
    tags.album = d.string("tags.album");
    tags.albumArtist = d.string("tags.albumArtist");
    tags.year = d.string("tags.year");
    tags.genre = d.string("tags.genre");
    tags.grouping = d.string("tags.work");
    tags.comment = d.string("tags.comment");
    // Taken from the file, not from a live object's picture, so a cover set only through
    // setCoverImage does not appear here. artworkIsPNG keeps its false because writeCoverFile
    // stores JPEG.
    tags.artwork = coverFileBytes(storeCoverPath(store));
    return tags;
}

// One item per non-empty text in a fixed order, then the cover.
MPEG4MetadataItems mpeg4Items(const SourceTags& tags) {
    MPEG4MetadataItems items;
    addItem(items, "title", tags.title);
    addItem(items, "artist", tags.artist);
    addItem(items, "album", tags.album);
    addItem(items, "album_artist", tags.albumArtist);
    addItem(items, "date", tags.year);
    addItem(items, "genre", tags.genre);
    addItem(items, "grouping", tags.grouping);
    addItem(items, "comment", tags.comment);
    if (tags.artwork && !tags.artwork->empty()) {
        items.cover = *tags.artwork;
        items.coverIsPNG = tags.artworkIsPNG;
    }
    return items;
}

}  // namespace

bool SourceTags::isEmpty() const {
    // A present but empty string counts as no text, matching the builders, which skip such fields.
    // artworkIsPNG alone does not make the tags non-empty.
    for (const auto* text : {&title, &artist, &album, &albumArtist, &year, &genre, &grouping, &comment})
        if (*text && !(*text)->empty()) return false;
    return !artwork || artwork->empty();
}

std::string MetadataTags::currentYear() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900, so 125 gives "2025". The year follows the local time zone.
    return std::to_string(local.tm_year + 1900);
}

MetadataTags::MetadataTags(std::shared_ptr<Defaults> defaults, std::optional<std::filesystem::path> supportDirectory)
    : defaults_(defaults ? std::move(defaults) : TarvelloTestEnvironment::defaults()),
      supportDirectory_(supportDirectory.value_or(TarvelloTestEnvironment::applicationSupportDirectory())) {
    load();
}

std::filesystem::path MetadataTags::coverPath() const { return supportDirectory_ / std::string(coverFileName); }

void MetadataTags::load() {
    isLoading_ = true;
    // Fields are assigned directly rather than through the setters, so loading neither notifies
    // nor saves.
    const Defaults& d = *defaults_;
    enabled_ = d.boolean("tags.enabled");
    artist_ = d.string("tags.artist").value_or("");
    album_ = d.string("tags.album").value_or("");
    albumArtist_ = d.string("tags.albumArtist").value_or("");
    // A missing or empty stored year shows the current one; it reaches the defaults only with the
    // next save.
    year_ = nonEmpty(d, "tags.year").value_or(currentYear());
    genre_ = d.string("tags.genre").value_or("");
    work_ = d.string("tags.work").value_or("");
    comment_ = d.string("tags.comment").value_or("");
    std::error_code error;
    // The error_code form reports a missing or unreachable path as false instead of throwing out
    // of the constructor.
    if (std::filesystem::is_regular_file(coverPath(), error)) {
        try {
            coverImage_ = std::make_shared<const RGBAImage>(decodeImageFile(coverPath()));
        } catch (const std::exception&) {
            // An image that cannot be decoded leaves the object without a cover; the file itself
            // stays.
            coverImage_.reset();
        }
    }
    isLoading_ = false;
}

std::shared_ptr<void> MetadataTags::observe(Observer observer) {
    auto shared = std::make_shared<Observer>(std::move(observer));
    // Only a weak reference is kept, so the returned token is the sole owner and dropping it ends
    // the observation.
    observers_.push_back(shared);
    return shared;
}

void MetadataTags::notify(Property property) {
    std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
    // A nested call can grow or prune observers_, which would invalidate iterators into it; the
    // loop walks a copy instead.
    auto current = observers_;  // an observer may observe or assign in turn
    for (const auto& weak : current)
        if (auto observer = weak.lock()) (*observer)(property);
}

void MetadataTags::assignText(std::string& field, std::string value, Property property) {
    if (field != value) {
        // The field changes before the notification, so observers read the new value through the
        // getters. The save follows, so the defaults still hold the old value while they run.
        field = std::move(value);
        notify(property);
    }
    save();
}

void MetadataTags::setEnabled(bool value) {
    if (enabled_ != value) {
        enabled_ = value;
        notify(Property::enabled);
    }
    save();
}
void MetadataTags::setArtist(std::string value) { assignText(artist_, std::move(value), Property::artist); }
void MetadataTags::setAlbum(std::string value) { assignText(album_, std::move(value), Property::album); }
void MetadataTags::setAlbumArtist(std::string value) {
    assignText(albumArtist_, std::move(value), Property::albumArtist);
}
void MetadataTags::setYear(std::string value) { assignText(year_, std::move(value), Property::year); }
void MetadataTags::setGenre(std::string value) { assignText(genre_, std::move(value), Property::genre); }
void MetadataTags::setWork(std::string value) { assignText(work_, std::move(value), Property::work); }
void MetadataTags::setComment(std::string value) { assignText(comment_, std::move(value), Property::comment); }

void MetadataTags::setCoverImage(CoverPicture image) {
    // Compares pointers: an equal picture in another object still counts as a change.
    if (coverImage_ == image) return;
    coverImage_ = std::move(image);
    notify(Property::coverImage);
}

void MetadataTags::save() {
    // Lets reset() run through many setters without a write to the defaults for each of them.
    if (isLoading_) return;
    Defaults& d = *defaults_;
    d.set("tags.enabled", enabled_);
    d.set("tags.artist", artist_);
    d.set("tags.album", album_);
    d.set("tags.albumArtist", albumArtist_);
    d.set("tags.year", year_);
    d.set("tags.genre", genre_);
    d.set("tags.work", work_);
    d.set("tags.comment", comment_);
}

void MetadataTags::reset() {
    // Holds back the setters' saves until the end; observers are told of each value that changes
    // and can check isLoading() meanwhile.
    isLoading_ = true;
    notify(Property::isLoading);
    setEnabled(false);
    for (auto [field, property] : {std::pair{&artist_, Property::artist}, {&album_, Property::album},
                                   {&albumArtist_, Property::albumArtist}, {&genre_, Property::genre},
                                   {&work_, Property::work}, {&comment_, Property::comment}})
        assignText(*field, "", property);
    setYear(currentYear());
    // Must be lowered before the save() at the end, which would otherwise return without writing.
    isLoading_ = false;
    notify(Property::isLoading);
    removeCover();
    save();
}

void MetadataTags::removeCover() {
    // Voids tickets already handed out: with ticket 5 outstanding the counter becomes 6, and
    // completing 5 returns false.
    ++coverIntentGeneration_;
    setCoverImage(nullptr);
    std::error_code ignored;
    std::filesystem::remove(coverPath(), ignored);
}

// A newer drop also supersedes an older one, so whichever picture was dropped last wins, whatever
// order the loads finish in.
std::uint64_t MetadataTags::beginCoverIntent() { return ++coverIntentGeneration_; }

bool MetadataTags::completeCoverIntent(std::uint64_t ticket, const CoverPicture& picture) {
    // A null picture is refused as well, and the present cover stays. Completing does not advance
    // the counter, so a ticket remains good until the next drop or removal.
    if (ticket != coverIntentGeneration_ || !picture) return false;
    CoverPicture scaled = scaledCover(picture, coverMaxSide);
    // Observers hear of the new cover before its file is written, so a builder run from inside one
    // does not yet find it on disk.
    setCoverImage(scaled);
    writeCoverFile(scaled);
    return true;
}

CoverPicture MetadataTags::scaledCover(const CoverPicture& image, int maxSide) {
    if (!image || maxSide < 1) return image;
    const int larger = std::max(image->width, image->height);
    if (larger <= maxSide) return image;
    const double factor = double(maxSide) / larger;
    // The larger side is set to maxSide directly and only the other is rounded: 3000 × 2000
    // becomes 1000 × 667. The lower bound of 1 matters for thin pictures, where 5000 × 1 would
    // round to a height of 0.
    const int width = image->width >= image->height ? maxSide : std::max(1, int(std::lround(image->width * factor)));
    const int height = image->height > image->width ? maxSide : std::max(1, int(std::lround(image->height * factor)));
    try {
        return std::make_shared<const RGBAImage>(scaleImage(*image, width, height));
    } catch (const std::exception&) {
        // If scaling fails the picture is kept at its full size, so the result can exceed maxSide.
        return image;
    }
}

void MetadataTags::writeCoverFile(const CoverPicture& image) const {
    if (!image) return;
    try {
        std::vector<std::uint8_t> jpeg = encodeJPEG(*image, 0.9);
        std::error_code ignored;
        // The folder may not exist yet. An error here is ignored because the write that follows
        // then fails and is caught.
        std::filesystem::create_directories(supportDirectory_, ignored);
        writeFileAtomically(coverPath(), std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
    } catch (const std::exception&) {
        // A cover that cannot be written is simply not kept.
    }
}

std::optional<std::vector<std::uint8_t>> MetadataTags::id3v2TagFromSettings(const Store& store) {
    auto tags = settingsTags(store);
    // Tags switched off end here; id3v2Tag can still give none when all settings are empty.
    if (!tags) return std::nullopt;
    return id3v2Tag(*tags);
}

MPEG4MetadataItems MetadataTags::mpeg4ItemsFromSettings(const Store& store) {
    auto tags = settingsTags(store);
    return tags ? mpeg4Items(*tags) : MPEG4MetadataItems{};
}

std::map<std::string, std::string> MetadataTags::riffInfoEntries(const Store& store) {
    auto defaults = storeDefaults(store);
    const Defaults& d = *defaults;
    std::map<std::string, std::string> entries;
    if (!d.boolean("tags.enabled")) return entries;
    // Maps settings to INFO identifiers; album artist and work have no entry here. Empty settings
    // add no key, so the map can be empty with tags on.
    for (auto [info, key] : {std::pair{"IART", "tags.artist"}, {"IPRD", "tags.album"}, {"ICRD", "tags.year"},
                             {"IGNR", "tags.genre"}, {"ICMT", "tags.comment"}})
        if (auto text = nonEmpty(d, key)) entries[info] = *text;
    return entries;
}

SourceTags MetadataTags::readSourceTags(const std::filesystem::path& source, int trackIndex) {
    SourceTags tags;
    try {
        MediaMetadata metadata = readMediaMetadata(source, trackIndex);
        for (const auto& search : tagSearches()) tags.*search.field = findTag(metadata, search.keys);
        for (auto& picture : metadata.pictures) {
            if (picture.empty()) continue;
            // The format must be tested before the move on the next line empties the picture.
            tags.artworkIsPNG = isPNG(picture);
            tags.artwork = std::move(picture);
            break;
        }
    } catch (const std::exception&) {
        // Returns a fresh object, so values found before the failure are not handed out as a
        // partial result.
        return SourceTags{};
    }
    return tags;
}

MPEG4MetadataItems MetadataTags::sourceMetadataItems(const std::filesystem::path& source, int trackIndex) {
    return mpeg4Items(readSourceTags(source, trackIndex));
}

std::optional<std::vector<std::uint8_t>> MetadataTags::id3v2Tag(const SourceTags& tags) {
    // Text frames are collected apart from the tag header, because the header states their total
    // size.
    Bytes frames;
    appendTextFrame(frames, "TIT2", tags.title);
    appendTextFrame(frames, "TPE1", tags.artist);
    appendTextFrame(frames, "TALB", tags.album);
    appendTextFrame(frames, "TPE2", tags.albumArtist);
    appendTextFrame(frames, "TYER", tags.year);
    appendTextFrame(frames, "TCON", tags.genre);
    appendTextFrame(frames, "TIT1", tags.grouping);
    if (tags.comment && !tags.comment->empty()) {
        // A comment frame needs more than text: the encoding byte, the language "und", then an
        // empty description made of a byte-order mark and a two-byte terminator. The comment
        // follows with a byte-order mark of its own.
        Bytes payload{0x01, 'u', 'n', 'd', 0xFF, 0xFE, 0x00, 0x00};
        appendUTF16(payload, *tags.comment);
        appendFrame(frames, "COMM", payload);
    }
    if (frames.size() > maxID3FrameBytes) return std::nullopt;
    Bytes pictureHeader;
    if (tags.artwork && !tags.artwork->empty()) {
        const std::string_view mime = tags.artworkIsPNG ? "image/png" : "image/jpeg";
        // Counts the encoding byte, the MIME type and its terminator, the picture type, the empty
        // description's terminator and the image: for JPEG, 14 bytes plus the image.
        const std::uint64_t payload = 1 + mime.size() + 1 + 1 + 1 + tags.artwork->size();
        // A picture the size field cannot cover is left out rather than wrapping the size.
        if (frames.size() + 10 + payload <= maxID3FrameBytes) {
            // Only the bytes in front of the image are built here, and an empty pictureHeader
            // later means that no picture is written.
            pictureHeader = {'A', 'P', 'I', 'C'};
            for (int shift = 24; shift >= 0; shift -= 8) pictureHeader.push_back(std::uint8_t(payload >> shift));
            pictureHeader.insert(pictureHeader.end(), {0x00, 0x00, 0x00});
            pictureHeader.insert(pictureHeader.end(), mime.begin(), mime.end());
            // Ends the MIME type, gives picture type 3 (front cover) and ends the empty
            // description. Changing these bytes means changing the payload sum above.
            pictureHeader.insert(pictureHeader.end(), {0x00, 0x03, 0x00});
        }
    }
    const std::size_t total = frames.size() + (pictureHeader.empty() ? 0 : pictureHeader.size() + tags.artwork->size());
    if (total == 0) return std::nullopt;
    // Version 2.3, revision 0, no flags. With the four size bytes added next, the header is ten
    // bytes, which total leaves out.
    Bytes tag{'I', 'D', '3', 0x03, 0x00, 0x00};
    tag.reserve(10 + total);
    // Each size byte carries seven bits, so its top bit stays clear: a total of 300 is written 00
    // 00 02 2C. The earlier limit checks keep total within these 28 bits.
    for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(std::uint8_t((total >> shift) & 0x7F));
    tag.insert(tag.end(), frames.begin(), frames.end());
    if (!pictureHeader.empty()) {
        // The picture goes in directly: it can be large, so it is copied once.
        tag.insert(tag.end(), pictureHeader.begin(), pictureHeader.end());
        tag.insert(tag.end(), tags.artwork->begin(), tags.artwork->end());
    }
    return tag;
}

}  // namespace tarvello
