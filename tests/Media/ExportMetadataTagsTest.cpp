/*
 * Checks how tags travel between files, stored settings and exports. A SourceTags value becomes
 * ID3v2 bytes directly, while the settings builders read the same kind of values from a defaults
 * suite plus a cover.jpg in a folder, and the two routes must agree byte for byte. The
 * MetadataTags model is the writing side of that store: its setters save and notify, and a second
 * model over the same suite and folder must see the result. Reading is tested last, on files
 * tagged through the MP3 writer and by ffmpeg. Tests on the fixture share no state, since suite
 * and folder are made anew for each.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Media/ExportWriterSupport.h"
#include "Media/WavTestFixtures.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Media/CoverImage.h"
#include "Tarvello/Media/Export/MP3Writer.h"
#include "Tarvello/Media/Export/MetadataTags.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;

// The member pointer picks the one text field to fill; the others stay unset, so an expected tag
// holds a single frame.
SourceTags withText(std::optional<std::string> SourceTags::*field, std::string text) {
    SourceTags tags;
    tags.*field = std::move(text);
    return tags;
}

CoverPicture picture(int width, int height) {
    auto image = std::make_shared<RGBAImage>();
    image->width = width;
    image->height = height;
    // Widening the first factor makes the whole product std::size_t, so a large picture cannot
    // overflow int.
    image->pixels.assign(std::size_t(width) * height * 4, 0);
    for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
        // Red counts pixels modulo 251 and so fits a byte: pixel 250 gets 250, pixel 251 starts
        // again at 0. Green and blue stay 0.
        image->pixels[i] = std::uint8_t(i / 4 % 251);
        image->pixels[i + 3] = 255;
    }
    return image;
}

TEST(ID3Tag, BytesOfTheSmallestTags) {
    // The size 0x13 is 19: a 10-byte frame header plus 9 bytes of content, which are the encoding
    // byte, the two-byte order mark and three UTF-16 units. The tag's own 10-byte header is not
    // counted.
    ByteVector artist = Bytes()
                            .ascii("ID3").u8(3).u8(0).u8(0).be32(0x13)
                            .ascii("TPE1").be32(9).u8(0).u8(0)
                            .u8(1).u8(0xFF).u8(0xFE).ascii("a").u8(0).ascii("b").u8(0).ascii("c").u8(0);
    EXPECT_EQ(MetadataTags::id3v2Tag(withText(&SourceTags::artist, "abc")), std::optional(artist));

    auto comment = *MetadataTags::id3v2Tag(withText(&SourceTags::comment, "x"));
    EXPECT_EQ(std::string(comment.begin() + 10, comment.begin() + 14), "COMM");
    // Offset 20 skips the tag header and the frame header. The content is the encoding, the
    // language "und", an empty description with its own order mark and two-byte terminator, then
    // the order mark of the text itself.
    EXPECT_EQ(ByteVector(comment.begin() + 20, comment.begin() + 30),
              (ByteVector{0x01, 'u', 'n', 'd', 0xFF, 0xFE, 0x00, 0x00, 0xFF, 0xFE}));

    // Outside the basic plane as a surrogate pair, low byte first.
    auto clef = *MetadataTags::id3v2Tag(withText(&SourceTags::title, "\xF0\x9D\x84\x9E"));
    // The input is U+1D11E. Less 0x10000 that leaves 0xD11E, whose upper ten bits 0x34 give D834
    // and whose lower ten 0x11E give DD1E.
    EXPECT_EQ(ByteVector(clef.end() - 4, clef.end()), (ByteVector{0x34, 0xD8, 0x1E, 0xDD}));

    SourceTags png;
    png.artwork = ByteVector{0x89, 'P', 'N', 'G', 1, 2};
    png.artworkIsPNG = true;
    auto apic = *MetadataTags::id3v2Tag(png);
    EXPECT_EQ(std::string(apic.begin() + 10, apic.begin() + 14), "APIC");
    // The type string starts at 21, after the encoding byte at 20, and ends at 30 with a single
    // zero byte. Picture type 3 and an empty description follow before the image data.
    EXPECT_EQ(std::string(apic.begin() + 21, apic.begin() + 30), "image/png");
    EXPECT_EQ(ByteVector(apic.begin() + 30, apic.end()), (ByteVector{0, 3, 0, 0x89, 'P', 'N', 'G', 1, 2}));

    // No tag at all, rather than a header without frames; a field holding empty text counts as
    // absent.
    EXPECT_FALSE(MetadataTags::id3v2Tag(SourceTags{}));
    EXPECT_FALSE(MetadataTags::id3v2Tag(withText(&SourceTags::title, "")));
    EXPECT_TRUE(SourceTags{}.isEmpty());
}

// The 28-bit size cannot state 256 MiB of frames: the picture is left out then,
// never a size that wraps.
TEST(ID3Tag, PictureLeftOutWhereTheSizeFieldEnds) {
    constexpr std::size_t maxFrames = 0x0FFFFFFF;
    const std::size_t artistFrame = 10 + 3 + 2 * 3;
    const std::size_t pictureOverhead = 10 + 1 + 10 + 1 + 1 + 1;  // header, encoding, "image/jpeg\0", type, description
    SourceTags tags = withText(&SourceTags::artist, "abc");
    tags.artwork.emplace();
    // Room for one byte more than the first case needs, so that the later push_back does not move
    // a buffer of about 256 MiB.
    tags.artwork->reserve(maxFrames - artistFrame - pictureOverhead + 1);
    // 268,435,455 less 19 for the artist frame and 24 for the picture's overhead leaves
    // 268,435,412 image bytes, the most that still fits.
    tags.artwork->resize(maxFrames - artistFrame - pictureOverhead, 0xAB);
    auto full = MetadataTags::id3v2Tag(tags);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 10 + maxFrames);
    // The size is stored seven bits to a byte with the top bit clear, so four times 0x7F is the
    // largest value it can state.
    EXPECT_EQ(ByteVector(full->begin() + 6, full->begin() + 10), (ByteVector{0x7F, 0x7F, 0x7F, 0x7F}));
    // Frees the first tag before the next is built, to keep the peak memory down.
    full.reset();

    tags.artwork->push_back(0xAB);
    auto without = MetadataTags::id3v2Tag(tags);
    ASSERT_TRUE(without);
    // Only the picture goes: one byte too many must leave the artist frame exactly as it is in a
    // tag without artwork.
    EXPECT_EQ(*without, *MetadataTags::id3v2Tag(withText(&SourceTags::artist, "abc")));
}

// Gives each test a defaults suite and a folder of its own, so stored tags and cover files cannot
// leak from one test into another.
class MetadataTagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part keeps test runs at the same time apart; TearDown removes the suite again
        // by this name.
        defaults_ = Defaults::suite("de.morvane.Tarvello.tests.tags." + makeUUIDString());
        store_ = {defaults_, dir_.path()};
    }
    void TearDown() override { Defaults::removeSuite(defaults_->suiteName()); }
    TempDir dir_;
    std::shared_ptr<Defaults> defaults_;
    MetadataTags::Store store_;
};

TEST_F(MetadataTagsTest, BuildersFollowTheStoredSettings) {
    SourceTags tags = everyTag();
    tags.title.reset();  // the settings have none
    tags.year = "";      // stored empty: left out by every builder
    // Keys and fields do not match by name throughout: "tags.work" holds the grouping. The loop
    // dereferences each field, so all seven must be set, if only to empty text.
    for (auto [key, field] : {std::pair{"tags.artist", &SourceTags::artist}, {"tags.album", &SourceTags::album},
                              {"tags.albumArtist", &SourceTags::albumArtist}, {"tags.year", &SourceTags::year},
                              {"tags.genre", &SourceTags::genre}, {"tags.work", &SourceTags::grouping},
                              {"tags.comment", &SourceTags::comment}})
        defaults_->set(key, *(tags.*field));
    writeBytes(dir_ / "cover.jpg", *tags.artwork);

    // Values and cover are already stored here, yet all three builders stay empty until
    // "tags.enabled" is true.
    EXPECT_FALSE(MetadataTags::id3v2TagFromSettings(store_));
    EXPECT_TRUE(MetadataTags::mpeg4ItemsFromSettings(store_).empty());
    EXPECT_TRUE(MetadataTags::riffInfoEntries(store_).empty());

    defaults_->set("tags.enabled", true);
    std::map<std::string, std::string> info{
        {"IART", *tags.artist}, {"IPRD", *tags.album}, {"IGNR", *tags.genre}, {"ICMT", *tags.comment}};
    // The map is compared whole, so album artist and grouping must not turn up under some other
    // chunk name.
    EXPECT_EQ(MetadataTags::riffInfoEntries(store_), info);

    MPEG4MetadataItems items = MetadataTags::mpeg4ItemsFromSettings(store_);
    std::vector<std::pair<std::string, std::string>> texts{{"artist", *tags.artist}, {"album", *tags.album},
                                                           {"album_artist", *tags.albumArtist}, {"genre", *tags.genre},
                                                           {"grouping", *tags.grouping}, {"comment", *tags.comment}};
    // A vector of pairs also fixes the order of the entries.
    EXPECT_EQ(items.texts, texts);
    EXPECT_EQ(items.cover, *tags.artwork);
    EXPECT_FALSE(items.coverIsPNG);
    // The stored empty year and the missing title must give the same bytes as the struct built by
    // hand.
    EXPECT_EQ(MetadataTags::id3v2TagFromSettings(store_), MetadataTags::id3v2Tag(tags));
}

TEST_F(MetadataTagsTest, ModelLoadsSavesAndNotifiesOnChange) {
    {
        MetadataTags tags(defaults_, dir_.path());
        EXPECT_FALSE(tags.enabled());
        EXPECT_EQ(tags.year(), MetadataTags::currentYear());
        EXPECT_FALSE(tags.coverImage());
        EXPECT_FALSE(tags.isLoading());
        EXPECT_FALSE(defaults_->storedObject("tags.artist"));  // loading writes nothing

        std::vector<MetadataTags::Property> seen;
        auto token = tags.observe([&](MetadataTags::Property p) { seen.push_back(p); });
        tags.setArtist("A");
        // Setting an equal value must not notify again, so seen holds artist only once.
        tags.setArtist("A");
        tags.setEnabled(true);
        EXPECT_EQ(seen, (std::vector{MetadataTags::Property::artist, MetadataTags::Property::enabled}));
        EXPECT_EQ(defaults_->string("tags.artist"), "A");
        EXPECT_EQ(defaults_->string("tags.year"), MetadataTags::currentYear());  // all eight at once

        // Removes a key behind the model's back. The next save must write it again, which it would
        // not if an unchanged value made the setter return early.
        defaults_->remove("tags.comment");
        tags.setArtist("A");  // unchanged, still saved
        EXPECT_EQ(defaults_->string("tags.comment"), "");
    }
    // A new model has only the suite and the folder to go by, so these values prove what was
    // stored.
    MetadataTags again(defaults_, dir_.path());
    EXPECT_TRUE(again.enabled());
    EXPECT_EQ(again.artist(), "A");

    again.reset();
    EXPECT_FALSE(again.enabled());
    EXPECT_EQ(again.artist(), "");
    // reset must also reach the store; otherwise the next model would load the old values.
    EXPECT_EQ(defaults_->boolean("tags.enabled"), false);
    EXPECT_EQ(defaults_->string("tags.artist"), "");
}

// A dropped picture is scaled, shown and kept in the cover file; one that
// arrives after the cover was removed is dropped.
TEST_F(MetadataTagsTest, CoverIntentsScaleKeepAndDropLatePictures) {
    MetadataTags tags(defaults_, dir_.path());
    int coverChanges = 0;
    auto token = tags.observe([&](MetadataTags::Property p) { coverChanges += p == MetadataTags::Property::coverImage; });

    auto wide = picture(2000, 1000);
    // The ticket is taken before the picture is ready, and completing it tells whether it still
    // counts.
    auto ticket = tags.beginCoverIntent();
    ASSERT_TRUE(tags.completeCoverIntent(ticket, wide));
    ASSERT_TRUE(tags.coverImage());
    // 2000 by 1000 is halved to fit 1000, so the sides keep their ratio.
    EXPECT_EQ(tags.coverImage()->width, 1000);
    EXPECT_EQ(tags.coverImage()->height, 500);
    EXPECT_EQ(coverChanges, 1);
    tags.setCoverImage(tags.coverImage());
    EXPECT_EQ(coverChanges, 1);  // the same object

    auto small = picture(300, 200);
    // A picture already within the limit comes back as the same object, not as a copy.
    EXPECT_EQ(MetadataTags::scaledCover(small, 1000), small);

    MetadataTags reloaded(defaults_, dir_.path());
    ASSERT_TRUE(reloaded.coverImage());
    EXPECT_EQ(reloaded.coverImage()->width, 1000);
    EXPECT_EQ(reloaded.coverImage()->height, 500);

    // The order matters: the ticket must be older than the removal, which makes it void.
    auto late = tags.beginCoverIntent();
    tags.removeCover();
    EXPECT_FALSE(tags.completeCoverIntent(late, small));
    EXPECT_FALSE(tags.coverImage());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "cover.jpg"));
}

// A cover kept at the largest width the program keeps loads at every height,
// its rows where they were: the decoder's scaler writes past a picture packed
// tight, which ended the program at its start.
TEST_F(MetadataTagsTest, AStoredCoverLoadsAtTheWidthItIsKeptAt) {
    for (int height : {500, 563}) {
        SCOPED_TRACE(height);
        auto ramp = std::make_shared<RGBAImage>();
        ramp->width = 1000;
        ramp->height = height;
        ramp->pixels.resize(std::size_t(1000) * height * 4);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 1000; ++x) {
                std::uint8_t* pixel = &ramp->pixels[(std::size_t(y) * 1000 + x) * 4];
                // Red rises from 0 to 255 across the row and green from 0 to 255 down the picture,
                // so shifted rows or columns show up as wrong values.
                pixel[0] = std::uint8_t(x * 255 / 999);
                pixel[1] = std::uint8_t(y * 255 / (height - 1));
                pixel[2] = 128;
                pixel[3] = 255;
            }
        writeBytes(dir_ / "cover.jpg", encodeJPEG(*ramp, 1));

        MetadataTags tags(defaults_, dir_.path());
        ASSERT_TRUE(tags.coverImage());
        const RGBAImage& loaded = *tags.coverImage();
        ASSERT_EQ(loaded.width, 1000);
        ASSERT_EQ(loaded.height, height);
        // Equal sizes mean rows without padding, and the loop below relies on that to index both
        // pictures alike.
        ASSERT_EQ(loaded.pixels.size(), ramp->pixels.size());
        double difference = 0;
        for (std::size_t i = 0; i < loaded.pixels.size(); ++i)
            difference += std::abs(int(loaded.pixels[i]) - int(ramp->pixels[i]));
        // JPEG is lossy, so the mean difference per byte is bounded instead of asking for equal
        // pixels.
        EXPECT_LT(difference / double(loaded.pixels.size()), 3.0);
        for (int y : {0, height - 1}) {
            // The last pixel of the first and last rows is checked by itself, as the mean would
            // hide a little damage at the edges. Green should be near 0 in the first and near 255
            // in the last.
            const std::uint8_t* last = &loaded.pixels[(std::size_t(y) * 1000 + 999) * 4];
            EXPECT_NEAR(last[0], 255, 6);
            EXPECT_NEAR(last[1], y * 255 / (height - 1), 6);
        }
    }
}

// Tags written by us and by ffmpeg into MP3, MPEG-4 and WAV come back; a file
// that cannot be read gives empty tags.
TEST_F(MetadataTagsTest, SourceTagsFromFiles) {
    SourceTags written = everyTag();

    auto wav = dir_ / "in.wav";
    FixtureRecipe recipe;
    recipe.sampleRate = 44100;
    recipe.frames = 4410;
    makeMediaFixture(wav, recipe);
    AudioExporter::MP3WriterParameters p;
    p.source = wav;
    p.url = dir_ / "tagged.mp3";
    p.sourceSampleRate = 44100;
    p.id3Tag = MetadataTags::id3v2Tag(written);
    AudioExporter::writeMP3(p);
    EXPECT_EQ(MetadataTags::readSourceTags(p.url), written);

    auto png = dir_ / "cover.png";
    ASSERT_TRUE(runFFmpeg({"-f", "lavfi", "-i", "color=c=red:s=8x8", "-frames:v", "1", png.string()}));
    auto m4a = dir_ / "tagged.m4a";
    // The attached_pic disposition marks the PNG stream as cover art instead of an ordinary video
    // track.
    ASSERT_TRUE(runFFmpeg({"-i", wav.string(), "-i", png.string(), "-map", "0", "-map", "1", "-c:a", "aac", "-c:v",
                           "png", "-disposition:v", "attached_pic", "-metadata", "title=", "-metadata",
                           "artist=M4A Artist", "-metadata", "album_artist=M4A Band", "-metadata", "date=2021",
                           "-metadata", "grouping=G", m4a.string()}));
    SourceTags fromM4A = MetadataTags::readSourceTags(m4a);
    // An empty title must read back as no title, not as empty text.
    EXPECT_FALSE(fromM4A.title);
    EXPECT_EQ(fromM4A.artist, "M4A Artist");
    EXPECT_EQ(fromM4A.albumArtist, "M4A Band");
    EXPECT_EQ(fromM4A.year, "2021");
    EXPECT_EQ(fromM4A.grouping, "G");
    ASSERT_TRUE(fromM4A.artwork);
    EXPECT_TRUE(fromM4A.artworkIsPNG);
    MPEG4MetadataItems items = MetadataTags::sourceMetadataItems(m4a);
    EXPECT_TRUE(items.coverIsPNG);
    // With no title, artist leads the list.
    EXPECT_EQ(items.texts.front(), (std::pair<std::string, std::string>{"artist", "M4A Artist"}));

    auto info = dir_ / "info.wav";
    ASSERT_TRUE(runFFmpeg({"-i", wav.string(), "-c", "copy", "-metadata", "title=Take 4", "-metadata",
                           "comment=Room tone", info.string()}));
    SourceTags fromWAV = MetadataTags::readSourceTags(info);
    EXPECT_EQ(fromWAV.title, "Take 4");
    EXPECT_EQ(fromWAV.comment, "Room tone");

    auto garbage = dir_ / "garbage.mp3";
    writeText(garbage, "not audio at all");
    EXPECT_TRUE(MetadataTags::readSourceTags(garbage).isEmpty());
    EXPECT_TRUE(MetadataTags::sourceMetadataItems(dir_ / "missing.wav").empty());
    auto fifo = dir_ / "pipe.mp3";
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so a
    // reader that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(MetadataTags::readSourceTags(fifo).isEmpty());  // refused, not waited on
}

}  // namespace
}  // namespace tarvello
