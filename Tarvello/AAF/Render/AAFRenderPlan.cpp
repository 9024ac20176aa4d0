/*
 * Turns a timeline into the fixed numbers of a stem render, and defines the error the render steps
 * throw. derive picks the bounce start, lets the essences vote on a sample rate, then measures the
 * program from that start to its last audible end. Times stay exact fractions until the last
 * steps, where they become whole sample frames, so rounding happens once per result. The finished
 * plan goes to JSON through to_json and comes back through decodeAAFRenderPlan.
 */
#include "Tarvello/AAF/Render/AAFRenderPlan.h"

#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Timeline/AAFCodingSupport.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {

namespace {

// The switch has no default label, so a compiler can warn when a new case lacks a key. The empty
// return covers a value outside the enum.
std::string stemRenderErrorKey(AAFStemRenderError::Case c) {
    switch (c) {
    case AAFStemRenderError::Case::missingEssence: return "aaf.error.sourceMissing";
    case AAFStemRenderError::Case::unreadableEssence: return "aaf.error.sourceUnreadable";
    case AAFStemRenderError::Case::invalidTimeline: return "aaf.error.timelineInvalid";
    case AAFStemRenderError::Case::outputFailed: return "aaf.error.renderOutputFailed";
    case AAFStemRenderError::Case::cancelled: return "aaf.error.renderCancelled";
    }
    return {};
}

// At both caps a program has 86400 × 384000 = 33177600000 frames, which overflows 32 bits but is
// far inside 64.
constexpr std::int64_t kMaximumEssenceRate = 384000;
constexpr std::int64_t kMaximumProgramSeconds = 86400;

}  // namespace

// The base class gets its key from the case here, so the key and case_ cannot disagree. The
// constructor is private, and the factories below decide which texts each case carries.
AAFStemRenderError::AAFStemRenderError(Case failureCase, std::string essenceID, std::string detail)
    : LocalizedError(stemRenderErrorKey(failureCase)),
      case_(failureCase),
      essenceID_(std::move(essenceID)),
      detail_(std::move(detail)) {}

AAFStemRenderError AAFStemRenderError::missingEssence(std::string essenceID) {
    return AAFStemRenderError(Case::missingEssence, std::move(essenceID), {});
}
AAFStemRenderError AAFStemRenderError::unreadableEssence(std::string essenceID, std::string detail) {
    return AAFStemRenderError(Case::unreadableEssence, std::move(essenceID), std::move(detail));
}
AAFStemRenderError AAFStemRenderError::invalidTimeline(std::string detail) {
    return AAFStemRenderError(Case::invalidTimeline, {}, std::move(detail));
}
AAFStemRenderError AAFStemRenderError::outputFailed(std::string detail) {
    return AAFStemRenderError(Case::outputFailed, {}, std::move(detail));
}
AAFStemRenderError AAFStemRenderError::cancelled() { return AAFStemRenderError(Case::cancelled, {}, {}); }

std::string AAFStemRenderError::description() const {
    switch (case_) {
    case Case::missingEssence: return "essence not resolved: " + essenceID_;
    case Case::unreadableEssence: return "essence unreadable: " + essenceID_ + " (" + detail_ + ")";
    case Case::invalidTimeline: return "invalid timeline: " + detail_;
    case Case::outputFailed: return "output failed: " + detail_;
    case Case::cancelled: return "cancelled";
    }
    return {};
}

std::string AAFStemRenderError::localizedDescription() const {
    if (case_ == Case::cancelled) return {};
    return LocalizedError::localizedDescription();
}

