/*
 * Turns storage problems into localized alerts. Stored keys become readable names, and each
 * opening notice becomes a paragraph chosen by its condition, cause and time. At launch these are
 * merged with the keys set aside and the data folder problem into one message, which goes to the
 * application state. The renaming window gets a message box of its own, built from the same names.
 */
#include "Tarvello/App/Entry/StoredValueNotice.h"

#include <algorithm>
#include <string_view>

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QMessageBox>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsPersistence.h"
#include "Tarvello/NameShift/NameShiftStore.h"

namespace tarvello::StoredValueNotice {
namespace {

// Exact keys are compared before the prefixes, so a key that fits both gets the narrower name. An
// unknown key still gets a general name rather than showing itself to the user.
const char* nameKeyOf(std::string_view key) {
    if (key == PresetStore::listKey) return "store.setAside.name.presets";
    if (key == PresetStore::customStandardKey) return "store.setAside.name.standard";
    if (key == InsertsLivePersistence::configKey || key == InsertsLivePersistence::selectionKey)
        return "store.setAside.name.insertChain";
    if (key == NameShiftStore::rulesKey) return "store.setAside.name.renamingRules";
    if (key == NameShiftStore::profilesKey) return "store.setAside.name.renamingProfiles";
    if (key == NameShiftStore::existingOptionsKey) return "store.setAside.name.renamingList";
    if (key.starts_with("nameShift.")) return "store.setAside.name.renamingSettings";
    if (key.starts_with("jobs.recovery")) return "store.setAside.name.recovery";
    return "store.setAside.name.other";
}

}  // namespace

std::string heldBy(const std::vector<std::string>& keys) {
    std::vector<std::string> names;
    for (const auto& key : keys) {
        std::string name = localized(nameKeyOf(key));
        // Duplicates are judged by the localized name, not the key: the insert chain's
        // configuration and selection keys together yield one entry. The linear search keeps the
        // order of first appearance.
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

namespace {

// A notice met later in the run says what happens from then on, not what
// the program started with.
std::string unsavedText(const Defaults::OpeningNotice& opening) {
    using Cause = Defaults::OpeningNotice::Cause;
    // The causes with a text of their own come first; what is left is told by the unreachable
    // place, if one is known, or by the general wording below.
    if (opening.cause == Cause::noHome) return localized("settings.store.noHome.message");
    if (opening.cause == Cause::heldByAnother)
        return localizedFormat(opening.later ? "settings.store.held.message.later" : "settings.store.held.message",
                               {opening.file.string()});
    if (opening.cause == Cause::replaced) return localizedFormat("settings.store.replaced.message", {opening.file.string()});
    if (!opening.unreachable.empty())
        return localizedFormat("settings.store.unreachable.message",
                               {opening.unreachable.string(), defaultsCauseText(opening)});
    // The key is built in two steps. A file at fault in a later notice gives
    // "settings.store.unsavedFile.message.later"; a launch notice with another cause that read
    // nothing gives "settings.store.unsaved.message.standard". A later notice takes ".later" even
    // if nothing was read.
    std::string key = opening.fileIsTheCause ? "settings.store.unsavedFile.message" : "settings.store.unsaved.message";
    if (opening.later) key += ".later";
    else if (opening.readNothing) key += ".standard";
    return localizedFormat(key, {defaultsNoticePlace(opening).string(), defaultsCauseText(opening)});
}

std::string openingText(const Defaults::OpeningNotice& opening) {
    using Case = Defaults::OpeningNotice::Case;
    switch (opening.condition) {
    case Case::unsaved:
        return unsavedText(opening);
    case Case::setAside: {
        // Named in full where it went to another folder (behind a link).
        const bool beside = opening.setAsideFile.parent_path() == opening.file.parent_path();
        return localizedFormat("settings.store.setAside.message",
                               {opening.file.string(),
                                beside ? opening.setAsideFile.filename().string() : opening.setAsideFile.string()});
    }
    case Case::damagedInPlace:
        return localizedFormat("settings.store.damaged.message", {opening.file.string(), defaultsCauseText(opening)});
    }
    return {};
}

const char* openingTitleKey(Defaults::OpeningNotice::Case condition) {
    using Case = Defaults::OpeningNotice::Case;
    if (condition == Case::setAside) return "settings.store.setAside.title";
    if (condition == Case::damagedInPlace) return "settings.store.damaged.title";
    return "settings.store.unsaved.title";
}

}  // namespace

void tellAtLaunch(AppState& state, const std::vector<std::string>& keys,
                  const std::vector<Defaults::OpeningNotice>& openings,
                  const std::optional<JobRecoveryStore::DataFolderProblem>& dataFolder) {
    if (keys.empty() && openings.empty() && !dataFolder) return;
    // One alert: the main window shows one at a time. Stores that refuse alike
    // for one cause are told as one, as the one that could be read.
    std::vector<Defaults::OpeningNotice> told;
    for (const auto& opening : openings) {
        // Only unsaved notices merge, and only when cause and place match and neither blames its
        // own file. A notice about a particular file keeps its own paragraph.
        const auto alike = std::find_if(told.begin(), told.end(), [&](const Defaults::OpeningNotice& earlier) {
            return earlier.condition == Defaults::OpeningNotice::Case::unsaved && earlier.condition == opening.condition &&
                   earlier.cause == opening.cause && !earlier.fileIsTheCause && !opening.fileIsTheCause &&
                   defaultsNoticePlace(earlier) == defaultsNoticePlace(opening);
        });
        if (alike == told.end()) told.push_back(opening);
        else alike->readNothing = alike->readNothing && opening.readNothing;
    }
    std::vector<std::string> paragraphs;
    // Notices that did not merge may still produce the same text, which is shown once; an empty
    // text is not filtered here.
    for (const auto& opening : told)
        if (auto text = openingText(opening); std::find(paragraphs.begin(), paragraphs.end(), text) == paragraphs.end())
            paragraphs.push_back(std::move(text));
    if (!keys.empty()) paragraphs.push_back(localizedFormat("store.setAside.message", {heldBy(keys)}));
    if (dataFolder)
        paragraphs.push_back(localizedFormat("recovery.data.unusable.message",
                                             {dataFolder->place.string(),
                                              storeCauseText(dataFolder->error, dataFolder->folderExpected)}));
    std::string message;
    for (const auto& paragraph : paragraphs) message += (message.empty() ? "" : "\n\n") + paragraph;
    // One title has to cover all paragraphs, so the first opening notice decides it, then the
    // set-aside keys, and the data folder only when it stands alone.
    const char* titleKey = !openings.empty() ? openingTitleKey(openings.front().condition)
                           : !keys.empty()   ? "store.setAside.title"
                                             : "recovery.data.unusable.title";
    state.tellLasting(localized(titleKey), message);
}

void tellInRenamingWindow(QWidget* window, const std::vector<std::string>& keys) {
    if (!window || keys.empty()) return;
    const QString title = QString::fromStdString(localized("store.setAside.title"));
    const QString message = QString::fromStdString(localizedFormat("nameShift.store.notice.setAside", {heldBy(keys)}));
    // Once the window is up, so that the box stands over it as a sheet.
    QTimer::singleShot(0, window, [window = QPointer<QWidget>(window), title, message] {
        // The window is also the timer's context object, so closing and destroying it before the
        // event loop runs drops the call.
        if (!window) return;
        auto* box = new QMessageBox(QMessageBox::Information, title, title, QMessageBox::Ok, window);
        box->setObjectName(QStringLiteral("nameShift.store.setAside"));
        box->setInformativeText(message);
        box->setWindowModality(Qt::WindowModal);
        // The box is opened without waiting, so it deletes itself once closed; the window, as
        // parent, covers the case where it goes first.
        box->setAttribute(Qt::WA_DeleteOnClose);
        showAlertTextsPlain(*box);
        box->open();
    });
}

}  // namespace tarvello::StoredValueNotice
