/*
 * Turns the state of the audio list into a context menu for one clicked row and carries out the
 * entry chosen. The targets are worked out first, then the facts about them; audioMenuItems()
 * makes a plain list of entries from those facts, and the list becomes Qt actions. Titles, enabled
 * states and targets are fixed while the menu is built, and each action keeps its own copy of the
 * targets. Some commands ask the AppState again when they are triggered, because it can change
 * while the menu is open.
 */
#include "Tarvello/App/MainView/AudioContextMenu.h"

#include "Tarvello/Inserts/InsertsStore.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/AudioListSelection.h"
#include "Tarvello/App/MainView/SettingsStore.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

constexpr const char* vadeziEnabledKey = "vadezi.enabled";

bool isPreparedStem(const AppState& state, const fs::path& url) { return state.preparedAAFProjects().contains(url); }

// Being in the map is not enough: a URL with an empty list counts as having no stack.
bool hasStack(const AppState& state, const fs::path& url) {
    const auto& stacks = state.stackSum().stacks;
    auto it = stacks.find(url);
    return it != stacks.end() && !it->second.empty();
}

// Null means the URL is not listed. Otherwise the pointer leads into the list that was searched,
// so it should not be kept across changes to the state.
const MediaFile* listedAudio(const AppState& state, const fs::path& url) {
    for (const auto& file : state.audioFiles())
        if (file.url() == url) return &file;
    return nullptr;
}

// A URL given twice ends up in the set once.
std::set<AudioEntryIdentity> mainEntries(const std::vector<fs::path>& urls) {
    std::set<AudioEntryIdentity> entries;
    for (const auto& url : urls) entries.insert(AudioEntryIdentity::main(url));
    return entries;
}

QString title(const AudioMenuItem& item) {
    // Tests whether a count is present, not its value, so a count of 0 is still formatted into the
    // title.
    if (item.formatCount) return QString::fromStdString(localizedFormat(item.titleKey, {std::int64_t{*item.formatCount}}));
    return QString::fromStdString(localized(item.titleKey));
}

// `item` and `context` date from the building of the menu and `url` is the clicked row. Some
// commands work on the lists in `context`, some on `url` alone and some on the selection as it is
// now.
void run(AppState& state, const AudioMenuItem& item, const AudioMenuContext& context, const fs::path& url) {
    switch (item.command) {
    case AudioMenuCommand::variant: {
        // Reads the key at the moment the entry is triggered, so pressing it after the menu opened
        // still counts.
        const bool option = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
        state.extractAudio(context.videoTargets, context.audioTargets, item.family, item.variant, option);
        break;
    }
    case AudioMenuCommand::reveal:
        state.revealFilesInFinder(context.audioTargets);
        break;
    case AudioMenuCommand::aafExport:
        state.startAAFExport(context.audioTargets);
        break;
    case AudioMenuCommand::selectAll: {
        const auto visible = state.visibleAudioEntries();
        state.setSelectedAudioEntries(std::set<AudioEntryIdentity>(visible.begin(), visible.end()));
        break;
    }
    case AudioMenuCommand::removeSelection: {
        // The clicked row is always part of what goes.
        AudioListSelection::contextClick(state, url);
        state.performUndoable([&state] { state.removeSelectedAudioEntries(); });
        break;
    }
    case AudioMenuCommand::removeSelectedTracks:
        // Unlike removeSelection, this leaves the selection as it is and does not bring the
        // clicked row into it.
        state.performUndoable([&state] { state.removeSelectedAudioEntries(); });
        break;
    case AudioMenuCommand::removeRowStack:
        // Takes the clicked row alone, whatever else is selected.
        state.performUndoable([&state, url] { state.removeAudioFiles({url}, false); });
        break;
    case AudioMenuCommand::removeSelectedStacks: {
        // Holds the targets that had a stack when the menu was built; the other targets are not
        // passed on.
        const AppState::PathSet urls(context.stacks.begin(), context.stacks.end());
        state.performUndoable([&state, urls] { state.removeAudioFiles(urls, false); });
        break;
    }
    case AudioMenuCommand::cancelStems:
        for (const auto& running : context.runningStems) state.cancelDudarEzedu(running);
        break;
    case AudioMenuCommand::startStems:
        // Of five targets, three of which could start when the menu was built, just those three
        // are passed.
        state.startDudarEzedu(item.mode, context.stemCandidates);
        break;
    case AudioMenuCommand::dissolveStacks: {
        const std::vector<fs::path> stacks = context.stacks;
        state.performUndoable([&state, stacks] { state.removeAllAdditionalTracks(stacks); });
        break;
    }
    case AudioMenuCommand::upmix51:
    case AudioMenuCommand::upmix71:
        // Both commands share this branch, so the layout is chosen from the command. The upmix
        // takes the clicked row, not the selection.
        state.startVadeziUpmix(url, item.command == AudioMenuCommand::upmix71 ? VadeziLayout::sevenOne
                                                                               : VadeziLayout::fiveOne);
        break;
    case AudioMenuCommand::createDCP:
        // The picture is looked up afresh rather than taken from the time of building. If the row
        // has no picture by now, nothing starts.
        if (const auto targets = state.dcpAudioTargets(); targets.contains(url))
            state.startDCPLeqMPreflight(targets.at(url), url);
        break;
    case AudioMenuCommand::explainDCPNeedsUpmix:
        state.showNotice(
            QString::fromStdString(localizedFormat("vadezi.dcp.notice.upmixFirst", {url.filename().string()})));
        break;
    default:
        break;  // entries without an operation are disabled
    }
}

