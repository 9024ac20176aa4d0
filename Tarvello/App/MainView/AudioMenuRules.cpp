#include "Tarvello/App/MainView/AudioMenuRules.h"

namespace tarvello {

namespace {

AudioMenuItem button(std::string key, AudioMenuCommand command, bool enabled = true) {
    AudioMenuItem item;
    item.titleKey = std::move(key);
    item.command = command;
    item.enabled = enabled;
    return item;
}

AudioMenuItem separator() {
    AudioMenuItem item;
    item.kind = AudioMenuItem::Kind::separator;
    return item;
}

void addVariants(std::vector<AudioMenuItem>& items, const std::vector<ExtractAudioVariant>& variants, bool plural,
                 ContextAudioExportFamily family, const std::string& insertsRefusalKey) {
    for (ExtractAudioVariant variant : variants) {
        const bool refused = runsInserts(variant) && !insertsRefusalKey.empty();
        AudioMenuItem item = button(actionTitle(variant, plural, family), AudioMenuCommand::variant, !refused);
        if (refused) item.helpKey = insertsRefusalKey;
        item.family = family;
        item.variant = variant;
        items.push_back(std::move(item));
    }
}

void addRemoval(std::vector<AudioMenuItem>& items, const AudioMenuFacts& facts, const AudioMenuOperations& operations) {
    const auto& context = facts.context;
    const int count = static_cast<int>(context.audioTargets.size());
    if (count < 2) {
        AudioMenuItem first = button(facts.rowRemoveTitleKey == "stackSum.removeCategory" ? "stackSum.removeCategory"
                                                                                         : "action.removeAudioFile",
                                     AudioMenuCommand::removeSelection, facts.canModify);
        if (first.titleKey == "stackSum.removeCategory") first.helpKey = "stackSum.removeCategory.help";
        items.push_back(std::move(first));
        if (facts.rowHasStack)
            items.push_back(button("stackSum.removeStack", AudioMenuCommand::removeRowStack,
                                   facts.canModifyRowStack && operations.removeStacks));
        return;
    }
    if (context.removalTitleKey == "stackSum.removeCategory.selected") {
        AudioMenuItem first = button(context.removalTitleKey, AudioMenuCommand::removeSelection, facts.canModify);
        first.formatCount = count;
        first.helpKey = "stackSum.removeCategory.help";
        items.push_back(std::move(first));
    } else {
        items.push_back(button("action.removeAudioFiles", AudioMenuCommand::removeSelection, facts.canModify));
    }
    if (!context.stacks.empty()) {
        AudioMenuItem stacks = button("stackSum.removeStack.selected", AudioMenuCommand::removeSelectedStacks,
                                      facts.canModifyStacks && operations.removeStacks);
        stacks.formatCount = static_cast<int>(context.stacks.size());
        items.push_back(std::move(stacks));
    }
}

}  // namespace

std::string_view stemModeTitleKey(DudarEzeduMode mode) {
    return mode == DudarEzeduMode::multiStem ? "dudarEzedu.menu.multiStem" : "dudarEzedu.menu.vocalsInstrumental";
}

std::vector<AudioMenuItem> audioMenuItems(const AudioMenuFacts& facts, const AudioMenuOperations& operations) {
    std::vector<AudioMenuItem> items;
    if (facts.isMember && facts.selectionHasAdditionalTracks) {
        items.push_back(button("audioSelection.removeSelectedTracks", AudioMenuCommand::removeSelectedTracks,
                               facts.canModify));
        return items;
    }
    const auto& context = facts.context;
    const bool withPictures = !context.videoTargets.empty();
    const bool plural = context.audioTargets.size() + context.videoTargets.size() > 1;
    const auto variants = offeredVariants(facts.formatSelected, facts.loudnessSelected, facts.insertsActive);

    // 1. Save and extract.
    addVariants(items, variants, plural,
                withPictures ? ContextAudioExportFamily::extractAndSave : ContextAudioExportFamily::save,
                facts.insertsRefusalKey);
    if (!context.stacks.empty()) {
        items.push_back(separator());
        addVariants(items, variants, plural,
                    withPictures ? ContextAudioExportFamily::extractAndStackSum : ContextAudioExportFamily::stackSum,
                    facts.insertsRefusalKey);
    }
    // 2. AAF export.
    if (context.canExportAAF) {
        items.push_back(separator());
        AudioMenuItem aaf = button("aaf.export.action", AudioMenuCommand::aafExport, operations.aafExport);
        aaf.helpKey = "aaf.export.scope";
        items.push_back(std::move(aaf));
    }
    // 3. Stems.
    if (!withPictures) {
        if (!context.runningStems.empty()) {
            items.push_back(separator());
            items.push_back(button("dudarEzedu.menu.cancel", AudioMenuCommand::cancelStems, operations.stems));
        } else if (!context.stemCandidates.empty() && !facts.availableStemModes.empty()) {
            items.push_back(separator());
            AudioMenuItem submenu;
            submenu.kind = AudioMenuItem::Kind::submenu;
            submenu.titleKey = "dudarEzedu.menu.title";
            for (DudarEzeduMode mode : facts.availableStemModes) {
                AudioMenuItem entry = button(std::string(stemModeTitleKey(mode)), AudioMenuCommand::startStems,
                                             operations.stems);
                entry.mode = mode;
                submenu.children.push_back(std::move(entry));
            }
            items.push_back(std::move(submenu));
        }
    }
    // 4. Cinema upmix.
    const bool upmix = !withPictures && facts.vadeziEnabled && context.audioTargets.size() == 1 &&
                       facts.rowIsAudio && facts.rowChannels == 2 && !facts.rowIsLoading;
    if (upmix) {
        items.push_back(separator());
        items.push_back(button("vadezi.menu.upmix51", AudioMenuCommand::upmix51, operations.upmix));
        items.push_back(button("vadezi.menu.upmix71", AudioMenuCommand::upmix71, operations.upmix));
    }
    // 5. Cinema package; a stereo mix beside a package picture is where a user
    // looks for it, and learns there that the package takes its upmix.
    if (facts.vadeziEnabled && facts.hasDCPPicture) {
        items.push_back(separator());
        items.push_back(button("vadezi.menu.createDCP", AudioMenuCommand::createDCP, operations.dcp));
    } else if (upmix && facts.dcpNeedsUpmixFirst) {
        items.push_back(separator());
        items.push_back(button("vadezi.menu.createDCP", AudioMenuCommand::explainDCPNeedsUpmix, operations.dcp));
    }
    // 6.–8.
    items.push_back(separator());
    if (context.canReveal) items.push_back(button("status.showInFinder", AudioMenuCommand::reveal));
    items.push_back(button("action.selectAllAudio", AudioMenuCommand::selectAll));
    // 9. Stack dissolve.
    if (!context.stacks.empty()) {
        items.push_back(separator());
        const bool several = context.audioTargets.size() >= 2;
        AudioMenuItem dissolve =
            button(several ? "stackSum.removeAllAdditionalTracks.selected" : "stackSum.removeAllAdditionalTracks",
                   AudioMenuCommand::dissolveStacks, facts.canModifyTargets && operations.dissolveStacks);
        if (several) dissolve.formatCount = static_cast<int>(context.audioTargets.size());
        items.push_back(std::move(dissolve));
    }
    // 10., 11. Removal.
    items.push_back(separator());
    addRemoval(items, facts, operations);
    return items;
}

}  // namespace tarvello
