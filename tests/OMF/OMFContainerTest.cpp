#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "BentoBuilder.h"
#include "TarvelloOMFHelper/Reader/AudioProbe.h"
#include "TarvelloOMFHelper/Reader/BentoContainer.h"
#include "TarvelloOMFHelper/Reader/OMFDocument.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using omftest::BentoBuilder;
using omftest::Bytes;
using testing::TempDir;

std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

// ---- Random-access file and readers ----

TEST(OMFRandomAccessFile, ReadsAreExactAndBoundedBySizeAtOpening) {
    TempDir dir;
    omftest::writeBytes(dir / "f", Bytes(10, 7));
    RandomAccessFile file(dir / "f");
    EXPECT_TRUE(file.read(10, 0).empty());
    EXPECT_EQ(errorText([&] { file.read(10, 1); }), "Read out of bounds (offset=10, length=1, fileSize=10).");
    EXPECT_EQ(errorText([&] { file.read(11, 0); }), "Read out of bounds (offset=11, length=0, fileSize=10).");
    EXPECT_EQ(errorText([&] { file.read(0, -1); }), "Malformed OMF/Bento file: negative read length");
    ASSERT_EQ(::truncate((dir / "f").c_str(), 4), 0);
    EXPECT_EQ(errorText([&] { file.read(2, 6); }), "Short read (expected 6 bytes, got 2).");
}

TEST(OMFRandomAccessFile, CopiesNeverReplaceAndCheckEveryRangeFirst) {
    TempDir dir;
    Bytes content(10 * 1024 * 1024 + 3);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 31);
    omftest::writeBytes(dir / "src", content);
    RandomAccessFile file(dir / "src");
    using Segment = BentoValueSegment;
    std::vector<Segment> segments = {{{BentoStorage::Immediate{{1, 2}}}, false},
                                     {{BentoStorage::Offset{0, content.size()}}, true},
                                     {{BentoStorage::ReferenceList{3}}, false}};
    file.copy(segments, dir / "copy");
    auto copied = RandomAccessFile(dir / "copy").read(0, static_cast<std::int64_t>(content.size() + 2));
    EXPECT_EQ(copied[0], 1);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), copied.begin() + 2));

    EXPECT_THROW(file.copy(segments, dir / "copy"), std::system_error);  // exists
    fs::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_THROW(file.copy(segments, dir / "link"), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    segments.push_back({{BentoStorage::Offset{content.size() - 1, 2}}, false});
    EXPECT_THROW(file.copy(segments, dir / "late"), OMFIOError);
    EXPECT_FALSE(fs::exists(dir / "late"));
}

TEST(OMFByteReaders, OrdersBoundsAndText) {
    const OMFBytes bytes = {1, 2, 3, 4};
    EXPECT_EQ(OMFRead::u32(bytes, 0, OMFByteOrder::big), 0x01020304u);
    EXPECT_EQ(OMFRead::u32(bytes, 0, OMFByteOrder::little), 0x04030201u);
    EXPECT_EQ(OMFRead::u16(bytes, 2, OMFByteOrder::big), 0x0304);
    for (std::int64_t offset : {3, -1}) {
        EXPECT_EQ(errorText([&] { OMFRead::u16(bytes, offset, OMFByteOrder::big); }),
                  "Malformed OMF/Bento file: u16 beyond buffer");
    }
    EXPECT_EQ(errorText([&] { OMFRead::u16({1}, 0, OMFByteOrder::big); }), "Malformed OMF/Bento file: u16 beyond buffer");
    EXPECT_EQ(errorText([&] { OMFRead::i64(bytes, 0, OMFByteOrder::big); }), "Malformed OMF/Bento file: u64 beyond buffer");
    EXPECT_EQ(OMFRead::i32({0xFF, 0xFF, 0xFF, 0xFE}, 0, OMFByteOrder::big), -2);
    EXPECT_EQ(OMFRead::asciiCString({0x41, 0x42, 0x00, 0x43}), "AB");
    EXPECT_EQ(OMFRead::asciiCString({0xC3, 0xA9}), "\u00E9");
    EXPECT_EQ(OMFRead::asciiCString({0xE9}), "\u00E9");
    EXPECT_EQ(OMFRead::asciiCString({}), "");
}

