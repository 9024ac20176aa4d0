#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Media/StillImage.h"

namespace tarvello {

// The tags read from a source file.
struct SourceTags {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> albumArtist;
    std::optional<std::string> year;
    std::optional<std::string> genre;
    std::optional<std::string> grouping;
    std::optional<std::string> comment;
    std::optional<std::vector<std::uint8_t>> artwork;  // the bytes of an image file
    bool artworkIsPNG = false;

    // No text and no artwork bytes.
    bool isEmpty() const;
    friend bool operator==(const SourceTags&, const SourceTags&) = default;
};

// Metadata items for an MPEG-4 file under the codec library's keys ("title",
// "artist", "album", "album_artist", "date", "genre", "grouping", "comment"),
// every text in the undetermined language, and the cover picture.
struct MPEG4MetadataItems {
    static constexpr std::string_view languageTag = "und";

    std::vector<std::pair<std::string, std::string>> texts;
    std::vector<std::uint8_t> cover;  // empty: no cover
    bool coverIsPNG = false;          // else JPEG

    bool empty() const { return texts.empty() && cover.empty(); }
    friend bool operator==(const MPEG4MetadataItems&, const MPEG4MetadataItems&) = default;
};

// A cover picture; observers compare covers by object, not by pixels.
using CoverPicture = std::shared_ptr<const RGBAImage>;

// The user's one set of tag settings for all outputs, kept in the user
// defaults ("tags.*") and the cover file "cover.jpg" in the application's
// support folder. Used from the main thread only; the output builders below
// read the store and the cover file afresh and may run on any thread.
class MetadataTags {
public:
    enum class Property { enabled, artist, album, albumArtist, year, genre, work, comment, coverImage, isLoading };
    // Called after a property took a different value.
    using Observer = std::function<void(Property)>;

    static constexpr std::string_view coverFileName = "cover.jpg";
    static constexpr int coverMaxSide = 1000;

    // Loads every setting and the cover. Without a store or folder it uses
    // TarvelloTestEnvironment's. Writes nothing back.
    explicit MetadataTags(std::shared_ptr<Defaults> defaults = nullptr,
                          std::optional<std::filesystem::path> supportDirectory = std::nullopt);
    MetadataTags(const MetadataTags&) = delete;
    MetadataTags& operator=(const MetadataTags&) = delete;

    bool enabled() const { return enabled_; }
    const std::string& artist() const { return artist_; }
    const std::string& album() const { return album_; }
    const std::string& albumArtist() const { return albumArtist_; }
    const std::string& year() const { return year_; }
    const std::string& genre() const { return genre_; }
    const std::string& work() const { return work_; }
    const std::string& comment() const { return comment_; }
    const CoverPicture& coverImage() const { return coverImage_; }
    bool isLoading() const { return isLoading_; }
    std::uint64_t coverIntentGeneration() const { return coverIntentGeneration_; }

    // Each setter saves all settings, also when the value did not change.
    void setEnabled(bool value);
    void setArtist(std::string value);
    void setAlbum(std::string value);
    void setAlbumArtist(std::string value);
    void setYear(std::string value);
    void setGenre(std::string value);
    void setWork(std::string value);
    void setComment(std::string value);
    // Notifies only when it is another object; neither saves nor writes the file.
    void setCoverImage(CoverPicture image);

    // Writes the eight settings, unless loading.
    void save();
    // Back to the defaults: off, empty texts, this year, no cover.
    void reset();
    // Forgets the cover and deletes its file; a picture still being loaded is dropped.
    void removeCover();

    // A dropped picture: take a ticket when it arrives, and hand the loaded
    // picture in with it. A cover removed or dropped in between makes the
    // late one count for nothing (false). Otherwise it is scaled to at most
    // coverMaxSide, becomes the cover and is written to the cover file.
    std::uint64_t beginCoverIntent();
    bool completeCoverIntent(std::uint64_t ticket, const CoverPicture& picture);

    // The picture itself when its larger side is at most maxSide; otherwise a
    // proportionally reduced copy whose larger side is maxSide.
    static CoverPicture scaledCover(const CoverPicture& image, int maxSide);
    // Writes the picture as JPEG to the cover file; failures are ignored.
    void writeCoverFile(const CoverPicture& image) const;

    // The observation lasts as long as the returned token.
    std::shared_ptr<void> observe(Observer observer);

    // Where the builders read from; none: TarvelloTestEnvironment's.
    struct Store {
        std::shared_ptr<Defaults> defaults;
        std::optional<std::filesystem::path> supportDirectory;
    };

    // The ID3v2.3 tag of the settings; none when tags are off or no frame results.
    static std::optional<std::vector<std::uint8_t>> id3v2TagFromSettings(const Store& store = {});
    // Items for MPEG-4 output; empty when tags are off.
    static MPEG4MetadataItems mpeg4ItemsFromSettings(const Store& store = {});
    // RIFF INFO fields for WAV output; empty when tags are off.
    static std::map<std::string, std::string> riffInfoEntries(const Store& store = {});

    // The tags of a source file; empty when it cannot be read. Never throws.
    static SourceTags readSourceTags(const std::filesystem::path& source, int trackIndex = -1);
    // readSourceTags as MPEG-4 items (the title too).
    static MPEG4MetadataItems sourceMetadataItems(const std::filesystem::path& source, int trackIndex = -1);

    // The ID3v2.3 tag (UTF-16 text frames, COMM, APIC) of the tags; none when
    // no frame results. The tag's size field cannot express 256 MiB of
    // frames: then the picture is left out, and when even that is too much,
    // there is no tag.
    static std::optional<std::vector<std::uint8_t>> id3v2Tag(const SourceTags& tags);

    // The current calendar year as decimal digits.
    static std::string currentYear();

private:
    void load();
    void assignText(std::string& field, std::string value, Property property);
    void notify(Property property);
    std::filesystem::path coverPath() const;

    std::shared_ptr<Defaults> defaults_;
    std::filesystem::path supportDirectory_;
    bool enabled_ = false;
    std::string artist_;
    std::string album_;
    std::string albumArtist_;
    std::string year_;
    std::string genre_;
    std::string work_;
    std::string comment_;
    CoverPicture coverImage_;
    bool isLoading_ = true;
    std::uint64_t coverIntentGeneration_ = 0;
    std::vector<std::weak_ptr<Observer>> observers_;
};

}  // namespace tarvello
