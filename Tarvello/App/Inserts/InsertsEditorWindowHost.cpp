#include "Tarvello/App/Inserts/InsertsEditorWindowHost.h"

#include <atomic>
#include <utility>
#include <thread>

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/Inserts/AudioUnitEditorWindow.h"
#include "Tarvello/Inserts/AudioUnitHostTiming.h"
#include "Tarvello/Inserts/AudioUnitState.h"
#include "Tarvello/Inserts/InsertsEditorPreparation.h"
#include "Tarvello/Inserts/InsertsEditorHelper.h"
#include "Tarvello/Inserts/InsertsEditorProtocol.h"
#include "Tarvello/Inserts/InsertsHelperAnswer.h"
#include "Tarvello/Inserts/InsertsOfflineRender.h"
#include "Tarvello/Inserts/InsertsPluginWindowHost.h"
#include "Tarvello/Inserts/InsertsRenderHelper.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

const Logger& editorLog() {
    static const Logger log("app");
    return log;
}

// Replies come quickly from a live helper; one that hangs is killed after this.
constexpr auto editorCallLimit = 5s;
// Stashed events (read by a render's state read on another thread) are picked up this often.
constexpr auto eventPollInterval = 250ms;

std::string formatted(const char* key, const std::string& name) {
    std::string text = localized(key);
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, name);
    return text;
}

}  // namespace

struct InsertsEditorWindowHost::Entry {
    AudioUnitID component;
    std::string name;
    std::string view;
    std::shared_ptr<InsertsEditorHelper> helper;
    // Kept while the editor is open: changes of the settings reach the helper through it.
    std::unique_ptr<AudioUnitHostTimeline> timeline;
    // The idle renders' format; none when the unit has no idle renders.
    std::optional<InsertsEditorFormat> format;
    std::unique_ptr<AudioUnitEditorWindow> window;
    std::unique_ptr<QSocketNotifier> events;
    std::unique_ptr<QSocketNotifier> ended;
    std::unique_ptr<QTimer> saveTimer;
    std::unique_ptr<QTimer> poll;
    nlohmann::json presets;
    // The unit's own state, before the first factory preset replaced it.
    std::optional<nlohmann::json> customState;
    std::shared_ptr<std::atomic<bool>> applyingPreset = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> invalidated = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::vector<std::uint8_t>> appliedState;
    // The unit's state before the slot's was applied: a slot whose state is
    // removed goes back to it.
    std::optional<nlohmann::json> defaultState;
    nlohmann::json ports;
    // The audition's unit the window shows in place of its own, while it plays.
    const InsertsHostedUnit* liveUnit = nullptr;
    std::optional<QSize> appliedSize;
    // The size the window started with while the UI had not told its own.
    std::optional<QSize> provisionalSize;
    std::unique_ptr<QTimer> revealTimer;
    bool revealed = false;
    bool heartbeatRunning = true;
};

InsertsEditorWindowHost::InsertsEditorWindowHost(InsertsPluginWindowHost& registry, InsertsStore& store, QObject* parent)
    : QObject(parent), registry_(registry), store_(store) {
    // Sessions change on the render's thread; the windows follow on ours.
    QPointer<InsertsEditorWindowHost> self = this;
    renderObservation_ = registry_.observeSessions([self] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [self] { if (self) self->sessionsChanged(); }, Qt::QueuedConnection);
    });
    // The restoring flag holds only while the store tells its observers.
    storeObservation_ = store_.observe([self] {
        if (!self) return;
        const bool restoring = self->store_.isRestoringState();
        self->registry_.reconcileEditors(self->store_.config(), self->store_, restoring, bool(self->store_.isComparisonReady));
        self->reconcileRestoring_ = self->reconcileRestoring_ || restoring;
        if (self->reconcileQueued_) return;
        self->reconcileQueued_ = true;
        QTimer::singleShot(0, self, [self] {
            if (!self) return;
            self->reconcileQueued_ = false;
            const bool wasRestoring = std::exchange(self->reconcileRestoring_, false);
            self->reconcile(wasRestoring);
        });
    });
}

bool InsertsEditorWindowHost::isHeldByRender(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    if (found == entries_.end()) return false;
    return registry_.liveBinding(slotID, found->second->component) || registry_.isAuditionCommitPending(slotID);
}

bool InsertsEditorWindowHost::isRenderReadOnly(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found != entries_.end() && found->second->window->isRenderReadOnly();
}

void InsertsEditorWindowHost::sessionsChanged() {
    for (const auto& [id, entry] : entries_) {
        if (*entry->invalidated) continue;
        AudioUnitEditorWindow& window = *entry->window;
        // The unit an audition plays is what the user hears: the editor shows
        // it, and edits go there. A render's units are only watched.
        const auto audition = registry_.editableAuditionBinding(id, entry->component);
        if (audition && audition->unit && audition->unit->helper) {
            if (entry->liveUnit != audition->unit) {
                nlohmann::json values;
                try {
                    values = answerMap(answerMap(audition->unit->helper->call(
                                                     {{"op", "save"}, {"index", audition->unit->index}}, editorCallLimit),
                                                 "state"),
                                       "ports");
                } catch (const std::exception&) {
                }
                window.showLiveRenderView(entry->ports, values);
                entry->liveUnit = audition->unit;
                editorLog().info("Live-Render-UI '" + entry->name +
                                 "': Render-Instanz mit vollem Editor-Geometrievertrag sichtbar angeheftet.");
            }
            window.setRenderReadOnly(false);
        } else {
            if (entry->liveUnit) {
                window.hideLiveRenderView();
                entry->liveUnit = nullptr;
                editorLog().info("Live-Render-UI '" + entry->name + "': Editor-Heartbeat mit Sofortdurchlauf fortgesetzt.");
            }
            window.setRenderReadOnly(isHeldByRender(id));
        }
        setHeartbeat(id);
    }
}

void InsertsEditorWindowHost::livePortEdited(const std::string& slotID, const std::string& symbol, float value) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || !found->second->liveUnit) return;
    const auto audition = registry_.editableAuditionBinding(slotID, found->second->component);
    // The audition changed meanwhile: the edit has no unit to go to.
    if (!audition || audition->unit != found->second->liveUnit) return;
    try {
        audition->unit->helper->call(
            {{"op", "setPort"}, {"index", audition->unit->index}, {"symbol", symbol}, {"value", value}}, editorCallLimit);
    } catch (const std::exception& failure) {
        editorLog().error("Parameter von '" + found->second->name + "' nicht gesetzt: " + failure.what());
        return;
    }
    noteChange(slotID);
}

void InsertsEditorWindowHost::reconcile(bool restoring) {
    std::map<std::string, AudioEffectSlotConfig> slots;
    for (const auto* chain : {&store_.workspace.a, store_.workspace.b ? &*store_.workspace.b : nullptr})
        if (chain)
            for (const auto& slot : chain->slots) slots.try_emplace(slot.id, slot);
    std::vector<std::string> gone;
    for (const auto& [id, pending] : pendingOpens_) {
        const auto slot = slots.find(id);
        if (slot == slots.end() || slot->second.component != pending.slot.component) gone.push_back(id);
    }
    for (const auto& id : gone) cancelPendingOpen(id);
    gone.clear();
    const bool hasPlayer = bool(store_.isComparisonReady);
    for (const auto& [id, entry] : entries_) {
        const auto slot = slots.find(id);
        const bool same = slot != slots.end() && slot->second.component && *slot->second.component == entry->component;
        // A restored chain replaces what the player's editors showed: they close unsaved.
        if (!same || (restoring && hasPlayer)) {
            gone.push_back(id);
            continue;
        }
        if (*entry->invalidated || (!restoring && audioUnitStatesEqual(slot->second.stateData, entry->appliedState)))
            continue;
        try {
            std::optional<nlohmann::json> state;
            if (slot->second.stateData)
                state = decodeAudioUnitState(*slot->second.stateData);
            else
                state = entry->defaultState;
            if (state) {
                entry->helper->call({{"op", "restore"}, {"state", *state}}, editorCallLimit);
                if (state->contains("ports") && (*state)["ports"].is_object())
                    for (const auto& [symbol, value] : (*state)["ports"].items())
                        if (value.is_number()) entry->window->setPortValue(symbol, value.get<float>());
            }
            entry->appliedState = slot->second.stateData;
            entry->saveTimer->stop();
        } catch (const InsertsHelperFailure& failure) {
            editorLog().error("Gespeicherter Zustand von '" + entry->name + "' nicht angewendet: " + failure.what());
        }
    }
    for (const auto& id : gone) closeEditor(id, false);
}