// ---- Bento container ----

fs::path writeContainer(const TempDir& dir, const Bytes& bytes, const std::string& name = "c.bento") {
    omftest::writeBytes(dir / name, bytes);
    return dir / name;
}

TEST(BentoContainerReading, BothByteOrdersAndBothTableFormsGiveTheSameValues) {
    for (auto order : {OMFByteOrder::little, OMFByteOrder::big}) {
        for (int major : {1, 2}) {
            SCOPED_TRACE(std::to_string(major) + (order == OMFByteOrder::big ? " big" : " little"));
            TempDir dir;
            BentoBuilder builder(order, major);
            builder.add(100, "OMFI:OOBJ:ObjClass", BentoBuilder::text("HEAD"));
            builder.addSplit(100, "OMFI:TEST:Joined", Bytes{1, 2, 3, 4, 5, 6, 7}, 3);
            builder.add(101, "OMFI:TEST:Small", Bytes{9, 8});
            BentoContainer container(writeContainer(dir, builder.build()));
            EXPECT_EQ(container.footer().byteOrder, order);
            EXPECT_EQ(container.footer().majorVersion, major);
            EXPECT_EQ(container.valueData(100, "OMFI:TEST:Joined"), (OMFBytes{1, 2, 3, 4, 5, 6, 7}));
            EXPECT_EQ(container.valueData(101, "OMFI:TEST:Small"), (OMFBytes{9, 8}));
            EXPECT_EQ(container.valuePrefix(100, "OMFI:TEST:Joined", 4), (OMFBytes{1, 2, 3, 4}));
            EXPECT_EQ(container.valuePrefix(100, "OMFI:TEST:Joined", 0), OMFBytes{});
            EXPECT_EQ(container.valuePrefix(101, "OMFI:TEST:Joined", 0), std::nullopt);
            EXPECT_EQ(container.valueData(100, "OMFI:TEST:None"), std::nullopt);
            EXPECT_EQ(errorText([&] { container.valueData(100, "OMFI:TEST:Joined", 6); }),
                      "Unsupported OMF/Bento feature: property value larger than in-memory limit");
            EXPECT_EQ(container.valueData(100, "OMFI:TEST:Joined", 7)->size(), 7u);
            EXPECT_TRUE(container.propertyID("OMFI:OOBJ:ObjClass"));
        }
    }
}

TEST(BentoContainerReading, CompressedTokensDecodeAsTheirTableSays) {
    TempDir dir;
    BentoBuilder builder(OMFByteOrder::little, 2);
    builder.property("OMFI:TEST:A");  // name object 1
    Bytes file = builder.build();
    // Replace the table with hand-made tokens, after the builder's own (name) items.
    Bytes footerless(file.begin(), file.end() - 24);
    const auto tocStart = footerless.size();
    Bytes toc = {1, 0xE8, 3, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};  // object 1000, property 1, type 1
    toc.insert(toc.end(), {13, 1, 2, 3, 4});                 // immediate 01 02 03 04
    toc.insert(toc.end(), {10, 1, 2, 3, 4});                 // immediate 01
    toc.insert(toc.end(), {4, 0x70, 0x11, 1, 0});            // generation 70,000 → 65,535
    toc.insert(toc.end(), {16, 0, 0, 0, 0, 255, 255});       // an empty value, then fillers
    toc.insert(toc.end(), {15, 5, 0, 0, 0});                 // a reference list
    // The name object of property 1, as the builder wrote it, so names still resolve.
    toc.insert(toc.end(), {1, 1, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 5, 4, 0, 0, 0, 12, 0, 0, 0});
    toc.push_back(24);  // to the next block boundary: the end here
    Bytes rebuilt = footerless;
    rebuilt.insert(rebuilt.end(), toc.begin(), toc.end());
    builder.appendFooter(rebuilt, tocStart, toc.size());
    BentoContainer container(writeContainer(dir, rebuilt));
    const auto& items = container.items(1000, 1);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(std::get<BentoStorage::Immediate>(items[0].segment.storage.value).bytes, (OMFBytes{1, 2, 3, 4}));
    EXPECT_EQ(std::get<BentoStorage::Immediate>(items[1].segment.storage.value).bytes, (OMFBytes{1}));
    EXPECT_EQ(items[2].generation, 65535);
    EXPECT_TRUE(std::get<BentoStorage::Immediate>(items[2].segment.storage.value).bytes.empty());
    EXPECT_EQ(container.valueSegments(1000, "OMFI:TEST:A").size(), 3u);  // the reference list is left out
    EXPECT_EQ(container.valueData(1000, "OMFI:TEST:A"), (OMFBytes{1, 2, 3, 4, 1}));
    EXPECT_FALSE(container.copyValue(2000, "OMFI:TEST:A", dir / "none"));
    EXPECT_FALSE(fs::exists(dir / "none"));
}

