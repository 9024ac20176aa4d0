/*
 * Lays out the settings rows for output, stem routing, inserts and host timing, and reacts when
 * two of the stored values change. The refresh callback set up in the constructor compares the
 * unit restriction and the time signature with the values last seen, and hands a difference to
 * appleOnlyChanged or timeSignatureChanged. The purge therefore hangs on the stored key, while
 * askBeforePurging decides whether the switch may write that key yet. The tempo takes its own
 * path: a usable edit is stored while typing, and commitHostTempo later holds it in range and
 * rewrites the field.
 */
#include "Tarvello/App/Preferences/RoutingPane.h"

#include <cmath>
#include <utility>

#include <QtGui/QPainter>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Preferences/PreferenceControls.h"
#include "Tarvello/App/Preferences/PreferencesRules.h"
#include "Tarvello/App/Preferences/SettingsPopUps.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

namespace {

constexpr const char* tempoKey = "routing.audioUnitHostTempo";
constexpr const char* timeSignatureKey = "routing.audioUnitHostTimeSignature";
// Read with a default of true by both the switch and the refresh callback, so an unset key counts
// as on. Change the two defaults together.
constexpr const char* appleOnlyKey = "routing.appleAudioUnitsOnly";

// The round information mark of the hot-targets row.
class InfoButton : public MarkButton {
public:
    InfoButton() : MarkButton(28, "a11y.info") {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor ink = resolve(DesignSystem::secondaryInk(), this);
        // A ring of 14 around the middle: in a button 28 wide it spans 7 to 21.
        const QRectF ring(QPointF(width() / 2.0 - 7, height() / 2.0 - 7), QSizeF(14, 14));
        painter.setPen(QPen(ink, 1.2));
        painter.drawEllipse(ring);
        // Dot and stem are filled without a pen, so the ring's 1.2 line does not thicken them. The
        // stem starts 5.6 below the ring's top and is 5.4 tall, ending at 11 of 14.
        painter.setBrush(ink);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(ring.center().x(), ring.top() + 3.6), 0.9, 0.9);
        painter.drawRoundedRect(QRectF(ring.center().x() - 0.75, ring.top() + 5.6, 1.5, 5.4), 0.6, 0.6);
    }
};

// Built from the app's current language rather than the default QLocale, so the tempo's number
// format follows that language.
QLocale preferredLocale() { return QLocale(QString::fromStdString(currentLanguage())); }

const Logger& appLog() {
    static const Logger logger("app");
    return logger;
}

}  // namespace