AAFRenderPlan AAFRenderPlan::derive(const AAFTimeline& timeline, bool audibleOnly) {
    if (timeline.events.empty()) throw AAFStemRenderError::invalidTimeline("timeline contains no events");

    // The first audible event has priority, with any explicit program start handed to the clock as
    // well. With everything muted, an explicit start alone is enough; with neither there is no
    // frame to start from.
    AAFTimecodeAddress bounceStart;
    const std::optional<AAFRational> firstAudible = timeline.firstAudibleEventStart();
    if (firstAudible) {
        bounceStart = timeline.clock.bounceStart(*firstAudible, timeline.explicitProgramStart);
    } else if (timeline.explicitProgramStart) {
        bounceStart = *timeline.explicitProgramStart;
    } else {
        throw AAFStemRenderError::invalidTimeline("no bounce start derivable");
    }

    std::set<std::string> audibleEssenceIDs;
    for (const AAFClipEvent& event : timeline.events)
        if (timeline.isEventAudible(event)) audibleEssenceIDs.insert(event.essenceID);

    std::map<std::int64_t, std::int64_t> census;
    std::int64_t considered = 0;
    for (const AAFSourceEssence& essence : timeline.essences) {
        if (audibleOnly && !audibleEssenceIDs.contains(essence.id)) continue;
        const AAFRational& rate = essence.sampleRate;
        // Frame counts and the plan's rate are whole numbers of Hz, so a pulled-down rate such as
        // 48000000/1001 is refused here and not rounded.
        if (rate.denominator() != 1 || rate.numerator() < 1)
            throw AAFStemRenderError::invalidTimeline("non-integer essence sample rate " +
                                                      std::to_string(rate.numerator()) + "/" +
                                                      std::to_string(rate.denominator()));
        if (rate.numerator() > kMaximumEssenceRate)
            throw AAFStemRenderError::invalidTimeline("implausible essence sample rate " +
                                                      std::to_string(rate.numerator()) + "/1");
        ++census[rate.numerator()];
        ++considered;
    }
    // Also reached when essences exist but audibleOnly filtered all of them out. Past this point
    // the census has at least one entry, so dominant is at least 1.
    if (considered == 0) throw AAFStemRenderError::invalidTimeline("timeline contains no essences");

    std::int64_t dominant = 0;
    std::int64_t dominantCount = 0;
    for (const auto& [rate, count] : census) {
        // Ascending rates: >= lets the higher rate win a tie.
        if (count >= dominantCount) {
            dominant = rate;
            dominantCount = count;
        }
    }
    std::string reason;
    if (census.size() == 1) {
        reason = "all " + std::to_string(considered) + " essences share " + std::to_string(dominant) + " Hz";
    } else {
        // One essence at 44100 and three at 48000 give "mixed essence rates [44100, 48000];
        // dominant 48000 Hz (3/4)".
        reason = "mixed essence rates [";
        bool first = true;
        for (const auto& entry : census) {
            if (!first) reason += ", ";
            reason += std::to_string(entry.first);
            first = false;
        }
        reason += "]; dominant " + std::to_string(dominant) + " Hz (" + std::to_string(dominantCount) + "/" +
                  std::to_string(considered) + ")";
    }

    const AAFRational& timecodeRate = timeline.clock.timecodeRate.exactRate;
    // Counted from the timeline's zero, because event times are compared with renderStart below
    // and must have the same origin. A bounce start before that zero gives a negative renderStart
    // and so a longer program.
    const std::int64_t offsetFrames =
        bounceStart.absoluteFrameNumber() - timeline.clock.timelineZero.absoluteFrameNumber();
    const AAFRational renderStart = AAFRational(offsetFrames) / timecodeRate;

    // The composition length is a lower bound, not a limit: an audible event that runs past it
    // extends the program, while a muted one does not.
    AAFRational programEnd = timeline.compositionLength.value_or(AAFRational::zero);
    for (const AAFClipEvent& event : timeline.events) {
        if (!timeline.isEventAudible(event)) continue;
        const AAFRational end = event.timelineStart + event.duration;
        if (end > programEnd) programEnd = end;
    }
    // Ensures that length is not negative, which the rounding up below relies on. A start exactly
    // at the end passes here and is caught as an empty program.
    if (programEnd < renderStart) throw AAFStemRenderError::invalidTimeline("bounce start after program end");
    const AAFRational length = programEnd - renderStart;
    if (length > AAFRational(kMaximumProgramSeconds))
        throw AAFStemRenderError::invalidTimeline("program longer than 24 h: " + length.description() + " s");

    // Ceiling of length × rate, exactly where the fraction allows.
    const AAFRational scaled = length * AAFRational(dominant);
    // Integer division drops the fraction, and the remainder test adds a frame for it, so the tail
    // of the program is kept. A length of 1001/30000 s at 48000 Hz is 1601.6, hence 1602 frames.
    std::int64_t frames = scaled.numerator() / scaled.denominator();
    if (scaled.numerator() % scaled.denominator() > 0) ++frames;
    if (frames <= 0) throw AAFStemRenderError::invalidTimeline("empty program");

    AAFRenderPlan plan;
    plan.targetSampleRate = dominant;
    plan.renderStart = renderStart;
    plan.outputFrames = frames;
    plan.bounceStart = bounceStart;
    // Counted from timecode zero, not from the timeline's zero, unlike renderStart. Absolute frame
    // 86400 at 24 frames per second is 3600 s, which at 48000 Hz gives 172800000 samples.
    plan.timeReferenceSamples =
        (AAFRational(bounceStart.absoluteFrameNumber()) / timecodeRate * AAFRational(dominant)).roundedInt64();
    plan.targetRateReason = std::move(reason);
    return plan;
}

// The key names are shared with decodeAAFRenderPlan, so a rename must be made in both functions.
void to_json(nlohmann::json& json, const AAFRenderPlan& plan) {
    json = nlohmann::json{{"targetSampleRate", plan.targetSampleRate},
                          {"renderStart", plan.renderStart},
                          {"outputFrames", plan.outputFrames},
                          {"bounceStart", plan.bounceStart},
                          {"timeReferenceSamples", plan.timeReferenceSamples},
                          {"targetRateReason", plan.targetRateReason}};
}

// All six members are required, and path is passed along so that a decoding failure can say where
// it happened.
AAFRenderPlan decodeAAFRenderPlan(const nlohmann::json& coded, const std::string& path) {
    using namespace AAFCoding;
    RecordDecoding::requireObject(coded, path);
    AAFRenderPlan plan;
    plan.targetSampleRate = decodeRequired(coded, "targetSampleRate", path, AAFCoding::readInt64);
    plan.renderStart = decodeRequired(coded, "renderStart", path, decodeAAFRational);
    plan.outputFrames = decodeRequired(coded, "outputFrames", path, AAFCoding::readInt64);
    plan.bounceStart = decodeRequired(coded, "bounceStart", path, decodeAAFTimecodeAddress);
    plan.timeReferenceSamples = decodeRequired(coded, "timeReferenceSamples", path, AAFCoding::readInt64);
    plan.targetRateReason = decodeRequired(coded, "targetRateReason", path, AAFCoding::readString);
    return plan;
}

}  // namespace tarvello
