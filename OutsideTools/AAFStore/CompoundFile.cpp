/*
 * Reads and writes compound files, which hold a tree of storages and streams inside one file, cut
 * into sectors that allocation tables link into chains. Opening a CompoundFile checks the header,
 * then loads the FAT, the directory, the mini FAT and the mini stream into memory in that order,
 * since the later steps follow chains through the FAT. Lookups afterwards use those tables, and
 * only larger streams go back to disk. CompoundFileWriter gathers nodes first; its write() then
 * gives every piece its sector numbers before emitting the pieces in that same order. Reader and
 * writer share one name comparison and both count sectors from the one after the header.
 */
#include "OutsideTools/AAFStore/CompoundFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {
namespace {

constexpr std::uint8_t compoundSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// These four values sit where a table would otherwise hold the number of the next sector, so real
// sector numbers must stay below them; the constructor of CompoundFile refuses files big enough to
// reach them.
constexpr std::uint32_t freeSector = 0xFFFFFFFFu;
constexpr std::uint32_t endOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t fatSector = 0xFFFFFFFDu;
constexpr std::uint32_t difatSector = 0xFFFFFFFCu;
// Marks an absent left, right or child link in the directory. It has the same bits as freeSector
// but belongs to entry numbers, not sector numbers.
constexpr std::uint32_t noEntryValue = 0xFFFFFFFFu;
constexpr std::uint32_t miniSectorSize = 64;
constexpr std::size_t directoryEntrySize = 128;
// Upper bound of 4 MiB on one read or fill, so a stream of any length passes through a buffer of
// fixed size.
constexpr std::size_t pieceBytes = 4u << 20;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: the bytes
// 34 12 give 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift; an unwidened p[3] would be an int, and shifting it by
    // 24 could run into the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v));
    put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Used where the bytes contradict the format. Limits chosen by the caller or the class, such as
// too many entries, throw CompoundFileError without this prefix.
[[noreturn]] void malformed(const std::string& what) { throw CompoundFileError("malformed compound file: " + what); }

// Folds a to z only. Other letters compare by their code unit, so names that differ in the case of
// an accented letter count as different.
char16_t upperUnit(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// The directory's order: shorter names first, then unit by unit without case.
bool entryNameLess(const std::u16string& a, const std::u16string& b) {
    // Length decides before any letter does: "b" sorts before "AA", and "abc" and "ABC" are equal
    // because neither is less. Lookup in child() and the trees built by write() both depend on
    // this order.
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char16_t x = upperUnit(a[i]), y = upperUnit(b[i]);
        if (x != y) return x < y;
    }
    return false;
}

}  // namespace

// Scalars beyond the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
// upper bits give 0xD83D and its lower ten bits 0xDE00.
std::u16string utf16FromUTF8(const std::string& text) {
    std::u16string out;
    for (char32_t scalar : unicode::scalars(text)) {
        if (scalar >= 0x10000) {
            scalar -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (scalar >> 10));
            out += static_cast<char16_t>(0xDC00 + (scalar & 0x3FF));
        } else {
            out += static_cast<char16_t>(scalar);
        }
    }
    return out;
}

