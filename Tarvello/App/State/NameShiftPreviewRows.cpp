/*
 * Builds the preview rows in two passes. The first applies the rules to each output on its own and
 * stores the result under the output's index. The second goes through the outputs in order,
 * numbers names that are already taken and gathers the notes. Two maps carry the names claimed by
 * earlier rows, one for outputs and one for renamed sources, and collisions are tested on the
 * plan's name keys, not on the raw names.
 */
#include "Tarvello/App/State/NameShiftPreviewRows.h"

#include <algorithm>
#include <cctype>

#include "Platform/Files/FileOps.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftMediaFacts.h"
#include "Tarvello/NameShift/NameShiftSideBySide.h"
#include "Tarvello/NameShift/NameShiftSourceRename.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"

namespace fs = std::filesystem;

namespace tarvello::NameShiftPreviewRows {

namespace {

using Note = NameShiftPreviewRow::Note;

// The extension comes without its dot, and an empty one adds no dot either.
std::string fileName(const std::string& base, const std::string& extension) {
    return extension.empty() ? base : base + "." + extension;
}

std::string uuid() {
    return ascii::uppercased(makeUUIDString());
}

// "Take 3" → ("Take", 4); anything else → (whole name, 2).
std::pair<std::string, long long> numberedBase(const std::string& base) {
    const auto space = base.rfind(' ');
    if (space != std::string::npos && space + 1 < base.size()) {
        const std::string digits = base.substr(space + 1);
        // Eighteen digits always fit into a long long, so the conversion below cannot overflow.
        if (digits.size() <= 18 && std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); })) {
            const long long number = std::stoll(digits);
            // "Take 1" is not taken as a numbered name; it keeps its whole text and is counted on
            // as "Take 1 2".
            if (number > 1) return {base.substr(0, space), number + 1};
        }
    }
    return {base, OutputPlanner::firstCounter};
}

const std::set<std::string>& namesIn(const PlannedNames& names, const fs::path& folder) {
    // Static, so that the reference returned for an unknown folder stays valid.
    static const std::set<std::string> none;
    const auto found = names.find(folder);
    return found == names.end() ? none : found->second;
}

}  // namespace

// Says what would happen to the source file of one output. An accepted new name is entered in
// `planned`, so the calls have to be made in row order with the same map.
std::vector<Note> sourceNotes(const NameShiftPreviewPlan& plan, std::size_t index, const NameShiftRules& rules,
                              std::chrono::system_clock::time_point date, PlannedNames& planned) {
    std::vector<Note> notes;
    if (index >= plan.sources.size() || !plan.sources[index]) return notes;
    const auto& source = *plan.sources[index];
    // Added before the rename is worked out, so it appears even if the name stays as it is.
    if (source.isStackSum) notes.push_back(Note::of(Note::Case::sourceAdditionalTracksKeep));
    const NameShiftSourceRename rename{rules, date, static_cast<std::int64_t>(index)};
    const auto outcome = rename.newName(source.url, source.video);
    using Case = NameShiftSourceRename::Outcome::Case;
    if (outcome.kind == Case::unchanged) return notes;
    // No new name came out; a note is added only if the outcome names the token responsible.
    if (outcome.kind == Case::missing) {
        if (outcome.token) notes.push_back(Note::withToken(Note::Case::sourceMissing, *outcome.token));
        return notes;
    }
    const fs::path folder = source.url.parent_path();
    const std::string key = plan.nameKey(outcome.name, folder);
    // A change of case or Unicode form alone never collides with the file itself.
    const bool sameFile = key == plan.nameKey(source.url.filename().string(), folder);
    // Looks at the names on disk as surveyed and at those given to earlier sources. A name that
    // another source is about to give up still counts as taken.
    if (!sameFile && (namesIn(plan.existingInSourceFolders, folder).contains(key) || namesIn(planned, folder).contains(key))) {
        notes.push_back(Note::withText(Note::Case::sourceTaken, outcome.name));
        return notes;
    }
    // Reached only by a rename that goes through, so a refused name does not block later sources.
    planned[folder].insert(key);
    notes.push_back(Note::withText(Note::Case::sourceRename, outcome.name));
    return notes;
}

