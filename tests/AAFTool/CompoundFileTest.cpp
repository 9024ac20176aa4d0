/*
 * Tests the compound-file reader and writer against each other and against outside tools.
 * Containers come from four sources: the project's writer, other writers, a byte-level builder for
 * very wide directories, and a script that makes malformed ones. Most tests write into a temporary
 * directory, reopen the result with CompoundFile, and compare streams by path, size or bytes. The
 * shared sample tree uses short prefixes for its storages, so the code that writes it and the code
 * that turns a prefix into a full path must agree. Outside tools run as child processes, and their
 * exit code is checked before their output is used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "OutsideTools/AAFStore/CompoundFile.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Falls back to the current directory when the variable is unset, so the test must then be started
// from the source root.
fs::path sourceFile(const std::string& relative) {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    return fs::path(root ? root : ".") / relative;
}

std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // 31 is odd, so 256 successive bytes all differ before the pattern repeats. The seed is the
    // first byte: seed 1 gives 1, 32, 63, which tells streams with different seeds apart from
    // their start.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return bytes;
}

// Every stream below the root as "path size", sorted.
std::vector<std::string> listing(const CompoundFile& file) {
    std::vector<std::string> lines;
    // Entry 0 is the root, which is not a stream, so the scan starts at 1.
    for (std::uint32_t id = 1; id < file.entries().size(); ++id) {
        const auto& e = file.entries()[id];
        if (e.type == CompoundFile::EntryType::stream) lines.push_back(file.pathOf(id) + " " + std::to_string(e.size));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Sorting both sides makes a comparison independent of the order in which a tool walks the tree.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A tree of storages and streams on either side of the mini-stream cut-off.
struct Sample {
    // The part before the first slash picks the parent: "h" is Header-2, "n" is the storage nested
    // in it, and nothing means the root.
    std::vector<std::pair<std::string, std::string>> streams;  // path, bytes

    void write(const fs::path& path, unsigned shift) const {
        CompoundFileWriter writer(shift);
        CompoundCLSID clsid{};
        // One non-zero byte is enough to show that the class ID survives the round trip; the
        // read-back test looks for this value in the header.
        clsid[0] = 0x42;
        writer.setHeaderCLSID(clsid);
        const auto storage = writer.addStorage(0, u"Header-2", clsid);
        const auto nested = writer.addStorage(storage, u"Mobs-1901{0}");
        for (const auto& [name, bytes] : streams) {
            const std::uint32_t parent = name.starts_with("n/") ? nested : name.starts_with("h/") ? storage : 0;
            // Cuts through the first slash, so "h/properties" becomes "properties" under Header-2
            // and "/one" becomes "one" under the root.
            writer.addStream(parent, utf16FromUTF8(name.substr(name.find('/') + 1)), bytes);
        }
        writer.write(path);
    }
};

// 4095 and 4096 bytes sit on either side of the mini-stream cut-off, and 63 and 64 on either side
// of a full 64-byte mini sector. Two streams are called "properties" in different storages, so a
// lookup that ignored the parent would return the wrong bytes. The last name has spaces and
// letters above ASCII, which the tool output parsing below has to cope with.
const Sample sample{{{"/empty", ""},
                     {"/one", "x"},
                     {"h/properties", patterned(63, 1)},
                     {"h/mini-edge", patterned(4095, 2)},
                     {"h/big-edge", patterned(4096, 3)},
                     {"n/properties", patterned(5000, 4)},
                     {"n/Data-2702", patterned(300000, 5)},
                     {"/Mähne ünd Größe", patterned(64, 6)}}};

// Must mirror the nesting built in Sample::write: "n/Data-2702" becomes
// "/Header-2/Mobs-1901{0}/Data-2702". A root name already begins with its slash and is returned
// unchanged.
std::string streamPath(const std::string& name) {
    if (name.starts_with("h/")) return "/Header-2/" + name.substr(2);
    if (name.starts_with("n/")) return "/Header-2/Mobs-1901{0}/" + name.substr(2);
    return name;
}

TEST(CompoundFile, WrittenFilesReadBackWithEitherSectorSize) {
    // Version 4 with 512-byte sectors, as some writers make it, reads like version 3.
    for (auto [shift, version] : {std::pair{9u, 3}, std::pair{9u, 4}, std::pair{12u, 4}}) {
        SCOPED_TRACE(std::to_string(shift) + " v" + std::to_string(version));
        TempDir dir;
        const fs::path path = dir / "sample.aaf";
        sample.write(path, shift);
        // The writer gives version 3 for 512-byte sectors, so the low byte of the version field is
        // overwritten in place. The stream closes at the end of this block, which gets the byte to
        // disk before the reader opens the file.
        if (version == 4 && shift == 9) {
            std::fstream patch(path, std::ios::in | std::ios::out | std::ios::binary);
            patch.seekp(26);
            patch.put(4);
        }
        CompoundFile file(path);
        EXPECT_EQ(file.sectorSize(), 1u << shift);
        EXPECT_EQ(file.majorVersion(), version);
        EXPECT_EQ(file.headerCLSID()[0], 0x42);
        for (const auto& [name, bytes] : sample.streams) {
            const std::string path = streamPath(name);
            std::uint32_t at = CompoundFile::rootEntry;
            std::string rest = path.substr(1);
            // Descends one path component per turn. For "/Header-2/properties" it finds Header-2
            // from the root, then properties from there. On the last component slash is npos, so
            // substr takes the whole rest and the loop ends.
            while (true) {
                const auto slash = rest.find('/');
                auto child = file.child(at, utf16FromUTF8(rest.substr(0, slash)));
                // An ASSERT leaves the test here, so the empty result is not dereferenced on the
                // next line.
                ASSERT_TRUE(child) << path;
                at = *child;
                if (slash == std::string::npos) break;
                rest = rest.substr(slash + 1);
            }
            EXPECT_EQ(file.read(at, 1 << 20), bytes) << path;
            EXPECT_EQ(file.pathOf(at), path);
        }
        // The second argument of read caps the stream size: a 4096-byte stream under a cap of 4095
        // must throw rather than come back shortened.
        EXPECT_THROW(file.read(*file.child(*file.child(0, u"Header-2"), u"big-edge"), 4095), CompoundFileError);
    }
}

TEST(CompoundFile, ManyFatSectorsGoThroughTheDIFAT) {
    // 8 MB in 512-byte sectors needs more FAT sectors than the header holds.
    TempDir dir;
    CompoundFileWriter writer(9);
    // 8 MB is 16384 sectors of 512 bytes. A FAT sector describes 128 of them, so the data alone
    // needs 128 FAT sectors, against 109 slots in the header.
    const std::string big = patterned(8u << 20, 9);
    writer.addStream(0, u"big", big);
    writer.addStream(0, u"small", "tail");
    writer.write(dir / "big.cfb");
    CompoundFile file(dir / "big.cfb");
    EXPECT_EQ(file.read(*file.child(0, u"big"), 16u << 20), big);
    EXPECT_EQ(file.read(*file.child(0, u"small"), 16), "tail");
    // A second, independent reader follows the same chain, so an error shared by our writer and
    // reader would still show. Its print adds the newline expected below.
    const auto run = testing::runTool({"/usr/bin/python3", "-c",
                                       "import olefile,sys; o=olefile.OleFileIO(sys.argv[1]); print(len(o.openstream('big').read()))",
                                       (dir / "big.cfb").string()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, std::to_string(big.size()) + "\n");
}

TEST(CompoundFile, PeerToolsListWhatWeList) {
    for (unsigned shift : {9u, 12u}) {
        SCOPED_TRACE(shift);
        TempDir dir;
        const fs::path path = dir / "sample.aaf";
        sample.write(path, shift);
        CompoundFile file(path);
        const auto ours = listing(file);

        // The script prints the same "path size" form as listing, for example
        // "/Header-2/properties 63", so the sorted lines compare directly.
        const auto ole = testing::runTool(
            {"/usr/bin/python3", "-c",
             "import olefile,sys\n"
             "o=olefile.OleFileIO(sys.argv[1])\n"
             "for p in o.listdir(streams=True, storages=False):\n"
             "    d=o.openstream(p).read()\n"
             "    print('/'+'/'.join(p), len(d))\n",
             path.string()});
        ASSERT_EQ(ole.exitCode, 0) << ole.output;
        EXPECT_EQ(sortedLines(ole.output), ours);

        // gsf writes names in the locale's character set, and the C locale of a plain
        // machine makes each letter above ASCII a "?": it lists in UTF-8 whatever the caller's.
        const auto gsf = testing::runTool({"/usr/bin/env", "LC_ALL=C.UTF-8", "/usr/bin/gsf", "list", path.string()});
        ASSERT_EQ(gsf.exitCode, 0) << gsf.output;
        std::vector<std::string> gsfStreams;
        std::istringstream gsfLines(gsf.output);
        for (std::string kind, size, name; gsfLines >> kind;) {
            // Words that are not an entry kind are skipped one at a time, which passes over any
            // heading. Directory lines are still read to their end, or words of their names could
            // be taken for the next kind.
            if (kind != "f" && kind != "d") continue;
            gsfLines >> size;
            // Takes the rest of the line, since a name may hold spaces; the padding in front of it
            // is cut off below.
            std::getline(gsfLines, name);
            if (kind == "f") gsfStreams.push_back("/" + name.substr(name.find_first_not_of(' ')) + " " + size);
        }
        std::sort(gsfStreams.begin(), gsfStreams.end());
        EXPECT_EQ(gsfStreams, ours);

        // olecfinfo writes bytes above ASCII as escapes.
        const auto info = testing::runTool({"/usr/bin/olecfinfo", path.string()});
        ASSERT_EQ(info.exitCode, 0) << info.output;
        for (std::uint32_t id = 1; id < file.entries().size(); ++id) {
            const auto& e = file.entries()[id];
            if (e.type != CompoundFile::EntryType::stream) continue;
            std::string name;
            // The unsigned type matters: a signed char above ASCII would be negative, pass the <
            // 0x80 test and print as more than two digits. The letter ä becomes \xc3\xa4.
            for (unsigned char c : utf8FromUTF16(e.name)) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                name += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string(escaped);
            }
            // Only the name and size are matched, not the storage. The two "properties" streams
            // are still told apart by their sizes, 63 and 5000.
            EXPECT_NE(info.output.find(name + " (" + std::to_string(e.size) + " bytes)"), std::string::npos)
                << name << "\n" << info.output;
        }
    }
}

TEST(CompoundFile, ReadsContainersThatOtherWritersMade) {
    TempDir dir;
    // 100 bytes fall below the 4096-byte cut-off and 70000 above it, so both ways of storing a
    // stream are read from a foreign writer. The Perl container does the same with 300 and 70000.
    testing::writeText(dir / "alpha", patterned(100, 1));
    testing::writeText(dir / "beta", patterned(70000, 2));
    const auto created = testing::runTool({"/usr/bin/gsf", "createole", (dir / "gsf.ole").string(),
                                           (dir / "alpha").string(), (dir / "beta").string()});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    const auto perl = testing::runTool(
        {"/usr/bin/perl", "-MOLE::Storage_Lite", "-e",
         "my $a = OLE::Storage_Lite::PPS::File->new(OLE::Storage_Lite::Asc2Ucs('Short'), 'x' x 300);"
         "my $b = OLE::Storage_Lite::PPS::File->new(OLE::Storage_Lite::Asc2Ucs('Long'), 'y' x 70000);"
         "my $d = OLE::Storage_Lite::PPS::Dir->new(OLE::Storage_Lite::Asc2Ucs('Folder'), undef, undef, [$b]);"
         "my $r = OLE::Storage_Lite::PPS::Root->new(undef, undef, [$a, $d]);"
         "$r->save($ARGV[0]) or die;",
         (dir / "perl.ole").string()});
    ASSERT_EQ(perl.exitCode, 0) << perl.output;

    CompoundFile gsfFile(dir / "gsf.ole");
    EXPECT_EQ(gsfFile.read(*gsfFile.child(0, u"alpha"), 1 << 20), patterned(100, 1));
    EXPECT_EQ(gsfFile.read(*gsfFile.child(0, u"beta"), 1 << 20), patterned(70000, 2));
    CompoundFile perlFile(dir / "perl.ole");
    EXPECT_EQ(perlFile.read(*perlFile.child(0, u"Short"), 1 << 20), std::string(300, 'x'));
    auto folder = perlFile.child(0, u"Folder");
    ASSERT_TRUE(folder);
    EXPECT_EQ(perlFile.read(*perlFile.child(*folder, u"Long"), 1 << 20), std::string(70000, 'y'));
}

// A directory of `directorySectors` 4096-byte sectors: the root, then unused
// entries, in a sparse file whose FAT follows the header. Returns how many FAT
// sectors it holds.
std::size_t writeWideDirectory(const fs::path& path, std::size_t directorySectors) {
    constexpr std::uint32_t freeSector = 0xFFFFFFFFu, endOfChain = 0xFFFFFFFEu, fatMark = 0xFFFFFFFDu;
    constexpr std::size_t sectorSize = 4096, perFatSector = sectorSize / 4;
    // The FAT describes its own sectors as well as the directory's, so adding one raises the need
    // too. With 1024 directory sectors, one FAT sector has 1024 entries for 1025 sectors, so two
    // are used.
    std::size_t fatSectors = 1;
    while (fatSectors * perFatSector < fatSectors + directorySectors) ++fatSectors;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_LE(fatSectors, 109u) << "the header's DIFAT holds them all";
    // Holds just the header, the FAT and the first directory sector; the remaining directory
    // sectors come from extending the file at the end.
    std::string bytes(sectorSize * (1 + fatSectors + 1), '\0');
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); };
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); };
    const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(bytes.data(), signature, 8);
    put16(24, 0x3E);
    put16(26, 4);
    put16(28, 0xFFFE);
    // The sector size as a power of two: 1 << 12 is 4096 and must agree with sectorSize.
    put16(30, 12);
    put16(32, 6);
    put32(40, static_cast<std::uint32_t>(directorySectors));
    put32(44, static_cast<std::uint32_t>(fatSectors));
    put32(48, static_cast<std::uint32_t>(fatSectors));  // the directory starts after the FAT
    put32(56, 4096);
    put32(60, endOfChain);
    put32(68, endOfChain);
    for (std::size_t i = 0; i < 109; ++i) put32(76 + 4 * i, i < fatSectors ? static_cast<std::uint32_t>(i) : freeSector);
    // With 2 FAT and 1024 directory sectors, entries 0 and 1 are marked as FAT, 2 to 1024 each
    // point to the next sector, 1025 ends the chain and the rest are free.
    for (std::size_t i = 0; i < fatSectors * perFatSector; ++i) {
        std::uint32_t next = freeSector;
        if (i < fatSectors) next = fatMark;
        else if (i + 1 < fatSectors + directorySectors) next = static_cast<std::uint32_t>(i + 1);
        else if (i + 1 == fatSectors + directorySectors) next = endOfChain;
        put32(sectorSize * (1 + i / perFatSector) + 4 * (i % perFatSector), next);
    }
    // Sector numbers start after the header, so sector n lies at sectorSize * (1 + n).
    const std::size_t root = sectorSize * (1 + fatSectors);
    const std::u16string name = u"Root Entry";
    std::memcpy(bytes.data() + root, name.data(), name.size() * 2);
    // The length is in bytes and counts the terminating null: 10 characters give 22.
    put16(root + 64, static_cast<std::uint16_t>(name.size() * 2 + 2));
    bytes[root + 66] = 5;
    // The root has no siblings and no child, so the reader must report an empty list of children
    // for it.
    for (std::size_t link : {68, 72, 76}) put32(root + link, freeSector);
    put32(root + 116, endOfChain);
    {
        // The inner block closes the stream, so its bytes are written before the file is resized.
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The added range reads as zeros, which makes unused entries. At least one directory sector is
    // required, or this would cut off the root.
    fs::resize_file(path, sectorSize * (1 + fatSectors + directorySectors));
    return fatSectors;
}

// A directory at the reader's bound is read, each of its sectors once, and
// held at its size once, as is one just past a power of two that growing by
// doubling would hold at twice its size; one sector more than the bound is
// refused.
TEST(CompoundFile, ADirectoryAtTheBoundCostsItsEntriesOnce) {
    TempDir dir;
    constexpr std::size_t perSector = 4096 / 128;
    // The reader's own bound takes a file of 2 GB: the same reading at an eighth of it.
    constexpr std::size_t bound = CompoundFile::maximumEntries / 8;
    const std::size_t atBound = bound / perSector;
    for (const std::size_t sectors : {atBound, atBound / 2 + 1}) {
        SCOPED_TRACE(sectors);
        const fs::path path = dir / ("wide-" + std::to_string(sectors));
        const std::size_t fatSectors = writeWideDirectory(path, sectors);
        const CompoundFile file(path, bound);
        EXPECT_EQ(file.entries().size(), sectors * perSector);
        EXPECT_EQ(file.entries().capacity(), file.entries().size()) << "held more than once";
        // The exact count shows that no FAT or directory sector is fetched twice; the header is
        // not part of it.
        EXPECT_EQ(file.sectorReads(), fatSectors + sectors);
        EXPECT_TRUE(file.entries()[CompoundFile::rootEntry].children.empty());
        fs::remove(path);
    }
    writeWideDirectory(dir / "past the bound", atBound + 1);
    EXPECT_THROW(CompoundFile(dir / "past the bound", bound), CompoundFileError);
}

TEST(CompoundFile, HostileContainersFailCleanly) {
    TempDir dir;
    const auto made = testing::runTool(
        {"/usr/bin/python3", sourceFile("tests/AAFTool/hostile_containers.py").string(), dir.path().string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    for (const auto& name : sortedLines(made.output)) {
        SCOPED_TRACE(name);
        // Opening, reading each stream and building the paths all happen in here, so a damaged
        // container may be refused at any of these stages.
        auto readAll = [&] {
            // The reader's own bound takes a file of 2 GB: that one is read under an eighth of it.
            CompoundFile file(dir / name, name == "too-many-entries" ? CompoundFile::maximumEntries / 8 : CompoundFile::maximumEntries);
            for (std::uint32_t id = 0; id < file.entries().size(); ++id)
                if (file.entries()[id].type == CompoundFile::EntryType::stream) file.read(id, 1 << 20);
            return listing(file);
        };
        // This container must be read, not refused: the unpaired surrogate turns into U+FFFD, the
        // bytes EF BF BD, followed by the letter x.
        if (name == "lone-surrogate-name") {
            EXPECT_EQ(readAll(), std::vector<std::string>{"/\xEF\xBF\xBDx 4096"});
            continue;
        }
        // Only CompoundFileError passes; another exception type, or a normal return, fails the
        // test for that container.
        EXPECT_THROW(readAll(), CompoundFileError);
    }
}

}  // namespace
}  // namespace tarvello
