#include "Tarvello/Media/SoundFileFacts.h"

#include <algorithm>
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

std::optional<FactsKey> factsKeyOf(const OpenedFile& file) {
    // As it was opened: a road's opening is shared only while the file is unchanged.
    const struct stat& info = file.status();
    FactsKey key{file.path().string(),
                 std::uint64_t(info.st_dev),
                 std::uint64_t(info.st_ino),
                 std::int64_t(info.st_size),
                 std::int64_t(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                 std::int64_t(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
                 0};
    std::vector<unsigned char> bytes(factsHeadBytes);
    const ssize_t held = file.readAt(bytes.data(), bytes.size(), 0);
    if (held < 0) return std::nullopt;
    std::uint64_t h = 0xcbf29ce484222325ull ^ std::uint64_t(held);
    std::size_t i = 0;
    for (; i + 8 <= std::size_t(held); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        h = (h ^ word) * 0x100000001b3ull;
        h ^= h >> 31;
    }
    for (; i < std::size_t(held); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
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

// The layout of a WAV's samples as its header states their positions: the
// codec library leaves a mask that names more or fewer positions than there
// are channels unread, which its format places or leaves unplaced all the same.
Kanalbelegung::Erkennung layoutOf(const MediaTrack& track, const std::optional<std::uint32_t>& wavMask) {
    if (wavMask && *wavMask != 0 && track.isPCM)
        return Kanalbelegung::erkenne(ChannelLayoutRecord{ChannelLayoutTag::useChannelBitmap, *wavMask, {}},
                                      std::uint32_t(track.channels));
    return Kanalbelegung::erkenne(track);
}

std::shared_ptr<const SoundFileFacts> readFacts(const OpenedFilePtr& file, std::stop_token stop) {
    auto facts = std::make_shared<SoundFileFacts>();
    facts->path = file->path();
    facts->asset = MediaAsset::probe(file, stop);
    const MediaTrack* track = facts->asset.firstTrack(TrackKind::audio);
    // A count no sound file holds is a damaged or made-up header: nothing sized by it is made.
    if (track && (track->channels < 0 || track->channels > SoundFileFacts::maximumChannels))
        throw MediaError(MediaError::Case::unsupported, facts->path.string(),
                         std::to_string(track->channels) + " channels");
    if (track) facts->track = *track;
    throwIfCancelled(stop);
    // Compressed sound carried in a WAV's samples was decoded to its end as the
    // probe opened it: its samples are no header's to read, its length is known.
    const std::optional<std::int64_t> coded = facts->track ? facts->track->decodedFrames : std::nullopt;
    std::optional<std::uint32_t> wavMask;
    if (!coded) {
        const AIFFPCMInspector::Header aiff = AIFFPCMInspector::read(file);
        facts->aiff = aiff.info;
        facts->shortfall = aiff.shortfall;
    }
    if (!coded && !facts->aiff && !facts->shortfall) {
        const WAVPCMInspector::Header wav = WAVPCMInspector::read(file);
        facts->wav = wav.info;
        facts->shortfall = wav.shortfall;
        wavMask = wav.channelMask;
    }
    if (facts->track) {
        const auto [belegung, erkannt] = layoutOf(*facts->track, wavMask);
        facts->belegung = belegung;
        facts->belegungErkannt = erkannt;
    }
    if (coded) {
        facts->frames = *coded;
    } else if (facts->aiff) {
        facts->frames = std::int64_t(facts->aiff->sampleFrames);
    } else if (facts->wav) {
        facts->frames = std::int64_t(facts->wav->sampleFrames);
    } else if (facts->track && facts->track->sampleRate > 0 && !facts->asset.firstTrack(TrackKind::video)) {
        // A movie's sound is not counted here: that would read all its pictures' bytes.
        try {
            facts->frames = countAudioFrames(file, facts->track->index, stop);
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
    if (!faltet() || track->channels < 1 || track->channels > maximumChannels) return std::nullopt;
    auto weights = belegung.gewichte();
    weights.resize(std::size_t(track->channels), 1.0);
    return weights;
}

std::optional<std::string> SoundFileFacts::refusal() const {
    if (!track || !belegung.faltet() || belegung.plaetze()) return std::nullopt;
    const std::string name = path.filename().string();
    const auto& labels = belegung.unplatzierteLabels();
    const auto named = std::int64_t(std::count_if(labels.begin(), labels.end(), Kanalbelegung::namesSpeaker));
    if (named == 0) return localizedFormat("error.layoutWithoutPositions", {name, belegung.displayName()});
    if (named < belegung.kanalzahl())
        return localizedFormat("error.layoutPartlyPlaced", {name, named, belegung.kanalzahl(), belegung.displayName()});
    return localizedFormat("error.layoutPlacedTwice", {name, belegung.displayName()});
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::of(const std::filesystem::path& path, std::stop_token stop) {
    throwIfCancelled(stop);
    OpenedFilePtr file;
    try {
        file = OpenedFile::open(path);
    } catch (const std::system_error& error) {
        if (isNotRegularFileError(error)) throw MediaError(MediaError::Case::notRegularFile, path.string());
        throw MediaError(MediaError::Case::cannotOpen, path.string(), error.code().message());
    }
    return of(file, std::move(stop));
}

std::shared_ptr<const SoundFileFacts> SoundFileFacts::of(const OpenedFilePtr& file, std::stop_token stop) {
    throwIfCancelled(stop);
    const std::optional<FactsKey> key = factsKeyOf(*file);
    FactsStore& store = factsStore();
    if (key) {
        const std::lock_guard lock(store.mutex);
        if (const auto found = store.files.find(*key); found != store.files.end()) return found->second;
    }
    auto facts = readFacts(file, stop);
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

std::shared_ptr<const SoundFileFacts> SoundFileFacts::find(const OpenedFilePtr& file, std::stop_token stop) noexcept {
    try {
        return of(file, std::move(stop));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace tarvello