std::vector<NameShiftPreviewRow> rows(const NameShiftPreviewPlan& plan, const std::optional<NameShiftRules>& rules,
                                      std::chrono::system_clock::time_point date, bool renamesSources,
                                      std::stop_token stop) {
    std::vector<NameShiftPreviewRow> result;
    result.reserve(plan.outputs.size());
    // Starts with the names on disk and gains one key per row.
    PlannedNames produced = plan.existing;
    PlannedNames plannedSources;
    const bool usesMediaFacts = rules && rules->usesMediaFactTokens();
    const std::size_t count = plan.outputs.size();

    // Each output's name under the rules depends on that output alone, and so
    // do its marks while the name is not numbered further.
    std::vector<NameShiftResult> appliedNames(count);
    std::vector<std::pair<NameShiftPreviewRow::Ranges, NameShiftPreviewRow::Ranges>> marks(count);
    std::vector<std::string> desiredNames(count), desiredKeys(count);
    // Needs appliedNames[i] to be set, so both branches below call it last.
    auto finish = [&](std::size_t i) {
        const auto& output = plan.outputs[i];
        desiredNames[i] = fileName(appliedNames[i].name, output.fileExtension);
        desiredKeys[i] = plan.nameKey(desiredNames[i], output.folder);
    };
    // The vectors already have their full size and each call writes only to index i, so the calls
    // share no element and need no lock.
    NameShiftSideBySide::forEach(count, [&](std::size_t i) {
        // Leaves the slot empty. No row is made from it, because the second pass sees the same
        // stop and returns an empty list.
        if (stop.stop_requested()) return;
        const auto& output = plan.outputs[i];
        if (!rules) {
            appliedNames[i].name = output.name;
            marks[i] = NameShiftPreviewRow::markedRanges(output.name, appliedNames[i], output.name);
            finish(i);
            return;
        }
        // A copy that takes the caller's date, so all rows show the same moment, and the output's
        // position as its sequence number.
        NameShiftContext context = output.context;
        context.date = date;
        context.sequence = static_cast<std::int64_t>(i);
        // The facts are looked up only if the rules use them and the output has a source audio,
        // which is set for exports alone.
        if (usesMediaFacts && context.sourceAudio)
            context.media = OutputPlanner::deliveredAudioFacts(*context.sourceAudio, output.keepsInsertsTail, std::nullopt,
                                                               rules->usesLengthTokens(), stop);
        appliedNames[i] = NameShiftEngine::applyRules(*rules, output.name, context, NameShiftSpelling::shared());
        marks[i] = NameShiftPreviewRow::markedRanges(output.name, appliedNames[i], appliedNames[i].name);
        finish(i);
    });

    // Numbering depends on every name before, so it goes in order.
    for (std::size_t i = 0; i < count; ++i) {
        if (stop.stop_requested()) return {};
        const auto& output = plan.outputs[i];
        const NameShiftResult& applied = appliedNames[i];
        const std::string& extension = output.fileExtension;
        const std::string& desired = desiredNames[i];
        const auto& existing = namesIn(plan.existing, output.folder);
        auto key = [&](const std::string& name) { return plan.nameKey(name, output.folder); };

        // Numbered past the folder's files first, as the planner does, then past earlier outputs.
        std::string chosen = desired;
        const std::string& desiredKey = desiredKeys[i];
        const bool desiredExists = existing.contains(desiredKey);
        // With "Mix.wav" in the folder, "Mix 2.wav" is tried, then "Mix 3.wav" and so on up to the
        // last counter; after that a UUID makes the name unique. An empty `chosen` means that
        // nothing has been found yet.
        if (desiredExists) {
            chosen.clear();
            for (int n = OutputPlanner::firstCounter; n <= OutputPlanner::lastCounter && chosen.empty(); ++n) {
                const std::string candidate = fileName(applied.name + " " + std::to_string(n), extension);
                if (!existing.contains(key(candidate))) chosen = candidate;
            }
            if (chosen.empty()) chosen = fileName(applied.name + " " + uuid(), extension);
        }
        auto& producedHere = produced[output.folder];
        std::string chosenKey = chosen == desired ? desiredKey : key(chosen);
        // `chosen` is already clear of the folder's files, so a hit here comes from an earlier
        // output.
        if (producedHere.contains(chosenKey)) {
            // Cuts off the extension and its dot: "Mix 2.wav" has 9 characters, and 9 - 3 - 1
            // leaves "Mix 2".
            const std::string chosenBase = extension.empty() ? chosen : chosen.substr(0, chosen.size() - extension.size() - 1);
            // Counts on from an existing number. If two outputs want "Mix.wav" and the folder
            // holds one, the first becomes "Mix 2.wav"; the second arrives at the same name, is
            // split into "Mix" and 3, and becomes "Mix 3.wav" instead of "Mix 2 2.wav".
            const auto [stem, start] = numberedBase(chosenBase);
            std::string next;
            // A name ending in a number at or past the last counter skips the loop and gets a
            // UUID.
            for (long long n = start; n <= OutputPlanner::lastCounter && next.empty(); ++n) {
                const std::string candidate = fileName(stem + " " + std::to_string(n), extension);
                if (!existing.contains(key(candidate)) && !producedHere.contains(key(candidate))) next = candidate;
            }
            chosen = next.empty() ? fileName(stem + " " + uuid(), extension) : next;
            chosenKey = key(chosen);
        }

        NameShiftPreviewRow row;
        row.id = static_cast<std::int64_t>(i);
        row.original = fileName(output.name, extension);
        row.result = chosen;
        for (const auto token : applied.missingTokens) row.notes.push_back(Note::withToken(Note::Case::missing, token));
        for (const auto& word : applied.unknownTokens) row.notes.push_back(Note::withText(Note::Case::unknown, word));
        for (const auto& adjustment : applied.adjustments) {
            // The notes on missing tokens already explain why the original name was kept.
            if (adjustment.kind == NameShiftResult::Adjustment::Case::missingKeptOriginal && !applied.missingTokens.empty())
                continue;
            row.notes.push_back(Note::adjusted(adjustment));
        }
        // One note is given even when both collisions occurred, and the folder's file takes
        // precedence.
        if (chosen != desired)
            row.notes.push_back(Note::of(desiredExists ? Note::Case::existsInFolder : Note::Case::sameAsAnother));
        // Entered for each row, numbered or not, so that later rows avoid it.
        producedHere.insert(std::move(chosenKey));
        if (rules && renamesSources)
            for (auto& note : sourceNotes(plan, i, *rules, date, plannedSources)) row.notes.push_back(std::move(note));
        // applied.name has no extension, so the chosen name must lose its own before the two are
        // compared.
        const std::string finalBase = extension.empty() ? chosen : chosen.substr(0, chosen.size() - extension.size() - 1);
        // The marks from the first pass fit only an unnumbered name. Otherwise they are worked out
        // again, so that the ranges refer to the text the row shows.
        std::tie(row.removed, row.changed) = finalBase == applied.name
                                                 ? std::move(marks[i])
                                                 : NameShiftPreviewRow::markedRanges(output.name, applied, finalBase);
        result.push_back(std::move(row));
    }
    return result;
}

}  // namespace tarvello::NameShiftPreviewRows
