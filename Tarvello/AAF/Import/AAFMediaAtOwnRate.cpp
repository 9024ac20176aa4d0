#include "Tarvello/AAF/Import/AAFMediaAtOwnRate.h"

#include <cmath>
#include <memory>

#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/AAF/Render/AAFSourceRequirements.h"

namespace tarvello::AAFImportEngine {

namespace {

std::int64_t declaredWholeRate(const AAFSourceEssence& essence) {
    return AAFRational(essence.sampleRate.numerator(), std::max<std::int64_t>(essence.sampleRate.denominator(), 1))
        .roundedInt64();
}

AAFSourceEssence essenceAt(const AAFSourceEssence& essence, std::int64_t rate) {
    AAFSourceEssence at = essence;
    at.sampleRate = AAFRational(rate);
    return at;
}

}  // namespace

std::optional<FoundMediaFacts> foundMediaFacts(const std::filesystem::path& file) {
    try {
        const PlanarSoundFile audio(file);
        const double rate = audio.sampleRate();
        if (!(rate >= 1) || !std::isfinite(rate)) return std::nullopt;
        return FoundMediaFacts{std::llround(rate), audio.channels(), audio.length()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void countSourcePositionsAt(AAFTimeline& timeline, std::size_t essenceIndex, std::int64_t rate) {
    AAFSourceEssence& essence = timeline.essences.at(essenceIndex);
    const AAFRational from = essence.sampleRate;
    if (!(from > AAFRational::zero) || rate < 1) return;
    for (AAFClipEvent& event : timeline.events)
        if (event.essenceID == essence.id)
            event.sourceStartSample = (AAFRational(event.sourceStartSample) * AAFRational(rate) / from).roundedInt64();
    essence.sampleRate = AAFRational(rate);
}

std::int64_t requiredFramesAt(const AAFTimeline& timeline, std::size_t essenceIndex, std::int64_t rate) {
    AAFTimeline counted = timeline;
    countSourcePositionsAt(counted, essenceIndex, rate);
    try {
        const auto ends = AAFSourceRequirements::requiredSourceEnds(counted);
        const auto found = ends.find(counted.essences.at(essenceIndex).id);
        return found == ends.end() ? 0 : found->second;
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::pair<std::filesystem::path, std::int64_t>> chooseAtOwnRate(
    const std::vector<std::filesystem::path>& candidates, const AAFTimeline& timeline, std::size_t essenceIndex,
    EssenceResolution& resolution, bool& ambiguous) {
    ambiguous = false;
    const AAFSourceEssence& essence = timeline.essences.at(essenceIndex);
    const std::int64_t declared = declaredWholeRate(essence);
    if (essence.embedded || declared < 1) return std::nullopt;
    std::vector<std::pair<std::filesystem::path, std::int64_t>> passing;
    for (const auto& candidate : candidates) {
        const auto facts = foundMediaFacts(candidate);
        if (!facts || facts->sampleRate == declared) continue;
        const std::int64_t required = requiredFramesAt(timeline, essenceIndex, facts->sampleRate);
        if (verifySource(candidate, essenceAt(essence, facts->sampleRate), required, false).accepted)
            passing.emplace_back(candidate, facts->sampleRate);
    }
    if (passing.size() > 1) {
        std::string names;
        for (std::size_t i = 0; i < passing.size(); ++i) names += (i ? ", " : "") + passing[i].first.filename().string();
        resolution.candidateMessages.push_back("ambiguous: " + std::to_string(passing.size()) +
                                               " candidates at another rate (" + names + ")");
        ambiguous = true;
        return std::nullopt;
    }
    if (passing.empty()) return std::nullopt;
    // Used after all: its refusal at the declared rate no longer stands.
    const std::string refusal = passing.front().first.filename().string() + ": sample rate ";
    std::erase_if(resolution.candidateMessages, [&](const std::string& message) { return message.starts_with(refusal); });
    return passing.front();
}

AAFUnusedMedium unusedMedium(const std::filesystem::path& file, const AAFTimeline& timeline, std::size_t essenceIndex) {
    const AAFSourceEssence& essence = timeline.essences.at(essenceIndex);
    AAFUnusedMedium unused;
    unused.file = file;
    unused.declaredSampleRate = declaredWholeRate(essence);
    unused.declaredChannels = essence.channelCount;
    const auto facts = foundMediaFacts(file);
    if (!facts) return unused;
    unused.sampleRate = facts->sampleRate;
    unused.channels = facts->channels;
    unused.seconds = static_cast<double>(facts->frames) / static_cast<double>(facts->sampleRate);
    const std::int64_t required = requiredFramesAt(timeline, essenceIndex, facts->sampleRate);
    unused.requiredSeconds = static_cast<double>(required) / static_cast<double>(facts->sampleRate);
    if (essence.channelCount >= 1 && essence.channelCount != facts->channels)
        unused.reason = AAFUnusedMedium::Reason::channelCount;
    else if (required > facts->frames)
        unused.reason = AAFUnusedMedium::Reason::tooShort;
    else if (verifySource(file, essenceAt(essence, facts->sampleRate), required, false).accepted)
        unused.reason = AAFUnusedMedium::Reason::ambiguous;
    return unused;
}

}  // namespace tarvello::AAFImportEngine
