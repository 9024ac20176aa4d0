#include "Tarvello/App/MainView/VideoTileMenu.h"

#include <algorithm>

#include <QtCore/QPointer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/SettingsStore.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

VideoTileMenuItem tileButton(std::string key, VideoTileCommand command) {
    VideoTileMenuItem item;
    item.titleKey = std::move(key);
    item.command = command;
    return item;
}

VideoTileMenuItem tileSeparator() {
    VideoTileMenuItem item;
    item.kind = VideoTileMenuItem::Kind::separator;
    return item;
}

void addVariants(std::vector<VideoTileMenuItem>& items, const std::vector<ExtractAudioVariant>& variants, bool plural,
                 ContextAudioExportFamily family, const std::string& insertsRefusalKey) {
    for (const auto variant : variants) {
        VideoTileMenuItem item = tileButton(actionTitle(variant, plural, family), VideoTileCommand::variant);
        if (runsInserts(variant) && !insertsRefusalKey.empty()) {
            item.enabled = false;
            item.helpKey = insertsRefusalKey;
        }
        item.family = family;
        item.variant = variant;
        items.push_back(std::move(item));
    }
}

bool holdsStack(const AppState& state, const fs::path& url) {
    const auto& stacks = state.stackSum().stacks;
    const auto it = stacks.find(url);
    return it != stacks.end() && !it->second.empty();
}

// The channels of a tile's picture or a listed sound, where known.
std::optional<std::int64_t> tileTargetChannels(const AppState& state, const fs::path& url) {
    const auto channelsOf = [&](const MediaFile& file) -> std::optional<std::int64_t> {
        if (file.url() != url || !file.audio) return std::nullopt;
        return file.audio->channels;
    };
    if (state.referenceVideo())
        if (auto channels = channelsOf(*state.referenceVideo())) return channels;
    for (const auto* files : {&state.extraVideos(), &state.deduzEzuruVideos(), &state.audioFiles()})
        for (const MediaFile& file : *files)
            if (auto channels = channelsOf(file)) return channels;
    return std::nullopt;
}

}  // namespace

std::vector<VideoTileMenuItem> videoTileMenuItems(const VideoTileMenuFacts& facts) {
    std::vector<VideoTileMenuItem> items;
    const bool plural = facts.videoTargets.size() + facts.audioTargets.size() >= 2;
    const auto variants = offeredVariants(facts.formatSelected, facts.loudnessSelected, facts.insertsActive);
    if (facts.audioTargets.empty()) {
        addVariants(items, variants, plural, ContextAudioExportFamily::extract, facts.insertsRefusalKey);
        items.push_back(tileSeparator());
        items.push_back(tileButton(plural ? "action.extractAudio.toAudioList.plural" : "action.extractAudio.toAudioList",
                                   VideoTileCommand::extractToAudioList));
    } else {
        addVariants(items, variants, plural, ContextAudioExportFamily::extractAndSave, facts.insertsRefusalKey);
        if (facts.audioTargetHasStack) {
            items.push_back(tileSeparator());
            addVariants(items, variants, plural, ContextAudioExportFamily::extractAndStackSum, facts.insertsRefusalKey);
        }
    }
    if (facts.vadeziEnabled && facts.hasDCPSource) {
        items.push_back(tileSeparator());
        items.push_back(tileButton("vadezi.menu.createDCP", VideoTileCommand::createDCP));
    } else if (facts.vadeziEnabled && facts.dcpMixToUpmix) {
        // Where a user looks for the package of a stereo mix, and learns it takes the upmix.
        items.push_back(tileSeparator());
        items.push_back(tileButton("vadezi.menu.createDCP", VideoTileCommand::explainDCPNeedsUpmix));
    }
    items.push_back(tileSeparator());
    if (facts.context == VideoTileContext::referenceVideo) {
        if (facts.isUserVisible) items.push_back(tileButton("status.showInFinder", VideoTileCommand::reveal));
        items.push_back(tileSeparator());
        items.push_back(tileButton("action.removeVideo", VideoTileCommand::removeVideo));
    } else {
        if (facts.fileSetHasVisible) items.push_back(tileButton("status.showInFinder", VideoTileCommand::reveal));
        items.push_back(tileButton("action.selectAllVideos", VideoTileCommand::selectAllVideos));
        items.push_back(tileSeparator());
        items.push_back(facts.isSeveral ? tileButton("action.removeVideos", VideoTileCommand::removeVideos)
                                        : tileButton("action.removeVideo", VideoTileCommand::removeVideo));
    }
    return items;
}