// Undoes the pairing of utf16FromUTF8: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. A
// surrogate without its partner becomes U+FFFD, so two different damaged names can yield the same
// text; compare entries by their UTF-16 names.
std::string utf8FromUTF16(const std::u16string& text) {
    std::u32string scalars;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t scalar = text[i];
        // The bound on i + 1 comes before the look at the next unit, so a high surrogate at the
        // very end falls through to the replacement below.
        if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            scalar = 0x10000 + ((scalar - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (scalar >= 0xD800 && scalar <= 0xDFFF) {
            scalar = 0xFFFD;
        }
        scalars += scalar;
    }
    return unicode::utf8(scalars);
}

// ---- Reading ----

CompoundFile::CompoundFile(const std::filesystem::path& path, std::size_t mostEntries) : mostEntries_(mostEntries) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the check
    // for a regular file then turns away. O_NOFOLLOW refuses a path whose last part is a symbolic
    // link.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) throw CompoundFileError("cannot open the file: " + std::string(std::strerror(errno)));
    struct stat info{};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        throw CompoundFileError("not a regular file");
    }
    fileSize_ = static_cast<std::uint64_t>(info.st_size);
    // A constructor that throws never has its destructor run, so the catch at the end must close
    // the descriptor for every failure in here, including those thrown by the helpers.
    try {
        if (fileSize_ < 512) malformed("shorter than its header");
        std::uint8_t header[512];
        readAt(0, header, sizeof header);
        if (std::memcmp(header, compoundSignature, 8) != 0) malformed("no compound-file signature");
        std::memcpy(headerCLSID_.data(), header + 8, 16);
        majorVersion_ = le16(header + 26);
        const std::uint16_t shift = le16(header + 30);
        if (le16(header + 28) != 0xFFFE) malformed("byte order mark");
        // Version 4 with 512-byte sectors breaks the letter of the format, but
        // writers produce it and other readers take it; the sizes stay 64-bit.
        if (!((majorVersion_ == 3 && shift == 9) || (majorVersion_ == 4 && (shift == 9 || shift == 12))))
            malformed("version " + std::to_string(majorVersion_) + " with sector shift " + std::to_string(shift));
        if (le16(header + 32) != 6) malformed("mini sector shift");
        // The shift is known to be 9 or 12 here, so sectors are 512 or 4096 bytes and the
        // divisions by sectorSize_ below are sound.
        sectorSize_ = 1u << shift;
        miniCutoff_ = le32(header + 56);
        if (miniCutoff_ != 4096) malformed("mini-stream cut-off");
        if (fileSize_ < sectorSize_) malformed("shorter than its header sector");
        // Counts the sectors after the header, rounding a partial last one up: 1512 bytes with
        // 512-byte sectors give (1000 + 511) / 512 = 2.
        const std::uint64_t sectors = (fileSize_ - sectorSize_ + sectorSize_ - 1) / sectorSize_;
        if (sectors >= 0xFFFFFFFAull) malformed("too many sectors");
        sectorCount_ = static_cast<std::uint32_t>(sectors);

        const std::uint32_t perSector = sectorSize_ / 4;
        const std::uint32_t fatSectors = le32(header + 44);
        // The counts come from the file, so they are held against its real size before memory is
        // reserved for them.
        if (fatSectors > sectorCount_) malformed("FAT sector count exceeds the file");
        const std::uint32_t difatSectors = le32(header + 72);
        if (difatSectors > sectorCount_) malformed("DIFAT sector count exceeds the file");

        std::vector<std::uint32_t> fatLocations;
        fatLocations.reserve(fatSectors);
        // The header itself lists the first 109 FAT sectors. Only a larger FAT needs the DIFAT
        // chain that follows.
        for (std::uint32_t i = 0; i < 109 && fatLocations.size() < fatSectors; ++i)
            fatLocations.push_back(le32(header + 76 + 4 * i));
        std::uint32_t difat = le32(header + 68);
        std::vector<bool> seenDifat(sectorCount_, false);
        std::vector<std::uint8_t> sector(sectorSize_);
        // Each DIFAT sector holds FAT locations in all but its last four bytes, which name the
        // next DIFAT sector: 127 locations and one link at 512 bytes. The chain has to be walked
        // by hand, as the FAT that chain() would need is not loaded yet.
        for (std::uint32_t read = 0; fatLocations.size() < fatSectors; ++read) {
            if (read >= difatSectors || difat >= sectorCount_) malformed("DIFAT chain ends early");
            if (seenDifat[difat]) malformed("DIFAT chain loops");
            seenDifat[difat] = true;
            readSector(difat, sector.data());
            for (std::uint32_t i = 0; i + 1 < perSector && fatLocations.size() < fatSectors; ++i)
                fatLocations.push_back(le32(sector.data() + 4 * i));
            difat = le32(sector.data() + sectorSize_ - 4);
        }
        fat_.reserve(static_cast<std::size_t>(fatSectors) * perSector);
        // The locations themselves are checked in readRuns. The length is a multiple of the sector
        // size, so no piece ends in the middle of a four-byte value.
        readRuns(fatLocations, static_cast<std::uint64_t>(fatSectors) * sectorSize_, [&](std::span<const std::uint8_t> piece) {
            for (std::size_t j = 0; j + 4 <= piece.size(); j += 4) fat_.push_back(le32(piece.data() + j));
        });

        // Needs the finished FAT, and must come before the mini stream, whose start and size are
        // stored in the root entry.
        loadDirectory(le32(header + 48));

        const std::uint32_t miniFatStart = le32(header + 60);
        const std::uint32_t miniFatSectors = le32(header + 64);
        if (miniFatSectors > sectorCount_) malformed("mini FAT sector count exceeds the file");
        if (miniFatSectors > 0 && miniFatStart != endOfChain) {
            // A chain shorter than the header's count is accepted here; a small stream that needs
            // the absent part fails later in chain(), when its sector number lies beyond the
            // table.
            auto sectorsOfMiniFat = chain(fat_, miniFatStart, miniFatSectors, "mini FAT");
            miniFat_.resize(sectorsOfMiniFat.size() * perSector);
            for (std::size_t i = 0; i < sectorsOfMiniFat.size(); ++i) {
                readSector(sectorsOfMiniFat[i], sector.data());
                for (std::uint32_t j = 0; j < perSector; ++j) miniFat_[i * perSector + j] = le32(sector.data() + 4 * j);
            }
        }
        const Entry& root = entries_[rootEntry];
        // Checked before the reserve below, because the whole mini stream is kept in memory for as
        // long as the object lives.
        if (root.size > miniStreamLimit) throw CompoundFileError("mini stream larger than " + std::to_string(miniStreamLimit) + " bytes");
        if (root.size > 0) {
            const std::uint64_t needed = (root.size + sectorSize_ - 1) / sectorSize_;
            auto sectors = chain(fat_, root.start, needed, "mini stream");
            if (sectors.size() < needed) malformed("mini stream shorter than its size");
            miniStream_.reserve(static_cast<std::size_t>(root.size));
            readRuns(sectors, root.size, [&](std::span<const std::uint8_t> piece) {
                miniStream_.insert(miniStream_.end(), piece.begin(), piece.end());
            });
        }
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

CompoundFile::~CompoundFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Fills all of into or throws. pread takes its own offset, so calls leave no shared file position
// behind, and an interrupted or partial read simply goes on from done.
void CompoundFile::readAt(std::uint64_t offset, std::uint8_t* into, std::size_t length) const {
    std::size_t done = 0;
    while (done < length) {
        if (offset + done >= fileSize_) {
            // Writers may leave the last sector short; what is missing reads as zero.
            std::memset(into + done, 0, length - done);
            return;
        }
        ssize_t n = ::pread(fd_, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CompoundFileError("read error: " + std::string(std::strerror(errno)));
        // The file can end before the size taken at opening if it shrank since; the rest is zeroed
        // just as for a short last sector.
        if (n == 0) {
            std::memset(into + done, 0, length - done);
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void CompoundFile::readSector(std::uint32_t sector, std::uint8_t* into) const {
    if (sector >= sectorCount_) malformed("sector " + std::to_string(sector) + " outside the file");
    sectorReads_.fetch_add(1, std::memory_order_relaxed);
    // The header takes up the first sector's room, so sector 0 begins at sectorSize_ and sector n
    // at (n + 1) * sectorSize_.
    readAt((static_cast<std::uint64_t>(sector) + 1) * sectorSize_, into, sectorSize_);
}

// Follows table from start and returns at most limit sector numbers in stream order. The result
// may be shorter, even empty when start is endOfChain, so callers that need a certain length
// compare it themselves. What lies beyond the limit is not looked at.
std::vector<std::uint32_t> CompoundFile::chain(const std::vector<std::uint32_t>& table, std::uint32_t start,
                                               std::uint64_t limit, const char* what) const {
    std::vector<std::uint32_t> sectors;
    std::uint32_t at = start;
    while (at != endOfChain && sectors.size() < limit) {
        // Also catches the free, FAT and DIFAT markers when they turn up inside a chain, as they
        // are far larger than any table index.
        if (at >= table.size()) malformed(std::string(what) + " chain leaves its table");
        // A chain without repeats cannot have more links than its table has places, which bounds
        // the walk even when limit is huge.
        if (sectors.size() >= table.size()) malformed(std::string(what) + " chain loops");
        sectors.push_back(at);
        at = table[at];
    }
    // A sector met twice is a loop: found on a sorted copy, at the chain's cost rather
    // than the table's (a map of the whole table for each of millions of small streams
    // made reading quadratic).
    if (sectors.size() > 1) {
        std::vector<std::uint32_t> sorted = sectors;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) malformed(std::string(what) + " chain loops");
    }
    return sectors;
}

// Works in two passes: first it decodes every entry slot in order, so an entry's number is its
// position, then it walks the links from the root to fill in parent and children. It relies on
// fat_, sectorSize_ and majorVersion_ being set.
void CompoundFile::loadDirectory(std::uint32_t firstSector) {
    const std::size_t perSector = sectorSize_ / directoryEntrySize;
    const std::size_t mostSectors = mostEntries_ / perSector;
    // Asking for one sector more than allowed is enough to tell a directory that is too long from
    // one that just fits, without following the rest of it.
    auto sectors = chain(fat_, firstSector, mostSectors + 1, "directory");
    if (sectors.empty()) malformed("no directory");
    if (sectors.size() > mostSectors) throw CompoundFileError("too many directory entries");
    std::vector<std::uint8_t> sector(sectorSize_);
    struct Links {
        std::uint32_t left, right, child;
    };
    std::vector<Links> links;
    // Made once at their size: growing by doubling would hold both copies at the bound.
    entries_.reserve(sectors.size() * perSector);
    links.reserve(sectors.size() * perSector);
    for (std::uint32_t s : sectors) {
        readSector(s, sector.data());
        for (std::size_t i = 0; i < perSector; ++i) {
            const std::uint8_t* raw = sector.data() + i * directoryEntrySize;
            Entry entry;
            const std::uint8_t type = raw[66];
            if (type != 0 && type != 1 && type != 2 && type != 5) malformed("directory entry type");
            entry.type = static_cast<EntryType>(type);
            const std::uint16_t nameBytes = le16(raw + 64);
            if (entry.type != EntryType::unused) {
                if (nameBytes > 64 || nameBytes % 2 != 0) malformed("directory entry name length");
                // The length counts the closing zero unit, which the k + 2 bound leaves out: 10
                // bytes give 4 units. A length of 0 or 2 gives an empty name.
                for (std::uint16_t k = 0; k + 2 < nameBytes; k += 2) entry.name += static_cast<char16_t>(le16(raw + k));
            }
            std::memcpy(entry.clsid.data(), raw + 80, 16);
            entry.start = le32(raw + 116);
            // In version 3 only the low four bytes count as the size; whatever the upper four hold
            // is ignored.
            entry.size = majorVersion_ == 3 ? le32(raw + 120) : le64(raw + 120);
            links.push_back({le32(raw + 68), le32(raw + 72), le32(raw + 76)});
            entries_.push_back(std::move(entry));
        }
    }
    if (entries_.front().type != EntryType::root) malformed("the first directory entry is not the root");
    for (std::size_t i = 1; i < entries_.size(); ++i)
        if (entries_[i].type == EntryType::root) malformed("a second root entry");

    // Every entry belongs to at most one storage: a second claim is a cycle.
    std::vector<bool> claimed(entries_.size(), false);
    // The root is claimed beforehand, so a link that leads back to it is reported as a loop.
    claimed[0] = true;
    std::deque<std::uint32_t> storages{0};
    std::vector<std::uint32_t> stack;
    // Storages wait in a queue and siblings on an explicit stack, so a deep or lopsided tree in
    // the file costs heap memory and not call depth. Since an entry can be claimed once only, the
    // work is bounded by the number of entries.
    while (!storages.empty()) {
        const std::uint32_t storage = storages.front();
        storages.pop_front();
        stack.clear();
        if (links[storage].child != noEntry) stack.push_back(links[storage].child);
        std::vector<std::uint32_t> members;
        while (!stack.empty()) {
            const std::uint32_t at = stack.back();
            stack.pop_back();
            if (at >= entries_.size()) malformed("directory link outside the directory");
            if (claimed[at]) malformed("directory tree loops");
            claimed[at] = true;
            if (entries_[at].type == EntryType::unused) malformed("directory tree names an unused entry");
            members.push_back(at);
            if (links[at].left != noEntry) stack.push_back(links[at].left);
            if (links[at].right != noEntry) stack.push_back(links[at].right);
        }
        for (std::uint32_t member : members) {
            entries_[member].parent = storage;
            // Only storages are queued, so a child link on a stream entry is never followed.
            if (entries_[member].type == EntryType::storage) storages.push_back(member);
        }
        // The order found in the file's own tree is not relied on; child() searches this sorted
        // list instead.
        std::sort(members.begin(), members.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return entryNameLess(entries_[a].name, entries_[b].name); });
        entries_[storage].children = std::move(members);
    }
}

const CompoundFile::Entry& CompoundFile::entry(std::uint32_t id) const {
    if (id >= entries_.size()) throw CompoundFileError("no such directory entry");
    return entries_[id];
}

// Binary search over the sorted children. lower_bound finds the first name not less than the one
// sought, and the second comparison confirms that it is equal and not merely the next larger one.
// An id beyond the directory throws in entry(), while a missing name gives nullopt.
std::optional<std::uint32_t> CompoundFile::child(std::uint32_t storage, const std::u16string& name) const {
    const auto& children = entry(storage).children;
    auto it = std::lower_bound(children.begin(), children.end(), name, [&](std::uint32_t id, const std::u16string& n) {
        return entryNameLess(entries_[id].name, n);
    });
    if (it != children.end() && !entryNameLess(name, entries_[*it].name)) return *it;
    return std::nullopt;
}

std::string CompoundFile::pathOf(std::uint32_t id) const {
    // Named from the entry up, joined once: deep storages cost their depth, not its square.
    std::vector<std::string> names;
    // The step count ends the climb even if parent links never reached the root, and the bound on
    // id stops at a parent outside the directory.
    for (std::size_t steps = 0; id != rootEntry && id < entries_.size() && steps < entries_.size(); ++steps) {
        names.push_back(utf8FromUTF16(entries_[id].name));
        id = entries_[id].parent;
    }
    if (names.empty()) return "/";
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) path.append("/").append(*name);
    return path;
}

std::string CompoundFile::read(std::uint32_t stream, std::uint64_t limit) const {
    const Entry& e = entry(stream);
    // The size is a claim made by the file; testing it before the reserve keeps a false one from
    // asking for more memory than the caller allows.
    if (e.size > limit) throw CompoundFileError("stream " + pathOf(stream) + " is larger than " + std::to_string(limit) + " bytes");
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(e.size));
    forEachPiece(stream, [&](std::span<const std::uint8_t> piece) {
        bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    });
    return bytes;
}

// Hands over the stream's bytes in order. A small stream comes as one piece, a larger one in
// pieces of up to pieceBytes, and an empty one makes no call. Each span points into a buffer local
// to the reading, so the callback must copy what it wants to keep.
void CompoundFile::forEachPiece(std::uint32_t stream, const std::function<void(std::span<const std::uint8_t>)>& piece) const {
    const Entry& e = entry(stream);
    if (e.type != EntryType::stream && e.type != EntryType::root) throw CompoundFileError("not a stream");
    if (e.size == 0) return;
    // The root's data is the mini stream itself, which lies in ordinary sectors at any size, so
    // only true streams take the mini path.
    if (e.type == EntryType::stream && e.size < miniCutoff_) {
        const std::uint64_t count = (e.size + miniSectorSize - 1) / miniSectorSize;
        auto minis = chain(miniFat_, e.start, count, "mini");
        if (minis.size() < count) malformed("stream " + pathOf(stream) + " shorter than its size");
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(e.size));
        for (std::size_t i = 0; i < minis.size(); ++i) {
            const std::uint64_t offset = static_cast<std::uint64_t>(minis[i]) * miniSectorSize;
            // The last mini sector is cut to what remains: a stream of 100 bytes uses two, copying
            // 64 bytes and then 36.
            const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(miniSectorSize, e.size - i * miniSectorSize));
            // A mini FAT chain can be valid within its table and still point past the mini stream
            // actually loaded, so the bytes are checked as well.
            if (offset + length > miniStream_.size()) malformed("mini sector outside the mini stream");
            std::memcpy(buffer.data() + i * miniSectorSize, miniStream_.data() + offset, length);
        }
        piece(buffer);
        return;
    }
    const std::uint64_t count = (e.size + sectorSize_ - 1) / sectorSize_;
    // Rejects an impossible size before any chain is followed for it.
    if (count > sectorCount_) malformed("stream " + pathOf(stream) + " is larger than the file");
    auto sectors = chain(fat_, e.start, count, "stream");
    if (sectors.size() < count) malformed("stream " + pathOf(stream) + " shorter than its size");
    readRuns(sectors, e.size, piece);
}

