#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Tarvello/App/NameShift/NameShiftNameDisplay.h"
#include "Tarvello/NameShift/NameShiftExistingFiles.h"

// What the existing-files list shows, worked out apart from drawing: the
// header's counts and status, and each row's names, notes and texts.
namespace tarvello::NameShiftExistingRows {

// Plans that rename (neither unchanged nor blocked).
int renamingPlanCount(const std::vector<NameShiftRenamePlan>& plans);
// Plans with at least one note of a name clash; each plan counts once.
int conflictCount(const std::vector<NameShiftRenamePlan>& plans);
bool isConflict(const NameShiftPreviewRow::Note& note);
// Plans kept from renaming by use whose files only the main window lists say so
// instead: `listed` holds those files' candidate URLs.
void markListed(std::vector<NameShiftRenamePlan>& plans, const std::vector<NameShiftRenameCandidate>& candidates,
                const std::set<std::filesystem::path>& listed);
// A problem note is drawn in the warning colour and never shown once for a whole list.
bool isProblem(const NameShiftPreviewRow::Note& note);
// The notes of the first row that every row holds and that are no problem,
// in the first row's order; none for fewer than two rows.
std::vector<NameShiftPreviewRow::Note> sharedNotes(const std::vector<NameShiftPreviewRow>& rows);
// The width of each of the two name columns.
double columnWidth(double listWidth);

struct StatusInputs {
    bool enumerating = false;
    std::optional<NameShiftExistingFiles::Counts> lastRun{};
    std::optional<NameShiftExistingFiles::Counts> lastUndo{};
    bool hasUndo = false;
    bool rulesHaveNoEffect = false;
    bool isPlanned = false;
    int candidates = 0;
    int renaming = 0;
};
// The header's status; empty when there is none to show.
std::string statusText(const StatusInputs& inputs);
std::string runSummary(int renamed, int failed);

struct Row {
    std::string currentName;
    std::string currentBase, currentExtension;
    std::string newName;
    std::string newBase, newExtension;
    NameShiftElision::Ranges removed;  // in the current base
    NameShiftElision::Ranges changed;  // in the new name, when it renames
    std::vector<NameShiftPreviewRow::Note> notes;
    bool renames = false;
    bool renamed = false;
    bool missing = false;
    std::optional<std::string> failure;
    std::string folder;
};
// A failure of an undo (`restoring`) says that the former name could not be given back.
Row row(const NameShiftRenameCandidate& candidate, const NameShiftRenamePlan* plan, bool renamed,
        const std::optional<std::string>& failure, bool missing, bool restoring = false);
// Notes drawn in the warning colour.
bool isWarning(const Row& row, const NameShiftPreviewRow::Note& note);
std::vector<std::string> invisibleLines(const Row& row);
std::string tooltip(const Row& row, bool showsInvisibles);
std::string accessibilityText(const Row& row, bool showsInvisibles);

// The new names of the targets in list order, one a line; the file's own name where there is no plan.
std::string newNames(const std::vector<NameShiftRenameCandidate>& candidates,
                     const std::vector<NameShiftRenamePlan>& plans, const std::set<std::string>& targets);

}  // namespace tarvello::NameShiftExistingRows