RoutingPane::RoutingPane(PreferencesEnvironment environment, QWidget* parent)
    : PreferencePane(std::move(environment), parent), tempoField_(new QLineEdit) {
    addWidget(new SettingsSectionTitle("prefs.section.audioOutput", false));
    QLabel* ditherLabel = nullptr;
    // switchRow hands its label back through the last pointer, so the label can be changed only
    // after the call.
    SettingsRow* dither = switchRow("prefs.dither.shaped", "dither.shaped16", false, {}, &ditherLabel);
    ditherLabel->setToolTip(text("prefs.dither.shaped.detail"));
    QLabel* hotLabel = label("prefs.hotTargets.enable");
    hotLabel->setWordWrap(true);
    info_ = new InfoButton;
    connect(info_, &QToolButton::clicked, this, [this] { toggleLoudnessInfo(); });
    SettingsRow* hot = row(hotLabel, {info_, boundSwitch("prefs.hotTargets.enable", "loudness.hotTargets.enabled", false)});
    addWidget(group({dither, hot}));

    addWidget(new SettingsSectionTitle("routing.section.stackSum", true));
    addWidget(group({switchRow("routing.effectsMainOnly", "routing.effectsMainOnly", false)}));
    addWidget(group({switchRow("routing.loudnessMainOnly", "routing.loudnessMainOnly", false)}));

    addWidget(new SettingsSectionTitle("routing.section.audioUnits", true));
    QLabel* playerLabel = nullptr;
    SettingsRow* player = switchRow("prefs.postInsertsPlayer.enable", "inserts.postInsertPlayerEnabled", false, [this](bool on) {
        // The bare name would mean the constructor's parameter, which has already been moved into
        // the base class; this-> reaches the stored environment.
        if (on && this->environment().openWindow) this->environment().openWindow(QString::fromLatin1(postInsertsPlayerScene));
    }, &playerLabel);
    playerLabel->setWordWrap(true);
    addWidget(group({player}));
    // The A/B mode itself belongs to the insert store, which reads the key.
    QLabel* advancedLabel = nullptr;
    SettingsRow* advanced = switchRow("prefs.advancedInserts.enable", "inserts.advancedEnabled", false, {}, &advancedLabel);
    advancedLabel->setWordWrap(true);
    addWidget(group({advanced}));
    // Switching on would empty the slots of installed units: the user is asked
    // first, and the key is written only on a yes.
    addWidget(group({switchRow("routing.appleAudioUnitsOnly", appleOnlyKey, true, {}, nullptr, nullptr,
                               [this](bool on) { return !on || !askBeforePurging(); })}));
    addWidget(new SettingsFootnote("routing.appleAudioUnitsOnly.footnote"));

    tempoField_->setPlaceholderText(text("routing.audioUnitHostTempo"));
    tempoField_->setAccessibleName(text("routing.audioUnitHostTempo"));
    tempoField_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    tempoField_->setFixedWidth(64);
    // textEdited is emitted for typing but not for setText, so the texts written back by
    // hostTempoTextChanged and commitHostTempo do not come round again.
    connect(tempoField_, &QLineEdit::textEdited, this, [this](const QString& typed) { hostTempoTextChanged(typed); });
    connect(tempoField_, &QLineEdit::returnPressed, this, [this] { commitHostTempo(); });
    QLabel* bpm = plainLabel(QStringLiteral("BPM"), TextTone::secondary);
    QFont caption = bpm->font();
    caption.setPixelSize(11);
    bpm->setFont(caption);
    std::vector<ChoiceOption> signatures;
    // The signature itself serves as both value and title, so it is stored exactly as shown and is
    // not translated.
    for (const char* each : supportedTimeSignatures()) signatures.push_back({QString::fromLatin1(each), QString::fromLatin1(each)});
    timeSignature_ = new SettingsStringPopUp(
        std::move(signatures),
        {[this] { return QString::fromStdString(readString(timeSignatureKey, "4/4")); },
         [this](const QString& value) { defaults().set(timeSignatureKey, value.toStdString()); }});
    timeSignature_->setFixedWidth(78);
    timeSignature_->setAccessibleName(text("routing.audioUnitHostTimeSignature"));
    auto* timing = new QWidget;
    auto* timingLayout = new QHBoxLayout(timing);
    timingLayout->setContentsMargins(0, 0, 0, 0);
    timingLayout->setSpacing(4);
    // The layout is already installed on its widget, so adding these parentless controls gives
    // them their parent, which deletes them later.
    timingLayout->addWidget(tempoField_);
    timingLayout->addWidget(bpm);
    timingLayout->addWidget(timeSignature_);
    addWidget(group({row(label("routing.audioUnitHostTiming"), {timing})}, "routing.audioUnitHostTiming.footnote"));
    addWidget(group({switchRow("prefs.inserts.keepOnReset", "insert.keepOnReset", false)}, "prefs.inserts.keepOnReset.footnote"));

    noticeLabel_ = plainLabel(QString(), TextTone::secondary);
    noticeLabel_->setWordWrap(true);
    noticeLabel_->setContentsMargins(24, 4, 24, 0);
    QFont footnote = noticeLabel_->font();
    footnote.setPixelSize(12);
    noticeLabel_->setFont(footnote);
    noticeLabel_->hide();
    addWidget(noticeLabel_);

    // The two observers react to changes while the pane is shown, not to the
    // first reading. Each takes the new value as seen before reacting: the
    // reaction writes settings (the scanner's cache, the replaced signature),
    // which refreshes the pane again from inside it.
    onRefresh([this] {
        timeSignature_->refresh();
        const bool appleOnly = readBool(appleOnlyKey, true);
        // The exchange yields nothing on the first run, so opening the pane with the restriction
        // already on purges nothing. Later, a change from false to true calls
        // appleOnlyChanged(true) once; the nested refresh finds true on both sides and stops.
        const std::optional<bool> previousAppleOnly = std::exchange(seenAppleOnly_, appleOnly);
        if (previousAppleOnly && *previousAppleOnly != appleOnly) appleOnlyChanged(appleOnly);
        const std::string signature = readString(timeSignatureKey, "4/4");
        // When timeSignatureChanged writes 4/4, the nested refresh sees one more change, from the
        // rejected value to 4/4. It ends there because 4/4 needs no replacement, and the pop-up
        // has been refreshed with the new value by then.
        const std::optional<std::string> previousSignature = std::exchange(seenTimeSignature_, signature);
        if (previousSignature && *previousSignature != signature) timeSignatureChanged(signature);
    });
    // Gives the field its first text. The refresh callback leaves the field alone, so a refresh in
    // the middle of typing does not overwrite it there.
    commitHostTempo();
}

