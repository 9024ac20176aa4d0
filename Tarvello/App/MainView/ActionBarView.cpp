/*
 * Builds the bar with the Start area, the reason Start waits and the reset control, and keeps the
 * three in step with the application state. State, job, insert and quick-drop changes lead to
 * refresh(), which computes what is shown from current values, so callers need not say what
 * changed. The reset control is the exception: it is not updated in place but made anew by
 * rebuildReset() when its enabled state or tooltip differs. Clicks and the Return shortcuts meet
 * in pressStart(), which checks the conditions again before it starts.
 */
#include "Tarvello/App/MainView/ActionBarView.h"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QShortcut>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStackedLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Inserts/InsertsStoreFollower.h"
#include "Tarvello/App/MainWindow/MainWindowShortcuts.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/App/Primitives/ButtonStyles.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/MainView/SettingsStore.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

namespace {

QString barText(const std::string& key) { return QString::fromStdString(localized(key)); }

}  // namespace

// The hint wins only when quick drop is on and the other three are all false. With quick drop on,
// nothing loaded and no pointer over the area the result is false; hovering alone turns it true.
bool actionBarShowsStartButton(bool quickDropEnabled, bool canStartProcessing, bool isHoveringStart, bool hasContent) {
    return !quickDropEnabled || canStartProcessing || isHoveringStart || hasContent;
}

// Settings count in the negative: with no files, no jobs and the overview hidden, settings that
// differ from the standard still give true, so they can be put back in an empty workspace.
bool actionBarResetEnabled(bool hasAnyFiles, bool hasJobs, bool showsJobOverview, bool settingsMatchStandard) {
    return hasAnyFiles || hasJobs || showsJobOverview || !settingsMatchStandard;
}

// Has to choose its baseline the same way as applyStandard(). If the two chose differently, the
// settings could still count as changed right after a reset.
bool settingsMatchStandard(const ProcessingSettings& settings, const PresetStore& presets) {
    const auto& standard = presets.customStandard();
    return standard ? settings.matches(*standard) : settings.isFactoryStandard();
}

void applyStandard(ProcessingSettings& settings, const PresetStore& presets) {
    if (const auto& standard = presets.customStandard()) {
        settings.apply(*standard);
    } else {
        settings.applyFactoryStandard();
    }
}

ActionBarView::ActionBarView(AppState& state, Operations operations, QWidget* parent)
    : QWidget(parent), state_(state), operations_(std::move(operations)), hoverTimer_(new QTimer(this)) {
    // Fills in the window's own check when the caller gave none, so pressStart() does not take a
    // Return meant for a text view. A caller that passes its own function keeps it.
    if (!operations_.isForwardingReturnToTextView)
        operations_.isForwardingReturnToTextView = &MainWindowShortcuts::isForwardingReturnToTextView;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    setMinimumHeight(32);

    startArea_ = new QWidget(this);
    startArea_->setObjectName(QStringLiteral("actionBar.startArea"));
    startArea_->setAttribute(Qt::WA_Hover);
    startArea_->installEventFilter(this);
    auto* stack = new QStackedLayout(startArea_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setStackingMode(QStackedLayout::StackOne);
    startButton_ = new StyledButton(barText("action.start"), ButtonStyleOptions{}, startArea_);
    startButton_->setObjectName(QStringLiteral("actionBar.start"));
    startButton_->setAccessibleName(startButton_->text());
    startButton_->setDefault(true);
    startButton_->setAutoDefault(false);
    connect(startButton_, &QPushButton::clicked, this, &ActionBarView::pressStart);
    // Start is the window's default action. A default button answers Return only
    // in a dialog; here the shortcut does, and only while the button is shown and enabled.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), startButton_);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &ActionBarView::pressStart);
    }
    hint_ = new QLabel(barText("hint.quickDropActive"), startArea_);
    hint_->setTextFormat(Qt::PlainText);
    QFont hintFont = hint_->font();
    hintFont.setPixelSize(12);
    hint_->setFont(hintFont);
    // The button keeps its own width at the leading edge of the wider area.
    auto* buttonHolder = new QWidget(startArea_);
    auto* holderRow = new QHBoxLayout(buttonHolder);
    holderRow->setContentsMargins(0, 0, 0, 0);
    holderRow->addWidget(startButton_, 0, Qt::AlignLeft | Qt::AlignVCenter);
    holderRow->addStretch(1);
    startHolder_ = buttonHolder;
    stack->addWidget(buttonHolder);
    stack->addWidget(hint_);
    // The area is never narrower than the hint, so it keeps its width when the two take turns.
    startArea_->setMinimumWidth(std::max(hint_->sizeHint().width(), startButton_->sizeHint().width()));
    startArea_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The stretch factors are 1 for this area, 3 for the reason and 1 for the empty stretch behind
    // it. That last stretch keeps the reset control at the right end while the reason is hidden.
    row->addWidget(startArea_, 1, Qt::AlignLeft | Qt::AlignVCenter);
    reason_ = new QLabel(this);
    reason_->setObjectName(QStringLiteral("actionBar.startDisabledReason"));
    reason_->setTextFormat(Qt::PlainText);
    reason_->setFont(hintFont);
    // Why Start waits is read whole: the reason wraps over the room beside Start
    // and takes the lines it needs, the bar growing with it, never cut short.
    reason_->setWordWrap(true);
    reason_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    reason_->hide();
    row->addWidget(reason_, 3, Qt::AlignVCenter);
    row->addSpacing(16);
    row->addStretch(1);

    hoverTimer_->setSingleShot(true);
    hoverTimer_->setInterval(hoverExitMilliseconds);
    // The timer fires only after the pointer has stayed away for the whole interval, since
    // entering again stops it. Until then isHoveringStart_ stays true and the button stays
    // visible.
    connect(hoverTimer_, &QTimer::timeout, this, [this] {
        isHoveringStart_ = false;
        refresh();
    });

    connect(&state, &AppState::propertyChanged, this, [this] { refresh(); });
    connect(&state.jobManager(), &JobManager::jobsChanged, this, [this] { refresh(); });
    new InsertsStoreFollower(state, [this] { refresh(); }, this);
    if (auto store = mainViewSettings()) {
        QPointer<ActionBarView> self(this);
        // The flag is captured as a shared pointer of its own, so the callback can set it without
        // touching the bar, even if the bar is already gone. The bar itself is reached only
        // through the guarded pointer.
        settingsObservation_ = store->observe([self, stale = resetTooltipStale_](const std::string& key) {
            // Any change may be the one the reset's tooltip follows.
            stale->store(true);
            // Other keys stop here: they only leave the tooltip marked stale, and the next
            // refresh() reads it again.
            if (key != quickDropKey) return;
            AsyncBridge::whileStanding(self, [](ActionBarView& bar) {
                bar.readQuickDrop();
                bar.refresh();
            });
        });
    }
    // The order matters. showsStartButton() uses the cached setting, so it is read first.
    // rebuildReset() must come before refresh(): resetEnabled_ starts as false and reset_ as null,
    // so a refresh that finds reset disabled would see no difference and create no control.
    readQuickDrop();
    rebuildReset();
    refresh();
}

