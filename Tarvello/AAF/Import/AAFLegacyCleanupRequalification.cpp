#include "Tarvello/AAF/Import/AAFLegacyCleanupRequalification.h"

#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/AAFPreparedProject.h"
#include "Tarvello/AAF/Preparation/AAFCleanupAnalysis.h"
#include "Tarvello/AAF/Render/AAFRenderPlan.h"
#include "Tarvello/Foundation/Output/AAFMediaVersion.h"
#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"
#include "Tarvello/Media/Export/RecordDecoding.h"

namespace tarvello::AAFLegacyCleanupRequalification {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void requalificationFails() { throw AAFStemRenderError::invalidTimeline(requalificationMessage); }

void pollCancellation(const std::function<bool()>& isCancelled) {
    if (isCancelled && isCancelled()) throw CancellationError();
}

struct LegacyEnvelope {
    std::int64_t schemaVersion = 0;
    std::string id;
    AAFTimeline timeline;
    AAFCleanupDecisions decisions;
    std::vector<AAFPreparedProject::Media> media;
};

std::optional<LegacyEnvelope> decodeEnvelope(const std::string& manifest) {
    try {
        using namespace RecordDecoding;
        const nlohmann::json coded = nlohmann::json::parse(manifest);
        requireObject(coded, "");
        LegacyEnvelope envelope;
        envelope.schemaVersion = readInt64(member(coded, "schemaVersion", ""), "schemaVersion");
        envelope.id = readUUID(member(coded, "id", ""), "id");
        const auto& preparation = member(coded, "preparation", "");
        requireObject(preparation, "preparation");
        envelope.timeline = decodeAAFTimeline(member(preparation, "timeline", "preparation"), "preparation.timeline");
        const auto* decisions = optionalMember(preparation, "cleanupDecisions");
        if (!decisions) return std::nullopt;
        envelope.decisions = decodeAAFCleanupDecisions(*decisions, "preparation.cleanupDecisions");
        const auto& media = member(coded, "media", "");
        requireArray(media, "media");
        for (std::size_t i = 0; i < media.size(); ++i)
            envelope.media.push_back(decodeAAFPreparedProjectMedia(media[i], join("media", i)));
        return envelope;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool isWholeFrames(const AAFRational& value) { return value.denominator() == 1; }

}  // namespace

std::vector<std::int64_t> sourceChannels(const AAFClipEvent& event, const AAFSourceEssence& essence) {
    if (essence.channelCount < 1 || essence.channelCount > 64) requalificationFails();
    if (!event.sourceChannel) {
        std::vector<std::int64_t> all;
        for (std::int64_t c = 0; c < essence.channelCount; ++c) all.push_back(c);
        return all;
    }
    if (*event.sourceChannel < 0 || *event.sourceChannel >= essence.channelCount) requalificationFails();
    return {*event.sourceChannel};
}

std::optional<std::string> requalifiedManifest(const std::string& manifest, const AAFPreparedProjectReference& reference,
                                               const std::function<bool()>& isCancelled) {
    auto decoded = decodeEnvelope(manifest);
    if (!decoded) return std::nullopt;
    LegacyEnvelope& envelope = *decoded;
    std::vector<std::string> legacy;
    for (const auto& [key, decision] : envelope.decisions)
        if (decision.duplicate() && !decision.comparedDuration) legacy.push_back(key);
    if (legacy.empty()) return std::nullopt;
    if (envelope.id != reference.id) requalificationFails();
    std::vector<std::string> essenceIDs;
    for (const AAFSourceEssence& essence : envelope.timeline.essences) essenceIDs.push_back(essence.id);
    AAFPreparedProject::validateMedia(envelope.schemaVersion, envelope.media, essenceIDs);

    std::unordered_map<std::string, const AAFClipEvent*> events;
    for (const AAFClipEvent& event : envelope.timeline.events) events.emplace(event.id, &event);
    std::unordered_map<std::string, const AAFSourceEssence*> essences;
    for (const AAFSourceEssence& essence : envelope.timeline.essences) essences.emplace(essence.id, &essence);

    std::set<std::string> needed;
    for (const std::string& key : legacy) {
        const std::string& original = envelope.decisions.at(key).duplicate()->originalEventID;
        const auto o = events.find(original);
        const auto d = events.find(key);
        if (o == events.end() || d == events.end() || key == original) requalificationFails();
        if (!AAFCleanupAnalysis::containedRange(*o->second, *d->second)) requalificationFails();
        needed.insert(o->second->essenceID);
        needed.insert(d->second->essenceID);
    }

    struct NeededFile {
        fs::path url;
        AAFMediaVersion recorded;
    };
    std::map<std::string, NeededFile> files;
    for (const AAFPreparedProject::Media& entry : envelope.media) {
        if (!needed.contains(entry.essenceID)) continue;
        pollCancellation(isCancelled);
        if (!entry.version) requalificationFails();
        fs::path url;
        if (entry.relativeFileName) {
            url = reference.directory / "media" / *entry.relativeFileName;
        } else if (entry.externalSource) {
            auto resolved = entry.externalSource->resolve();
            if (!resolved) requalificationFails();
            url = *resolved;
        } else {
            requalificationFails();
        }
        files[entry.essenceID] = NeededFile{url, *entry.version};
    }
    if (files.size() != needed.size()) requalificationFails();

    std::set<fs::path> inputs;
    for (const auto& [id, file] : files) inputs.insert(file.url);
    const auto custody = TarvelloTemporaryWorkspace::retainInputs(inputs);
    custody.validate();

    std::map<fs::path, AAFMediaVersion> captured;
    for (const auto& [id, file] : files) {
        pollCancellation(isCancelled);
        auto current = captured.find(file.url);
        if (current == captured.end())
            current = captured.emplace(file.url, AAFMediaVersion::capture(file.url, std::nullopt, std::nullopt, isCancelled)).first;
        const AAFMediaVersion verified = file.recorded.verify(file.url, isCancelled);
        if (!(current->second == verified)) requalificationFails();
        const AAFSourceEssence& essence = *essences.at(id);
        PlanarSoundFile audio(file.url);
        if (audio.sampleRate() != essence.sampleRate.doubleValue() || audio.channels() != essence.channelCount)
            requalificationFails();
    }

    std::unordered_map<std::string, fs::path> urls;
    for (const auto& [id, file] : files) urls.emplace(id, file.url);
    AAFCleanupFileSampleSource source(std::move(urls));
    constexpr float audibleLevel = 3.1622778e-5f;
    for (const std::string& key : legacy) {  // std::map keys: ascending
        pollCancellation(isCancelled);
        AAFCleanupDecision& decision = envelope.decisions.at(key);
        const auto o = events.find(decision.duplicate()->originalEventID);
        const auto d = events.find(key);
        if (o == events.end() || d == events.end()) requalificationFails();
        const AAFClipEvent& original = *o->second;
        const AAFClipEvent& duplicate = *d->second;
        const auto eo = essences.find(original.essenceID);
        const auto ed = essences.find(duplicate.essenceID);
        if (eo == essences.end() || ed == essences.end()) requalificationFails();
        const AAFRational rate = eo->second->sampleRate;
        if (rate.numerator() < 1 || !(rate == ed->second->sampleRate)) requalificationFails();
        const AAFRational inverse(rate.denominator(), rate.numerator());
        const AAFRational frames = duplicate.duration * rate;
        if (!isWholeFrames(frames) || frames.numerator() < 64 || !(frames * inverse == duplicate.duration))
            requalificationFails();
        const AAFRational offsetTime = duplicate.timelineStart - original.timelineStart;
        const AAFRational offset = offsetTime * rate;
        if (!isWholeFrames(offset) || offset.numerator() < 0 || !(offset * inverse == offsetTime)) requalificationFails();
        const std::int64_t count = frames.numerator();
        std::int64_t originalStart = 0, end = 0;
        if (__builtin_add_overflow(original.sourceStartSample, offset.numerator(), &originalStart) || originalStart < 0 ||
            duplicate.sourceStartSample < 0 || __builtin_add_overflow(originalStart, count, &end) ||
            __builtin_add_overflow(duplicate.sourceStartSample, count, &end))
            requalificationFails();
        const auto originalChannels = sourceChannels(original, *eo->second);
        const auto duplicateChannels = sourceChannels(duplicate, *ed->second);
        if (originalChannels.size() != duplicateChannels.size()) requalificationFails();
        std::int64_t audibleFrames = 0;
        for (std::int64_t block = 0; block < count; block += 4096) {
            pollCancellation(isCancelled);
            const std::int64_t n = std::min<std::int64_t>(4096, count - block);
            bool audible = false;
            for (std::size_t k = 0; k < originalChannels.size(); ++k) {
                const auto a = source.read(original.essenceID, originalChannels[k], originalStart + block, n);
                const auto b = source.read(duplicate.essenceID, duplicateChannels[k], duplicate.sourceStartSample + block, n);
                if (static_cast<std::int64_t>(a.size()) != n || static_cast<std::int64_t>(b.size()) != n)
                    requalificationFails();
                for (std::int64_t i = 0; i < n; ++i) {
                    const float x = a[static_cast<std::size_t>(i)];
                    const float y = b[static_cast<std::size_t>(i)];
                    if (!std::isfinite(x) || !std::isfinite(y) || x != y) requalificationFails();
                    if (!audible && std::fabs(x) >= audibleLevel) audible = true;
                }
            }
            if (audible) audibleFrames += n;
        }
        if (audibleFrames < 1) requalificationFails();
        decision.comparedDuration = duplicate.duration;
    }

    for (const auto& [url, version] : captured) {
        struct stat st {};
        if (::stat(url.c_str(), &st) != 0) throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::unavailable);
        if (!(AAFMediaVersion::FileState(st) == version.fileState))
            throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::changed);
    }
    pollCancellation(isCancelled);
    AAFCleanupAnalysis::validateDuplicateProofs(envelope.decisions, envelope.timeline);

    nlohmann::json root = nlohmann::json::parse(manifest);
    if (!root.is_object() || !root.contains("preparation") || !root["preparation"].is_object()) requalificationFails();
    nlohmann::json decisions = nlohmann::json::object();
    for (const auto& [key, decision] : envelope.decisions) decisions[key] = decision;
    root["preparation"]["cleanupDecisions"] = std::move(decisions);
    return root.dump();
}

}  // namespace tarvello::AAFLegacyCleanupRequalification
