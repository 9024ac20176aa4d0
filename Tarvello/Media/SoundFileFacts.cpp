#include "Tarvello/Media/SoundFileFacts.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Media/MediaError.h"

namespace tarvello {
namespace {

// A file as it was read: changed in place it changes its size or its change
// time, and, on volumes that keep no change time of their own, its first bytes.
struct FactsKey {
    std::string path;
    std::uint64_t device = 0, inode = 0;
    std::int64_t size = 0, modified = 0, changed = 0;
    std::uint64_t head = 0;
    friend bool operator==(const FactsKey&, const FactsKey&) = default;
};

struct FactsKeyHash {
    std::size_t operator()(const FactsKey& k) const noexcept {
        std::size_t h = std::hash<std::string>{}(k.path);
        for (const std::uint64_t part : {k.device, k.inode, std::uint64_t(k.size), std::uint64_t(k.modified),
                                         std::uint64_t(k.changed), k.head})
            h = h * 1099511628211u ^ std::hash<std::uint64_t>{}(part);
        return h;
    }
};

constexpr std::size_t factsHeadBytes = 64 * 1024;

std::optional<FactsKey> factsKeyOf(const std::filesystem::path& path) {
    UniqueFd fd;
    try {
        fd = openRegularFileForReading(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    FactsKey key{path.string(),
                 std::uint64_t(info.st_dev),
                 std::uint64_t(info.st_ino),
                 std::int64_t(info.st_size),
                 std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                 std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
                 0};
    std::vector<unsigned char> bytes(factsHeadBytes);
    std::size_t held = 0;
    while (held < bytes.size()) {
        const ssize_t got = ::pread(fd.get(), bytes.data() + held, bytes.size() - held, off_t(held));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        held += std::size_t(got);
    }
    std::uint64_t h = 0xcbf29ce484222325ull ^ held;
    std::size_t i = 0;
    for (; i + 8 <= held; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0x100000001b3ull;
        h ^= h >> 31;
    }
    for (; i < held; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    key.head = h;
    return key;
}

struct FactsStore {
    static constexpr std::size_t limit = 4096;  // forgotten all at once beyond it
    std::mutex mutex;
    std::unordered_map<FactsKey, std::shared_ptr<const SoundFileFacts>, FactsKeyHash> files;
};

FactsStore& factsStore() {
    static FactsStore store;
    return store;
}

std::shared_ptr<const SoundFileFacts> readFacts(const std::filesystem::path& path, std::stop_token stop) {
    auto facts = std::make_shared<SoundFileFacts>();
    facts->path = path;
    facts->asset = MediaAsset::probe(path, stop);
    if (const MediaTrack* track = facts->asset.firstTrack(TrackKind::audio)) {
        facts->track = *track;
        const auto [belegung, erkannt] = Kanalbelegung::erkenne(*track);
        facts->belegung = belegung;
        facts->belegungErkannt = erkannt;
    }
    throwIfCancelled(stop);
    // Compressed sound carried in a WAV's samples was decoded to its end as the
    // probe opened it: its samples are no header's to read, its length is known.
    const std::optional<std::int64_t> coded = facts->track ? facts->track->decodedFrames : std::nullopt;
    if (!coded) facts->aiff = AIFFPCMInspector::inspect(path);
    if (!coded && !facts->aiff) facts->wav = WAVPCMInspector::inspect(path);
    if (coded) {
        facts->frames = *coded;
    } else if (facts->aiff) {
        facts->frames = std::int64_t(facts->aiff->sampleFrames);
    } else if (facts->wav) {
        facts->frames = std::int64_t(facts->wav->sampleFrames);
    } else if (facts->track && facts->track->sampleRate > 0 && !facts->asset.firstTrack(TrackKind::video)) {
        // A movie's sound is not counted here: that would read all its pictures' bytes.
        try {
            facts->frames = countAudioFrames(path, facts->track->index, stop);
        } catch (const MediaError&) {
            // Not countable: no length is stated rather than a guess.
        }
    }
    return facts;
}

}  // namespace

std::optional<double> SoundFileFacts::seconds() const {
    if (!frames || !track || track->sampleRate <= 0) return std::nullopt;
    return double(*frames) / track->sampleRate;
}

std::optional<std::vector<double>> SoundFileFacts::gewichte() const {
    if (!track || track->channels < 3) return std::nullopt;
    auto weights = belegung.gewichte();
    weights.resize(std::size_t(track->channels), 1.0);
    return weights;
}

std::optional<std::string> SoundFileFacts::refusal() const {
    if (!track || track->channels <= 2 || belegung.plaetze()) return std::nullopt;
    return localizedFormat("error.layoutWithoutPositions", {path.filename().string(), belegung.displayName()});
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::of(const std::filesystem::path& path, std::stop_token stop) {
    throwIfCancelled(stop);
    const std::optional<FactsKey> key = factsKeyOf(path);
    FactsStore& store = factsStore();
    if (key) {
        const std::lock_guard lock(store.mutex);
        if (const auto found = store.files.find(*key); found != store.files.end()) return found->second;
    }
    auto facts = readFacts(path, stop);
    if (key) {
        const std::lock_guard lock(store.mutex);
        if (store.files.size() >= FactsStore::limit) store.files.clear();
        store.files.insert_or_assign(*key, facts);
    }
    return facts;
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::find(const std::filesystem::path& path,
                                                           std::stop_token stop) noexcept {
    try {
        return of(path, std::move(stop));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace tarvello