TEST(BentoContainerReading, HostileFootersAndTablesFailWithTheirMessage) {
    BentoBuilder little(OMFByteOrder::little, 2);
    little.add(100, "OMFI:OOBJ:ObjClass", BentoBuilder::text("HEAD"));
    const Bytes good = little.build();
    const std::uint64_t tocSize = good[good.size() - 4] | (good[good.size() - 3] << 8);
    const std::uint64_t tocOffset = good[good.size() - 8] | (good[good.size() - 7] << 8);
    auto withFooter = [&](std::uint64_t offset, std::uint64_t size, std::uint16_t marker = 2) {
        Bytes file(good.begin(), good.end() - 24);
        little.appendFooter(file, offset, size);
        file[file.size() - 12] = static_cast<std::uint8_t>(marker);
        file[file.size() - 11] = static_cast<std::uint8_t>(marker >> 8);
        return file;
    };
    Bytes badToken = withFooter(tocOffset, tocSize);
    badToken[tocOffset] = 27;
    Bytes truncatedToken(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(tocOffset));
    truncatedToken.insert(truncatedToken.end(), {1, 0, 0});
    little.appendFooter(truncatedToken, tocOffset, 3);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    const Case cases[] = {
        {"23 bytes", Bytes(23, 0), "Malformed OMF/Bento file: file too small for Bento footer"},
        {"no signature", Bytes(64, 1), "Malformed OMF/Bento file: Bento footer signature not found"},
        {"marker 3", withFooter(tocOffset, tocSize, 3), "Malformed OMF/Bento file: invalid Bento major marker 0x3"},
        {"marker 00 03", withFooter(tocOffset, tocSize, 0x300), "Malformed OMF/Bento file: invalid Bento major marker 0x300"},
        {"truncated footer", Bytes(good.begin(), good.end() - 1), "Malformed OMF/Bento file: Bento footer signature not found"},
        {"empty table", withFooter(tocOffset, 0), "Malformed OMF/Bento file: zero-length Bento TOC"},
        {"table over the footer", withFooter(tocOffset, tocSize + 1),
         "Malformed OMF/Bento file: Bento TOC overlaps footer or is out of bounds"},
        {"table after the footer", withFooter(good.size(), 4),
         "Malformed OMF/Bento file: Bento TOC overlaps footer or is out of bounds"},
        {"token 27", badToken, "Malformed OMF/Bento file: invalid compressed TOC token 27 at byte 0"},
        {"token cut short", truncatedToken, "Malformed OMF/Bento file: truncated compressed TOC token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EXPECT_EQ(errorText([&] { BentoContainer container(writeContainer(dir, c.bytes)); }), c.message);
    }
    TempDir dir;
    EXPECT_EQ(errorText([&] { BentoContainer container(writeContainer(dir, withFooter(tocOffset, tocSize))); }), "no error");
}

TEST(BentoContainerReading, ATableAboveHalfAGigabyteIsRefusedBeforeItIsRead) {
    TempDir dir;
    BentoBuilder builder;
    const std::uint64_t tocSize = BentoContainer::tocLimit + 1;
    // A sparse file: the table's bytes are never written, nor read.
    const fs::path path = dir / "huge.omf";
    {
        Bytes footer;
        builder.appendFooter(footer, 0, 0);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tocSize + 100)), 0);
        ::close(fd);
        // Extended footer: 64-bit offset and size, then a footer with size 0 and minor version 1.
        Bytes tail = {0xA5, 0x43, 0x4D, 0xA5, 0x48, 0x64, 0x72, 0xD7};
        omftest::putUnsigned(tail, 10, 8, OMFByteOrder::little);
        omftest::putUnsigned(tail, tocSize, 8, OMFByteOrder::little);
        builder.appendFooter(tail, 0, 0, 1);
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    EXPECT_EQ(errorText([&] { BentoContainer container(path); }), "Unsupported OMF/Bento feature: TOC larger than 512 MiB");
}

