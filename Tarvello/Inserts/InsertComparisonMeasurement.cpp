/*
 * Finds the gains at which two insert chains sound equally loud over one passage. measure builds a
 * lane for each chain, renders them one after the other in blocks of at most 512 frames, and feeds
 * what follows the warm-up to a loudness analyser. The loudness and true peak of both go to match,
 * which does only arithmetic. Input that cannot be compared ends in an exception, not in a partial
 * result.
 */
#include "Tarvello/Inserts/InsertComparisonMeasurement.h"

#include <cmath>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Inserts/InsertComparison.h"
#include "Tarvello/Inserts/InsertComparisonProducer.h"
#include "Tarvello/Inserts/InsertsHostError.h"
#include "Tarvello/Inserts/PostInsertsPlayerLimiter.h"
#include "Tarvello/Inserts/PostInsertsPlayerMetering.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace tarvello {

namespace {

const char* measurementKey(InsertComparisonMeasurement::MeasurementError::Case errorCase) {
    using Case = InsertComparisonMeasurement::MeasurementError::Case;
    switch (errorCase) {
        case Case::tooShort: return "inserts.compare.shortMeasurement";
        case Case::silence: return "inserts.compare.silentMeasurement";
        case Case::noChainB: return "inserts.compare.noChainB";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "inserts.compare.noChainB";
}

// -6 dB gives 10^(-0.3), about 0.501; 0 dB gives 1.
float measurementLinear(double db) { return float(std::pow(10.0, db / 20.0)); }

// Halves away from zero, as llround does.
std::int64_t measurementFrames(double seconds, double rate) { return std::int64_t(std::llround(rate * seconds)); }


}  // namespace

InsertComparisonMeasurement::MeasurementError::MeasurementError(Case errorCase)
    : LocalizedError(measurementKey(errorCase)), case_(errorCase) {}

InsertComparisonMeasurement InsertComparisonMeasurement::match(double aLUFS, double aPeak, double bLUFS, double bPeak,
                                                               const std::string& aID, const std::string& bID) {
    // NaN and infinity are refused here, before they can spread through the subtractions below.
    if (!std::isfinite(aLUFS) || !std::isfinite(bLUFS)) throw MeasurementError(MeasurementError::Case::silence);
    // The quieter chain sets the target, so neither gain is ever above 0 dB.
    const double m = std::min(aLUFS, bLUFS);
    // The higher peak after levelling. What it has above 0 dBTP comes off both gains alike, which
    // keeps the loudness equal. With A at -20 LUFS and +1 dBTP and B at -14 and -3, m is -20, p is
    // 1, and the gains are -1 and -7 dB.
    const double p = std::max(aPeak + (m - aLUFS), bPeak + (m - bLUFS));
    const double excess = p >= 0 ? p : 0;
    InsertComparisonMeasurement result;
    result.aLUFS = aLUFS;
    result.bLUFS = bLUFS;
    result.aGainDB = m - aLUFS - excess;
    result.bGainDB = m - bLUFS - excess;
    result.peakAfterCorrection = p - excess;
    result.gains[aID] = measurementLinear(result.aGainDB);
    result.gains[bID] = measurementLinear(result.bGainDB);
    return result;
}

InsertComparisonMeasurement InsertComparisonMeasurement::measure(const InsertsWorkspace& workspace,
                                                                 const PostInsertsPlayerAuditionInput& input,
                                                                 std::optional<PostInsertsPlayerLoopRegion> region,
                                                                 std::optional<double> outputRate,
                                                                 std::optional<double> ceilingDBTP,
                                                                 std::shared_ptr<InsertComparisonClock> playerClock,
                                                                 std::stop_token stop) {
    if (!workspace.b) throw MeasurementError(MeasurementError::Case::noChainB);
    const double rate = outputRate.value_or(input.sampleRate);
    double start = region ? region->start : 0;
    // Written as a negation so that NaN becomes 0 as well as a negative start.
    if (!(start >= 0)) start = 0;
    const double end = std::min(region ? region->end : input.duration, input.duration);
    // Tested after the cut to the input's duration: 9.8 to 12 s of a 10 s input leaves 0.2 s and
    // throws.
    if (!(end - start >= 0.4)) throw MeasurementError(MeasurementError::Case::tooShort);
    if (input.channels != 1 && input.channels != 2) throw InsertsHostError::formatUnsupported();
    const auto channels = std::uint32_t(input.channels);
    const auto admit = [&] {
        // The player's clock serves only to give way to playback; the clock built below sets the
        // positions.
        if (playerClock) playerClock->preparationBudget->waitForAdmission(*playerClock, nullptr, stop);
    };
    admit();

    // Both lanes exist before anything is rendered: the warm-up needs both tails.
    const auto buildLane = [&](const InsertsConfig& chain) {
        // Each lane has a meter and limiter of its own, so that chain A's level cannot act on
        // chain B.
        auto meter = std::make_shared<PostInsertsPlayerMetering>();
        std::shared_ptr<InsertLaneLimiter> limiter;
        if (ceilingDBTP) limiter = PostInsertsPlayerLimiterUnit::make(rate, int(channels), *ceilingDBTP, 1.0f, meter);
        return makeInsertRenderLane(chain.activeSlots(), channels, input.sampleRate, rate, limiter, meter, stop);
    };
    auto laneA = buildLane(workspace.a);
    admit();
    auto laneB = buildLane(*workspace.b);

    const auto startFrame = measurementFrames(start, rate);
    const auto endFrame = measurementFrames(end, rate);
    const auto passage = endFrame - startFrame;
    InsertComparisonClock::Settings settings;
    settings.origin = region ? startFrame : 0;
    if (region) settings.loop = InsertSourceRange{startFrame, endFrame};
    settings.sourceFrames = measurementFrames(input.duration, rate);
    settings.readyFrames = 512;
    settings.lead = 1024;
    settings.endFrame = settings.sourceFrames;
    settings.sampleRate = rate;
    const InsertComparisonClock clock(settings);

    std::int64_t warmUp = 0;
    if (region && passage > 0) {
        // The longer tail is rounded up to whole passes of the loop, so that measuring begins on
        // the passage's first frame with the earlier passes still ringing. A passage of 24000 and
        // a tail of 30000 give 48000; a tail of 0 gives 0.
        const auto tail = std::max(laneA->reportedTail.load(), laneB->reportedTail.load());
        warmUp = passage * ((tail + passage - 1) / passage);
    }
    const auto total = warmUp + passage;

    const auto measureLane = [&](InsertRenderLane& lane) {
        InsertAlignedRenderer renderer(lane, input, clock);
        std::vector<std::vector<float>> block(channels, std::vector<float>(512));
        std::vector<float*> pointers;
        for (auto& channel : block) pointers.push_back(channel.data());
        Analyzer analyzer(int(channels), rate);
        std::vector<float> interleaved(std::size_t(channels) * 512, 0.0f);
        for (std::int64_t position = 0; position < total;) {
            const auto n = std::min<std::int64_t>(512, total - position);
            renderer.render(pointers, position, n, admit, stop);
            const auto v = position + n;
            if (warmUp < v) {
                // Only the block that straddles the end of the warm-up is cut. With a warm-up of
                // 48000, the block at 47616 skips 384 frames and passes on 128, packed from index
                // 0.
                const auto skip = std::max<std::int64_t>(warmUp - position, 0);
                for (std::int64_t i = skip; i < n; ++i)
                    for (std::uint32_t k = 0; k < channels; ++k)
                        interleaved[std::size_t((i - skip) * channels + k)] = block[k][std::size_t(i)];
                analyzer.process(interleaved.data(), std::size_t(n - skip));
            }
            if (v >= total) break;
            position = v;
            throwIfCancelled(stop);
        }
        return analyzer.finish();
    };
    const auto a = measureLane(*laneA);
    throwIfCancelled(stop);
    const auto b = measureLane(*laneB);
    auto result = match(a.integratedLUFS, a.truePeakDBTP, b.integratedLUFS, b.truePeakDBTP, workspace.aID,
                        workspace.bID);
    // match knows levels only; these are the limits in seconds after clamping.
    result.start = start;
    result.end = end;
    return result;
}

}  // namespace tarvello
