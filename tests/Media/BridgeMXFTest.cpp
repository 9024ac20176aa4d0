/*
 * Writes small MXF files through the DNx bridge and reads them back through the bridge, the media
 * layer and outside tools to check arguments, sound, timecode, colour and descriptor entries. The
 * tests that edit descriptors start from one plain file: it is written, loaded as bytes and split
 * into the items of its header metadata, whose fill the tests then rearrange to give an edit more
 * or less room. Such edits work in place, so file length and coded pictures must stay the same. A
 * writer is used in the order open, write, finish, close; finishing completes the file, while
 * closing releases the writer whether or not it was finished.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Platform/Media/MediaAsset.h"
#include "Platform/Media/SampleReader.h"
#include "Tarvello/Bridges/FFmpeg/DNxBridge.h"
#include "Tarvello/Bridges/FFmpeg/MXFFieldDominance.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

extern "C" {
#include <libavutil/mastering_display_metadata.h>
}

namespace tarvello {
namespace {

using testing::TempDir;

// Two 1080i50 frames coded bottom field first, in an MXF file whose writer was
// told the field order (or not, with 0).
void writeBottomFirstMXF(const std::filesystem::path& path, int fieldOrder) {
    // The options are set by position: the fourth is the start timecode, the fifth the field
    // order. A change in the order of the struct's members has to be carried through to each such
    // list in these tests.
    dnx_mxf_options options{2, 2, 2, nullptr, fieldOrder, 0, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0};
    // 1080i50 means 25 frames of two fields each, hence the rate 25/1. Channels, sample rate and
    // depth are 0, which leaves the file without a sound track.
    dnx_mxf_writer* writer = dnx_mxf_open(path.c_str(), 1920, 1080, 25, 1, 0, 0, 0, 0, &options);
    ASSERT_NE(writer, nullptr) << dnx_last_error();
    dnx_encoder* encoder = dnx_open(1920, 1080, 25, 1, 4);
    ASSERT_NE(encoder, nullptr) << dnx_last_error();
    std::vector<std::uint8_t> y, cb, cr;
    for (int i = 0; i < 2; ++i) {
        testing::fillTestPicture(1920, 1080, i, y, cb, cr);
        const std::uint8_t* frame = nullptr;
        std::int32_t frameSize = 0;
        // Chroma rows hold 960 samples, half the luma width. The coded frame goes to the writer
        // before the next encode sets the pointer anew, and nothing here frees it.
        ASSERT_EQ(dnx_encode(encoder, y.data(), 1920, cb.data(), 960, cr.data(), 960, i, &frame, &frameSize), 0);
        ASSERT_EQ(dnx_mxf_write_video(writer, frame, frameSize, i, 1), 0);
    }
    dnx_close(encoder);
    // Finishing has to come before closing, which on its own would leave the file without its
    // trailer.
    EXPECT_EQ(dnx_mxf_finish(writer), 0) << dnx_last_error();
    dnx_mxf_close(writer);
}

std::string mxfFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators skip no white space, so the string holds each byte of the file as it
    // is. A file that cannot be opened gives an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The KLV items of an MXF file's header metadata, the primer first.
struct MXFHeaderItem {
    // start + size is where the next item begins, while `value` points past the key and the length
    // field.
    std::size_t start = 0, value = 0, size = 0;  // size: the key to the end of the value
    bool fill = false;
};
// Takes the partition pack at byte 0, reads from it how many bytes of header metadata follow,
// skips the fill after the pack and walks from item to item through that many bytes. Bytes are
// fetched with at(), so a file that ends too early throws std::out_of_range instead of being read
// past its end. A file with anything before its first pack does not fit this walk.
std::vector<MXFHeaderItem> mxfHeaderItems(const std::string& b) {
    // The step through uint8_t matters where char is signed: 0x83 would otherwise turn into a huge
    // std::size_t.
    auto byte = [&](std::size_t at) { return std::size_t(std::uint8_t(b.at(at))); };
    auto item = [&](std::size_t at) {
        MXFHeaderItem found;
        found.start = at;
        // The length follows the 16-byte key. Below 0x80 the byte is the length itself; otherwise
        // its low seven bits say how many big-endian length bytes follow. For 83 00 00 02, three
        // bytes give the length 2, the header grows from 17 to 20 and the whole item takes 22
        // bytes.
        std::size_t length = byte(at + 16), header = 17;
        if (length & 0x80) {
            const std::size_t bytes = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | byte(at + 17 + i);
            header += bytes;
        }
        found.value = at + header;
        found.size = header + length;
        // Four bytes of the key tell fill from other items; the bytes before them are not
        // compared.
        found.fill = byte(at + 8) == 0x03 && byte(at + 9) == 0x01 && byte(at + 10) == 0x02 && byte(at + 11) == 0x10;
        return found;
    };
    const MXFHeaderItem pack = item(0);
    std::size_t headerBytes = 0;
    for (std::size_t i = 0; i < 8; ++i) headerBytes = headerBytes << 8 | byte(pack.value + 32 + i);  // HeaderByteCount
    // The pack starts at byte 0, so its size is also the offset of what follows it.
    std::size_t at = pack.size;
    while (item(at).fill) at += item(at).size;
    std::vector<MXFHeaderItem> items;
    // The end is fixed before the walk and counts from the primer, not from the fill skipped
    // above. Each step adds the size of the item just read, at least 17 bytes, so the walk moves
    // on even over an empty value. Fill inside the counted bytes becomes an item too, which lets
    // the tests find it as the last one.
    for (const std::size_t end = at + headerBytes; at < end; at += items.back().size) items.push_back(item(at));
    return items;
}

// Two 1080i frames in an MXF file that states no field order, its bytes and
// the items of its header metadata.
struct PlainMXF {
    std::filesystem::path path;
    std::string bytes;
    // The offsets in `items` point into `bytes`, so the two belong together and describe the file
    // before any edit.
    std::vector<MXFHeaderItem> items;
};
PlainMXF writePlainMXF(const TempDir& dir) {
    PlainMXF plain{dir / "plain.mxf", {}, {}};
    writeBottomFirstMXF(plain.path, 0);
    plain.bytes = mxfFileBytes(plain.path);
    plain.items = mxfHeaderItems(plain.bytes);
    return plain;
}

// An existing file is replaced. The stream is closed on return, so a caller can edit or probe the
// file straight away.
void writeMXFBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// A fill item of `size` bytes in all, its length in four bytes.
std::string mxfFillItem(std::size_t size) {
    // The length 16 is given because the key contains zero bytes, at which a plain C string would
    // end.
    std::string fill("\x06\x0E\x2B\x34\x01\x01\x01\x02\x03\x01\x02\x10\x01\x00\x00\x00", 16);
    // 20 is the key of 16 bytes plus four for the length, so `size` must be at least 20 or the
    // unsigned subtraction wraps. A size of 22 leaves two value bytes, and the length reads 83 00
    // 00 02.
    const std::size_t value = size - 20;
    fill += {char(0x83), char(value >> 16), char(value >> 8), char(value)};
    return fill + std::string(value, '\0');
}

TEST(BridgeMXF, OpeningChecksArgumentsTimecodeAndDepth) {
    TempDir dir;
    auto path = (dir / "out.mxf").string();
    struct Case {
        const char* timecode;
        int fpsNum, fpsDen;
        int channels;
        int rate;
        int bits;
        const char* error;  // empty: opens
    };
    // A semicolon before the frames is taken at 30000/1001, while a one-digit hour, a dot or three
    // frame digits are refused. The fifth case has a rate with a zero denominator.
    const Case cases[] = {
        {"", 25, 1, 2, 48000, 32, "dnx_mxf_open: MXF-Ton nur mit 16 oder 24 Bit (angefordert: 32) — DNX_ERR_UNSUPPORTED_DEPTH"},
        {"", 25, 1, 0, 0, 32, ""},  // without sound neither depth nor rate is checked
        {"", 25, 1, 2, 0, 24, "dnx_mxf_open: ungueltige Audio-Samplerate"},
        {"", 25, 1, -1, 48000, 24, "dnx_mxf_open: ungueltige Argumente"},
        {"", 25, 0, 0, 0, 0, "dnx_mxf_open: ungueltige Argumente"},
        {"01:00:00;00", 30000, 1001, 2, 48000, 16, ""},
        {"1:00:00:00", 25, 1, 0, 0, 0, "dnx_mxf_open: ungueltiger Start-Timecode"},
        {"01:00:00.00", 25, 1, 0, 0, 0, "dnx_mxf_open: ungueltiger Start-Timecode"},
        {"10:00:00:115", 25, 1, 0, 0, 0, "dnx_mxf_open: ungueltiger Start-Timecode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timecode + std::string(" ") + std::to_string(c.bits));
        dnx_mxf_options options{2, 2, 2, c.timecode, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0};
        dnx_mxf_writer* writer = dnx_mxf_open(path.c_str(), 256, 144, c.fpsNum, c.fpsDen, 1, c.channels, c.rate, c.bits, &options);
        if (*c.error) {
            EXPECT_EQ(writer, nullptr);
            EXPECT_STREQ(dnx_last_error(), c.error);
        } else {
            EXPECT_NE(writer, nullptr) << dnx_last_error();
        }
        // In the refused cases the writer is null here, so closing is also tried on null.
        dnx_mxf_close(writer);  // without finishing: no trailer, no crash
    }
    // What the picture states is checked too: the part shown lies in the raster,
    // the library's HDR records have its sizes and the light levels fit 16 bits.
    const AVMasteringDisplayMetadata display{};
    AVContentLightMetadata light{1000, 400};
    AVContentLightMetadata bright{70000, 400};
    // In the raster of 256x144 the first part ends at 248 and 140 and fits; a width of 250 from 8
    // would end at 258. An empty height and a negative offset are refused as well. 0x0 at 0,0
    // states no part at all, so the last two cases get past that check to their own error.
    struct Shown {
        int width, height, x, y;
        const std::uint8_t* display;
        int displaySize;
        const AVContentLightMetadata* light;
        const char* error;  // empty: opens
    } shown[] = {
        {240, 136, 8, 4, nullptr, 0, nullptr, ""},
        {256, 144, 0, 0, reinterpret_cast<const std::uint8_t*>(&display), int(sizeof display), &light, ""},
        {250, 136, 8, 4, nullptr, 0, nullptr, "dnx_mxf_open: ungueltiger Bildausschnitt"},
        {240, 0, 8, 4, nullptr, 0, nullptr, "dnx_mxf_open: ungueltiger Bildausschnitt"},
        {240, 136, -1, 4, nullptr, 0, nullptr, "dnx_mxf_open: ungueltiger Bildausschnitt"},
        {0, 0, 0, 0, reinterpret_cast<const std::uint8_t*>(&display), 3, nullptr,
         "dnx_mxf_open: Mastering-Display-Angaben in falscher Groesse"},
        {0, 0, 0, 0, nullptr, 0, &bright, "dnx_mxf_open: ungueltige Lichtwerte"},
    };
    for (const auto& c : shown) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.error);
        // The HDR records travel as raw bytes with a size, and null with size 0 means none.
        // `sizeof light` measures the record declared above, not the pointer c.light, which would
        // give the size of an address.
        dnx_mxf_options options{2, 2, 2, nullptr, 0, 0, 0, c.width, c.height, c.x, c.y, c.display, c.displaySize,
                                reinterpret_cast<const std::uint8_t*>(c.light), c.light ? int(sizeof light) : 0};
        dnx_mxf_writer* writer = dnx_mxf_open(path.c_str(), 256, 144, 25, 1, 1, 0, 0, 0, &options);
        EXPECT_EQ(writer == nullptr, *c.error != 0);
        if (*c.error) { EXPECT_STREQ(dnx_last_error(), c.error); }
        dnx_mxf_close(writer);
    }
    EXPECT_EQ(dnx_mxf_open_simple("", 256, 144, 25, 1, 1, 0, 0, 0), nullptr);
    EXPECT_STREQ(dnx_last_error(), "dnx_mxf_open: ungueltige Argumente");
    EXPECT_EQ(dnx_mxf_open_simple((dir / "no-such-folder" / "x.mxf").c_str(), 256, 144, 25, 1, 1, 0, 0, 0), nullptr);
    // rfind with position 0 can only match at the start, so this asks whether the text begins with
    // the prefix; what follows it is left open.
    EXPECT_EQ(std::string(dnx_last_error()).rfind("dnx_mxf_open (Datei anlegen): ", 0), 0u) << dnx_last_error();

    // Write order and the size limit of one sound write.
    dnx_mxf_writer* writer = dnx_mxf_open_simple(path.c_str(), 256, 144, 25, 1, 1, 2, 48000, 24);
    ASSERT_NE(writer, nullptr);
    std::uint8_t byte = 0;
    // At two channels of three bytes this count makes 2147483586 bytes, only 61 below the largest
    // 32-bit int, so the limit lies a little under that maximum. The refusal must come before the
    // data is read, as just one byte stands behind the pointer.
    EXPECT_EQ(dnx_mxf_write_audio(writer, &byte, 357913931, 0), -10);
    EXPECT_STREQ(dnx_last_error(), "dnx_mxf_write_audio: PCM-Paket ueberschreitet die Groessengrenze");
    EXPECT_EQ(dnx_mxf_write_video(writer, &byte, 0, 0, 1), -10);
    EXPECT_STREQ(dnx_last_error(), "dnx_mxf_write_video: ungueltige Argumente/Reihenfolge");
    // A sound track that never got sound: the trailer fails, and a second try is refused, not run.
    EXPECT_EQ(dnx_mxf_finish(writer), -8);
    EXPECT_EQ(std::string(dnx_last_error()).rfind("MXF-Writer (Trailer): ", 0), 0u) << dnx_last_error();
    // A failed finish is remembered by the writer and differs from a successful one, which may be
    // repeated further down.
    EXPECT_EQ(dnx_mxf_finish(writer), -10);
    EXPECT_STREQ(dnx_last_error(), "dnx_mxf_finish: Writer nach Fehler nicht mehr nutzbar");
    dnx_mxf_close(writer);

    writer = dnx_mxf_open_simple(path.c_str(), 256, 144, 25, 1, 1, 0, 0, 0);
    ASSERT_NE(writer, nullptr);
    dnx_encoder* encoder = dnx_open(256, 144, 25, 1, 0);
    std::vector<std::uint8_t> y, cb, cr;
    testing::fillTestPicture(256, 144, 0, y, cb, cr);
    const std::uint8_t* frame = nullptr;
    std::int32_t frameSize = 0;
    ASSERT_EQ(dnx_encode(encoder, y.data(), 256, cb.data(), 128, cr.data(), 128, 0, &frame, &frameSize), 0);
    EXPECT_EQ(dnx_mxf_write_video(writer, frame, frameSize, 0, 0), 0);
    dnx_close(encoder);
    // A refused call does not spoil the writer: finishing afterwards still succeeds.
    EXPECT_EQ(dnx_mxf_write_audio(writer, &byte, 1, 0), -10);  // no sound track
    EXPECT_EQ(dnx_mxf_finish(writer), 0) << dnx_last_error();
    // After a success, finishing again returns 0 and does no harm, but the writer takes no more
    // pictures.
    EXPECT_EQ(dnx_mxf_finish(writer), 0);
    EXPECT_EQ(dnx_mxf_write_video(writer, &byte, 1, 1, 1), -10);
    EXPECT_STREQ(dnx_last_error(), "dnx_mxf_write_video: ungueltige Argumente/Reihenfolge");
    dnx_mxf_close(writer);
    EXPECT_EQ(dnx_mxf_finish(nullptr), -10);
    EXPECT_STREQ(dnx_last_error(), "dnx_mxf_finish: Writer nicht offen");
}

// The muxer states no field order for DNx; the finished file's descriptor gets
// one, however little room the fill after the header metadata leaves.
TEST(BridgeMXF, ABottomFirstPictureIsStatedInTheDescriptorWhateverTheRoomLeft) {
    TempDir dir;
    // `plain` is bound to the path here, not to the whole struct, and the offsets in `items` refer
    // to `bytes`.
    const auto [plain, bytes, items] = writePlainMXF(dir);
    // The last item and the one before it are moved about below, and the primer must still stand
    // in front of them.
    ASSERT_GE(items.size(), 3u);
    const MXFHeaderItem fill = items.back(), last = items[items.size() - 2];
    ASSERT_TRUE(fill.fill);
    ASSERT_FALSE(last.fill);
    ASSERT_GE(fill.size, 22u + 17u);
    // Each variant only regroups bytes within the header metadata, so its byte count and the
    // position of all that follows stay true. A last fill of 100 bytes, for example, becomes one
    // of 78 and one of 22.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"roomy.mxf", bytes},
        // A fill of 22 bytes ends the metadata, another stands before it.
        {"short.mxf", bytes.substr(0, fill.start) + mxfFillItem(fill.size - 22) + mxfFillItem(22) +
                          bytes.substr(fill.start + fill.size)},
        // A set ends the metadata.
        {"none.mxf", bytes.substr(0, last.start) + bytes.substr(fill.start, fill.size) +
                         bytes.substr(last.start, last.size) + bytes.substr(fill.start + fill.size)},
    };
    // This is the starting point for the edits: unless the order is told, the probe reports tt
    // even for pictures coded bottom field first.
    EXPECT_EQ(testing::streamField(testing::probeMedia(plain), "video", 0, "field_order"), "tt") << "as the muxer says";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        writeMXFBytes(path, c.bytes);
        ASSERT_EQ(testing::streamField(testing::probeMedia(path), "video", 0, "field_order"), "tt");
        // Null means success; otherwise the returned text is the reason. As the probes below show,
        // 2 states bottom field first and 1 top field first.
        EXPECT_EQ(bridge::writeFieldDominance(path.c_str(), 2), nullptr);
        // An equal length shows that the new entry took its room from the fill and did not push
        // the pictures back.
        EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
        EXPECT_EQ(testing::streamField(testing::probeMedia(path), "video", 0, "field_order"), "tb");
        EXPECT_EQ(testing::mediaInfoField(path, "Video;%ScanType%|%ScanOrder%"), "Interlaced|BFF");
        EXPECT_EQ(MediaAsset::probe(path).firstTrack(TrackKind::video)->fieldOrder, FieldOrder::bottomFirst);
        // The packets are compared with those of the untouched file, as an edit in the wrong place
        // could damage them without changing the length.
        EXPECT_EQ(testing::readDNxPackets(path), testing::readDNxPackets(plain));
        // Stated once, the order is only changed in place.
        EXPECT_EQ(bridge::writeFieldDominance(path.c_str(), 1), nullptr);
        EXPECT_EQ(testing::streamField(testing::probeMedia(path), "video", 0, "field_order"), "tt");
        EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
    }
    // What is not such a file stays as it is.
    const auto text = dir / "text.mxf";
    writeMXFBytes(text, std::string(4096, 'x'));
    EXPECT_NE(bridge::writeFieldDominance(text.c_str(), 2), nullptr);
    // The content is compared, not just the length, since a refusal that came after a first write
    // would leave the length as it was.
    EXPECT_EQ(mxfFileBytes(text), std::string(4096, 'x'));

    // Through the writer itself.
    const auto told = dir / "told.mxf";
    writeBottomFirstMXF(told, 2);
    EXPECT_EQ(testing::mediaInfoField(told, "Video;%ScanType%|%ScanOrder%"), "Interlaced|BFF");
    // The writer states the order without making the file longer than the one that was told
    // nothing.
    EXPECT_EQ(std::filesystem::file_size(told), bytes.size());
}

// The light levels, which the muxer does not write, go into the descriptor
// with their labels in the primer, out of the fill the metadata holds: the
// last fill first, then the one after the primer; with no room the file
// stays as it was.
TEST(BridgeMXF, LightLevelsAreStatedInTheFillTheMetadataLeaves) {
    TempDir dir;
    const auto [plain, bytes, items] = writePlainMXF(dir);
    // With four items, the fill after the primer and the last fill are two different items with at
    // least one other between them.
    ASSERT_GE(items.size(), 4u);
    const MXFHeaderItem primerFill = items[1], fill = items.back();
    ASSERT_TRUE(primerFill.fill);
    ASSERT_TRUE(fill.fill);
    // Puts the file together again with both fills replaced and the items between them kept. The
    // two new parts must add up to `spare` bytes, or the stated size of the header metadata would
    // no longer be right; the cases below keep to this, with spare - 22 and 22, or 60 and spare -
    // 60.
    auto with = [&](const std::string& afterPrimer, const std::string& last) {
        return bytes.substr(0, primerFill.start) + afterPrimer +
               bytes.substr(primerFill.start + primerFill.size, fill.start - primerFill.start - primerFill.size) +
               last + bytes.substr(fill.start + fill.size);
    };
    const std::size_t spare = primerFill.size + fill.size;
    // An item no reader knows, which takes up room no edit may use.
    auto dark = [](std::size_t size) {
        std::string item = mxfFillItem(size);
        // This byte is one of the four that mark an item as fill. Changing it hides the room,
        // while the length stays valid and the item can still be stepped over.
        item[8] = 0x0F;
        return item;
    };
    // The second case leaves nearly all the room after the primer and just 22 bytes at the end.
    // The third leaves one fill of 60 bytes in all, which is too little, so the edit must be
    // refused.
    struct Case {
        const char* name;
        std::string bytes;
        bool stated;
    } cases[] = {
        {"roomy.mxf", bytes, true},
        {"split.mxf", with(mxfFillItem(spare - 22), mxfFillItem(22)), true},
        {"full.mxf", with(mxfFillItem(20 + 40), dark(spare - 60)), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        writeMXFBytes(path, c.bytes);
        const char* refused = bridge::writeContentLightLevel(path.c_str(), 1000, 400);
        EXPECT_EQ(refused == nullptr, c.stated) << (refused ? refused : "");
        const auto light = testing::pictureSideData(path);
        const auto found = light.find("Content light level metadata");
        // This has to end the test on a mismatch, because `found` is dereferenced below when light
        // levels are expected.
        ASSERT_EQ(found != light.end(), c.stated);
        if (c.stated) {
            EXPECT_EQ(found->second.value("max_content", 0), 1000);
            EXPECT_EQ(found->second.value("max_average", 0), 400);
            EXPECT_EQ(std::filesystem::file_size(path), bytes.size());
            EXPECT_EQ(testing::readDNxPackets(path), testing::readDNxPackets(plain));
            // Stated once, they are only changed in place.
            EXPECT_EQ(bridge::writeContentLightLevel(path.c_str(), 800, 200), nullptr);
            EXPECT_EQ(testing::pictureSideData(path)["Content light level metadata"].value("max_content", 0), 800);
            // An equal number of items shows that neither edit added an item or dropped one.
            EXPECT_EQ(mxfHeaderItems(mxfFileBytes(path)).size(), mxfHeaderItems(c.bytes).size());
        } else {
            // A refusal must leave each byte alone, so no part of the change may be written before
            // it is known that all of it fits.
            EXPECT_EQ(mxfFileBytes(path), c.bytes);
        }
    }
}

// The part of a picture shown is stated per field where the file holds fields.
TEST(BridgeMXF, TheShownPartOfAnInterlacedPictureIsStatedPerField) {
    TempDir dir;
    const auto plain = writePlainMXF(dir);
    // The values are width, height and the offset from left and top; 6 + 1908 and 4 + 1072 stay
    // within 1920x1080. Height and top offset are even, so they divide between the two fields as
    // 536 and 2 lines, and the next check expects them back in lines of the whole frame.
    EXPECT_EQ(bridge::writeDisplayRectangle(plain.path.c_str(), 1908, 1072, 6, 4), nullptr);
    EXPECT_EQ(testing::shownPictureArea(plain.path), "1908x1072+6+4");
    EXPECT_EQ(std::filesystem::file_size(plain.path), plain.bytes.size());
    EXPECT_NE(bridge::writeDisplayRectangle(plain.path.c_str(), 0, 1072, 6, 4), nullptr);
}

TEST(BridgeMXF, WrittenSoundReadsBackBitExactWithTimecodeAndColour) {
    TempDir dir;
    auto mxf = dir / "av.mxf";
    testing::DNxMXFRecipe recipe;
    recipe.frames = 5;  // 0.2 s: 9600 sample frames
    recipe.channels = 2;
    recipe.bits = 24;
    // The count has to match the length of the picture: 5 frames at 25 per second last 0.2 s, and
    // 0.2 s at 48000 is 9600.
    recipe.samples = testing::rampSamples(9600, 2, 24);
    recipe.timecode = "01:00:00:00";
    recipe.primaries = 1;
    recipe.transfer = 1;
    recipe.matrix = 1;
    ASSERT_EQ(testing::makeDNxMXF(mxf, recipe).size(), 5u);
    EXPECT_EQ(testing::ffmpegReadComplaints(mxf), "");

    // The start value -1 is neither of the expected answers, so the checks show that the probe
    // wrote both. The "x" in the timecode buffer below serves the same end.
    int hasVideo = -1, hasAudio = -1;
    EXPECT_EQ(dnx_probe_stream_types(mxf.c_str(), &hasVideo, &hasAudio), 0);
    EXPECT_EQ(hasVideo, 1);
    EXPECT_EQ(hasAudio, 1);
    EXPECT_EQ(dnx_count_audio_streams(mxf.c_str()), 1);
    int primaries = 0, transfer = 0, matrix = 0;
    char timecode[32] = "x";
    EXPECT_EQ(dnx_probe_video_info(mxf.c_str(), &primaries, &transfer, &matrix, timecode, sizeof timecode), 0);
    EXPECT_STREQ(timecode, "01:00:00:00");
    EXPECT_EQ(primaries, 1);
    EXPECT_EQ(transfer, 1);
    EXPECT_EQ(matrix, 1);

    // Raw packets: exactly the bytes written.
    dnx_audio_reader* reader = dnx_audio_open(mxf.c_str());
    ASSERT_NE(reader, nullptr) << dnx_last_error();
    EXPECT_EQ(dnx_audio_sample_kind(reader), 2);
    EXPECT_EQ(dnx_audio_bits(reader), 24);
    EXPECT_EQ(dnx_audio_channels(reader), 2);
    EXPECT_EQ(dnx_audio_sample_rate(reader), 48000);
    EXPECT_EQ(dnx_audio_is_float(reader), 0);
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* data = nullptr;
    std::int32_t size = 0, frames = 0;
    std::int64_t total = 0;
    while (dnx_audio_next(reader, &data, &size, &frames, nullptr) == 1) {
        // One sample frame is two channels of three bytes, so a packet must hold whole frames.
        EXPECT_EQ(size, frames * 6);
        bytes.insert(bytes.end(), data, data + size);
        total += frames;
    }
    dnx_audio_close(reader);
    // This also guards the loop below, which indexes `bytes` without a check: 9600 frames of 6
    // bytes give 57600 bytes.
    ASSERT_EQ(total, 9600);
    for (std::size_t i = 0; i < recipe.samples.size(); ++i) {
        // Each sample is three bytes, the lowest first.
        std::uint32_t packed = std::uint32_t(bytes[3 * i]) | (std::uint32_t(bytes[3 * i + 1]) << 8) |
                               (std::uint32_t(bytes[3 * i + 2]) << 16);
        // Moving the 24 bits to the top puts their sign bit in bit 31, and the shift back spreads
        // it. FF FF FF becomes 0xFFFFFF00 and then -1, where the packed value alone would read
        // 16777215.
        std::int32_t value = std::int32_t(packed << 8) >> 8;
        ASSERT_EQ(value, recipe.samples[i]) << "sample " << i;
    }

    // The media layer reads the same file: bit-exact floats, exact count, DNxHR code.
    EXPECT_EQ(countAudioFrames(mxf), 9600);
    auto decoded = SampleReader(mxf).readAll();
    ASSERT_EQ(decoded.size(), recipe.samples.size());
    // 8388608 is 2 to the power of 23, the full scale of 24-bit sound. A float holds each 24-bit
    // integer exactly and dividing by a power of two loses nothing, so the values are compared
    // without a tolerance.
    for (std::size_t i = 0; i < decoded.size(); ++i)
        ASSERT_EQ(decoded[i], float(recipe.samples[i]) / 8388608.0f) << "sample " << i;
    auto asset = MediaAsset::probe(mxf);
    ASSERT_NE(asset.firstTrack(TrackKind::video), nullptr);
    EXPECT_EQ(fourCharacterCodeString(asset.firstTrack(TrackKind::video)->fourCC), "AVdh");
    EXPECT_EQ(asset.timecode.value_or(""), "01:00:00:00");

    // Audio tail: the sound reaches 0.2 s, not 0.5 s; an end within the tolerance of 0 starts at the top.
    EXPECT_EQ(dnx_probe_audio_tail(mxf.c_str(), 0.19, 0.01), 1);
    EXPECT_EQ(dnx_probe_audio_tail(mxf.c_str(), 0.5, 0.01), 0);
    EXPECT_EQ(dnx_probe_audio_tail(mxf.c_str(), 0.005, 0.01), 1);
}

TEST(BridgeMXF, ReaderAndProbesOnOtherFiles) {
    TempDir dir;
    auto wav = dir / "s24.wav";
    testing::writePCMWav(wav, 44100, 1, 24, testing::rampSamples(1000, 1, 24));
    dnx_audio_reader* reader = dnx_audio_open(wav.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(dnx_audio_sample_kind(reader), 2);
    // The duration counts sample frames, not seconds: the file was written with 1000 of them.
    EXPECT_EQ(dnx_audio_duration(reader), 1000);
    dnx_audio_close(reader);
    EXPECT_EQ(dnx_audio_stream_index(nullptr), -1);

    testing::FixtureRecipe aac;
    aac.audioCodec = "aac";
    testing::makeMediaFixture(dir / "a.m4a", aac);
    // This file does have a sound track, so the error names the format; the file without sound
    // below gets a different text.
    EXPECT_EQ(dnx_audio_open((dir / "a.m4a").c_str()), nullptr);
    EXPECT_STREQ(dnx_last_error(), "Audiospur ist kein unterstuetztes PCM (little-endian 16/24/32/Float)");

    testing::DNxMXFRecipe silent;
    silent.frames = 2;
    ASSERT_EQ(testing::makeDNxMXF(dir / "v.mxf", silent).size(), 2u);
    EXPECT_EQ(dnx_audio_open((dir / "v.mxf").c_str()), nullptr);
    EXPECT_STREQ(dnx_last_error(), "Keine Audiospur vorhanden");
    // Without a sound track the tail probe fails with a code of its own, whereas counting the
    // tracks is no failure and gives 0.
    EXPECT_EQ(dnx_probe_audio_tail((dir / "v.mxf").c_str(), 1, 0), -3);
    EXPECT_EQ(dnx_count_audio_streams((dir / "v.mxf").c_str()), 0);
    // A missing file and an empty path are told apart: the first fails on opening, the second is
    // refused as an argument.
    EXPECT_EQ(dnx_probe_stream_types((dir / "missing.mxf").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(dnx_probe_stream_types("", nullptr, nullptr), -10);

    // A timecode only on the second stream still counts; a malformed one is ignored.
    for (auto [tag, expected] : {std::pair{"02:00:00:00", "02:00:00:00"}, std::pair{"10:00:00:00:00", ""}}) {
        auto mkv = dir / "tc.mkv";
        // The two maps fix the order, picture first and sound second, and the tag is set on the
        // sound stream alone. Two pictures at 25 per second last 0.08 s, which is also where the
        // sound is cut.
        ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-f", "lavfi", "-i",
                                        "sine=sample_rate=48000", "-map", "0:v", "-map", "1:a", "-frames:v", "2",
                                        "-t", "0.08", "-c:v", "mjpeg", "-c:a", "pcm_s16le", "-metadata:s:a:0",
                                        std::string("timecode=") + tag, mkv.string()}));
        // The buffer starts filled so that the malformed case shows it is emptied and not just
        // left alone. The colour values are not asked for, and null stands in for each of them.
        char buffer[32] = "junk";
        EXPECT_EQ(dnx_probe_video_info(mkv.c_str(), nullptr, nullptr, nullptr, buffer, sizeof buffer), 0);
        EXPECT_STREQ(buffer, expected);
    }
}

}  // namespace
}  // namespace tarvello
