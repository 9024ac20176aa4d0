/*
 * Builds a shorter view of a WAVE file that is crowded with chunks of no use to the demuxer, and
 * serves reads and seeks against it. forFile() walks the chunk headers once and lays out segments,
 * which are runs of the file's own bytes or of bytes made up in synthetic_. They follow one
 * another without gaps, so read() can map a view position back by a search on their starts.
 * RiffCursor puts that behind the codec library's conventions. Finished views are shared through a
 * process-wide cache under a mutex.
 */
#include "Platform/Media/RiffCompaction.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Media/HeaderBlocks.h"
#include "Platform/Media/MediaError.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

namespace tarvello::ffmpeg {
namespace {

// The chunks the WAVE demuxer reads, and the metadata chunks it may grow to read.
bool demuxerReads(const char* id) {
    static constexpr std::array<const char*, 15> ids{"fmt ", "data", "fact", "bext", "SMV0", "LIST", "ID3 ", "id3 ",
                                                     "cue ", "smpl", "iXML", "axml", "chna", "ds64", "inst"};
    // Compares exactly four bytes, so `id` needs no terminator, and case and trailing spaces
    // count.
    return std::any_of(ids.begin(), ids.end(), [id](const char* known) { return std::memcmp(id, known, 4) == 0; });
}

std::uint32_t littleEndian32(const std::uint8_t* p) {
    // Put together byte by byte, which works for unaligned pointers and on hosts of either byte
    // order.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// The inverse of littleEndian32 for the size: 300 is written as the bytes 2C 01 00 00.
std::string chunkHeader(const char* id, std::uint32_t size) {
    std::string header(id, 4);
    for (int i = 0; i < 4; ++i) header.push_back(char((size >> (8 * i)) & 0xFF));
    return header;
}

using Identity = std::tuple<dev_t, ino_t, off_t, std::int64_t, std::int64_t>;

// Views of the files met lately, by identity; a changed file has another.
struct ViewCache {
    static constexpr std::size_t capacity = 64;
    std::mutex mutex;
    // A null view is an answer too: this file is to be read as it is stored.
    std::map<Identity, std::shared_ptr<const RiffCompaction>> views;
    // Identities in the order they were added; a lookup does not renew one, so the oldest entry
    // leaves first.
    std::deque<Identity> order;
};

ViewCache& viewCache() {
    static ViewCache cache;
    return cache;
}

}  // namespace

// An empty string still adds a segment, of length 0; forFile() uses that to hold the place of the
// RIFF header.
void RiffCompaction::addSynthetic(const std::string& bytes) {
    segments_.push_back({size_, bytes.size(), -1, synthetic_.size()});
    synthetic_ += bytes;
    size_ += bytes.size();
}

void RiffCompaction::addFileRange(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return;
    segments_.push_back({size_, length, std::int64_t(offset), 0});
    size_ += length;
}

bool RiffCompaction::keeps(const char* id, std::uint32_t size) { return size != 0 && demuxerReads(id); }

// Looks the file up by identity, else walks its chunks and remembers the outcome. A layout that
// throws is not remembered, so it is walked again on the next open.
std::shared_ptr<const RiffCompaction> RiffCompaction::forFile(int fd, const std::string& path, std::stop_token stop) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    const Identity identity{info.st_dev, info.st_ino, info.st_size, std::int64_t(info.st_mtim.tv_sec),
                            std::int64_t(info.st_mtim.tv_nsec)};
    ViewCache& cache = viewCache();
    {
        // Held for the lookup only, not for the walk below: two threads may build the same view at
        // once, and each returns its own.
        std::lock_guard lock(cache.mutex);
        if (auto found = cache.views.find(identity); found != cache.views.end()) return found->second;
    }

