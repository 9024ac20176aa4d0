/*
 * Checks how WavMetadata carries bext, INFO and iXML chunks from a source WAV into a target WAV.
 * The fixture tests build both files in memory, write them to a temporary folder, run copyChunks
 * and mostly compare the target byte for byte with a file built the same way. That fixes the chunk
 * order too: a carried bext stands before the data chunk, INFO and iXML after it. Many then make
 * sure that no temporary file is left in the folder or in the working-file register. The last two
 * tests call the rescaling, building and parsing functions directly on chunk bodies.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <system_error>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/WavMetadata.h"
#include "Tarvello/Media/WavMetadataError.h"
#include "Media/WavTestFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {
using namespace tarvello::testing;

// A bext body: description text, time reference, version and (from version 2) loudness.
ByteVector bextBody(std::uint64_t timeReference, std::uint16_t version = 1, std::size_t size = 602,
                    std::int16_t loudness = -230) {
    // The fields add up to the offsets used by other tests: 256 + 32 + 32 + 10 + 8 puts the time
    // reference at 338, the version follows at 346, and after 64 more bytes the loudness figures
    // begin at 412.
    Bytes b;
    b.ascii("Scene 12 take 3").zeros(256 - 15).ascii("Recorder").zeros(24).zeros(32);
    b.ascii("2026-01-02").ascii("10:11:12");
    // The 64-bit time reference is stored as two 32-bit halves, the low one first.
    b.le32(static_cast<std::uint32_t>(timeReference)).le32(static_cast<std::uint32_t>(timeReference >> 32));
    b.le16(version).zeros(64);
    // Five figures that differ, by default -230 down to -234, so a swapped or partly cleared field
    // shows up.
    for (int i = 0; i < 5; ++i) b.le16(static_cast<std::uint16_t>(loudness - i));
    b.zeros(180).ascii("A=PCM,F=48000,W=24,M=stereo\r\n");
    // The fixed part ends at 602, so the default size cuts off the coding history. A size of 650
    // keeps its 29 bytes and fills up with zeros; 346 ends right after the time reference and 300
    // before it.
    b.data.resize(size);
    return b;
}

// Writes the tags in the order given, so an expected body must list them in the order the
// carry-over uses, which is alphabetical. The closing zero counts as part of each value's size.
ByteVector infoBody(std::initializer_list<std::pair<std::string, std::string>> tags) {
    Bytes b;
    b.ascii("INFO");
    for (const auto& [key, value] : tags) {
        ByteVector text(value.begin(), value.end());
        text.push_back(0);
        b.raw(riffChunk(key, text));
    }
    return b;
}

const ByteVector ixml = {'<', 'B', 'W', 'F', 'X', 'M', 'L', '/', '>'};

// Gives each test its own folder for source and target, and the check for leftovers that looks
// both on disk and in the register.
class MetadataCarryOverTest : public ::testing::Test {
protected:
    // The name may contain a subfolder, which must already exist. Tests with several cases use the
    // same name again to start from a fresh target.
    std::filesystem::path write(const std::string& name, const ByteVector& bytes) {
        writeBytes(dir_ / name, bytes);
        return dir_ / name;
    }
    // A temporary file on disk, or an entry of one in the working-file register.
    bool temporaryLeft(const std::filesystem::path& folder) const {
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().filename().string().rfind(".tarvello-meta-", 0) == 0) return true;
        // The path is searched for within the entry, so it is found even if an entry holds more
        // than the path.
        for (const auto& entry : OutputTransaction::readList(*TarvelloTestEnvironment::defaults()))
            if (entry.find(folder.string() + "/.tarvello-meta-") != std::string::npos) return true;
        return false;
    }
    bool temporaryLeft() const { return temporaryLeft(dir_.path()); }
    TempDir dir_;
};

TEST_F(MetadataCarryOverTest, CarriesAllThreeIntoAPlainTarget) {
    // 172,800,000 samples at 48000 per second are exactly one hour.
    const ByteVector bext = bextBody(172'800'000);
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("bext", bext),
                                               riffChunk("LIST", infoBody({{"IPRD", "A"}, {"ICMT", "B"}})),
                                               riffChunk("data", pcm16({1, 2})), riffChunk("iXML", ixml)}));
    auto target = write("target.wav", wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)),
                                               riffChunk("data", pcm16({3, 4, 5, 6}))}));
    // The source lists IPRD before ICMT and the result has them sorted. The target's own samples
    // stay.
    WavMetadata::copyChunks(source, target, {});
    // Equal rates: bext byte for byte; iXML kept; version 1 has no loudness to question.
    EXPECT_EQ(readBytes(target),
              wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)), riffChunk("bext", bext),
                       riffChunk("data", pcm16({3, 4, 5, 6})),
                       riffChunk("LIST", infoBody({{"ICMT", "B"}, {"IPRD", "A"}})), riffChunk("iXML", ixml)}));
    EXPECT_FALSE(temporaryLeft());
}

TEST_F(MetadataCarryOverTest, RescalesTimeReferenceAndDropsIXMLOfOtherFormats) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 2, 48000, 16)),
                                               riffChunk("bext", bextBody(172'800'000)),
                                               riffChunk("data", pcm16({1, 2})), riffChunk("iXML", ixml)}));
    // The first target differs in rate, the second only in channel count. Either difference drops
    // the iXML, but only the first changes the time reference.
    for (auto fmt : {fmtBody(1, 2, 44100, 16), fmtBody(1, 1, 48000, 16)}) {
        auto target = write("target.wav", wavFile({riffChunk("fmt ", fmt), riffChunk("data", pcm16({1, 2}))}));
        WavMetadata::copyChunks(source, target, {});
        // One hour has to stay one hour: 172,800,000 * 44100 / 48000 = 158,760,000.
        const bool rescaled = fmt == fmtBody(1, 2, 44100, 16);
        EXPECT_EQ(readBytes(target),
                  wavFile({riffChunk("fmt ", fmt), riffChunk("bext", bextBody(rescaled ? 158'760'000 : 172'800'000)),
                           riffChunk("data", pcm16({1, 2}))}));
    }
}

// Three origins of tags meet here: IPRD comes from the source, IART from the caller, and ICMT is
// in both files, where the target's C wins over the source's B. The source's adtl list is not
// carried, while the target's adtl list stays where it was.
TEST_F(MetadataCarryOverTest, MergesInfoAndKeepsTheTargetsOtherChunksInPlace) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 8)),
                                               riffChunk("LIST", infoBody({{"IPRD", "A"}, {"ICMT", "B"}})),
                                               riffChunk("LIST", Bytes().ascii("adtl").ascii("src!")),
                                               riffChunk("data", {1})}));
    const ByteVector adtl = Bytes().ascii("adtl").ascii("labl").le32(4).le32(1);
    auto target = write("target.wav",
                        wavFile({riffChunk("JUNK", {0, 0, 0}), riffChunk("fmt ", fmtBody(1, 1, 48000, 8)),
                                 riffChunk("LIST", adtl), riffChunk("data", {1, 2, 3}),
                                 riffChunk("LIST", infoBody({{"ICMT", "C"}}))}));
    // The odd-sized JUNK and data chunks also make the walk and the rewrite account for the pad
    // byte after them.
    WavMetadata::copyChunks(source, target, {{"IART", "D"}});
    EXPECT_EQ(readBytes(target),
              wavFile({riffChunk("JUNK", {0, 0, 0}), riffChunk("fmt ", fmtBody(1, 1, 48000, 8)),
                       riffChunk("LIST", adtl), riffChunk("data", {1, 2, 3}),
                       riffChunk("LIST", infoBody({{"IART", "D"}, {"ICMT", "C"}, {"IPRD", "A"}}))}));
}

TEST_F(MetadataCarryOverTest, RemovesTheTargetsOwnChunksAndLeavesPlainPairsAlone) {
    auto plainSource = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                                    riffChunk("data", pcm16({1}))}));
    auto target = write("target.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                               riffChunk("bext", bextBody(5)), riffChunk("data", pcm16({1}))}));
    // The source has no bext, so the one in the target, which would describe other material, is
    // taken out.
    WavMetadata::copyChunks(plainSource, target, {});
    EXPECT_EQ(readBytes(target), wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({1}))}));

    // With nothing to carry and nothing to remove the target must not be rewritten, not even with
    // equal bytes; the unchanged modification time shows that.
    const auto before = readBytes(target);
    const auto modified = std::filesystem::last_write_time(target);
    WavMetadata::copyChunks(plainSource, target, {});
    EXPECT_EQ(readBytes(target), before);
    EXPECT_EQ(std::filesystem::last_write_time(target), modified);
    EXPECT_FALSE(temporaryLeft());
}

TEST_F(MetadataCarryOverTest, LeavesUnusableTargetsUntouched) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                               riffChunk("bext", bextBody(1)), riffChunk("data", pcm16({1}))}));
    // In order: a data chunk that states 4 bytes and holds 2, a file whose first four bytes are
    // not RIFF, and a file that ends after its first four bytes.
    const ByteVector cases[] = {
        // The data chunk runs past the end of the file, so the walk does not list it.
        wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({1}), false, 4)}),
        wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({1}))}, "RF64"),
        ByteVector{'R', 'I', 'F', 'F'},
    };
    for (const auto& bytes : cases) {
        auto target = write("target.wav", bytes);
        // A target that cannot be used is no error for the caller; the carry-over is simply left
        // out.
        EXPECT_NO_THROW(WavMetadata::copyChunks(source, target, {}));
        EXPECT_EQ(readBytes(target), bytes);
    }
    // The same holds for a source that does not exist.
    EXPECT_NO_THROW(WavMetadata::copyChunks(dir_ / "missing.wav", source, {}));
    EXPECT_FALSE(temporaryLeft());
}

TEST_F(MetadataCarryOverTest, StaleLoudnessIsNotCarriedIntoOtherSound) {
    // Version 2 is the first with loudness figures, and 650 bytes include the coding history, so
    // the comparison covers that too.
    const ByteVector measured = bextBody(0, 2, 650);
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("bext", measured),
                                               riffChunk("data", pcm16({100, 200}))}));
    // Same sound: the figures still hold and stay as they are.
    auto same = write("same.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({100, 200}))}));
    WavMetadata::copyChunks(source, same, {});
    EXPECT_EQ(readBytes(same), wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("bext", measured),
                                        riffChunk("data", pcm16({100, 200}))}));

    // Louder sound: the five figures become "not set"; every other byte is the source's.
    auto louder = write("louder.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({200, 400}))}));
    WavMetadata::copyChunks(source, louder, {});
    ByteVector cleared = measured;
    // Five 16-bit figures fill bytes 412 to 421. FF 7F, low byte first, is 0x7FFF, the value that
    // means "not set".
    for (std::size_t i = 412; i < 422; i += 2) {
        cleared[i] = 0xFF;
        cleared[i + 1] = 0x7F;
    }
    EXPECT_EQ(readBytes(louder), wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("bext", cleared),
                                          riffChunk("data", pcm16({200, 400}))}));
    // In a version 1 body these bytes are not loudness, so they must stay as they are.
    EXPECT_EQ(WavMetadata::clearLoudness(bextBody(0, 1)), bextBody(0, 1));

    // A source written to a pipe states the largest data size: its sound runs to
    // the file's end and is the same sound, so its figures hold.
    auto streamed = write("streamed.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("bext", measured),
                                                   riffChunk("data", pcm16({100, 200}), true, 0xFFFFFFFF)}));
    auto copy = write("copy.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({100, 200}))}));
    WavMetadata::copyChunks(streamed, copy, {});
    EXPECT_EQ(readBytes(copy), wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("bext", measured),
                                        riffChunk("data", pcm16({100, 200}))}));
}

TEST_F(MetadataCarryOverTest, ResultOverTheRIFFLimitIsNotWritten) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 8)),
                                               riffChunk("bext", bextBody(1)), riffChunk("data", {1})}));
    // A sparse target whose data chunk leaves no room for a bext chunk below 4 GiB.
    const std::uint32_t dataSize = 0xFFFFFF00u;
    Bytes head;
    head.ascii("RIFF").le32(0).ascii("WAVE").raw(riffChunk("fmt ", fmtBody(1, 1, 48000, 8)));
    head.ascii("data").le32(dataSize);
    auto target = write("target.wav", head);
    // Extends the file without writing the samples, so the test does not have to produce 4 GiB of
    // sound.
    std::filesystem::resize_file(target, head.data.size() + dataSize);
    WavMetadata::copyChunks(source, target, {});
    EXPECT_EQ(std::filesystem::file_size(target), head.data.size() + dataSize);
    EXPECT_FALSE(temporaryLeft());
    std::filesystem::remove(target);
}

TEST_F(MetadataCarryOverTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 8)),
                                               riffChunk("bext", bextBody(1)), riffChunk("data", {1})}));
    // One MiB of sound is well over the 256 KiB limit set below. Both files must be written before
    // that limit applies.
    const auto bytes = wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 8)), riffChunk("data", ByteVector(1 << 20, 1))});
    auto target = write("target.wav", bytes);
    // A file-size limit makes the write of the new file fail part way; the
    // register's own small store stays within it.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // By default SIGXFSZ ends the process. With the signal ignored, the write fails with an error
    // code instead, which surfaces as std::system_error.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    small.rlim_cur = 256 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // EXPECT and not ASSERT: the test must go on to restore the limit and the signal handler,
    // which hold for the whole process.
    EXPECT_THROW(WavMetadata::copyChunks(source, target, {}), std::system_error);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(readBytes(target), bytes);
    EXPECT_FALSE(temporaryLeft());
}

TEST_F(MetadataCarryOverTest, SymlinkedTargetIsWrittenThrough) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                               riffChunk("bext", bextBody(9)), riffChunk("data", pcm16({1}))}));
    std::filesystem::create_directory(dir_ / "takes");
    auto real = write("takes/mix.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({2}))}));
    // A relative link is resolved from the folder it lies in, so chain.wav leads to link.wav and
    // on to takes/mix.wav.
    std::filesystem::create_symlink("takes/mix.wav", dir_ / "link.wav");
    std::filesystem::create_symlink("link.wav", dir_ / "chain.wav");
    WavMetadata::copyChunks(source, dir_ / "chain.wav", {});
    // Both links stay as they were and name the file that now holds the carried chunks.
    EXPECT_EQ(std::filesystem::read_symlink(dir_ / "chain.wav"), "link.wav");
    EXPECT_EQ(std::filesystem::read_symlink(dir_ / "link.wav"), "takes/mix.wav");
    EXPECT_EQ(readBytes(real), wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("bext", bextBody(9)),
                                        riffChunk("data", pcm16({2}))}));
    EXPECT_FALSE(temporaryLeft());
    // The real file lies in another folder than the links, so a temporary file could be left in
    // either one.
    EXPECT_FALSE(temporaryLeft(dir_ / "takes"));
}

TEST_F(MetadataCarryOverTest, ReadOnlyTargetIsRefused) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                               riffChunk("bext", bextBody(9)), riffChunk("data", pcm16({1}))}));
    const auto bytes = wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({2}))});
    auto target = write("target.wav", bytes);
    // Putting a new file in place by renaming needs write permission only on the folder, so the
    // target's mode would not prevent it by itself. The refusal has to come from a check of its
    // own.
    std::filesystem::permissions(target, std::filesystem::perms(0444));
    try {
        WavMetadata::copyChunks(source, target, {});
        ADD_FAILURE() << "a read-only target was replaced";
    } catch (const WavMetadataError& error) {
        EXPECT_EQ(error.errorCase(), WavMetadataError::Case::readOnlyTarget);
        EXPECT_EQ(error.path(), target);
        // The message shown to the user has to name the file concerned.
        EXPECT_NE(error.localizedDescription().find("target.wav"), std::string::npos);
    }
    EXPECT_EQ(readBytes(target), bytes);
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0444));
    EXPECT_FALSE(temporaryLeft());
}

TEST_F(MetadataCarryOverTest, NewFileKeepsModeOwnerAndExtendedAttributes) {
    auto source = write("source.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)),
                                               riffChunk("bext", bextBody(9)), riffChunk("data", pcm16({1}))}));
    auto target = write("target.wav", wavFile({riffChunk("fmt ", fmtBody(1, 1, 48000, 16)), riffChunk("data", pcm16({2}))}));
    ::chmod(target.c_str(), 0640);
    // Another owner can only be given by root; anyone else keeps their own.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    }
    // Some file systems do not take user attributes; the check at the end is then skipped and does
    // not fail.
    const bool xattrs = ::setxattr(target.c_str(), "user.tarvello.take", "3", 1, 0) == 0;
    // Taken after mode, owner and attribute are set, as the state the new file must match.
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);

    WavMetadata::copyChunks(source, target, {});
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
    // The mask 07777 drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (xattrs) {
        char value[8] = {};
        // getxattr returns the length of the value, 1, and adds no closing zero; the zeroed buffer
        // provides it for the string comparison.
        EXPECT_EQ(::getxattr(target.c_str(), "user.tarvello.take", value, sizeof value), 1);
        EXPECT_STREQ(value, "3");
    }
}

TEST(WavMetadataPiecesTest, TimeReferenceRescale) {
    // Puts the eight bytes from offset 338 together, low byte first, the reverse of what bextBody
    // writes.
    auto timeReference = [](const ByteVector& bext) {
        return std::uint64_t(bext[338]) | std::uint64_t(bext[339]) << 8 | std::uint64_t(bext[340]) << 16 |
               std::uint64_t(bext[341]) << 24 | std::uint64_t(bext[342]) << 32 | std::uint64_t(bext[343]) << 40 |
               std::uint64_t(bext[344]) << 48 | std::uint64_t(bext[345]) << 56;
    };
    EXPECT_EQ(timeReference(WavMetadata::rescaleTimeReference(bextBody(172'800'000), 48000, 44100)), 158'760'000u);
    EXPECT_EQ(timeReference(WavMetadata::rescaleTimeReference(bextBody(1), 48000, 44100)), 1u);  // 0.91875 rounds up
    EXPECT_EQ(timeReference(WavMetadata::rescaleTimeReference(bextBody(1), 44100, 22050)), 1u);  // exactly half: up
    // 346 bytes is the shortest body that holds the whole time reference, 338 + 8. It is rescaled
    // and keeps its length.
    EXPECT_EQ(WavMetadata::rescaleTimeReference(bextBody(7, 1, 346), 48000, 96000).size(), 346u);
    EXPECT_EQ(timeReference(WavMetadata::rescaleTimeReference(bextBody(7, 1, 346), 48000, 96000)), 14u);
    // At 300 bytes the field is missing, so the body comes back unchanged.
    EXPECT_EQ(WavMetadata::rescaleTimeReference(bextBody(7, 1, 300), 48000, 96000), bextBody(7, 1, 300));
    // A source rate of zero gives no ratio to scale by, so the body is returned as it was.
    EXPECT_EQ(WavMetadata::rescaleTimeReference(bextBody(7), 0, 96000), bextBody(7));
    // A quotient beyond 64 bits leaves the body alone.
    EXPECT_EQ(WavMetadata::rescaleTimeReference(bextBody(UINT64_MAX - 1), 48000, 96000), bextBody(UINT64_MAX - 1));
}

TEST(WavMetadataPiecesTest, InfoBodies) {
    // The size counts the closing zero but not the pad byte: "abc" gives 4 and needs no padding,
    // "ab" gives 3 and gets one more zero.
    EXPECT_EQ(WavMetadata::buildInfo({{"IART", "abc"}, {"ICMT", "ab"}}),
              (ByteVector)Bytes().ascii("INFO").ascii("IART").le32(4).ascii("abc").u8(0).ascii("ICMT").le32(3).ascii("ab").u8(0).u8(0));
    // Keys are brought to four characters: "AB" is filled with spaces and "ILONGER" cut to "ILON".
    // An empty value still takes its closing zero, size 1, and a pad byte.
    EXPECT_EQ(WavMetadata::buildInfo({{"AB", "x"}, {"ILONGER", ""}}),
              (ByteVector)Bytes().ascii("INFO").ascii("AB  ").le32(2).ascii("x").u8(0).ascii("ILON").le32(1).u8(0).u8(0));

    // Each entry tests one rule. The first IART ends at its first zero and is then replaced by the
    // later, empty IART. The byte FF is not valid UTF-8 and becomes the replacement character EF
    // BF BD. ICUT states 50 bytes where 5 are left, so it is dropped.
    const ByteVector body = Bytes().ascii("INFO").ascii("IART").le32(6).ascii("ab").u8(0).ascii("zz").u8(0)
                                .ascii("INAM").le32(3).ascii("\xFF" "c").u8(0).u8(0)
                                .ascii("IART").le32(0)
                                .ascii("ICUT").le32(50).ascii("short");
    EXPECT_EQ(WavMetadata::parseInfo(body), (WavMetadata::InfoMap{{"IART", ""}, {"INAM", "\xEF\xBF\xBD" "c"}}));
    // A list of another type gives no tags, even when its contents look like an INFO entry.
    EXPECT_TRUE(WavMetadata::parseInfo(Bytes().ascii("adtl").ascii("IART").le32(2).ascii("a").u8(0)).empty());
    // What is built can be read back, including an empty value and a character of more than one
    // byte.
    EXPECT_EQ(WavMetadata::parseInfo(WavMetadata::buildInfo({{"IART", "Ä"}, {"ICMT", ""}})),
              (WavMetadata::InfoMap{{"IART", "Ä"}, {"ICMT", ""}}));
}

}  // namespace
}  // namespace tarvello