ActionBarView::~ActionBarView() = default;

// Without a settings store quick drop counts as off, which keeps the Start button shown.
void ActionBarView::readQuickDrop() {
    auto store = mainViewSettings();
    quickDrop_ = store && store->boolean(quickDropKey);
}

bool ActionBarView::showsStartButton() const {
    return actionBarShowsStartButton(quickDropEnabled(), state_.canStartProcessing(), isHoveringStart_,
                                     state_.hasContent());
}

// Can be called at any time and as often as needed; it takes no arguments and repeats no costly
// step unless a value differs. It relies on quickDrop_ being current, so code that changes the
// setting calls readQuickDrop() first.
void ActionBarView::refresh() {
    auto* stack = static_cast<QStackedLayout*>(startArea_->layout());
    stack->setCurrentWidget(showsStartButton() ? startHolder_ : static_cast<QWidget*>(hint_));
    startButton_->setEnabled(startOperation() && state_.canStartProcessing());
    QPalette palette = hint_->palette();
    // The ink is resolved against this widget on each refresh rather than once, and the reason
    // label shares the hint's palette so both have the same color.
    palette.setColor(QPalette::WindowText, resolve(DesignSystem::secondaryInk(), this));
    hint_->setPalette(palette);
    reason_->setPalette(palette);
    const auto reason = state_.startDisabledReason();
    // The reason belongs to the button, so it is left empty while the hint is shown. A non-empty
    // text also proves that `reason` holds a value, which the dereference below depends on.
    QString reasonText = reason && showsStartButton() ? barText(*reason) : QString();
    if (!reasonText.isEmpty() && *reason == "start.disabled.insertsNotInstalled")
        if (const auto slot = state_.uninstalledInsertsSlot())
            reasonText = QString::fromStdString(localizedFormat(*reason, {*slot}));
    if (reason_->text() != reasonText) reason_->setText(reasonText);
    reason_->setVisible(!reasonText.isEmpty());
    startButton_->setToolTip(reasonText);
    // With no comparison provided the settings count as matching, so they cannot enable the reset
    // on their own.
    const bool matches = !operations_.settingsMatchStandard || operations_.settingsMatchStandard();
    const bool enabled = operations_.reset && actionBarResetEnabled(state_.hasContent(), !state_.jobManager().jobs().empty(),
                                                                    state_.showJobOverview(), matches);
    // The flag is cleared before the key is read. A change that arrives during the read sets it
    // again and is picked up by the next refresh instead of being lost.
    if (resetTooltipStale_->exchange(false)) resetTooltipKey_ = AppState::resetTooltipKey();
    const bool retitled = reset_ && reset_->toolTip() != QString::fromStdString(localized(resetTooltipKey_));
    // Rebuilding only on a real difference matters because it replaces the widget: a rebuild at
    // every refresh would take the control away from under a user who is holding it.
    if (enabled != resetEnabled_ || retitled) rebuildReset();
}