// Runs on each user edit. Text without a usable tempo leaves the stored value as it was, so an
// emptied field does not reset the tempo.
void RoutingPane::hostTempoTextChanged(const QString& typed) {
    const TempoInput input = hostTempoInput(typed);
    // Written back only when cleaning changed something, because setText moves the cursor to the
    // end.
    if (input.cleaned != typed) tempoField_->setText(input.cleaned);
    if (!input.tempo) return;
    const double stored = readDouble(tempoKey, 120);
    // A tempo within the tolerance counts as unchanged and causes neither a write nor a log line:
    // with 120 stored, a parsed 120 differs by 0 and stops here. A stored value that is not finite
    // never counts as equal, so the typed tempo replaces it.
    if (std::isfinite(stored) && std::abs(*input.tempo - stored) <= tempoTolerance) return;
    defaults().set(tempoKey, *input.tempo);
    appLog().notice(formatLocalized("TARVELLO-AUTEMPO Einstellung gespeichert — Tempo %f → %f", {stored, *input.tempo}));
}

// Starts from the stored value, not from the field: usable text was stored while typing, and
// anything else is discarded here and replaced by the stored tempo. Runs at construction, on
// Return and when the pane is hidden.
void RoutingPane::commitHostTempo() {
    const double stored = readDouble(tempoKey, 120);
    const double held = committedHostTempo(stored);
    // NaN is not equal to itself, so a stored NaN is also overwritten with the held value.
    if (!(held == stored)) defaults().set(tempoKey, held);
    tempoField_->setText(hostTempoText(held, preferredLocale()));
}

void RoutingPane::timeSignatureChanged(const std::string& value) {
    if (!isSupportedTimeSignature(value)) defaults().set(timeSignatureKey, "4/4");
}

// Runs for a change of the stored key, whether it came from the switch, from a yes to the question
// or from elsewhere. Without an insert store the purge counts as having removed nothing. Each
// change replaces the earlier notice, and switching off clears it.
void RoutingPane::appleOnlyChanged(bool appleOnly) {
    const auto& env = environment();
    if (appleOnly) {
        const std::vector<std::string> names = env.insertsStore ? env.insertsStore->purgeNonAppleUnits() : std::vector<std::string>{};
        if (names.empty()) {
            setPurgedNotice(std::nullopt);
        } else {
            setPurgedNotice(QString::fromStdString(
                localizedFormat("routing.appleAudioUnitsOnly.purged", {joinedUnitNames(names).toStdString()})));
        }
    } else {
        setPurgedNotice(std::nullopt);
    }
    // Runs whichever way the key changed, and also when the purge took nothing out.
    if (env.scanner) env.scanner->rescan();
}

// A closed box may live until its deferred deletion runs, so visibility is checked as well as the
// pointer.
QMessageBox* RoutingPane::purgeQuestion() const {
    return purgeQuestion_ && purgeQuestion_->isVisible() ? purgeQuestion_.data() : nullptr;
}

