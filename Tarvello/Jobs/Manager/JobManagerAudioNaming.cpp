/*
 * Builds the output URL for an audio job from the folder, name and context that the planner
 * proposes. Without a conversion plan the planned extension is kept; with one, the plan's suffix,
 * extension and loudness token flow into the name before the name shift is applied.
 */
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {

JobManager::Path JobManager::planAudioFileOutputURL(const Path& source, const std::optional<AudioConversionPlan>& plan,
                                                    const ResolvedSourcePlans& resolvedPlans,
                                                    const std::optional<Path>& folder,
                                                    const OutputPlanner::NameOptions& options,
                                                    std::optional<std::int64_t> sequence) {
    OutputPlanner::PlannedOutput planned = OutputPlanner::plan(source, folder, options);
    if (!plan) {
        const std::string name = OutputPlanner::applyNameShift(planned.name, planned.context, std::nullopt, options);
        return OutputPlanner::outputURL(planned.folder, name, planned.fileExtension);
    }
    const auto resolved = resolvedPlans.find(source);
    // A plan resolved for this very source wins; a missing or failed resolution falls back to the
    // shared plan. The reference stays valid because both candidates belong to the caller.
    const AudioConversionPlan& effective =
        resolved != resolvedPlans.end() && resolved->second.succeeded() ? *resolved->second.plan : *plan;
    const std::string technical = OutputPlanner::channelLayoutToken(source) + effective.fileNameSuffix();
    const std::string name = options.decorate(OutputPlanner::baseNameAndExtension(source).first, technical,
                                              effective.fileExtension);
    // The context that plan() built, with the converted output's facts.
    NameShiftContext& context = planned.context;
    // Assigned in both cases, so a plan without loudness also clears whatever token the planned
    // context held.
    context.loudness = effective.loudness ? std::optional(effective.loudness->suffixToken) : std::nullopt;
    context.fileExtension = effective.fileExtension;
    const std::string renamed = OutputPlanner::applyNameShift(name, context, sequence, options);
    return OutputPlanner::outputURL(planned.folder, renamed, effective.fileExtension, technical);
}

}  // namespace tarvello