    const std::uint64_t fileSize = std::uint64_t(info.st_size);
    std::uint8_t riff[12];
    if (fileSize < 12 || ::pread(fd, riff, 12, 0) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return nullptr;

    struct Kept {
        std::string id;
        std::uint64_t body = 0;
        std::uint32_t length = 0;
    };
    std::vector<Kept> kept;
    std::size_t dropped = 0;
    bool sawFormat = false, sawData = false, readAsStored = false;
    HeaderBlocks scanner(fd);
    std::uint64_t at = 12;
    for (std::uint64_t walked = 0;; ++walked) {
        // Asked on the first chunk and then once every 65536, which keeps the test cheap in a walk
        // over millions.
        if ((walked & 0xFFFF) == 0) throwIfCancelled(stop);
        const std::uint8_t* header = at + 8 <= fileSize ? scanner.view(at, 8) : nullptr;
        if (!header) break;  // the end, or a cut header the demuxer ignores as well
        const char* id = reinterpret_cast<const char*>(header);
        const std::uint32_t size = littleEndian32(header + 4);
        const std::uint64_t body = at + 8;
        // The part of the body that the file really has. The subtraction cannot wrap, as the
        // header was found to end within the file.
        const std::uint64_t present = std::min<std::uint64_t>(size, fileSize - body);
        const bool isData = std::memcmp(id, "data", 4) == 0;
        // Sound data of unstated length reads to the end of the file: left as it is stored.
        if (isData && size == 0) {
            readAsStored = true;
            break;
        }
        if (!keeps(id, size)) {
            ++dropped;
        } else {
            // Tested before the push: 4096 chunks fit, the next one throws.
            if (kept.size() == maximumKept)
                throw MediaError(MediaError::Case::cannotOpen, path,
                                 "more than " + std::to_string(maximumKept) + " RIFF chunks");
            // Keeps the length present, not the one stated, so the header written for a cut chunk
            // matches the bytes behind it.
            kept.push_back({std::string(id, 4), body, std::uint32_t(present)});
            sawFormat = sawFormat || std::memcmp(id, "fmt ", 4) == 0;
            sawData = sawData || isData;
        }
        // Bodies of odd size are followed by a pad byte: a body at 20 of size 5 puts the next
        // header at 26. The sum is 64 bits wide, so a size near 4 GiB does not wrap.
        const std::uint64_t next = body + std::uint64_t(size) + (size & 1);
        if (present < size || next >= fileSize) break;
        at = next;
    }

    std::shared_ptr<RiffCompaction> view;
    if (!readAsStored && dropped >= minimumDropped) {
        if (!sawFormat || !sawData)
            throw MediaError(MediaError::Case::cannotOpen, path,
                             std::string(sawFormat ? "no sound data" : "no sound format") + " among " +
                                 std::to_string(dropped + kept.size()) + " RIFF chunks");
        view = std::make_shared<RiffCompaction>();
        view->dropped_ = dropped;
        view->addSynthetic(std::string());  // the RIFF header, sized below
        for (const Kept& chunk : kept) {
            view->addSynthetic(chunkHeader(chunk.id.data(), chunk.length));
            view->addFileRange(chunk.body, chunk.length);
            // The pad byte is made up as well, since a file may end right after an odd body.
            if (chunk.length & 1) view->addSynthetic(std::string(1, '\0'));
        }
        // The header goes first; every segment after it moves by its 12 bytes.
        const std::uint64_t riffSize = std::min<std::uint64_t>(view->size_ + 4, 0xFFFFFFFFu);
        // Only the four size bytes of chunkHeader() are used; the identifier passed in is cut off
        // again.
        std::string head = "RIFF" + chunkHeader("WAVE", std::uint32_t(riffSize)).substr(4) + "WAVE";
        view->synthetic_.insert(0, head);
        view->segments_.front().length = head.size();
        for (std::size_t i = 1; i < view->segments_.size(); ++i) {
            view->segments_[i].start += head.size();
            // The header also went in front of synthetic_, so offsets into it move along; file
            // ranges keep their fileOffset.
            if (view->segments_[i].fileOffset < 0) view->segments_[i].syntheticOffset += head.size();
        }
        view->size_ += head.size();
    }

    std::lock_guard lock(cache.mutex);
    // Where another thread stored this identity first, `order` is left alone, so it lists each key
    // of the map once.
    if (cache.views.emplace(identity, view).second) {
        cache.order.push_back(identity);
        if (cache.order.size() > ViewCache::capacity) {
            cache.views.erase(cache.order.front());
            cache.order.pop_front();
        }
    }
    return view;
}

ssize_t RiffCompaction::read(int fd, std::uint8_t* out, std::size_t count, std::uint64_t at) const {
    std::size_t done = 0;
    // Finds the first segment that starts after `at`; the one before it holds the position. For a
    // position past the end that is the last segment, which the loop steps over, giving 0.
    auto segment = std::upper_bound(segments_.begin(), segments_.end(), at,
                                    [](std::uint64_t position, const Segment& s) { return position < s.start; });
    if (segment == segments_.begin()) return 0;
    --segment;
    // A request over many small kept chunks (a layout of tiny chunks) takes
    // one read of the file's span that holds them, not one read a chunk.
    std::vector<std::uint8_t> span;
    std::uint64_t spanStart = 0;
    {
        // A dry run over the segments the request touches, to find the lowest and highest file
        // offsets and how many file ranges lie between.
        std::uint64_t first = UINT64_MAX, last = 0;
        std::size_t ranges = 0, seen = 0;
        for (auto s = segment; seen < count && s != segments_.end(); ++s) {
            const std::uint64_t inside = at + seen - s->start;
            if (inside >= s->length) continue;
            const std::size_t take = std::size_t(std::min<std::uint64_t>(count - seen, s->length - inside));
            if (s->fileOffset >= 0) {
                first = std::min(first, std::uint64_t(s->fileOffset) + inside);
                last = std::max(last, std::uint64_t(s->fileOffset) + inside + take);
                ++ranges;
            }
            seen += take;
        }
        // One read pays only for two or more ranges lying close together. The span may be four
        // times the request or 1 MiB, whichever is more: a 32 KiB request may read up to 1 MiB.
        if (ranges > 1 && last > first && last - first <= std::max<std::uint64_t>(4 * std::uint64_t(count), 1u << 20)) {
            span.resize(std::size_t(last - first));
            // A file cut since the view was made is read chunk by chunk below, as far as it goes.
            if (!readFullyAt(fd, span.data(), span.size(), off_t(first))) span.clear();
            spanStart = first;
        }
    }
    while (done < count && segment != segments_.end()) {
        const std::uint64_t inside = at + done - segment->start;
        if (inside >= segment->length) {
            ++segment;
            continue;
        }
        const std::size_t take = std::size_t(std::min<std::uint64_t>(count - done, segment->length - inside));
        if (segment->fileOffset < 0) {
            std::memcpy(out + done, synthetic_.data() + segment->syntheticOffset + inside, take);
            done += take;
            continue;
        }
        const std::uint64_t from = std::uint64_t(segment->fileOffset) + inside;
        // With no span its size is 0, and as `take` is at least 1 the test fails and the bytes
        // come from the file.
        if (from >= spanStart && from + take <= spanStart + span.size()) {
            std::memcpy(out + done, span.data() + (from - spanStart), take);
            done += take;
            continue;
        }
        const ssize_t n = ::pread(fd, out + done, take, off_t(from));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Bytes already copied are reported before the error; -1 leaves errno as pread set it.
            return done > 0 ? ssize_t(done) : -1;
        }
        if (n == 0) break;  // the file lost its tail since the view was made
        // A short read is no end: the loop works out `inside` anew and goes on within the same
        // segment.
        done += std::size_t(n);
    }
    return ssize_t(done);
}

int RiffCursor::read(int fd, std::uint8_t* buffer, int size) {
    const ssize_t n = view->read(fd, buffer, std::size_t(size), position);
    if (n < 0) return AVERROR(errno);
    // The library expects its own end code here, not a count of 0.
    if (n == 0) return AVERROR_EOF;
    position += std::uint64_t(n);
    return int(n);
}

std::int64_t RiffCursor::seek(std::int64_t offset, int whence) {
    // A question about the size, which leaves the position where it is.
    if (whence & AVSEEK_SIZE) return std::int64_t(view->size());
    const int base = whence & ~AVSEEK_FORCE;
    std::int64_t target = offset;
    if (base == SEEK_CUR) target += std::int64_t(position);
    else if (base == SEEK_END) target += std::int64_t(view->size());
    // The end itself is a valid target, where the next read answers AVERROR_EOF. A refused seek
    // does not move the position.
    if (target < 0 || std::uint64_t(target) > view->size()) return AVERROR(EINVAL);
    position = std::uint64_t(target);
    return target;
}

}  // namespace tarvello::ffmpeg
