#include "Tarvello/App/Inserts/InsertsWindowView.h"
#include "Tarvello/App/Inserts/InsertsBuiltInOnlyNotice.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"
#include "Tarvello/App/Inserts/InsertsAudioUnitManager.h"
#include "Tarvello/App/Inserts/InsertsAudioUnitPicker.h"
#include "Tarvello/App/Inserts/InsertsComparisonControls.h"
#include "Tarvello/App/Inserts/InsertsEditorWindowHost.h"
#include "Tarvello/App/Settings/SettingsLayout.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

namespace {

constexpr int kWidth = 448;


}  // namespace

double InsertsWindowHeights::fittedViewportHeight() const {
    const double chrome = content - slotsViewport;
    if (!available || chrome <= 0) return rows;
    const double candidate = std::min(*available - chrome, rows);
    const double floor = std::min(rows, 60.0);
    return floor > candidate ? floor : candidate;
}

bool InsertsWindowHeights::takeRowsHeight(double reported) {
    if (!std::isfinite(reported) || std::abs(reported - rows) <= 0.5) return false;
    rows = reported;
    return true;
}

bool insertsUnitListed(const AudioUnitScanner& scanner, const AudioUnitID& id) {
    const auto available = scanner.availableUnits();
    return std::any_of(available.begin(), available.end(), [&](const DiscoveredAudioUnit& unit) { return unit.id() == id; });
}

bool insertsSlotUnavailable(const AudioUnitScanner& scanner, const AudioEffectSlotConfig& slot) {
    return scanner.phase() == AudioUnitScanner::Phase::ready && slot.component && !insertsUnitListed(scanner, *slot.component);
}

InsertsWindowView::InsertsWindowView(std::shared_ptr<InsertsStore> store, AudioUnitScanner& scanner,
                                     InsertsEditorWindowHost* editors, std::shared_ptr<Defaults> defaults,
                                     QWidget* parent)
    : QWidget(parent), store_(std::move(store)), scanner_(scanner), editors_(editors),
      defaults_(defaults ? std::move(defaults) : Defaults::standard()) {
    setObjectName("inserts.window");
    setWindowTitle(uiText("inserts.windowTitle"));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);
    root->setSpacing(0);

    // Header: the chain switch and its footnote.
    header_ = new QWidget;
    // First in the focus chain, it holds the keyboard when the window opens,
    // so that the player's keys reach the player and not the first button.
    header_->setFocusPolicy(Qt::StrongFocus);
    header_->setAccessibleName(uiText("inserts.windowTitle"));
    auto* headerStack = new QVBoxLayout(header_);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(0);
    auto* group = new SettingsGroup(false);
    auto* row = new SettingsRow;
    enableLabel_ = new QLabel(uiText("audioEffects.enable"));
    row->content()->addWidget(enableLabel_);
    row->content()->addStretch();
    switch_ = new InsertsComparisonSwitch(store_, true, false);
    row->content()->addWidget(switch_);
    row->content()->addSpacing(8);
    toggle_ = new QCheckBox;
    toggle_->setObjectName("audioEffects.enable");
    toggle_->setAccessibleName(uiText("audioEffects.enable"));
    connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { store_->setEnabled(on); });
    row->content()->addWidget(toggle_);
    group->addRow(row);
    headerStack->addWidget(group);
    footnoteOn_ = new SettingsFootnote("inserts.footnote.flow", 2);
    footnoteOff_ = new SettingsFootnote("inserts.footnote.disabled", 2);
    headerStack->addWidget(footnoteOn_);
    headerStack->addWidget(footnoteOff_);
    root->addWidget(header_);

    // Slot area: the card scrolls only when the screen is too short for it.
    slotsHolder_ = new QWidget;
    auto* overlay = new QStackedLayout(slotsHolder_);
    overlay->setStackingMode(QStackedLayout::StackAll);
    scroll_ = new QScrollArea;
    scroll_->setObjectName("inserts.slots.scroll");
    // A frame for what it holds, never a stop of its own: Tab goes to its controls.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    placeholder_ = new InsertsBlindPlaceholder(store_);
    overlay->addWidget(placeholder_);
    overlay->addWidget(scroll_);
    root->addWidget(slotsHolder_);

    // Footer: the way into the manager and the rescan.
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(12, 15, 12, 9);
    footer->setSpacing(8);
    manage_ = new QPushButton;
    manage_->setObjectName("inserts.validation.manage");
    manage_->setFlat(true);
    manage_->setMinimumWidth(230);
    manage_->setStyleSheet("text-align: left;");
    manage_->setToolTip(uiText("inserts.validation.manage"));
    connect(manage_, &QPushButton::clicked, this, [this] { openManager(); });
    footer->addWidget(manage_);
    footer->addStretch();
    HoldToResetButton::Options hold;
    hold.titleKey = "inserts.scan.rescan";
    hold.tooltipKey = "hint.holdToRescan";
    hold.panelSecondaryStyle = true;
    rescan_ = new HoldToResetButton(hold, [this] { scanner_.rescan(); });
    footer->addWidget(rescan_);
    root->addLayout(footer);
    builtInOnly_ = new InsertsBuiltInOnlyNotice(defaults_);
    builtInOnly_->setContentsMargins(12, 0, 12, 9);
    root->addWidget(builtInOnly_);
    root->addStretch();
    setFixedSize(kWidth, 500);

    storeObservation_ = store_->observe([this] { refresh(); });
    connect(&scanner_, &AudioUnitScanner::changed, this, [this] { refresh(); });
    defaultsObservation_ = defaults_->observe([guard = QPointer<InsertsWindowView>(this)](const std::string& key) {
        if (key != InsertsStore::advancedKey) return;
        AsyncBridge::whileStanding(guard, [](InsertsWindowView& view) {
            view.store_->setAdvancedEnabled(view.defaults_->boolean(InsertsStore::advancedKey));
        }, true);
    });
    refresh();
}