// The idle renders run while the window is shown and no render holds the editor.
void InsertsEditorWindowHost::setHeartbeat(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || *found->second->invalidated) return;
    Entry& entry = *found->second;
    const bool running = entry.window->isVisible() && !entry.window->isMinimized() && !isHeldByRender(slotID);
    if (entry.heartbeatRunning == running) return;
    try {
        entry.helper->call({{"op", "heartbeat"}, {"running", running}}, editorCallLimit);
        entry.heartbeatRunning = running;
    } catch (const InsertsHelperFailure&) {
    }
}

bool InsertsEditorWindowHost::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide || event->type() == QEvent::WindowStateChange)
        for (const auto& [id, entry] : entries_)
            if (entry->window.get() == watched) {
                const std::string slotID = id;
                QTimer::singleShot(0, this, [this, slotID] { setHeartbeat(slotID); });
                break;
            }
    return QObject::eventFilter(watched, event);
}

InsertsEditorWindowHost::~InsertsEditorWindowHost() { closeAll(false); }

// What the loading thread hands back: the helper with the unit loaded, or why not.
struct InsertsEditorWindowHost::Loaded {
    std::shared_ptr<InsertsEditorHelper> helper;
    nlohmann::json opened;
    std::unique_ptr<AudioUnitHostTimeline> timeline;
    std::optional<InsertsEditorFormat> format;
    // The open failed with a text of its own for the user.
    std::string userFacingFailure;
    std::optional<std::vector<std::uint8_t>> sentState;
    std::string failure;
};

bool InsertsEditorWindowHost::openEditor(const AudioEffectSlotConfig& slot) {
    if (!slot.component) return false;
    if (const auto found = entries_.find(slot.id); found != entries_.end()) {
        if (found->second->component == *slot.component) {
            presentEditorWindow(found->second->window.get());
            return true;
        }
        // The slot holds another unit now: its old editor goes first.
        closeEditor(slot.id, false);
    }
    if (const auto pending = pendingOpens_.find(slot.id);
        pending != pendingOpens_.end() && pending->second.slot.component == slot.component)
        return true;
    const std::string requestID = makeUUIDString();
    pendingOpens_[slot.id] = {slot, requestID};
    registry_.setPendingOpen(slot.id, true);
    nlohmann::json request = {{"op", "open"},
                              {"type", slot.component->type},
                              {"subType", slot.component->subType},
                              {"manufacturer", slot.component->manufacturer},
                              {"sampleRate", 48000.0}};
    if (slot.stateData)
        if (const auto stored = decodeAudioUnitState(*slot.stateData)) request["state"] = *stored;
    auto loaded = std::make_shared<Loaded>();
    loaded->sentState = slot.stateData;
    // Started here: a helper dies with the thread that started it.
    try {
        loaded->helper = std::make_shared<InsertsEditorHelper>();
    } catch (const InsertsHelperFailure& failure) {
        loaded->failure = failure.what();
    }
    QPointer<InsertsEditorWindowHost> self = this;
    const std::string slotID = slot.id;
    const std::string displayName = slot.name.empty() ? std::string("Audio Unit") : slot.name;
    std::thread([self, slotID, requestID, request, loaded, displayName] {
        try {
            if (loaded->helper) {
                loaded->opened = loaded->helper->call(request, openLimit);
                // Right after the unit is there: its timeline, then its idle renders' format.
                InsertsEditorUnit unit = InsertsEditorUnit::opened(loaded->helper, loaded->opened);
                loaded->timeline = prepareEditorTimeline(unit, displayName);
                loaded->format = preinitializeForEditor(unit, displayName);
            }
        } catch (const InsertsHelperFailure& failure) {
            loaded->failure = failure.what();
        } catch (const AudioUnitHostIsolationError& failure) {
            loaded->failure = failure.what();
            loaded->userFacingFailure = failure.localizedDescription();
        } catch (const std::exception& failure) {
            // Nothing a helper answers may end the program from this thread.
            loaded->failure = failure.what();
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, slotID, requestID, loaded] {
                if (self) self->finishOpen(slotID, requestID, loaded);
            },
            Qt::QueuedConnection);
    }).detach();
    return true;
}