// Calls itself for submenus, so nested entries get the same wiring and each level switches on its
// own tooltips.
void fill(QMenu& menu, const std::vector<AudioMenuItem>& items, AppState& state, const AudioMenuContext& context,
          const fs::path& url) {
    for (const auto& item : items) {
        switch (item.kind) {
        case AudioMenuItem::Kind::separator:
            menu.addSeparator();
            break;
        case AudioMenuItem::Kind::submenu:
            fill(*menu.addMenu(title(item)), item.children, state, context, url);
            break;
        case AudioMenuItem::Kind::button: {
            QAction* action = menu.addAction(title(item));
            action->setEnabled(item.enabled);
            // The key does not change with the language, so it identifies the action where the
            // shown title could not.
            action->setData(QString::fromStdString(item.titleKey));
            if (!item.helpKey.empty()) action->setToolTip(QString::fromStdString(localized(item.helpKey)));
            QPointer<AppState> guard(&state);
            // Item, context and URL are captured by value, because the caller's locals are gone
            // when the user picks an entry. The weak pointer covers a state destroyed before then,
            // and the connection ends with the menu.
            QObject::connect(action, &QAction::triggered, &menu, [guard, item, context, url] {
                if (guard) run(*guard, item, context, url);
            });
            break;
        }
        }
    }
    // QMenu does not show the tooltips of its actions unless told to, so the help texts would stay
    // hidden.
    menu.setToolTipsVisible(true);
}

}  // namespace

AudioMenuContext makeAudioMenuContext(const AppState& state, std::vector<fs::path> audioTargets,
                                      std::vector<fs::path> videoTargets) {
    AudioMenuContext context;
    context.audioTargets = std::move(audioTargets);
    context.videoTargets = std::move(videoTargets);
    // The parameters have been moved from, so everything below reads the list through its new
    // place in the context.
    const auto& a = context.audioTargets;
    for (const auto& url : a)
        if (hasStack(state, url)) context.stacks.push_back(url);
    // With a picture among the targets, both stem lists stay empty and canExportAAF keeps its
    // default.
    if (context.videoTargets.empty()) {
        for (const auto& url : a) {
            if (state.isDudarEzeduBusy(url)) context.runningStems.push_back(url);
            if (state.canStartDudarEzedu(url)) context.stemCandidates.push_back(url);
        }
        // Only notProjectStems rules the export out; any other outcome of the lookup leaves it on
        // offer.
        context.canExportAAF =
            state.aafExportProject(a).kind != AppState::AAFExportProjectLookup::Case::notProjectStems;
    }
    context.canReveal = std::any_of(a.begin(), a.end(), [](const fs::path& url) { return Fertigmeldung::isUserVisibleOutput(url); });
    // all_of is true for an empty list, hence the check before it. If two of three targets are
    // prepared stems, the result is false and the general removal title is used.
    const bool allStems =
        !a.empty() && std::all_of(a.begin(), a.end(), [&](const fs::path& url) { return isPreparedStem(state, url); });
    context.removalTitleKey = allStems ? "stackSum.removeCategory.selected" : "action.removeAudioFiles";
    return context;
}

// A click inside the selection acts on all of it, pictures included; a click outside acts on that
// row alone. With A and B selected, a click on C gives the targets {C} and no pictures.
AudioMenuContext audioMenuContextForRow(const AppState& state, const fs::path& url) {
    if (state.selectedAudioURLs().contains(url))
        return makeAudioMenuContext(state, state.selectedAudioURLsInListOrder(), state.selectedVideoURLsInDisplayOrder());
    return makeAudioMenuContext(state, {url}, {});
}