InsertsWindowView::~InsertsWindowView() {
    storeObservation_.reset();
    defaultsObservation_.reset();
}

QLabel* InsertsWindowView::footnote() const { return store_->config().enabled ? footnoteOn_ : footnoteOff_; }

void InsertsWindowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    scanner_.loadIfNeeded();
    store_->setAdvancedEnabled(defaults_->boolean(InsertsStore::advancedKey));
    refresh();
}

void InsertsWindowView::refresh() {
    const InsertsConfig& config = store_->config();
    const bool blind = store_->isBlind;
    toggle_->setChecked(config.enabled);
    toggle_->setEnabled(!blind);
    switch_->setVisible(store_->advancedEnabled());
    switch_->refresh();
    // Blind, the chain's own controls stay in place but cannot be seen or used.
    auto veil = [blind](QWidget* widget) {
        QSizePolicy policy = widget->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        widget->setSizePolicy(policy);
        widget->setVisible(!blind);
    };
    veil(enableLabel_);
    veil(toggle_);
    footnoteOn_->setVisible(!blind && config.enabled);
    footnoteOff_->setVisible(!blind && !config.enabled);
    if (blind) {
        QSizePolicy policy = footnoteOn_->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        footnoteOn_->setSizePolicy(policy);
        footnoteOn_->setVisible(false);
    }

    // The card belongs to the chain it shows: another chain gets a fresh card.
    const auto& workspace = store_->workspace;
    const std::string identity = workspace.selected == InsertsVariant::b && workspace.b ? workspace.bID : workspace.aID;
    if (!card_ || identity != cardIdentity_) {
        AudioEffectsRowsCard::Callbacks callbacks;
        callbacks.isUnavailable = [this](const AudioEffectSlotConfig& slot) { return insertsSlotUnavailable(scanner_, slot); };
        callbacks.refusedChannels = [this](const AudioEffectSlotConfig& slot) -> std::optional<std::int64_t> {
            for (const auto& problem : store_->slotChannelLayoutProblems())
                if (problem.slotID == slot.id) return problem.materialChannels;
            return std::nullopt;
        };
        callbacks.onChoose = [this](int index) { choose(index); };
        callbacks.onReplace = [this](int index) { choose(index); };
        callbacks.onOpen = [this](const AudioEffectSlotConfig& slot) { if (editors_) editors_->openEditor(slot); };
        callbacks.onToggleBypass = [this](int index) { store_->toggleBypass(static_cast<std::size_t>(index)); };
        callbacks.onRemove = [this](int index, const std::string& id) {
            closeEditorFor(id);
            store_->clearSlot(static_cast<std::size_t>(index));
        };
        callbacks.onDeactivateAll = [this] { store_->bypassAll(); };
        callbacks.onRemoveAll = [this] {
            for (const auto& slot : store_->config().slots)
                if (slot.component) closeEditorFor(slot.id);
            store_->clearAllSlots();
        };
        callbacks.onMove = [this](const std::string& id, int offset, bool undo) { return moveSlot(id, offset, undo); };
        auto* fresh = new AudioEffectsRowsCard(std::move(callbacks));
        fresh->setContentsMargins(8, 0, 8, 0);
        fresh->installEventFilter(this);
        QWidget* old = scroll_->takeWidget();
        scroll_->setWidget(fresh);
        if (old) old->deleteLater();
        card_ = fresh;
        cardIdentity_ = identity;
    }
    shownProblems_ = store_->slotChannelLayoutProblems();
    card_->setSlots(config.slots, config.enabled);
    // A fresh card joins the keyboard's order last: the footer stays after its slots.
    if (const auto rows = card_->rows(); !rows.empty()) {
        QWidget* previous = rows.back();
        std::vector<QWidget*> footer{manage_, rescan_};
        for (QWidget* control : builtInOnly_->findChildren<QWidget*>())
            if (control->focusPolicy() & Qt::TabFocus) footer.push_back(control);
        for (QWidget* next : footer) {
            QWidget::setTabOrder(previous, next);
            previous = next;
        }
    }
    card_->setAttribute(Qt::WA_TransparentForMouseEvents, blind);
    scroll_->setVisible(!blind);
    placeholder_->setVisible(blind);
    if (blind) placeholder_->raise();

    const auto phase = scanner_.phase();
    manage_->setText(scanStatusText(phase, static_cast<int>(scanner_.units().size()),
                                    static_cast<int>(scanner_.disabledUnits().size())) +
                     (phase == AudioUnitScanner::Phase::ready ? QStringLiteral("  ›") : QString()));
    manage_->setEnabled(phase == AudioUnitScanner::Phase::ready);
    rescan_->setEnabled(phase != AudioUnitScanner::Phase::scanning);
    refitSlotArea();
}

