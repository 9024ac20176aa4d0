#pragma once

#include "Tarvello/AAF/ExportPlan/AAFExportPlanBuild.h"

namespace tarvello::OutputPlanner {

// The AAF export plan's names by the delivery naming rules: the AAF file's
// name, its media folder and unique copy names.
AAFExportPlanBuilder::Naming aafExportNaming();

}  // namespace tarvello::OutputPlanner
