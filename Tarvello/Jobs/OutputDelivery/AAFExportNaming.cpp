/*
 * Binds the AAF export plan's naming hooks to the planner's functions. The set handed to the third
 * hook belongs to the caller, so copy names are unique among calls that share one set.
 */
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"

#include "Tarvello/Jobs/OutputDelivery/OutputPlanner.h"

namespace tarvello::OutputPlanner {

AAFExportPlanBuilder::Naming aafExportNaming() {
    return {
        [](std::string_view displayName) { return aafProjectFileName(displayName); },
        [](const std::filesystem::path& output) { return audioFilesFolderName(output); },
        [](std::string_view name, std::string_view extension, std::set<std::string>& used) {
            return uniqueFileName(name, extension, used);
        },
    };
}

}  // namespace tarvello::OutputPlanner