VideoTileMenuFacts videoTileMenuFacts(const AppState& state, const MediaFile& file, VideoTileContext context) {
    VideoTileMenuFacts facts;
    facts.context = context;
    facts.url = file.url();
    const bool isMember = state.selectedVideoURLs().contains(file.url());
    if (isMember) {
        facts.videoTargets = state.selectedVideoURLsInDisplayOrder();
        facts.audioTargets = state.selectedAudioURLsInListOrder();
    } else {
        facts.videoTargets = {file.url()};
    }
    facts.audioTargetHasStack = std::any_of(facts.audioTargets.begin(), facts.audioTargets.end(),
                                            [&](const fs::path& url) { return holdsStack(state, url); });
    if (auto settings = state.settingsRef().lock()) {
        const auto format = settings->audioFormat();
        facts.formatSelected = format != AudioFormatOption::keepOriginal && format != AudioFormatOption::keepOriginalAACMP4;
        facts.loudnessSelected = settings->makeLoudnessTarget().has_value();
    }
    if (auto inserts = state.insertsStore().lock()) {
        facts.insertsActive = inserts->statusSummary().isActive;
        // The same test Start makes, for the pictures and sounds the entries would save.
        std::vector<std::int64_t> channels;
        for (const auto* targets : {&facts.videoTargets, &facts.audioTargets})
            for (const fs::path& target : *targets)
                if (auto count = tileTargetChannels(state, target)) channels.push_back(*count);
        if (!inserts->channelLayoutProblems(channels).empty()) facts.insertsRefusalKey = "start.disabled.insertsChannels";
        else if (inserts->uninstalledSlot()) facts.insertsRefusalKey = "start.disabled.insertsNotInstalledMarked";
    }
    if (auto store = mainViewSettings()) facts.vadeziEnabled = store->boolean("vadezi.enabled");
    facts.hasDCPSource = state.dcpSourcePair(file.url(), std::nullopt).has_value();
    if (!facts.hasDCPSource) facts.dcpMixToUpmix = state.dcpMixToUpmix(file.url());
    facts.isUserVisible = Fertigmeldung::isUserVisibleOutput(file.url());
    facts.isSeveral = isMember && state.selectedVideoURLs().size() >= 2;
    facts.fileSet = facts.isSeveral ? state.selectedVideoURLsInDisplayOrder() : std::vector<fs::path>{file.url()};
    facts.fileSetHasVisible = std::any_of(facts.fileSet.begin(), facts.fileSet.end(),
                                          [](const fs::path& url) { return Fertigmeldung::isUserVisibleOutput(url); });
    return facts;
}

namespace {

void runTileCommand(AppState& state, const VideoTileMenuItem& item, const VideoTileMenuFacts& facts) {
    switch (item.command) {
    case VideoTileCommand::variant: {
        const bool option = QGuiApplication::queryKeyboardModifiers().testFlag(Qt::AltModifier);
        const auto audio = item.family == ContextAudioExportFamily::extract ? std::vector<fs::path>{} : facts.audioTargets;
        state.extractAudio(facts.videoTargets, audio, item.family, item.variant, option);
        break;
    }
    case VideoTileCommand::extractToAudioList: state.extractAudioToAudioList(facts.videoTargets); break;
    case VideoTileCommand::reveal:
        state.revealFilesInFinder(facts.context == VideoTileContext::referenceVideo ? std::vector<fs::path>{facts.url}
                                                                                   : facts.fileSet);
        break;
    case VideoTileCommand::selectAllVideos: state.selectAllVideos(); break;
    case VideoTileCommand::createDCP:
        if (const auto pair = state.dcpSourcePair(facts.url, std::nullopt))
            state.startDCPLeqMPreflight(pair->first, pair->second.interleavedURL);
        break;
    case VideoTileCommand::explainDCPNeedsUpmix:
        if (facts.dcpMixToUpmix)
            state.showNotice(QString::fromStdString(
                localizedFormat("vadezi.dcp.notice.upmixFirst", {facts.dcpMixToUpmix->filename().string()})));
        break;
    case VideoTileCommand::removeVideos:
        state.performUndoable([&state, files = facts.fileSet] {
            // The pictures the menu named, even when the selection moved meanwhile.
            state.selectedVideoURLs.set(AppState::PathSet(files.begin(), files.end()));
            state.removeSelectedVideos();
        });
        break;
    case VideoTileCommand::removeVideo:
        state.performUndoable([&state, &facts] {
            if (facts.context == VideoTileContext::deduzEzuru) {
                state.removeDeduzEzuruVideo(facts.url);
            } else if (state.referenceVideo() && state.referenceVideo()->url() == facts.url) {
                state.removeReferenceVideo();
            } else {
                for (const auto& extra : state.extraVideos())
                    if (extra.url() == facts.url) {
                        const MediaFile file = extra;
                        state.removeExtraVideo(file);
                        break;
                    }
            }
        });
        break;
    default: break;
    }
}

}  // namespace

void buildVideoTileMenu(QMenu& menu, AppState& state, const MediaFile& file, VideoTileContext context) {
    const VideoTileMenuFacts facts = videoTileMenuFacts(state, file, context);
    QPointer<AppState> guard(&state);
    for (const auto& item : videoTileMenuItems(facts)) {
        if (item.kind == VideoTileMenuItem::Kind::separator) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(QString::fromStdString(localized(item.titleKey)));
        action->setData(QString::fromStdString(item.titleKey));
        action->setEnabled(item.enabled);
        if (!item.helpKey.empty()) action->setToolTip(QString::fromStdString(localized(item.helpKey)));
        QObject::connect(action, &QAction::triggered, &menu, [guard, item, facts] {
            if (guard) runTileCommand(*guard, item, facts);
        });
    }
    menu.setToolTipsVisible(true);
}

}  // namespace tarvello
