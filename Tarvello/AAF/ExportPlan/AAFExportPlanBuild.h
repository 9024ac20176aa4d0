#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/AAF/ExportPlan/AAFExportCategoryPieces.h"
#include "Tarvello/AAF/ExportPlan/AAFExportMediaAccess.h"
#include "Tarvello/AAF/ExportPlan/AAFExportReport.h"

namespace tarvello::AAFExportPlanBuilder {

struct Plan {
    AAFExportDocument document;
    AAFExportReport report;
};

// The output naming rules of the delivery side, installed by the job system
// (this layer cannot reach them itself).
struct Naming {
    // A project's display name to the AAF file's name.
    std::function<std::string(std::string_view displayName)> aafOutputFileName;
    // An output file to the name of its media folder.
    std::function<std::string(const std::filesystem::path& output)> audioFilesFolderName;
    // A file name not yet in `used` (folded keys); its key joins `used`.
    std::function<std::string(std::string_view name, std::string_view extension, std::set<std::string>& used)>
        uniqueCopyName;
};

// The export plan of a prepared project whose media `access` located and
// checked, for the kept categories. Reads "aafExport.sampleRate",
// "aafExport.splitChannels", "aafExport.mediaMode" and "aafExport.stereoPairs"
// from `defaults`. Pure: writes nothing. Throws Failure for the first failed
// check, and the exact arithmetic's, curves' and cleanup proofs' failures.
Plan build(const AAFExportMediaAccess& access, const std::optional<std::set<AAFStemRole>>& kept,
           KategorienInBlenden inFades, const Defaults& defaults, const Naming& naming);

}  // namespace tarvello::AAFExportPlanBuilder