// The arguments are only observed here. The comparison itself comes from
// operations_.settingsMatchStandard, which must look at the same settings and presets for the
// refresh to have an effect.
void ActionBarView::followStandard(ProcessingSettings& settings, PresetStore& presets) {
    QPointer<ActionBarView> self(this);
    // Queued: a reset changes the settings from inside the reset control's own action.
    auto later = [self] { AsyncBridge::whileStanding(self, [](ActionBarView& bar) { bar.refresh(); }, true); };
    standardObservation_ = settings.observe([later](ProcessingSettings::Property) { later(); });
    connect(&presets, &PresetStore::propertyChanged, this, [later](const QString& name) {
        if (name == QLatin1String("customStandard")) later();
    });
    refresh();
}

// Computes the enabled state afresh and stores it in resetEnabled_, the value refresh() later
// compares with. Setting one without the other would cause needless or skipped rebuilds.
void ActionBarView::rebuildReset() {
    const bool matches = !operations_.settingsMatchStandard || operations_.settingsMatchStandard();
    resetEnabled_ = operations_.reset && actionBarResetEnabled(state_.hasContent(), !state_.jobManager().jobs().empty(),
                                                               state_.showJobOverview(), matches);
    HoldToResetButton::Options options;
    options.titleKey = "action.reset";
    options.tooltipKey = AppState::resetTooltipKey();
    options.isEnabled = resetEnabled_;
    options.panelSecondaryStyle = true;
    options.holdDuration = 0.375;
    QPointer<ActionBarView> self(this);
    // The action looks up operations_.reset when the hold completes, through a guarded pointer, so
    // it does nothing once the bar is gone.
    auto* next = new HoldToResetButton(options, [self] {
        if (self && self->operations_.reset) self->operations_.reset(self->state_);
    }, this);
    next->setObjectName(QStringLiteral("actionBar.reset"));
    auto* row = static_cast<QHBoxLayout*>(layout());
    if (reset_) {
        // replaceWidget() keeps the place in the row and hands back the old layout item, which the
        // caller owns and must delete. The old widget remains a child of the bar, so it is hidden
        // at once. Its deletion is deferred because this can run while the control's own action is
        // still on the stack.
        delete row->replaceWidget(reset_, next);
        reset_->hide();
        reset_->deleteLater();
    } else {
        row->addWidget(next, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
    reset_ = next;
    // Made anew on every change of its state: it stays after Start, as it stands right of it.
    if (startButton_) QWidget::setTabOrder(startButton_, reset_);
}

// Start may have become impossible since the last refresh, so the state is asked again here
// instead of trusting the button. A Return that is being forwarded to a text view is dropped
// first.
void ActionBarView::pressStart() {
    if (operations_.isForwardingReturnToTextView && operations_.isForwardingReturnToTextView()) return;
    const auto start = startOperation();
    if (!start || !state_.canStartProcessing()) return;
    start(state_);
}

// Returns a copy, so the function being run stays valid even if the hooks are replaced while it
// runs. The result is empty when neither source has one, which disables Start.
std::function<void(AppState&)> ActionBarView::startOperation() const {
    // The state's own start, which quick drop uses too, when none was given.
    return operations_.startProcessing ? operations_.startProcessing : state_.hooks.startProcessing;
}

// Reads the setting back from the store right away, so the bar is up to date on return and does
// not depend on the store's notification. Without a store nothing is flipped.
void ActionBarView::toggleQuickDrop() {
    if (auto store = mainViewSettings()) store->set(quickDropKey, !store->boolean(quickDropKey));
    readQuickDrop();
    refresh();
}

void ActionBarView::startAreaHovered(bool entered) {
    // Only the quick-drop form follows the pointer.
    if (!quickDropEnabled()) return;
    // Both directions cancel a pending exit first. Leaving and coming back after 100 ms thus keeps
    // the button; staying away for the full 280 ms brings the hint back, unless something else
    // calls for the button.
    hoverTimer_->stop();
    if (entered) {
        isHoveringStart_ = true;
        refresh();
    } else {
        hoverTimer_->start();
    }
}

bool ActionBarView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == startArea_) {
        switch (event->type()) {
        case QEvent::Enter: startAreaHovered(true); break;
        case QEvent::Leave: startAreaHovered(false); break;
        case QEvent::ContextMenu: {
            // popup() returns at once, so the menu has to outlive this function; it deletes itself
            // when closed. Returning true ends the handling of the event here, while enter and
            // leave go on to the base class.
            auto* menu = new QMenu(this);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->addAction(barText(quickDropEnabled() ? "menu.quickDrop.disable" : "menu.quickDrop.enable"), this,
                            &ActionBarView::toggleQuickDrop);
            menu->popup(static_cast<QContextMenuEvent*>(event)->globalPos());
            return true;
        }
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarvello
