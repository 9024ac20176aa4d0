#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "Tarvello/App/State/NameShiftPreview.h"
#include "Tarvello/NameShift/NameShiftPreviewRow.h"
#include "Tarvello/NameShift/NameShiftRules.h"

// What the renaming preview shows for the outputs of a plan: each output's name
// under the rules, numbered as the jobs will number it, with its notes. Pure
// but for media facts of source audio when the rules use them; any thread.
namespace tarvello::NameShiftPreviewRows {

using PlannedNames = std::map<std::filesystem::path, std::set<std::string>>;

// One row per planned output, in order; empty when `stop` was requested.
std::vector<NameShiftPreviewRow> rows(const NameShiftPreviewPlan& plan, const std::optional<NameShiftRules>& rules,
                                      std::chrono::system_clock::time_point date, bool renamesSources,
                                      std::stop_token stop = {});

// The notes about the source behind output `index`; `planned` collects the
// names the sources before it take.
std::vector<NameShiftPreviewRow::Note> sourceNotes(const NameShiftPreviewPlan& plan, std::size_t index,
                                                   const NameShiftRules& rules,
                                                   std::chrono::system_clock::time_point date, PlannedNames& planned);

}  // namespace tarvello::NameShiftPreviewRows