bool InsertsEditorWindowHost::isPendingOpen(const std::string& slotID) const { return pendingOpens_.count(slotID) > 0; }

void InsertsEditorWindowHost::cancelPendingOpen(const std::string& slotID) {
    if (pendingOpens_.erase(slotID) > 0) registry_.setPendingOpen(slotID, false);
}

void InsertsEditorWindowHost::finishOpen(const std::string& slotID, const std::string& requestID,
                                         std::shared_ptr<Loaded> loaded) {
    const auto pending = pendingOpens_.find(slotID);
    // A cancelled or superseded open ends quietly; its helper goes with `loaded`.
    if (pending == pendingOpens_.end() || pending->second.requestID != requestID) return;
    const AudioEffectSlotConfig asked = pending->second.slot;
    const AudioUnitID component = *asked.component;
    pendingOpens_.erase(pending);
    registry_.setPendingOpen(slotID, false);
    // The slot must still hold the unit that was loaded.
    std::optional<AudioEffectSlotConfig> current;
    for (const auto* chain : {&store_.workspace.a, store_.workspace.b ? &*store_.workspace.b : nullptr})
        if (chain && !current)
            for (const auto& candidate : chain->slots)
                if (candidate.id == slotID) {
                    current = candidate;
                    break;
                }
    const AudioEffectSlotConfig slot = current ? *current : asked;
    if (current && !(current->component && *current->component == component)) return;
    const std::string name = slot.name.empty() ? std::string("Audio Unit") : slot.name;
    const auto fail = [&](const std::string& why) {
        editorLog().error("Editor für '" + name + "' nicht geladen: " + why);
        const std::string shown =
            loaded->userFacingFailure.empty() ? formatted("inserts.error.load", name) : loaded->userFacingFailure;
        Q_EMIT openFailed(QString::fromStdString(slotID), QString::fromStdString(shown));
    };
    if (!loaded->failure.empty()) return fail(loaded->failure);
    auto entry = std::make_unique<Entry>();
    entry->component = component;
    entry->name = name;
    entry->helper = loaded->helper;
    entry->timeline = std::move(loaded->timeline);
    entry->format = loaded->format;
    const nlohmann::json& opened = loaded->opened;
    std::unique_ptr<AudioUnitEditorWindow> window;
    try {
        // The slot's state changed while the unit loaded: the newer one counts.
        if (opened.contains("defaultState")) entry->defaultState = answerMap(opened, "defaultState");
        if (!audioUnitStatesEqual(slot.stateData, loaded->sentState)) {
            if (slot.stateData) {
                if (const auto newer = decodeAudioUnitState(*slot.stateData))
                    entry->helper->call({{"op", "restore"}, {"state", *newer}}, editorCallLimit);
            } else if (entry->defaultState) {
                // The slot's state was removed meanwhile: the unit starts afresh.
                entry->helper->call({{"op", "restore"}, {"state", *entry->defaultState}}, editorCallLimit);
            }
        }
        entry->presets = answerList(opened, "presets");
        entry->ports = answerList(opened, "ports");
        // The window comes now: the plug-in's UI needs its native container.
        window = std::make_unique<AudioUnitEditorWindow>(QString::fromStdString(name), entry->presets);
        const auto shown = entry->helper->call({{"op", "view"}, {"parent", window->containerWindowID()}}, openLimit);
        entry->view = answerText(shown, "view", "generic");
        if (shown.contains("viewError"))
            editorLog().info("Editor für '" + name + "': eigene Oberfläche nicht nutzbar (" +
                             std::to_string(answerInteger(answerMap(shown, "viewError"), "code", 0)) +
                             "), allgemeine Ansicht.");
        // An external UI has a window of its own; this one shows the controls.
        if (entry->view == "generic" || entry->view == "external") {
            window->showGenericView(entry->ports);
        } else {
            const auto remembered = lastKnownPluginSizes_.find(componentKey(component));
            const InitialPluginSize initial =
                initialPluginSize(QSize(answerInteger(shown, "width", 0), answerInteger(shown, "height", 0)),
                                  remembered == lastKnownPluginSizes_.end() ? std::nullopt
                                                                            : std::optional<QSize>(remembered->second));
            window->setPluginSize(initial.size);
            entry->appliedSize = initial.size;
            if (initial.provisional) entry->provisionalSize = initial.size;
        }
    } catch (const InsertsHelperFailure& failure) {
        return fail(failure.what());
    }
    entry->appliedState = slot.stateData;
    connect(window.get(), &AudioUnitEditorWindow::closeRequested, this, [this, slotID] { closeEditor(slotID, true); });
    connect(window.get(), &AudioUnitEditorWindow::portEdited, this,
            [this, slotID](const QString& symbol, float value) { portEdited(slotID, symbol.toStdString(), value); });
    connect(window.get(), &AudioUnitEditorWindow::liveRenderPortEdited, this,
            [this, slotID](const QString& symbol, float value) { livePortEdited(slotID, symbol.toStdString(), value); });
    connect(window.get(), &AudioUnitEditorWindow::presetChosen, this,
            [this, slotID](int index) { applyPreset(slotID, index); });
    entry->window = std::move(window);
    entry->window->installEventFilter(this);

    entry->events = std::make_unique<QSocketNotifier>(entry->helper->socketDescriptor(), QSocketNotifier::Read);
    connect(entry->events.get(), &QSocketNotifier::activated, this, [this, slotID] { drainEvents(slotID); });
    entry->ended = std::make_unique<QSocketNotifier>(entry->helper->processDescriptor(), QSocketNotifier::Read);
    connect(entry->ended.get(), &QSocketNotifier::activated, this, [this, slotID] { invalidate(slotID); });
    entry->saveTimer = std::make_unique<QTimer>();
    entry->saveTimer->setSingleShot(true);
    entry->saveTimer->setInterval(saveDelay);
    connect(entry->saveTimer.get(), &QTimer::timeout, this, [this, slotID] { saveNow(slotID); });
    entry->poll = std::make_unique<QTimer>();
    entry->poll->setInterval(eventPollInterval);
    connect(entry->poll.get(), &QTimer::timeout, this, [this, slotID] { drainEvents(slotID); });
    entry->poll->start();

    InsertsPluginWindowHost::OpenEditor registered;
    registered.component = entry->component;
    registered.title = name;
    registered.readState = [helper = std::weak_ptr(entry->helper), invalidated = entry->invalidated]()
        -> std::optional<std::vector<std::uint8_t>> {
        const auto live = helper.lock();
        if (!live || *invalidated) return std::nullopt;
        try {
            return serializeAudioUnitState(answerMap(live->call({{"op", "save"}}, editorCallLimit), "state"));
        } catch (const InsertsHelperFailure&) {
            return std::nullopt;
        }
    };
    registered.isApplyingPreset = [flag = entry->applyingPreset] { return flag->load(); };
    registered.isInvalidated = [flag = entry->invalidated] { return flag->load(); };
    QPointer<AudioUnitEditorWindow> shown = entry->window.get();
    registered.isVisible = [shown] { return shown && shown->isVisible(); };
    registry_.registerEditor(slotID, std::move(registered));

    AudioUnitEditorWindow* presented = entry->window.get();
    // Shown only once its size is the plug-in's own: a UI that has not told
    // it yet gets half a second, then the size it has.
    presented->setWindowOpacity(entry->provisionalSize ? 0.001 : 0.0);
    entry->revealTimer = std::make_unique<QTimer>();
    entry->revealTimer->setSingleShot(true);
    connect(entry->revealTimer.get(), &QTimer::timeout, this, [this, slotID] { revealFallback(slotID); });
    entry->revealTimer->start(entry->provisionalSize ? revealFallbackDelay : std::chrono::milliseconds(0));
    entries_[slotID] = std::move(entry);
    presentEditorWindow(presented);
    presented->setRenderReadOnly(isHeldByRender(slotID));
    setHeartbeat(slotID);
    Q_EMIT editorOpened(QString::fromStdString(slotID));
}