// The switch's guard negates the result: true holds the toggle back until the user answers, false
// lets it through at once. Without a store, or with no unit to remove, there is nothing to ask.
bool RoutingPane::askBeforePurging() {
    const auto& store = environment().insertsStore;
    if (!store) return false;
    // Only the names are taken from this result. The store's own purge runs later, in
    // appleOnlyChanged.
    const std::vector<std::string> names = store->workspaceWithLiveStates().purgeNonAppleUnits().second;
    if (names.empty()) return false;
    // At most one question stays open; closing the earlier one also deletes it, through
    // WA_DeleteOnClose.
    if (purgeQuestion_) purgeQuestion_->close();
    QWidget* parent = window();
    const QString title = text("routing.appleAudioUnitsOnly.confirm.title");
    // The title is passed as the main text too, because macOS does not show the window title of a
    // message box.
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    box->setInformativeText(QString::fromStdString(
        localizedFormat("routing.appleAudioUnitsOnly.confirm.message", {joinedUnitNames(names).toStdString()})));
    box->setObjectName(QStringLiteral("routing.appleAudioUnitsOnly.confirm"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPushButton* takeOut = box->addButton(text("routing.appleAudioUnitsOnly.confirm.takeOut"), QMessageBox::DestructiveRole);
    takeOut->setObjectName(QStringLiteral("takeOut"));
    QPushButton* keep = box->addButton(text("action.cancel"), QMessageBox::RejectRole);
    keep->setObjectName(QStringLiteral("cancel"));
    // Cancel answers both Return and Escape, so taking units out needs a deliberate choice of the
    // other button.
    box->setDefaultButton(keep);
    box->setEscapeButton(keep);
    // The stored value changes only now; the pane's observer then purges.
    connect(takeOut, &QPushButton::clicked, this, [this] { defaults().set(appleOnlyKey, true); });
    purgeQuestion_ = box;
    // open() returns at once, unlike exec(), so the caller gets its true while the box is still
    // waiting for an answer.
    box->open();
    return true;
}

// Keeps the text for purgedNotice() and the label in step; no value hides the label, so it takes
// no room in the layout.
void RoutingPane::setPurgedNotice(std::optional<QString> notice) {
    purgedNotice_ = std::move(notice);
    noticeLabel_->setText(purgedNotice_.value_or(QString()));
    noticeLabel_->setVisible(purgedNotice_.has_value());
}

// Asks the widget instead of keeping a flag, since a Qt::Popup window also closes by itself on a
// press outside it.
bool RoutingPane::isLoudnessInfoShown() const { return infoPopover_ && infoPopover_->isVisible(); }

void RoutingPane::toggleLoudnessInfo() {
    if (isLoudnessInfoShown()) {
        infoPopover_->hide();
        return;
    }
    // Built on first use and then reused; the pane is its parent and deletes it.
    if (!infoPopover_) {
        auto* popover = new QFrame(this, Qt::Popup);
        popover->setFrameShape(QFrame::StyledPanel);
        auto* layout = new QVBoxLayout(popover);
        layout->setContentsMargins(12, 12, 12, 12);
        QLabel* body = label("prefs.hotTargets.info");
        body->setWordWrap(true);
        body->setFixedWidth(360);
        body->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        layout->addWidget(body);
        infoPopover_ = popover;
    }
    // Must come before the move, which needs the final width and height.
    infoPopover_->adjustSize();
    // Above the button, so its arrow edge points down at it.
    const QPoint anchor = info_->mapToGlobal(QPoint(info_->width() / 2, 0));
    // With the anchor at (400, 300) and a popover of 386 by 120, the corner lands at (207, 176),
    // leaving a gap of 4 above the button.
    infoPopover_->move(anchor.x() - infoPopover_->width() / 2, anchor.y() - infoPopover_->height() - 4);
    infoPopover_->show();
}

// Leaving the pane counts as finishing the edit, so unfinished text does not linger until the next
// visit.
void RoutingPane::hideEvent(QHideEvent* event) {
    commitHostTempo();
    PreferencePane::hideEvent(event);
}

}  // namespace tarvello