void InsertsWindowView::listedMaterialChanged() {
    if (card_ && store_->slotChannelLayoutProblems() != shownProblems_) refresh();
}

bool InsertsWindowView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == card_ && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        QMetaObject::invokeMethod(this, [guard = QPointer<InsertsWindowView>(this)] {
            if (guard) guard->refitSlotArea();
        }, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void InsertsWindowView::refitSlotArea() {
    if (!card_) return;
    heights_.takeRowsHeight(card_->sizeHint().height());
    heights_.slotsViewport = slotsHolder_->height();
    heights_.content = height();
    if (QScreen* screen = this->screen(); screen && window() && window()->isVisible()) {
        const int frameExtra = window()->frameGeometry().height() - window()->geometry().height();
        heights_.available = screen->availableGeometry().height() - frameExtra;
    }
    const int rows = static_cast<int>(std::ceil(heights_.rows));
    const int minimum = static_cast<int>(std::ceil(heights_.fittedViewportHeight()));
    slotsHolder_->setMinimumHeight(std::max(0, minimum));
    slotsHolder_->setMaximumHeight(rows > 0 ? rows : QWIDGETSIZE_MAX);
    // The window is as tall as its content, at least 500 points; the user does not resize it.
    if (QLayout* root = layout()) {
        root->activate();
        const int wanted = std::max(500, root->sizeHint().height());
        if (minimumHeight() != wanted || maximumHeight() != wanted) setFixedSize(kWidth, wanted);
    }
}

void InsertsWindowView::choose(int index) {
    pickTarget_ = PickTarget{makeUUIDString(), index, store_->workspace.selected};
    if (picker_) picker_->deleteLater();
    const PickTarget target = *pickTarget_;
    picker_ = new InsertsAudioUnitPicker(
        scanner_, defaults_, [this, target](const DiscoveredAudioUnit& unit) { applyPick(unit, target); }, this);
    picker_->setWindowFlag(Qt::Sheet);
    connect(picker_, &QDialog::finished, this, [this, id = target.id] {
        if (pickTarget_ && pickTarget_->id == id) pickTarget_.reset();
        if (picker_) picker_->deleteLater();
    });
    picker_->open();
}

void InsertsWindowView::closeEditorFor(const std::string& slotID) {
    if (!editors_) return;
    editors_->cancelPendingOpen(slotID);
    editors_->closeEditor(slotID, true);
}

void InsertsWindowView::applyPick(const DiscoveredAudioUnit& unit, const PickTarget& target) {
    if (target.variant == InsertsVariant::b && !store_->workspace.b) return;
    if (target.variant != store_->workspace.selected) store_->selectVariant(target.variant, true);
    const int i = target.index;
    if (i < 0 || i >= static_cast<int>(store_->config().slots.size())) return;
    closeEditorFor(store_->config().slots[static_cast<std::size_t>(i)].id);
    store_->captureEditorStates();
    InsertsConfig chain = store_->config();
    if (i < static_cast<int>(chain.slots.size())) {
        AudioEffectSlotConfig slot;
        slot.id = makeUUIDString();
        slot.component = unit.id();
        slot.name = unit.name;
        slot.manufacturerName = unit.manufacturerName;
        chain.slots[static_cast<std::size_t>(i)] = std::move(slot);
    }
    store_->setConfig(std::move(chain));
    if (i < static_cast<int>(store_->config().slots.size()) && editors_)
        editors_->openEditor(store_->config().slots[static_cast<std::size_t>(i)]);
}

bool InsertsWindowView::moveSlot(const std::string& slotID, int offset, bool registerUndo) {
    const auto& slots = store_->config().slots;
    const auto it = std::find_if(slots.begin(), slots.end(), [&](const auto& slot) { return slot.id == slotID; });
    if (it == slots.end() || offset < 0) return false;
    return store_->moveSlot(static_cast<std::size_t>(it - slots.begin()), static_cast<std::size_t>(offset), registerUndo);
}

void InsertsWindowView::openManager() {
    auto* manager = new InsertsAudioUnitManager(scanner_, this);
    manager->setAttribute(Qt::WA_DeleteOnClose);
    manager->setWindowFlag(Qt::Sheet);
    manager->open();
}

// The background follows the window's appearance, light or dark.
void InsertsWindowView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(DesignSystem::panelBackground(), this));
}

}  // namespace tarvello