// Reads exactly bytes bytes if sectors covers them; the callers check that the list is long
// enough. With 512-byte sectors, the list 5, 6, 7, 20 takes one read of 1536 bytes at offset 3072
// and a second one for sector 20.
void CompoundFile::readRuns(const std::vector<std::uint32_t>& sectors, std::uint64_t bytes,
                            const std::function<void(std::span<const std::uint8_t>)>& piece) const {
    std::vector<std::uint8_t> buffer;
    std::uint64_t remaining = bytes;
    for (std::size_t i = 0; i < sectors.size() && remaining > 0;) {
        // Runs of consecutive sectors are read at once.
        std::size_t run = 1;
        if (sectors[i] >= sectorCount_) malformed("sector outside the file");
        while (i + run < sectors.size() && sectors[i + run] == sectors[i] + run && sectors[i + run] < sectorCount_ &&
               (run + 1) * sectorSize_ <= pieceBytes)
            ++run;
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, run * static_cast<std::uint64_t>(sectorSize_)));
        buffer.resize(length);
        // Counts sectors and not system calls, so that a merged run weighs the same as reading its
        // sectors singly. Relaxed order is enough for a tally that guards no other data.
        sectorReads_.fetch_add(run, std::memory_order_relaxed);
        readAt((static_cast<std::uint64_t>(sectors[i]) + 1) * sectorSize_, buffer.data(), length);
        piece(buffer);
        remaining -= length;
        i += run;
    }
}

