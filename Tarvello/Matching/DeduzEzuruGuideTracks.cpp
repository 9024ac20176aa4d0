#include "Tarvello/Matching/DeduzEzuruGuideTracks.h"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "Platform/System/SystemInfo.h"

namespace tarvello::DeduzEzuruEngine {
namespace {

// Mixes compared in full per picture: the guide is among the first by far.
constexpr std::size_t comparedPerPicture = 3;
// A mix must share this part of the picture's keys before it is compared.
constexpr double leastSharedKeys = 0.08;
// Keys this much more common than the average say nothing (silence, tones).
constexpr std::size_t commonKeyFactor = 8;
// Below this many full comparisons a second thread costs more than it saves.
constexpr std::size_t comparisonsPerWorker = 64;

// One key per frame: whether each pair of neighbouring bands moved apart or
// together since the frame before, over two frames. Such signs keep where the
// level, the codec or a small delay change the values themselves.
std::vector<std::uint32_t> frameKeys(const AudioSpectralFingerprint& fingerprint) {
    const std::int64_t bands = fingerprint.bands();
    const std::int64_t frames = fingerprint.frameCount();
    std::vector<std::uint32_t> keys;
    if (bands < 2 || frames < 3) return keys;
    const auto& v = fingerprint.values();
    const auto at = [&](std::int64_t frame, std::int64_t band) {
        return v[static_cast<std::size_t>(frame * bands + band)];
    };
    std::vector<std::uint32_t> signs(static_cast<std::size_t>(frames), 0);
    for (std::int64_t t = 1; t < frames; ++t) {
        std::uint32_t bits = 0;
        for (std::int64_t k = 0; k + 1 < bands && k < 16; ++k) {
            const float change = (at(t, k) - at(t, k + 1)) - (at(t - 1, k) - at(t - 1, k + 1));
            bits = (bits << 1) | (change > 0 ? 1u : 0u);
        }
        signs[static_cast<std::size_t>(t)] = bits;
    }
    const unsigned width = static_cast<unsigned>(std::min<std::int64_t>(bands - 1, 16));
    keys.reserve(static_cast<std::size_t>(frames - 2));
    for (std::int64_t t = 2; t < frames; ++t)
        keys.push_back((signs[static_cast<std::size_t>(t - 1)] << width) | signs[static_cast<std::size_t>(t)]);
    return keys;
}

bool comparable(const AudioSpectralFingerprint& a, const AudioSpectralFingerprint& b) {
    return a.bands() == b.bands() && std::abs(a.frameSeconds() - b.frameSeconds()) < 1e-6;
}

}  // namespace

std::optional<FingerprintEvidence> GuideTracks::evidence(const MatchURL& audio, const MatchURL& video) const {
    const auto found = pictures.find(video.native());
    if (found == pictures.end()) return std::nullopt;
    for (const Comparison& comparison : found->second.compared)
        if (comparison.mix.native() == audio.native()) return comparison.evidence;
    return std::nullopt;
}

const MatchURL* GuideTracks::guide(const MatchURL& video) const {
    const auto found = pictures.find(video.native());
    return found == pictures.end() || !found->second.guide ? nullptr : &found->second.guide->first;
}

bool GuideTracks::isGuide(const MatchURL& audio, const MatchURL& video) const {
    const MatchURL* found = guide(video);
    return found && found->native() == audio.native();
}

const MatchURL* GuideTracks::guideOfAnotherMix(const MatchItem& audio, const FileProfile& profile,
                                               const MatchItem& video) const {
    const auto found = pictures.find(video.url.native());
    // Of a mix whose sound is not measured yet the picture's sound says nothing.
    if (found == pictures.end() || !found->second.guide || !audio.audioFingerprint) return nullptr;
    const Picture& picture = found->second;
    if (picture.guide->first.native() == audio.url.native()) return nullptr;
    const Comparison* compared = nullptr;
    for (const Comparison& comparison : picture.compared)
        if (comparison.mix.native() == audio.url.native()) compared = &comparison;
    if (compared && compared->evidence && compared->evidence->tier == FingerprintTier::decisive) return nullptr;
    // The stereo beside the 5.1, or the M&E, of the guide's own scene, when
    // its own sound agrees with the picture's.
    const auto known = mixMotifs.find(audio.url.native());
    std::optional<std::set<std::string>> read;
    const std::set<std::string>& motif =
        known != mixMotifs.end() ? known->second : read.emplace(FileProfile::motifSignature(profile));
    const auto nests = [](const std::set<std::string>& a, const std::set<std::string>& b) {
        return std::includes(a.begin(), a.end(), b.begin(), b.end());
    };
    const bool otherRun = numberRunRelation(profile, *picture.guideProfile) == InstanceRelation::conflict;
    if (otherRun || motif.empty() || picture.guideMotif.empty() ||
        !(nests(motif, picture.guideMotif) || nests(picture.guideMotif, motif)))
        return &picture.guide->first;
    return soundsAgree(audio.audioFingerprint, video.audioFingerprint) ? nullptr : &picture.guide->first;
}

GuideTracks findGuideTracks(const std::vector<ProfiledItem>& videos, const std::vector<ProfiledItem>& audios,
                            const GuideTracks* earlier) {
    GuideTracks out;
    std::vector<const ProfiledItem*> mixes;
    for (const ProfiledItem& audio : audios)
        if (audio.first.audioFingerprint && audio.first.audioFingerprint->frameCount() >= 3) mixes.push_back(&audio);
    const bool picturesMeasured = std::any_of(videos.begin(), videos.end(), [](const ProfiledItem& video) {
        return video.first.audioFingerprint.has_value();
    });
    if (mixes.empty() || !picturesMeasured) return out;
    // In the order of their paths, so that the mixes' order in the run (which
    // breaks ties of votes) does not change what is heard.
    std::sort(mixes.begin(), mixes.end(),
              [](const ProfiledItem* a, const ProfiledItem* b) { return a->first.url.native() < b->first.url.native(); });
    for (const ProfiledItem* mix : mixes) {
        out.mixMotifs.emplace(mix->first.url.native(), FileProfile::motifSignature(mix->second));
        out.heardMixes.push_back(mix->first.url.native());
    }
    for (const ProfiledItem& video : videos)
        if (video.first.audioFingerprint) out.heardPictures.insert(video.first.url.native());

    // A picture's comparisons depend on its own sound and the mixes indexed
    // alone: a finding over the same mixes holds for it.
    if (earlier && earlier->heardMixes == out.heardMixes &&
        std::all_of(out.heardPictures.begin(), out.heardPictures.end(),
                    [&](const std::string& video) { return earlier->heardPictures.contains(video); })) {
        std::unordered_map<std::string, const ProfiledItem*> mixByPath;
        for (const ProfiledItem* mix : mixes) mixByPath.emplace(mix->first.url.native(), mix);
        for (const std::string& video : out.heardPictures) {
            const auto found = earlier->pictures.find(video);
            if (found == earlier->pictures.end()) continue;
            GuideTracks::Picture& picture = out.pictures[video] = found->second;
            if (!picture.guide) continue;
            const std::string& guide = picture.guide->first.native();
            picture.guideMotif = out.mixMotifs.at(guide);
            picture.guideProfile = mixByPath.at(guide)->second;
        }
        return out;
    }

    // key → the mixes that carry it, each once per key.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> index;
    std::size_t entries = 0;
    for (std::size_t m = 0; m < mixes.size(); ++m) {
        std::vector<std::uint32_t> keys = frameKeys(*mixes[m]->first.audioFingerprint);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (std::uint32_t key : keys) index[key].push_back(static_cast<std::uint32_t>(m));
        entries += keys.size();
    }
    const std::size_t common = std::max<std::size_t>(64, commonKeyFactor * entries / std::max<std::size_t>(index.size(), 1));

    // The pairs to compare in full: a few best-voted mixes per picture.
    struct Comparison {
        std::size_t video;
        std::uint32_t mix;
        SoundComparison result;
    };
    std::vector<Comparison> comparisons;
    std::vector<std::uint32_t> votes(mixes.size(), 0);
    std::vector<std::uint32_t> touched;
    for (std::size_t v = 0; v < videos.size(); ++v) {
        const ProfiledItem& video = videos[v];
        if (!video.first.audioFingerprint) continue;
        const AudioSpectralFingerprint& sound = *video.first.audioFingerprint;
        std::vector<std::uint32_t> keys = frameKeys(sound);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        if (keys.empty()) continue;
        touched.clear();
        for (std::uint32_t key : keys) {
            const auto bucket = index.find(key);
            if (bucket == index.end() || bucket->second.size() > common) continue;
            for (std::uint32_t m : bucket->second)
                if (votes[m]++ == 0) touched.push_back(m);
        }
        // Only the first few by votes are compared: those are put in order, the rest not.
        const auto first = touched.begin() + static_cast<std::ptrdiff_t>(std::min(touched.size(), comparedPerPicture));
        std::partial_sort(touched.begin(), first, touched.end(), [&](std::uint32_t a, std::uint32_t b) {
            return votes[a] != votes[b] ? votes[a] > votes[b] : a < b;
        });
        const auto least = static_cast<std::uint32_t>(leastSharedKeys * static_cast<double>(keys.size()));
        out.pictures[video.first.url.native()];
        for (std::size_t i = 0; i < touched.size() && i < comparedPerPicture; ++i) {
            const std::uint32_t m = touched[i];
            if (votes[m] < least || !comparable(*mixes[m]->first.audioFingerprint, sound)) continue;
            comparisons.push_back({v, m, {}});
        }
        for (std::uint32_t m : touched) votes[m] = 0;
    }

    // The full comparisons are independent: the processors share them.
    const auto compare = [&](Comparison& c) {
        c.result = soundComparison(mixes[c.mix]->first.audioFingerprint, videos[c.video].first.audioFingerprint);
    };
    const std::size_t workers = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::int64_t>(systemInfo()->activeProcessorCount(), 1)),
        std::max<std::size_t>(comparisons.size() / comparisonsPerWorker, 1));
    if (workers <= 1) {
        for (Comparison& c : comparisons) compare(c);
    } else {
        std::atomic<std::size_t> next{0};
        std::mutex failureMutex;
        std::exception_ptr failure;
        {
            std::vector<std::jthread> threads;
            for (std::size_t w = 0; w < workers; ++w)
                threads.emplace_back([&] {
                    try {
                        for (std::size_t i = next++; i < comparisons.size(); i = next++) compare(comparisons[i]);
                    } catch (...) {
                        const std::lock_guard lock(failureMutex);
                        if (!failure) failure = std::current_exception();
                        next = comparisons.size();
                    }
                });
        }
        if (failure) std::rethrow_exception(failure);
    }

    std::optional<std::pair<std::uint32_t, FingerprintEvidence>> best;
    for (std::size_t i = 0; i < comparisons.size(); ++i) {
        const Comparison& c = comparisons[i];
        GuideTracks::Picture& picture = out.pictures[videos[c.video].first.url.native()];
        const std::optional<FingerprintEvidence>& evidence = c.result.evidence;
        picture.compared.push_back({mixes[c.mix]->first.url, evidence, c.result.correlation});
        if (evidence && evidence->tier == FingerprintTier::decisive && (!best || evidence->correlation > best->second.correlation))
            best.emplace(c.mix, *evidence);
        const bool pictureEnds = i + 1 == comparisons.size() || comparisons[i + 1].video != c.video;
        if (pictureEnds) {
            if (best) {
                picture.guide.emplace(mixes[best->first]->first.url, best->second);
                picture.guideMotif = out.mixMotifs.at(mixes[best->first]->first.url.native());
                picture.guideProfile = mixes[best->first]->second;
            }
            best.reset();
        }
    }
    return out;
}

}  // namespace tarvello::DeduzEzuruEngine