void InsertsEditorWindowHost::drainEvents(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || *found->second->invalidated) return;
    Entry& entry = *found->second;
    bool changed = false;
    std::vector<QSize> sizes;
    const auto applySizes = [&] {
        // One resize per turn, whatever number of steps the UI took.
        if (const auto size = coalescedPluginSize(sizes, entry.appliedSize)) applyPluginSize(slotID, *size);
    };
    for (const auto& event : entry.helper->takeEvents()) {
        const std::string kind = answerText(event, "event");
        if (kind == "port") {
            entry.window->setPortValue(answerText(event, "symbol"), answerFloat(event, "value").value_or(0.0f));
            changed = true;
        } else if (kind == "resize") {
            sizes.emplace_back(answerInteger(event, "width", 0), answerInteger(event, "height", 0));
        } else if (kind == "uiClosed") {
            applySizes();
            QTimer::singleShot(0, this, [this, slotID] { closeEditor(slotID, true); });
            return;
        }
    }
    applySizes();
    if (changed) noteChange(slotID);
}

// A size the plug-in's UI reported itself: the window follows and remembers
// it for the unit, and a window waiting for it is shown.
void InsertsEditorWindowHost::applyPluginSize(const std::string& slotID, QSize size) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || !isUsablePluginSize(size)) return;
    Entry& entry = *found->second;
    if (entry.appliedSize != size) {
        entry.window->setPluginSize(size);
        entry.appliedSize = size;
    }
    lastKnownPluginSizes_[componentKey(entry.component)] = size;
    if (entry.provisionalSize && *entry.provisionalSize != size) {
        entry.provisionalSize.reset();
        reveal(slotID);
    }
}