// ---- Writing ----

CompoundFileWriter::CompoundFileWriter(unsigned sectorShift) : shift_(sectorShift) {
    if (sectorShift != 9 && sectorShift != 12) throw std::invalid_argument("sector shift must be 9 or 12");
    // The root is node 0, and an id handed out later is an index into nodes_. write() keeps these
    // numbers as the entry numbers of the directory, so nodes must not be reordered or removed.
    nodes_.push_back(Node{u"Root Entry", CompoundFile::EntryType::root, {}, {}, 0, {}, {}, {}});
}

void CompoundFileWriter::setCLSID(std::uint32_t entry, const CompoundCLSID& clsid) { nodes_.at(entry).clsid = clsid; }

std::uint32_t CompoundFileWriter::addStorage(std::uint32_t parent, const std::u16string& name, const CompoundCLSID& clsid) {
    // The name field has 64 bytes, including a closing zero: 31 units take 62 + 2. The limit
    // counts UTF-16 units, so a surrogate pair uses two.
    if (name.size() > 31) throw std::invalid_argument("entry names hold at most 31 characters");
    nodes_.push_back(Node{name, CompoundFile::EntryType::storage, clsid, {}, 0, {}, {}, {}});
    const auto id = static_cast<std::uint32_t>(nodes_.size() - 1);
    nodes_.at(parent).children.push_back(id);
    return id;
}

