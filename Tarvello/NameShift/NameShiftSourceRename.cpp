/*
 * Works out a source file's new name: it fills a context from the path, the picture and the
 * order's date and sequence, lets the engine apply the rules to the base name, and sorts the
 * result into rename, missing or unchanged.
 */
#include "Tarvello/NameShift/NameShiftSourceRename.h"

#include "Tarvello/Foundation/Output/OutputFileName.h"
#include "Tarvello/NameShift/NameShiftContext.h"
#include "Tarvello/NameShift/NameShiftEngine.h"
#include "Tarvello/NameShift/NameShiftSpelling.h"
#include "Tarvello/NameShift/NameShiftText.h"

namespace tarvello {

NameShiftSourceRename::Outcome NameShiftSourceRename::newName(const std::filesystem::path& source,
                                                              const std::optional<std::filesystem::path>& picture) const {
    const auto [base, extension] = OutputPlanner::baseNameAndExtension(source);
    NameShiftContext context;
    context.date = date;
    if (picture) context.video = OutputPlanner::baseNameAndExtension(*picture).first;
    context.audio = base;
    context.fileExtension = extension;
    context.sequence = sequence;
    context.sourceAudio = source;
    context.fillDisplaySettings();
    if (rules.usesMediaFactTokens()) context.media = NameShiftMediaFacts::probeAudioFile(source);

    const NameShiftResult result = NameShiftEngine::applyRules(rules, base, context, NameShiftSpelling::shared());
    // Tested first, so a name with a gap in it is never offered.
    if (!result.missingTokens.empty()) return Outcome::missing(result.missingTokens.front());
    // Canonical, so a name that differs only in how an accent is composed counts as unchanged.
    if (NameShiftText::canonicallyEqual(result.name, base)) return Outcome::unchanged();
    return Outcome::rename(extension.empty() ? result.name : result.name + "." + extension);
}

}  // namespace tarvello