void InsertsEditorWindowHost::revealFallback(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end()) return;
    Entry& entry = *found->second;
    // A UI that never reports its size still has a window of some size by now.
    if (entry.provisionalSize && !*entry.invalidated) {
        try {
            const auto measured = entry.helper->call({{"op", "size"}}, editorCallLimit);
            const QSize size(answerInteger(measured, "width", 0), answerInteger(measured, "height", 0));
            if (isUsablePluginSize(size)) applyPluginSize(slotID, size);
        } catch (const InsertsHelperFailure&) {
        }
    }
    reveal(slotID);
}

void InsertsEditorWindowHost::reveal(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || found->second->revealed) return;
    found->second->revealed = true;
    found->second->revealTimer->stop();
    found->second->window->setWindowOpacity(1.0);
}

bool InsertsEditorWindowHost::isRevealed(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found != entries_.end() && found->second->revealed;
}

std::optional<QSize> InsertsEditorWindowHost::lastKnownPluginSize(const AudioUnitID& component) const {
    const auto found = lastKnownPluginSizes_.find(componentKey(component));
    return found == lastKnownPluginSizes_.end() ? std::nullopt : std::optional<QSize>(found->second);
}

void InsertsEditorWindowHost::noteChange(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end()) return;
    // A parameter the user touched ends the preset row.
    found->second->window->setCurrentPreset(std::nullopt);
    found->second->saveTimer->start();
    store_.noteParameterChange(slotID);
    Q_EMIT parameterChanged(QString::fromStdString(slotID));
}

void InsertsEditorWindowHost::portEdited(const std::string& slotID, const std::string& symbol, float value) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || *found->second->invalidated) return;
    try {
        found->second->helper->call({{"op", "setPort"}, {"symbol", symbol}, {"value", value}}, editorCallLimit);
    } catch (const InsertsHelperFailure& failure) {
        editorLog().error("Parameter von '" + found->second->name + "' nicht gesetzt: " + failure.what());
        return;
    }
    noteChange(slotID);
}

bool InsertsEditorWindowHost::applyPreset(const std::string& slotID, int index) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || *found->second->invalidated) return false;
    Entry& entry = *found->second;
    *entry.applyingPreset = true;
    bool applied = false;
    try {
        if (index < 0) {
            if (entry.customState) entry.helper->call({{"op", "restore"}, {"state", *entry.customState}}, editorCallLimit);
            entry.window->setCurrentPreset(std::nullopt);
            applied = true;
        } else if (std::size_t(index) < entry.presets.size()) {
            if (!entry.window->currentPreset())
                entry.customState = answerMap(entry.helper->call({{"op", "save"}}, editorCallLimit), "state");
            const auto reply = entry.helper->call(
                {{"op", "preset"}, {"uri", answerText(entry.presets[std::size_t(index)], "uri")}}, editorCallLimit);
            for (const auto& port : answerList(reply, "ports"))
                if (const auto value = answerFloat(port, "value")) entry.window->setPortValue(answerText(port, "symbol"), *value);
            entry.window->setCurrentPreset(index);
            applied = true;
        }
    } catch (const InsertsHelperFailure& failure) {
        editorLog().error("Preset von '" + entry.name + "' nicht angewendet: " + failure.what());
    }
    *entry.applyingPreset = false;
    if (applied) {
        entry.saveTimer->start();
        store_.noteParameterChange(slotID);
    }
    return applied;
}

std::optional<std::vector<std::uint8_t>> InsertsEditorWindowHost::readState(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || *found->second->invalidated) return std::nullopt;
    if (found->second->liveUnit) return readAuditionState(slotID);
    try {
        return serializeAudioUnitState(answerMap(found->second->helper->call({{"op", "save"}}, editorCallLimit), "state"));
    } catch (const InsertsHelperFailure&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> InsertsEditorWindowHost::readAuditionState(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end()) return std::nullopt;
    const auto audition = registry_.editableAuditionBinding(slotID, found->second->component);
    if (!audition || audition->unit != found->second->liveUnit) return std::nullopt;
    try {
        return serializeAudioUnitState(
            answerMap(audition->unit->helper->call({{"op", "save"}, {"index", audition->unit->index}}, editorCallLimit),
                      "state"));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void InsertsEditorWindowHost::saveNow(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end()) return;
    found->second->saveTimer->stop();
    const bool fromAudition = found->second->liveUnit != nullptr;
    auto state = readState(slotID);
    if (!state) return;
    // A state the audition's unit holds is not yet the editor's own unit's:
    // the store's change brings it there.
    if (!fromAudition) found->second->appliedState = state;
    store_.updateStateData(state, slotID);
    Q_EMIT stateSaved(QString::fromStdString(slotID));
}

void InsertsEditorWindowHost::invalidate(const std::string& slotID) {
    const auto found = entries_.find(slotID);
    if (found == entries_.end() || *found->second->invalidated) return;
    Entry& entry = *found->second;
    *entry.invalidated = true;
    entry.events->setEnabled(false);
    entry.ended->setEnabled(false);
    entry.poll->stop();
    entry.saveTimer->stop();
    editorLog().error("Editor-Prozess von '" + entry.name + "' beendet (" + entry.helper->endDescription() +
                      ") — das Fenster bleibt mit Hinweis offen.");
    entry.window->showPlaceholder();
}

void InsertsEditorWindowHost::closeEditor(const std::string& slotID, bool maySave) {
    cancelPendingOpen(slotID);
    const auto found = entries_.find(slotID);
    if (found == entries_.end()) return;
    found->second->window->hide();
    if (maySave && !*found->second->invalidated) {
        drainEvents(slotID);
        saveNow(slotID);
    }
    registry_.unregisterEditor(slotID);
    auto entry = std::move(found->second);
    entries_.erase(found);
    entry->window->removeEventFilter(this);
    entry->events.reset();
    entry->ended.reset();
    entry->poll.reset();
    entry->saveTimer.reset();
    entry->revealTimer.reset();
    entry->helper.reset();
}

void InsertsEditorWindowHost::closeAll(bool maySave) {
    std::vector<std::string> open;
    for (const auto& [id, pending] : pendingOpens_) registry_.setPendingOpen(id, false);
    pendingOpens_.clear();
    for (const auto& [id, entry] : entries_) open.push_back(id);
    for (const auto& id : open) closeEditor(id, maySave);
}

void InsertsEditorWindowHost::saveAllOnTermination() {
    for (const auto& [id, entry] : entries_)
        if (!*entry->invalidated) saveNow(id);
}

AudioUnitEditorWindow* InsertsEditorWindowHost::window(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found == entries_.end() ? nullptr : found->second->window.get();
}

bool InsertsEditorWindowHost::isOpen(const std::string& slotID) const { return entries_.count(slotID) > 0; }

bool InsertsEditorWindowHost::isRemoteInvalidated(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found != entries_.end() && *found->second->invalidated;
}

bool InsertsEditorWindowHost::isApplyingPreset(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found != entries_.end() && *found->second->applyingPreset;
}

pid_t InsertsEditorWindowHost::helperPID(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found == entries_.end() ? 0 : found->second->helper->pid();
}

std::string InsertsEditorWindowHost::viewKind(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found == entries_.end() ? std::string() : found->second->view;
}

std::optional<InsertsEditorFormat> InsertsEditorWindowHost::idleRenderFormat(const std::string& slotID) const {
    const auto found = entries_.find(slotID);
    return found == entries_.end() ? std::nullopt : found->second->format;
}

}  // namespace tarvello
