#include "Tarvello/Inserts/InsertsEditorPreparation.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "Platform/Log/Log.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/InsertsEditorHelper.h"
#include "Tarvello/Inserts/InsertsEditorProtocol.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"

namespace tarvello {
namespace {

const Logger& preparationLog() {
    static const Logger logger("app");
    return logger;
}

// The helper answers these at once; one that hangs is killed after this.
constexpr std::chrono::seconds preparationLimit{10};

nlohmann::json timingMessage(const char* op, const AudioUnitHostTimingSettings& settings) {
    return {{"op", op}, {"tempo", settings.tempo}, {"numerator", settings.numerator}, {"denominator", settings.denominator}};
}

}  // namespace

InsertsEditorUnit InsertsEditorUnit::opened(std::shared_ptr<InsertsEditorHelper> helper, const nlohmann::json& answer) {
    InsertsEditorUnit unit;
    unit.helper = std::move(helper);
    const int inputs = answerInteger(answer, "inputs", 0), outputs = answerInteger(answer, "outputs", 0);
    unit.channels.inputBusses = inputs > 0 ? 1 : 0;
    unit.channels.outputBusses = outputs > 0 ? 1 : 0;
    unit.channels.capabilities = {inputs, outputs};
    unit.takesTransport = answerFlag(answer, "timeInput");
    unit.sampleRate = answerNumber(answer, "sampleRate");
    return unit;
}

std::optional<std::uint32_t> editorChannelCount(const AudioUnitChannelInfo& unit) {
    if (unit.inputBusses < 1 || unit.outputBusses < 1) return std::nullopt;
    if (supportsChannelConfiguration(2, 2, unit)) return 2;
    if (supportsChannelConfiguration(1, 1, unit)) return 1;
    return std::nullopt;
}

std::unique_ptr<AudioUnitHostTimeline> prepareEditorTimeline(InsertsEditorUnit& unit, const std::string& displayName) {
    const double rate = unit.sampleRate > 0 ? unit.sampleRate : 48000;
    std::unique_ptr<AudioUnitHostTimeline> timeline;
    try {
        timeline = std::make_unique<AudioUnitHostTimeline>(AudioUnitHostTimingSettings::current(), true, rate);
    } catch (const AudioUnitHostTimeline::TimelineError&) {
        throw AudioUnitHostIsolationError(AudioUnitHostIsolationError::Case::hostTimingInitializationFailed, displayName);
    }
    hostTimingSetTransport(timeline->timing(), 0, true, false, 0);
    const AudioUnitHostTimingSettings told{hostTimingTempo(timeline->timing()), hostTimingNumerator(timeline->timing()),
                                           hostTimingDenominator(timeline->timing())};
    nlohmann::json request = timingMessage("timeline", told);
    request["name"] = displayName;
    try {
        unit.helper->call(request, preparationLimit);
    } catch (const InsertsHelperFailure& failure) {
        if (failure.kind() == InsertsHelperFailure::Kind::refused &&
            answerInteger(unit.helper->lastRefusal(), "code", 0) == InsertsEditorProtocol::hostTimingUnavailable)
            throw AudioUnitHostIsolationError(AudioUnitHostIsolationError::Case::hostTimingInitializationFailed,
                                              displayName);
        throw;
    }
    // The unit hears of a change at once; its helper also reads the settings
    // itself every tenth idle render.
    timeline->onFollowedChange([helper = std::weak_ptr(unit.helper)](const AudioUnitHostTimingSettings& settings) {
        if (const auto live = helper.lock()) live->post(timingMessage("timing", settings));
    });
    return timeline;
}

std::optional<InsertsEditorFormat> preinitializeForEditor(InsertsEditorUnit& unit, const std::string& displayName) {
    if (unit.channels.inputBusses < 1 || unit.channels.outputBusses < 1) return std::nullopt;
    if (unit.format) return unit.format;
    const auto channels = editorChannelCount(unit.channels);
    if (!channels) return std::nullopt;
    try {
        const auto answer = unit.helper->call({{"op", "prepare"}, {"channels", *channels}}, preparationLimit);
        const double rate = answerNumber(answer, "sampleRate");
        unit.format = InsertsEditorFormat{rate > 0 ? rate : 48000, answerInteger(answer, "channels", *channels)};
    } catch (const InsertsHelperFailure& failure) {
        preparationLog().error("Editor-Vorabinitialisierung fuer '" + displayName +
                               "' nicht moeglich: " + logPrivate(failure.what()));
        return std::nullopt;
    }
    return unit.format;
}

}  // namespace tarvello
