/*
 * Turns the renamer's candidates and plans into what the list shows: row contents, tooltips,
 * spoken text, the status line and the joined new names. The functions keep no state between
 * calls, so each result depends on the arguments and the localized texts. Plans and candidates are
 * matched by id, not by position. markListed is the one function that edits its input; because row
 * copies a plan's notes, it has to run before the rows are built for its change to show.
 */
#include "Tarvello/App/NameShift/NameShiftExistingRows.h"

#include <algorithm>
#include <cmath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/NameShift/NameShiftTexts.h"

namespace tarvello::NameShiftExistingRows {

namespace {

using Case = NameShiftPreviewRow::Note::Case;

// The last "." of a name splits off its extension; a leading dot is part of the name.
std::pair<std::string, std::string> split(const std::string& name, bool folder) {
    // Dots in a folder's name don't start an extension, so the whole name is the base.
    if (folder) return {name, {}};
    const auto dot = name.rfind('.');
    // "a.tar.gz" gives "a.tar" and "gz", while ".profile" and "notes." stay whole with an empty
    // extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

}  // namespace

int renamingPlanCount(const std::vector<NameShiftRenamePlan>& plans) {
    return static_cast<int>(std::count_if(plans.begin(), plans.end(), [](const auto& plan) {
        return plan.decision.kind == NameShiftRenamePlan::Decision::Case::rename;
    }));
}

// A name the output folder already holds is no conflict: the output was
// numbered to the next free name, and its row says so.
bool isConflict(const NameShiftPreviewRow::Note& note) {
    switch (note.kind) {
    case Case::taken:
    case Case::sourceTaken:
    case Case::sameAsAnother:
    case Case::sameAsEntry: return true;
    default: return false;
    }
}

// Swaps the in-use note for the listed one on plans whose candidate's path is in the listed set.
// The note is replaced where it stands, so the order of notes and their number stay the same.
void markListed(std::vector<NameShiftRenamePlan>& plans, const std::vector<NameShiftRenameCandidate>& candidates,
                const std::set<std::filesystem::path>& listed) {
    if (listed.empty()) return;
    std::set<std::string> ids;
    for (const auto& candidate : candidates)
        if (listed.contains(candidate.url)) ids.insert(candidate.id);
    const auto inUse = NameShiftPreviewRow::Note::of(Case::inUse);
    for (auto& plan : plans) {
        if (!ids.contains(plan.id)) continue;
        for (auto& note : plan.row.notes)
            if (note == inUse) note = NameShiftPreviewRow::Note::of(Case::listed);
    }
}

// Counts plans, not notes: a plan with two conflicting notes adds one.
int conflictCount(const std::vector<NameShiftRenamePlan>& plans) {
    return static_cast<int>(std::count_if(plans.begin(), plans.end(), [](const auto& plan) {
        return std::any_of(plan.row.notes.begin(), plan.row.notes.end(), isConflict);
    }));
}

// Half of what is left after 56 is taken off, rounded down to a whole number: 601 gives 272.5, so
// 272. A list narrower than 56 gives 0 instead of a negative width.
double columnWidth(double listWidth) { return std::max(0.0, std::floor((listWidth - 24 - 8 - 24) * 0.5)); }

std::string runSummary(int renamed, int failed) {
    std::string text = localizedFormat("nameShift.status.renamed", {std::int64_t{renamed}});
    if (failed > 0) text += " \u00B7 " + localizedFormat("nameShift.status.failed", {std::int64_t{failed}});
    return text;
}

// The first state that applies wins, so the order of the checks is the priority. Empty text means
// there is nothing to report.
std::string statusText(const StatusInputs& in) {
    if (in.enumerating) return localized("nameShift.status.reading");
    // A run without failures is reported only while it can be undone; after that the later checks
    // decide.
    if (in.lastRun && (in.hasUndo || in.lastRun->failed >= 1)) return runSummary(in.lastRun->renamed, in.lastRun->failed);
    // An undo that left items says how many, once, instead of every row saying it.
    if (in.lastUndo && in.lastUndo->failed >= 1)
        return localizedFormat("nameShift.status.restored", {std::int64_t{in.lastUndo->renamed}}) + " \u00B7 " +
               localizedFormat("nameShift.status.leftAsTheyAre", {std::int64_t{in.lastUndo->failed}});
    // Comes before the planned count, which would otherwise be shown for the same list.
    if (in.rulesHaveNoEffect && in.candidates > 0) return localized("nameShift.preview.noRules");
    if (in.isPlanned && in.candidates > 0)
        return localizedFormat("nameShift.status.planned", {std::int64_t{in.renaming}, std::int64_t{in.candidates}});
    return {};
}

// The plan may be null; the new name is then the current one and the row doesn't rename.
Row row(const NameShiftRenameCandidate& candidate, const NameShiftRenamePlan* plan, bool renamed,
        const std::optional<std::string>& failure, bool missing, bool restoring) {
    const bool folder = candidate.kind == NameShiftRenameCandidate::Kind::folder;
    Row row;
    row.currentName = candidate.url.filename().string();
    std::tie(row.currentBase, row.currentExtension) = split(row.currentName, folder);
    row.newName = plan ? plan->row.result : row.currentName;
    std::tie(row.newBase, row.newExtension) = split(row.newName, folder);
    row.renames = plan && plan->decision.kind == NameShiftRenamePlan::Decision::Case::rename;
    if (plan) {
        row.removed = plan->row.removed;
        // A plan that doesn't rename still passes on its removed marks and notes, but no changed
        // marks.
        if (row.renames) row.changed = plan->row.changed;
        row.notes = plan->row.notes;
    }
    // Outcome notes go after the plan's own, the failure before the missing file.
    if (failure)
        row.notes.push_back(NameShiftPreviewRow::Note::withText(restoring ? Case::restoreFailed : Case::renameFailed, *failure));
    if (missing) row.notes.push_back(NameShiftPreviewRow::Note::of(Case::fileMissing));
    // A failure overrides the renamed flag, so a row never shows both outcomes.
    row.renamed = renamed && !failure;
    row.failure = failure;
    row.missing = missing;
    row.folder = candidate.relativeFolder;
    return row;
}

// Once a row has failed, all its notes count as warnings, even purely informative ones.
bool isWarning(const Row& row, const NameShiftPreviewRow::Note& note) { return row.failure || isProblem(note); }

// Finds the notes that every row carries, in the first row's order. Problems are left out even
// when all rows have them.
std::vector<NameShiftPreviewRow::Note> sharedNotes(const std::vector<NameShiftPreviewRow>& rows) {
    std::vector<NameShiftPreviewRow::Note> shared;
    // A single row shares nothing, and this also keeps front() from being called on an empty list.
    if (rows.size() < 2) return shared;
    for (const auto& note : rows.front().notes) {
        if (isProblem(note)) continue;
        const bool everywhere = std::all_of(rows.begin(), rows.end(), [&](const NameShiftPreviewRow& row) {
            return std::find(row.notes.begin(), row.notes.end(), note) != row.notes.end();
        });
        if (everywhere) shared.push_back(note);
    }
    return shared;
}

// Wider than isConflict: it adds failed renames and restores, missing files and names that exist
// in the folder. These mark a row as a problem without raising conflictCount.
bool isProblem(const NameShiftPreviewRow::Note& note) {
    switch (note.kind) {
    case Case::taken:
    case Case::sourceTaken:
    case Case::renameFailed:
    case Case::restoreFailed:
    case Case::existsInFolder:
    case Case::sameAsAnother:
    case Case::sameAsEntry:
    case Case::fileMissing: return true;
    default: return false;
    }
}

// Looks at the base names only, not the extensions. When the base stays the same, its notes are
// listed once, under the current name.
std::vector<std::string> invisibleLines(const Row& row) {
    std::vector<std::string> lines;
    for (const auto& note : NameShiftInvisibles::notes(row.currentBase))
        lines.push_back(localized("nameShift.column.current") + ": " + note);
    if (row.newBase != row.currentBase)
        for (const auto& note : NameShiftInvisibles::notes(row.newBase))
            lines.push_back(localized("nameShift.column.new") + ": " + note);
    return lines;
}

std::string tooltip(const Row& row, bool showsInvisibles) {
    std::string text = row.currentName + "\n\u2192 " + row.newName;
    for (const auto& note : row.notes) text += "\n" + NameShiftTexts::noteText(note);
    if (showsInvisibles)
        for (const auto& line : invisibleLines(row)) text += "\n" + line;
    return text;
}

std::string accessibilityText(const Row& row, bool showsInvisibles) {
    std::string text = row.renamed ? localizedFormat("nameShift.row.a11y.renamed", {row.currentName})
                                   : localizedFormat("nameShift.row.a11y", {row.currentName, row.newName});
    for (const auto& note : row.notes) text += ". " + NameShiftTexts::noteText(note);
    if (showsInvisibles)
        for (const auto& line : invisibleLines(row)) text += ". " + line;
    return text;
}

// Lines follow the candidates' order, not the sorted order of the target ids, and ids without a
// candidate are skipped. A target without a plan gives its current file name.
std::string newNames(const std::vector<NameShiftRenameCandidate>& candidates,
                     const std::vector<NameShiftRenamePlan>& plans, const std::set<std::string>& targets) {
    std::string text;
    bool first = true;
    for (const auto& candidate : candidates) {
        if (!targets.contains(candidate.id)) continue;
        const auto plan = std::find_if(plans.begin(), plans.end(), [&](const auto& p) { return p.id == candidate.id; });
        // The flag, not a check for empty text, decides on the separator, so an empty first name
        // still keeps its own line. Two names give "a\nb", with no line break at the end.
        if (!first) text += "\n";
        first = false;
        text += plan != plans.end() ? plan->row.result : candidate.url.filename().string();
    }
    return text;
}

}  // namespace tarvello::NameShiftExistingRows