// ---- Object model ----

TEST(OMFDocumentReading, HeaderByteOrderAndTypedReads) {
    TempDir dir;
    BentoBuilder builder(OMFByteOrder::big, 2);
    builder.add(200, "OMFI:OOBJ:ObjClass", BentoBuilder::text("HEAD"));
    builder.add(200, "OMFI:HEAD:ByteOrder", {'I', 'I'});
    builder.add(150, "OMFI:OOBJ:ObjClass", BentoBuilder::text("CMOB"));
    builder.add(201, "OMFI:OOBJ:ObjClass", BentoBuilder::text("HEAD"));
    // Little-endian values, as the header says, in a big-endian container.
    builder.add(300, "OMFI:T:Byte", {0xFF});
    builder.add(300, "OMFI:T:Two", {0xFF, 0xFF});
    builder.add(300, "OMFI:T:Four", {0xFE, 0xFF, 0xFF, 0xFF});
    builder.add(300, "OMFI:T:Three", {1, 2, 3});
    builder.add(300, "OMFI:T:ZeroRate", {1, 0, 0, 0, 0, 0, 0, 0});
    builder.add(300, "OMFI:T:Rate", {25, 0, 0, 0, 1, 0, 0, 0});
    // An array's count follows the header; the object IDs in it follow the container.
    builder.add(300, "OMFI:T:Counted", {2, 0, 0, 0, 0, 7, 0, 0, 0, 9});
    builder.add(300, "OMFI:T:Plain", {0, 0, 0, 3, 0, 0, 0, 4});
    builder.add(300, "OMFI:T:Six", {3, 0, 0, 0, 4, 0});
    builder.add(300, "OMFI:T:Wide", {0x41, 0, 0x42, 0, 0x43, 0});
    builder.add(300, "OMFI:T:Narrow", {0x41, 0x42, 0, 0});
    builder.add(300, "OMFI:T:UID", {1, 0, 0, 0, 0xEF, 0xCD, 0xAB, 0, 0, 0, 0, 0});
    omftest::writeBytes(dir / "d.omf", builder.build());
    OMFDocument document(dir / "d.omf");
    EXPECT_EQ(document.headerObject(), 200u);
    EXPECT_EQ(document.byteOrder(), OMFByteOrder::little);
    EXPECT_EQ(document.int16(300, {"OMFI:T:Byte"}), 255);
    EXPECT_EQ(document.int32(300, {"OMFI:T:Two"}), -1);
    EXPECT_EQ(document.int64(300, {"OMFI:T:Four"}), -2);
    EXPECT_EQ(document.int64(300, {"OMFI:T:Three"}), std::nullopt);
    EXPECT_EQ(document.rational(300, {"OMFI:T:ZeroRate"}), std::nullopt);
    EXPECT_EQ(document.rational(300, {"OMFI:T:ZeroRate", "OMFI:T:Rate"}), (OMFRationalValue{25, 1}));
    EXPECT_EQ(document.objectRefs(300, {"OMFI:T:Counted"}), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_EQ(document.objectRefs(300, {"OMFI:T:Plain"}), (std::vector<std::uint32_t>{3, 4}));
    EXPECT_TRUE(document.objectRefs(300, {"OMFI:T:Six"}).empty());
    EXPECT_EQ(document.string(300, {"OMFI:T:Wide"}), "ABC");
    EXPECT_EQ(document.string(300, {"OMFI:T:Narrow"}), "AB");
    EXPECT_EQ(document.uid(300, {"OMFI:T:UID"})->text(), "00000001-00ABCDEF-00000000");
    EXPECT_EQ(document.objects("HEAD"), (std::vector<std::uint32_t>{200, 201}));
}

TEST(OMFDocumentReading, ReferenceKeysResolveThroughTheirRecordingObject) {
    TempDir dir;
    BentoBuilder builder(OMFByteOrder::big, 2);
    builder.add(200, "OMFI:OOBJ:ObjClass", {'H', 'E', 'A', 'D'}, "omfi:ClassID");
    // Keys 7 and 8 are recorded as objects 300 and 301; key 9 is not listed and names object 9.
    builder.addReferences(200, "OMFI:T:One", builder.u32(7), "omfi:ObjRef", 400);
    builder.addReferences(200, "OMFI:T:Many", {0, 3, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9}, "omfi:ObjRefArray", 401);
    builder.addReferenceList(400, {{7, 300}});
    builder.addReferenceList(401, {{7, 300}, {8, 301}});
    // A recording object without a list: the key is the object.
    builder.addReferences(200, "OMFI:T:Unrecorded", builder.u32(5), "omfi:ObjRef", 402);
    builder.add(200, "OMFI:T:Empty", {}, "omfi:ObjRefArray");
    omftest::writeBytes(dir / "r.omf", builder.build());
    OMFDocument document(dir / "r.omf");
    EXPECT_EQ(document.objectRef(200, {"OMFI:T:One"}), 300u);
    EXPECT_EQ(document.objectRefs(200, {"OMFI:T:Many"}), (std::vector<std::uint32_t>{300, 301, 9}));
    EXPECT_EQ(document.objectRef(200, {"OMFI:T:Unrecorded"}), 5u);
    EXPECT_TRUE(document.objectRefs(200, {"OMFI:T:Empty"}).empty());
    EXPECT_EQ(document.bento().footer().minorVersion, 0);
}

TEST(OMFDocumentReading, AContainerWithoutTheObjectModelIsRefused) {
    TempDir dir;
    // An OMF 1.x header: its class property is OMFI:ObjID, its fields carry no class code.
    BentoBuilder plain(OMFByteOrder::little, 1);
    plain.add(BentoBuilder::tocObject, "OMFI:ObjID", {'H', 'E', 'A', 'D'}, "omfi:ObjectTag");
    plain.add(BentoBuilder::tocObject, "OMFI:ByteOrder", {'I', 'I'}, "omfi:Int16");
    plain.add(BentoBuilder::tocObject, "OMFI:Version", {1, 0}, "omfi:VersionType");
    omftest::writeBytes(dir / "plain.omf", plain.build());
    EXPECT_EQ(errorText([&] { OMFDocument document(dir / "plain.omf"); }),
              "Unsupported OMF/Bento feature: not an OMF 2.x object model (OMFI:OOBJ:ObjClass registry entry missing)");
    BentoBuilder headless;
    headless.add(100, "OMFI:OOBJ:ObjClass", BentoBuilder::text("CMOB"));
    omftest::writeBytes(dir / "headless.omf", headless.build());
    EXPECT_EQ(errorText([&] { OMFDocument document(dir / "headless.omf"); }),
              "Malformed OMF/Bento file: OMF HEAD object not found");
}

// ---- Audio header probe ----

Bytes waveHeader(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, bool junk = false,
                 const char* kind = "RIFF") {
    Bytes out(kind, kind + 4);
    omftest::putUnsigned(out, 0, 4, OMFByteOrder::little);
    out.insert(out.end(), {'W', 'A', 'V', 'E'});
    if (junk) {
        out.insert(out.end(), {'J', 'U', 'N', 'K', 3, 0, 0, 0, 1, 2, 3, 0});
    }
    out.insert(out.end(), {'f', 'm', 't', ' ', 16, 0, 0, 0});
    omftest::putUnsigned(out, tag, 2, OMFByteOrder::little);
    omftest::putUnsigned(out, channels, 2, OMFByteOrder::little);
    omftest::putUnsigned(out, rate, 4, OMFByteOrder::little);
    omftest::putUnsigned(out, rate * channels * bits / 8, 4, OMFByteOrder::little);
    omftest::putUnsigned(out, channels * bits / 8, 2, OMFByteOrder::little);
    omftest::putUnsigned(out, bits, 2, OMFByteOrder::little);
    return out;
}

Bytes aiffHeader(const char* form, const Bytes& rate, std::uint32_t commSize, const char* compression = nullptr) {
    Bytes out = {'F', 'O', 'R', 'M', 0, 0, 0, 0};
    out.insert(out.end(), form, form + 4);
    out.insert(out.end(), {'C', 'O', 'M', 'M'});
    omftest::putUnsigned(out, commSize, 4, OMFByteOrder::big);
    out.insert(out.end(), {0, 2, 0, 0, 0, 100, 0, 16});
    out.insert(out.end(), rate.begin(), rate.end());
    if (compression) out.insert(out.end(), compression, compression + 4);
    return out;
}

TEST(OMFAudioProbe, WaveAndAiffHeadersGiveTheirFormat) {
    auto wav = AudioProbe::probe(waveHeader(1, 2, 48000, 24));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sampleRate, AAFRational(48000));
    EXPECT_EQ(wav->channels, 2);
    EXPECT_EQ(wav->bitDepth, 24);
    EXPECT_EQ(wav->codec, "PCM");
    EXPECT_EQ(AudioProbe::probe(waveHeader(65534, 2, 48000, 24))->codec, "WAVE format 0xFFFE");
    EXPECT_EQ(AudioProbe::probe(waveHeader(85, 2, 48000, 24, true, "RF64"))->codec, "WAVE format 0x0055");
    EXPECT_FALSE(AudioProbe::probe(Bytes(11, 0)));
    EXPECT_FALSE(AudioProbe::probe(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}));
    Bytes shortFormat = waveHeader(1, 2, 48000, 24);
    shortFormat[16] = 14;
    EXPECT_FALSE(AudioProbe::probe(shortFormat));

    const Bytes rate44100 = {0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0};
    auto aiff = AudioProbe::probe(aiffHeader("AIFF", rate44100, 18));
    ASSERT_TRUE(aiff);
    EXPECT_EQ(aiff->sampleRate, AAFRational(44100));
    EXPECT_EQ(aiff->codec, "AIFF");
    auto zero = AudioProbe::probe(aiffHeader("AIFF", Bytes(10, 0), 18));
    EXPECT_TRUE(zero->invalidSampleRate);
    EXPECT_FALSE(zero->sampleRate);
    EXPECT_EQ(zero->channels, 2);
    EXPECT_EQ(AudioProbe::probe(aiffHeader("AIFC", rate44100, 22, "sowt"))->codec, "sowt");
    EXPECT_EQ(AudioProbe::probe(aiffHeader("AIFC", rate44100, 18, "sowt"))->codec, "AIFC");
    EXPECT_FALSE(AudioProbe::probe(aiffHeader("WAVE", rate44100, 18)));
    // 0.4 Hz rounds to nothing usable; 0.5 Hz to 1.
    const Bytes rate04 = {0x3F, 0xFD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCD};
    const Bytes rate05 = {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(AudioProbe::probe(aiffHeader("AIFF", rate04, 18))->invalidSampleRate);
    EXPECT_EQ(AudioProbe::probe(aiffHeader("AIFF", rate05, 18))->sampleRate, AAFRational(1));
}

}  // namespace
}  // namespace tarvello