AudioMenuFacts audioMenuFacts(const AppState& state, const AudioMenuContext& context, const MediaFile& row,
                              const std::optional<fs::path>& dcpPictureURL) {
    AudioMenuFacts facts;
    facts.context = context;
    const fs::path& url = row.url();
    facts.isMember = state.selectedAudioURLs().contains(url);
    facts.selectionHasAdditionalTracks = !state.selectedAdditionalTracks().empty();
    // For a selected row the question covers every selected entry, otherwise the row's main entry.
    // The next three fields ask the same for narrower sets, so one entry can be barred while
    // another stays open.
    facts.canModify = state.canModifyAudioEntries(facts.isMember ? state.selectedAudioEntries()
                                                                 : std::set{AudioEntryIdentity::main(url)});
    facts.canModifyTargets = state.canModifyAudioEntries(mainEntries(context.audioTargets));
    facts.canModifyStacks = state.canModifyAudioEntries(mainEntries(context.stacks));
    facts.canModifyRowStack = state.canModifyAudioEntries({AudioEntryIdentity::main(url)});
    facts.rowIsAudio = row.kind() == MediaKind::audio;
    facts.rowIsLoading = row.isLoading;
    // Without audio details the channel count keeps its default.
    if (row.audio) facts.rowChannels = static_cast<int>(row.audio->channels);
    facts.rowHasStack = hasStack(state, url);
    facts.rowRemoveTitleKey = isPreparedStem(state, url) ? "stackSum.removeCategory" : "action.removeAudioFile";
    // The store can be missing, and then the field keeps its default. The two lock() calls below
    // work the same way for settings and inserts that are gone.
    if (auto store = mainViewSettings()) facts.vadeziEnabled = store->boolean(vadeziEnabledKey);
    facts.hasDCPPicture = dcpPictureURL.has_value();
    // A row that already has a picture is not asked about, so the two facts are never true
    // together.
    facts.dcpNeedsUpmixFirst = !facts.hasDCPPicture && state.dcpNeedsUpmixFirst(url);
    if (auto settings = state.settingsRef().lock()) {
        const auto format = settings->audioFormat();
        // Both keep-original options count as no format selected.
        facts.formatSelected =
            format != AudioFormatOption::keepOriginal && format != AudioFormatOption::keepOriginalAACMP4;
        facts.loudnessSelected = settings->makeLoudnessTarget().has_value();
    }
    if (auto inserts = state.insertsStore().lock()) {
        facts.insertsActive = inserts->statusSummary().isActive;
        // The same test Start makes, for the files the entries would save.
        std::vector<std::int64_t> channels;
        // Targets that are not listed, or have no audio details yet, add no channel count and so
        // do not affect the check.
        for (const auto& target : context.audioTargets)
            if (const MediaFile* listed = listedAudio(state, target); listed && listed->audio)
                channels.push_back(listed->audio->channels);
        // The first reason wins: with both a channel problem and an uninstalled slot, the key
        // names the channels.
        if (!inserts->channelLayoutProblems(channels).empty()) facts.insertsRefusalKey = "start.disabled.insertsChannels";
        else if (inserts->uninstalledSlot()) facts.insertsRefusalKey = "start.disabled.insertsNotInstalledMarked";
    }
    facts.availableStemModes = state.availableDudarEzeduModes();
    return facts;
}

// Switches on the operations that run() can carry out; a flag not set here keeps its default.
AudioMenuOperations availableAudioMenuOperations() {
    AudioMenuOperations operations;
    operations.removeStacks = true;
    operations.stems = true;
    operations.dissolveStacks = true;
    operations.aafExport = true;
    operations.upmix = true;
    operations.dcp = true;
    return operations;
}

void buildAudioContextMenu(QMenu& menu, AppState& state, const fs::path& url) {
    const MediaFile* row = listedAudio(state, url);
    // For a URL that is not listed the menu stays as it was passed in, with no entries added.
    if (!row) return;
    // A copy, so the facts below do not hang on a pointer into the state's list.
    const MediaFile file = *row;
    const AudioMenuContext context = audioMenuContextForRow(state, url);
    const auto targets = state.dcpAudioTargets();
    // A row without a picture gives an empty optional, which makes audioMenuFacts() ask whether an
    // upmix has to come first.
    const auto picture = targets.contains(url) ? std::optional(targets.at(url)) : std::nullopt;
    const auto items = audioMenuItems(audioMenuFacts(state, context, file, picture), availableAudioMenuOperations());
    fill(menu, items, state, context, url);
}

}  // namespace tarvello