std::uint32_t CompoundFileWriter::addStream(std::uint32_t parent, const std::u16string& name, std::string bytes) {
    // Taken before the bytes are moved away. The empty Fill passed on is what later tells write()
    // to use the node's own bytes.
    const std::uint64_t size = bytes.size();
    const std::uint32_t id = addStream(parent, name, size, Fill{});
    nodes_[id].bytes = std::move(bytes);
    return id;
}

// Records the stream without calling fill; write() does that, asking for consecutive ranges that
// fill must supply completely, as nothing reports a short answer.
std::uint32_t CompoundFileWriter::addStream(std::uint32_t parent, const std::u16string& name, std::uint64_t size, Fill fill) {
    if (name.size() > 31) throw std::invalid_argument("entry names hold at most 31 characters");
    if (shift_ == 9 && size > 0x7FFFFFFFull) throw std::invalid_argument("512-byte sector files hold streams below 2 GiB");
    nodes_.push_back(Node{name, CompoundFile::EntryType::stream, {}, {}, size, std::move(fill), {}, {}});
    const auto id = static_cast<std::uint32_t>(nodes_.size() - 1);
    nodes_.at(parent).children.push_back(id);
    return id;
}

std::uint32_t CompoundFileWriter::addStream(std::uint32_t parent, const std::u16string& name, std::uint64_t size,
                                            Source source) {
    // Copied out first because source is moved into the node below, while the lambda needs these
    // values until write() runs. Nothing is read from the descriptor in this call.
    const int descriptor = source.descriptor;
    const std::uint64_t offset = source.offset;
    // Pieces below the mini-stream cut-off live in the mini stream: read them now.
    const std::uint32_t id = addStream(parent, name, size, [descriptor, offset](std::uint64_t at, std::span<std::uint8_t> into) {
        std::size_t done = 0;
        while (done < into.size()) {
            // Positioned reads leave the descriptor's own offset alone. The source has to hold
            // size bytes from offset on: an early end is an error, since the stream's size is
            // already fixed in the layout.
            const ssize_t n = ::pread(descriptor, into.data() + done, into.size() - done, static_cast<off_t>(offset + at + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category(), "reading a stream's source");
            if (n == 0) throw std::system_error(ENODATA, std::generic_category(), "a stream's source became shorter");
            done += static_cast<std::size_t>(n);
        }
    });
    nodes_[id].source = std::move(source);
    return id;
}

// First settles all sector numbers, then builds directory and header in memory, and only then
// creates the file. The order of the appendChain calls is the order of the data on disk: big
// streams, mini stream, directory, mini FAT, then FAT and DIFAT. Changing one order without the
// other makes every later start point at the wrong sector.
void CompoundFileWriter::write(const std::filesystem::path& path) const {
    const std::uint32_t sectorSize = 1u << shift_;
    const std::uint32_t perSector = sectorSize / 4;
    const std::size_t entriesPerSector = sectorSize / directoryEntrySize;
    auto sectorsFor = [&](std::uint64_t bytes) { return (bytes + sectorSize - 1) / sectorSize; };

    // Where each stream's data lies.
    std::vector<std::uint32_t> start(nodes_.size(), endOfChain);
    std::vector<std::uint32_t> fat;
    std::vector<std::uint32_t> miniFat;
    std::uint64_t miniStreamSize = 0;
    // Allots count sectors in a row and returns the first. On a table of 10 entries a count of 3
    // adds 11, 12 and the end mark and returns 10. A count of 0 adds nothing but still returns a
    // number, so callers rule it out first.
    auto appendChain = [](std::vector<std::uint32_t>& table, std::uint64_t count) {
        const auto first = static_cast<std::uint32_t>(table.size());
        for (std::uint64_t i = 0; i < count; ++i)
            table.push_back(i + 1 == count ? endOfChain : static_cast<std::uint32_t>(table.size() + 1));
        return first;
    };
    std::vector<std::uint32_t> bigStreams, miniStreams;
    for (std::uint32_t id = 1; id < nodes_.size(); ++id) {
        const Node& node = nodes_[id];
        // Empty streams get no sector at all and keep endOfChain as their start.
        if (node.type != CompoundFile::EntryType::stream || node.size == 0) continue;
        // Must agree with the cut-off written into the header below, since a reader decides from
        // it which table a start number belongs to.
        if (node.size < 4096) {
            start[id] = appendChain(miniFat, (node.size + miniSectorSize - 1) / miniSectorSize);
            miniStreams.push_back(id);
        } else {
            start[id] = appendChain(fat, sectorsFor(node.size));
            bigStreams.push_back(id);
        }
    }
    // Counts whole mini sectors, matching the padding that each small stream gets when it is
    // emitted.
    miniStreamSize = static_cast<std::uint64_t>(miniFat.size()) * miniSectorSize;
    const std::uint32_t miniStreamStart = miniStreamSize ? appendChain(fat, sectorsFor(miniStreamSize)) : endOfChain;
    const std::uint64_t directorySectors = sectorsFor(nodes_.size() * directoryEntrySize);
    const std::uint32_t directoryStart = appendChain(fat, directorySectors);
    const std::uint64_t miniFatSectors = sectorsFor(miniFat.size() * 4);
    const std::uint32_t miniFatStart = miniFatSectors ? appendChain(fat, miniFatSectors) : endOfChain;

    std::uint64_t fatSectors = 0, difatSectors = 0;
    // The FAT must also cover its own sectors and those of the DIFAT, so the counts are repeated
    // until they settle. With 128 entries per sector, 128 data sectors first ask for 1 FAT sector,
    // then 129 in total ask for 2, and 130 still need 2. The counts only grow from zero, so the
    // loop ends.
    for (;;) {
        const std::uint64_t total = fat.size() + fatSectors + difatSectors;
        const std::uint64_t neededFat = (total + perSector - 1) / perSector;
        // Rounds up over the locations a DIFAT sector can hold beside its link. At 512 bytes, 110
        // to 236 FAT sectors need one DIFAT sector and 237 need two.
        const std::uint64_t neededDifat = neededFat > 109 ? (neededFat - 109 + perSector - 2) / (perSector - 1) : 0;
        if (neededFat == fatSectors && neededDifat == difatSectors) break;
        fatSectors = neededFat;
        difatSectors = neededDifat;
    }
    const auto fatStart = static_cast<std::uint32_t>(fat.size());
    for (std::uint64_t i = 0; i < fatSectors; ++i) fat.push_back(fatSector);
    const auto difatStart = static_cast<std::uint32_t>(fat.size());
    for (std::uint64_t i = 0; i < difatSectors; ++i) fat.push_back(difatSector);
    // Only ever lengthens the table, as the loop above made room for every entry; the places left
    // over in the last FAT sector are marked free.
    fat.resize(fatSectors * perSector, freeSector);

    // The directory: each storage's children as a balanced tree in name order, all black.
    std::vector<std::uint8_t> directory(directorySectors * sectorSize, 0);
    std::vector<std::uint32_t> left(nodes_.size(), noEntryValue), right(nodes_.size(), noEntryValue),
        child(nodes_.size(), noEntryValue);
    std::function<std::uint32_t(const std::vector<std::uint32_t>&, std::size_t, std::size_t)> balance =
        [&](const std::vector<std::uint32_t>& sorted, std::size_t lo, std::size_t hi) -> std::uint32_t {
        if (lo >= hi) return noEntryValue;
        // Taking the middle keeps the depth of tree and recursion logarithmic. Five sorted
        // children put number 2 on top, with 1 and 4 below it, and 0 and 3 as their left children.
        const std::size_t mid = lo + (hi - lo) / 2;
        left[sorted[mid]] = balance(sorted, lo, mid);
        right[sorted[mid]] = balance(sorted, mid + 1, hi);
        return sorted[mid];
    };
    for (std::uint32_t id = 0; id < nodes_.size(); ++id) {
        std::vector<std::uint32_t> sorted = nodes_[id].children;
        std::sort(sorted.begin(), sorted.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return entryNameLess(nodes_[a].name, nodes_[b].name); });
        child[id] = balance(sorted, 0, sorted.size());
    }
    for (std::size_t i = 0; i < directorySectors * entriesPerSector; ++i) {
        std::uint8_t* raw = directory.data() + i * directoryEntrySize;
        // Links are set for the spare slots of the last sector too: left at zero they would name
        // the root. The rest of such a slot stays zero, which is the unused type.
        put32(raw + 68, noEntryValue);
        put32(raw + 72, noEntryValue);
        put32(raw + 76, noEntryValue);
        if (i >= nodes_.size()) continue;
        const Node& node = nodes_[i];
        for (std::size_t k = 0; k < node.name.size(); ++k) put16(raw + 2 * k, node.name[k]);
        // Includes the closing zero unit, which the zero-filled directory already provides.
        put16(raw + 64, static_cast<std::uint16_t>((node.name.size() + 1) * 2));
        raw[66] = static_cast<std::uint8_t>(node.type);
        raw[67] = 1;
        put32(raw + 68, left[i]);
        put32(raw + 72, right[i]);
        put32(raw + 76, child[i]);
        std::memcpy(raw + 80, node.clsid.data(), 16);
        // The root carries the place and size of the mini stream, which is how the reader finds
        // the data of small streams.
        if (i == 0) {
            put32(raw + 116, miniStreamStart);
            put64(raw + 120, miniStreamSize);
        } else if (node.type == CompoundFile::EntryType::stream) {
            put32(raw + 116, node.size ? start[i] : endOfChain);
            put64(raw + 120, node.size);
        }
    }

    std::vector<std::uint8_t> header(sectorSize, 0);
    std::memcpy(header.data(), compoundSignature, 8);
    std::memcpy(header.data() + 8, headerCLSID_.data(), 16);
    put16(header.data() + 24, 0x3E);
    // Version and sector shift go in pairs, 4 with 12 and 3 with 9, as the reader insists on a
    // known combination.
    put16(header.data() + 26, shift_ == 12 ? 4 : 3);
    put16(header.data() + 28, 0xFFFE);
    put16(header.data() + 30, static_cast<std::uint16_t>(shift_));
    put16(header.data() + 32, 6);
    put32(header.data() + 40, shift_ == 12 ? static_cast<std::uint32_t>(directorySectors) : 0);
    put32(header.data() + 44, static_cast<std::uint32_t>(fatSectors));
    put32(header.data() + 48, directoryStart);
    put32(header.data() + 56, 4096);
    put32(header.data() + 60, miniFatStart);
    put32(header.data() + 64, static_cast<std::uint32_t>(miniFatSectors));
    put32(header.data() + 68, difatSectors ? difatStart : endOfChain);
    put32(header.data() + 72, static_cast<std::uint32_t>(difatSectors));
    // The FAT sectors lie side by side, so their locations are simply counted up from fatStart;
    // unused places are marked free.
    for (std::uint32_t i = 0; i < 109; ++i)
        put32(header.data() + 76 + 4 * i, i < fatSectors ? fatStart + i : freeSector);

    // O_EXCL makes the call fail if something already exists at path, so an existing file is never
    // overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    std::uint64_t written = 0;
    // Continues after partial writes and keeps written up to date, which pad() relies on. errno is
    // saved before the close, which may change it.
    auto emit = [&](const std::uint8_t* data, std::size_t length) {
        std::size_t done = 0;
        while (done < length) {
            ssize_t n = ::write(fd, data + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                throw std::system_error(error, std::generic_category(), path.string());
            }
            done += static_cast<std::size_t>(n);
        }
        written += length;
    };
    auto pad = [&] {
        const std::vector<std::uint8_t> zeros(sectorSize, 0);
        // Does nothing when the position is already on a sector boundary, so it can be called
        // after any piece. The header fills one whole sector, so the count from the start of the
        // file serves for data sectors too.
        if (written % sectorSize) emit(zeros.data(), sectorSize - written % sectorSize);
    };
    emit(header.data(), header.size());
    std::vector<std::uint8_t> buffer;
    for (std::uint32_t id : bigStreams) {
        const Node& node = nodes_[id];
        if (node.source.descriptor >= 0) {
            // In the kernel where it can; the fill (pread and write) where it cannot.
            std::uint64_t offset = 0;
            while (offset < node.size) {
                loff_t from = static_cast<loff_t>(node.source.offset + offset);
                const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(64u << 20, node.size - offset));
                // Without an output offset the kernel writes at fd's own position and moves it on,
                // so later emit calls continue behind the copied bytes. The input offset is passed
                // through from, which leaves the source's position unchanged.
                const ssize_t n = ::copy_file_range(node.source.descriptor, &from, fd, nullptr, piece, 0);
                if (n < 0 && errno == EINTR) continue;
                // These errors mean that this way of copying is not available here, not that the
                // data is bad. offset stays where it is, so the loop below takes over after the
                // bytes already copied.
                if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
                // Zero bytes means that the source ended before node.size; it is reported as
                // ENODATA, as in the fill made by addStream.
                if (n <= 0) {
                    const int error = n < 0 ? errno : ENODATA;
                    ::close(fd);
                    throw std::system_error(error, std::generic_category(), path.string());
                }
                offset += static_cast<std::uint64_t>(n);
                // These bytes bypass emit, so they must be added by hand or pad() would work out
                // the wrong amount.
                written += static_cast<std::uint64_t>(n);
                if (node.source.copied) node.source.copied(static_cast<std::uint64_t>(n));
            }
            while (offset < node.size) {
                buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, node.size - offset)));
                node.fill(offset, buffer);
                emit(buffer.data(), buffer.size());
                offset += buffer.size();
                if (node.source.copied) node.source.copied(buffer.size());
            }
        } else if (!node.fill) {
            emit(reinterpret_cast<const std::uint8_t*>(node.bytes.data()), node.bytes.size());
        } else {
            for (std::uint64_t offset = 0; offset < node.size;) {
                buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, node.size - offset)));
                node.fill(offset, buffer);
                emit(buffer.data(), buffer.size());
                offset += buffer.size();
            }
        }
        // Chains are counted in whole sectors, so each big stream must end on a boundary: 5000
        // bytes at 512 take 10 sectors and get 120 zeros.
        pad();
    }
    // Small streams follow each other in the order in which their mini FAT chains were allotted,
    // each rounded up to 64 bytes, so 100 bytes take 128. Only the mini stream as a whole is
    // padded to a full sector afterwards.
    for (std::uint32_t id : miniStreams) {
        const Node& node = nodes_[id];
        buffer.assign(static_cast<std::size_t>(node.size), 0);
        if (node.fill) node.fill(0, buffer);
        else std::memcpy(buffer.data(), node.bytes.data(), node.bytes.size());
        buffer.resize((buffer.size() + miniSectorSize - 1) / miniSectorSize * miniSectorSize, 0);
        emit(buffer.data(), buffer.size());
    }
    pad();
    emit(directory.data(), directory.size());
    std::vector<std::uint8_t> table;
    auto emitTable = [&](const std::vector<std::uint32_t>& values, std::uint64_t sectors, std::uint32_t filler) {
        table.assign(sectors * sectorSize, 0);
        // Places beyond the given values receive the filler, so the tail of a table reads as free
        // instead of as links to sector 0.
        for (std::size_t i = 0; i < sectors * perSector; ++i) put32(table.data() + 4 * i, i < values.size() ? values[i] : filler);
        emit(table.data(), table.size());
    };
    emitTable(miniFat, miniFatSectors, freeSector);
    emitTable(fat, fatSectors, freeSector);
    for (std::uint64_t d = 0; d < difatSectors; ++d) {
        std::vector<std::uint32_t> values;
        for (std::uint32_t i = 0; i + 1 < perSector; ++i) {
            // Continues after the header's 109 locations. At 512 bytes the first DIFAT sector
            // covers FAT sectors 109 to 235 and the second starts at 236.
            const std::uint64_t index = 109 + d * (perSector - 1) + i;
            values.push_back(index < fatSectors ? fatStart + static_cast<std::uint32_t>(index) : freeSector);
        }
        // The last place of each sector links to the next DIFAT sector, or ends the chain; this is
        // the link that the reader's constructor follows.
        values.push_back(d + 1 < difatSectors ? difatStart + static_cast<std::uint32_t>(d + 1) : endOfChain);
        emitTable(values, 1, freeSector);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace tarvello
