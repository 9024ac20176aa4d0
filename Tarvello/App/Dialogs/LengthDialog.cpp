/*
 * Puts a length mismatch question to the user in a window-modal dialog and hands the answer to the
 * application state. The dialog is built from its own copy of the item, either as a plain warning
 * with Skip and Proceed or as a list of choices with Continue. An answer never closes the dialog
 * itself: it goes to the state, and when the state reports that its item was cleared or replaced,
 * stateItemChanged closes the dialog. A queued call to openLengthDialog then brings up whatever
 * question the state holds next. Wording, offered choices and the parsing of the answer come from
 * LengthDialogRules.
 */
#include "Tarvello/App/Dialogs/LengthDialog.h"

#include <QtCore/QTimer>
#include <QtGui/QClipboard>
#include <QtGui/QCloseEvent>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

using LengthDialogRules::Choice;

QString plainText(const std::string& value) { return QString::fromStdString(value); }
QString key(const char* localizationKey) { return plainText(localized(localizationKey)); }

constexpr int copiedBadgeMilliseconds = 1400;

// Relative sizes standing in for the headline, callout and caption fonts.
QFont scaledFont(const QFont& base, double factor, bool bold = false) {
    // A font sized in pixels reports a point size of -1, so the factor is skipped and the size
    // stays as it was. Otherwise a 10 point base with a factor of 0.85 gives 8.5 points.
    QFont font = base;
    if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

// The ink is kept on the widget in both appearances, so that a change of
// appearance can tint it again (retint) rather than leave one appearance's ink
// on the other's background.
constexpr const char* inkLightProperty = "lengthDialogInkLight";
constexpr const char* inkDarkProperty = "lengthDialogInkDark";

// Widgets that never went through paint carry no ink property and are left alone, which lets
// retint pass in every child without sorting them first.
void applyInk(QWidget* widget) {
    const QVariant light = widget->property(inkLightProperty);
    if (!light.isValid()) return;
    const QColor color = appearanceFor(widget) == Appearance::dark ? widget->property(inkDarkProperty).value<QColor>()
                                                                   : light.value<QColor>();
    // Each colour is set without naming a colour group, so it holds for disabled widgets too and
    // the style's own grey does not replace it. The three roles cover labels, text fields and
    // buttons.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// Use this instead of setting a palette directly: a colour that is not stored in both properties
// is not renewed when the appearance changes.
void paint(QWidget* widget, const PaletteColor& color) {
    widget->setProperty(inkLightProperty, color.light);
    widget->setProperty(inkDarkProperty, color.dark);
    applyInk(widget);
}

// Plain text format makes Qt show any markup characters in the value literally instead of
// interpreting them.
QLabel* wrappingLabel(const QString& value, const QFont& font, const PaletteColor& color) {
    auto* label = new QLabel(value);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    paint(label, color);
    return label;
}

// The warning sign and its text in the caption font.
QWidget* warningRow(const QString& value, const QFont& caption) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel;
    // The icon is a square as high as one caption line, and it is aligned to the top so that it
    // stays beside the first line when the text wraps.
    const int size = QFontMetrics(caption).height();
    icon->setPixmap(row->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size, size));
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(wrappingLabel(value, caption, DesignSystem::amber()), 1);
    return row;
}

// The message as rich text: every part escaped, the quarter-frame count a link.
QString linkedMessageHTML(const LengthDialogRules::LinkedMessage& linked, const QWidget* widget) {
    // The link colour is written into the HTML itself, where a palette change cannot reach it. The
    // text therefore has to be generated again for each appearance, as retint does.
    const QString link = resolve(DesignSystem::accent(), widget).name();
    if (!linked.linkStart) return plainText(linked.text).toHtmlEscaped();
    // The offsets count bytes of the std::string, so the text is cut before it is converted to
    // QString. With the text "is 12 long", a start of 3 and a length of 2, the parts are "is ",
    // the link "12" and " long". Each part is escaped on its own, since escaping first would shift
    // the offsets.
    const std::size_t start = *linked.linkStart;
    return plainText(linked.text.substr(0, start)).toHtmlEscaped() + QStringLiteral("<a href=\"") +
           plainText(linked.link).toHtmlEscaped() + QStringLiteral("\" style=\"color:") + link + QStringLiteral("\">") +
           plainText(linked.text.substr(start, linked.linkLength)).toHtmlEscaped() + QStringLiteral("</a>") +
           plainText(linked.text.substr(start + linked.linkLength)).toHtmlEscaped();
}

}  // namespace

// The window flags give a title bar without asking for a close button, so the usual ways out are
// the dialog's own buttons and Escape.
LengthDialog::LengthDialog(AppState& state, LengthDialogItem item, Surroundings surroundings, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      state_(&state),
      item_(std::move(item)),
      surroundings_(std::move(surroundings)) {
    setObjectName(QStringLiteral("lengthDialog"));
    // Nobody has to delete the dialog: done() in stateItemChanged closes it, and Qt then deletes
    // it later from the event loop. Pointers to it must not be kept beyond that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(plainText(LengthDialogRules::title(item_)));
    build();
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("lengthDialogItem")) stateItemChanged();
    });
}

// The layout is installed on the dialog before any row is added, because buildChoices already
// triggers a fitHeight through the first selected choice. That early height is provisional; the
// call at the end sets the real one, once all rows and colours are in place.
void LengthDialog::build() {
    const QFont base = font();
    const QFont caption = scaledFont(base, 0.85);
    const QFont callout = scaledFont(base, 0.95);
    const PaletteColor& secondary = DesignSystem::secondaryInk();
    const bool decision = LengthDialogRules::isDecisionVariant(item_);

    setFixedWidth(480);
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(20, 20, 20, 20);
    rows->setSpacing(14);

    auto* title = new QLabel(plainText(LengthDialogRules::title(item_)));
    title->setObjectName(QStringLiteral("lengthDialog.title"));
    title->setFont(scaledFont(base, 1.1, true));
    rows->addWidget(title);

    auto* message = new QLabel(linkedMessageHTML(LengthDialogRules::linkedMessage(item_), this));
    message->setObjectName(QStringLiteral("lengthDialog.message"));
    message->setTextFormat(Qt::RichText);
    message->setWordWrap(true);
    message->setFont(callout);
    message->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // QLabel emits linkActivated only while it does not open links itself. Turning this on would
    // bypass handleCopyLink, and the count could no longer be copied.
    message->setOpenExternalLinks(false);
    message->setAccessibleDescription(key("a11y.copyQuarters"));
    paint(message, secondary);
    connect(message, &QLabel::linkActivated, this, [this](const QString& link) { handleCopyLink(link); });
    rows->addWidget(message);

    if (auto warning = LengthDialogRules::loudnessWarning(item_)) {
        auto* row = warningRow(plainText(*warning), caption);
        row->setObjectName(QStringLiteral("lengthDialog.loudnessWarning"));
        rows->addWidget(row);
    }

    if (!decision) {
        if (state_ && LengthDialogRules::showsTrimNudge(item_, state_->trimNudgeCount())) {
            auto* nudge = new QFrame;
            nudge->setObjectName(QStringLiteral("lengthDialog.trimNudge"));
            auto* layout = new QVBoxLayout(nudge);
            layout->setContentsMargins(10, 10, 10, 10);
            layout->setSpacing(6);
            layout->addWidget(wrappingLabel(key("length.trim.nudge"), caption, secondary));
            auto* settings = new QPushButton(key("action.openSettings"));
            settings->setObjectName(QStringLiteral("lengthDialog.openSettings"));
            settings->setFlat(true);
            // Push buttons in a QDialog are auto-default unless told otherwise, and a focused one
            // would take over the Enter key. Here and on the buttons below this is switched off,
            // so that Enter stays with the prominent button.
            settings->setAutoDefault(false);
            settings->setFont(caption);
            settings->setCursor(Qt::PointingHandCursor);
            paint(settings, DesignSystem::accent());
            connect(settings, &QPushButton::clicked, this, [this] {
                if (surroundings_.openSettings) surroundings_.openSettings();
            });
            layout->addWidget(settings, 0, Qt::AlignLeft);
            rows->addWidget(nudge);
        }
    } else {
        rows->addWidget(buildChoices());
    }

    // When the box is not offered, applyToAll_ stays null and the answer methods read that as
    // "this file only". It starts out checked only if further items remain: a count of 0 leaves it
    // unchecked, 1 or more checks it.
    if (LengthDialogRules::showsApplyToAll(item_)) {
        applyToAll_ = new QCheckBox(key("dialog.applyToAll"));
        applyToAll_->setObjectName(QStringLiteral("lengthDialog.applyToAll"));
        applyToAll_->setChecked(item_.remainingCount > 0);
        rows->addWidget(applyToAll_);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 0);
    buttons->addStretch(1);
    cancel_ = new QPushButton(key("action.cancel"));
    cancel_->setObjectName(QStringLiteral("lengthDialog.cancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &LengthDialog::answerCancel);
    buttons->addWidget(cancel_);
    // Exactly one of the two branches below sets this, so it is never null when it is made the
    // default button.
    QPushButton* prominent = nullptr;
    if (!decision) {
        auto* skip = new QPushButton(key("action.skipFile"));
        skip->setObjectName(QStringLiteral("lengthDialog.skip"));
        skip->setAutoDefault(false);
        connect(skip, &QPushButton::clicked, this, &LengthDialog::answerSkip);
        buttons->addWidget(skip);
        prominent = new QPushButton(key("action.proceedAnyway"));
        prominent->setObjectName(QStringLiteral("lengthDialog.proceed"));
        connect(prominent, &QPushButton::clicked, this, &LengthDialog::answerProceed);
    } else {
        prominent = new QPushButton(key("action.continue"));
        prominent->setObjectName(QStringLiteral("lengthDialog.continue"));
        connect(prominent, &QPushButton::clicked, this, &LengthDialog::answerContinue);
    }
    prominent->setDefault(true);
    buttons->addWidget(prominent);
    rows->addLayout(buttons);

    // The badge is a direct child of the dialog and is not added to the layout. It floats over the
    // content and does not count towards the height that fitHeight computes.
    copiedBadge_ = new QLabel(key("common.copied"), this);
    copiedBadge_->setObjectName(QStringLiteral("lengthDialog.copied"));
    copiedBadge_->setFont(caption);
    copiedBadge_->adjustSize();
    copiedBadge_->hide();
    retint();
    fitHeight();
}

// Runs at the end of build and again on every palette change. Parts are looked up by object name
// or checked for null, because the nudge exists only in some dialogs and a palette change may
// arrive before the badge is created. Renaming one of these objects silently ends its recolouring.
void LengthDialog::retint() {
    for (QWidget* child : findChildren<QWidget*>()) applyInk(child);
    if (auto* message = findChild<QLabel*>(QStringLiteral("lengthDialog.message")))
        message->setText(linkedMessageHTML(LengthDialogRules::linkedMessage(item_), this));
    // The dot in the object name is escaped in the selector; unescaped, it would start a class
    // selector and the rule would match nothing. The colour is written with its alpha, so a
    // translucent fill stays translucent.
    if (auto* nudge = findChild<QFrame*>(QStringLiteral("lengthDialog.trimNudge")))
        nudge->setStyleSheet(QStringLiteral("#lengthDialog\\.trimNudge { background: %1; border-radius: 8px; }")
                                 .arg(resolve(DesignSystem::quietFill(), this).name(QColor::HexArgb)));
    if (copiedBadge_)
        copiedBadge_->setStyleSheet(QStringLiteral("#lengthDialog\\.copied { background: %1; border-radius: 10px; "
                                                   "padding: 5px 10px; }")
                                        .arg(resolve(DesignSystem::paperRaised(), this).name()));
}

// The recolouring sets palettes and style sheets on child widgets only. Those changes are reported
// to the children and not to the dialog, so this handler does not trigger itself.
void LengthDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // The application changed its appearance (the dialog's palette follows it): every ink follows.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) retint();
}

// The height is fixed, so the dialog does not follow its content by itself. Anything that shows,
// hides or rewords a row must call this afterwards.
void LengthDialog::fitHeight() {
    // Wrapped texts get the height the fixed width needs, no more.
    if (layout()) setFixedHeight(layout()->totalHeightForWidth(width()));
}

// Returns a widget without a parent; the caller's layout takes ownership. The duck row and the
// fade row must exist before the first radio button is checked at the end, because that check runs
// selectChoice, which updates both.
QWidget* LengthDialog::buildChoices() {
    const QFont base = font();
    const QFont caption = scaledFont(base, 0.85);
    const PaletteColor& secondary = DesignSystem::secondaryInk();
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    duckRow_ = new QWidget;
    auto* duckLayout = new QVBoxLayout(duckRow_);
    duckLayout->setContentsMargins(0, 0, 0, 0);
    duckLayout->setSpacing(2);
    duck_ = new QCheckBox(key("length.option.zizurOrer.duck"));
    duck_->setObjectName(QStringLiteral("lengthDialog.duck"));
    duckLayout->addWidget(duck_);
    // The hint names the speech tracks known at this moment and is not rewritten later, while
    // updateDuckOption asks the state again each time it decides whether to show the row.
    std::vector<std::filesystem::path> speech;
    if (state_) speech = state_->duckSpeechTrackURLs(item_.audioURL);
    duckLayout->addWidget(wrappingLabel(plainText(LengthDialogRules::duckHint(speech)), caption, secondary));
    column->addWidget(duckRow_);

    // Each radio button sits in its own container, and Qt makes radio buttons exclusive by
    // themselves only among siblings. The group is what lets one selection clear the others.
    auto* group = new QButtonGroup(box);
    const auto addOption = [&](Choice choice, const QString& title, const QString& detail, QWidget* extra = nullptr) {
        auto* option = new QWidget;
        auto* layout = new QVBoxLayout(option);
        layout->setContentsMargins(0, 0, 0, 6);
        layout->setSpacing(2);
        auto* radio = new QRadioButton(title);
        radio->setObjectName(QStringLiteral("lengthDialog.choice.%1").arg(static_cast<int>(choice)));
        group->addButton(radio);
        choiceButtons_[choice] = radio;
        // The signal also fires for the button being switched off, so only the one switching on
        // counts. The choice is captured by value because the connection outlives this function
        // and its locals.
        connect(radio, &QRadioButton::toggled, this, [this, choice](bool on) {
            if (on) selectChoice(choice);
        });
        layout->addWidget(radio);
        if (!detail.isEmpty()) {
            auto* label = wrappingLabel(detail, caption, secondary);
            label->setContentsMargins(22, 0, 0, 0);
            layout->addWidget(label);
        }
        if (extra) layout->addWidget(extra);
        column->addWidget(option);
    };

    // The offered choices set the order on screen. Freeze has to be among them, since it is looked
    // up after the loop with at(), which throws for a missing key.
    for (Choice choice : LengthDialogRules::offeredChoices(item_)) {
        switch (choice) {
        case Choice::freeze:
            addOption(choice, key("dialog.option.freeze"), key("dialog.option.freeze.detail"));
            break;
        case Choice::black:
            addOption(choice, key("dialog.option.black"), key("dialog.option.black.detail"));
            break;
        case Choice::fade: {
            fadeRow_ = new QWidget;
            auto* fade = new QHBoxLayout(fadeRow_);
            fade->setContentsMargins(20, 0, 0, 0);
            fade->setSpacing(6);
            fade->addWidget(new QLabel(key("dialog.fade.durationLabel")));
            // The field has no validator: the text goes as typed to
            // LengthDialogRules::selectedResolution. The starting value matches the fallback in
            // answerContinue, which applies when no fade is offered.
            fadeMilliseconds_ = new QLineEdit(QStringLiteral("500"));
            fadeMilliseconds_->setObjectName(QStringLiteral("lengthDialog.fadeMilliseconds"));
            fadeMilliseconds_->setAlignment(Qt::AlignRight);
            fadeMilliseconds_->setFixedWidth(62);
            fadeMilliseconds_->setAccessibleName(key("a11y.length.fadeMilliseconds"));
            fade->addWidget(fadeMilliseconds_);
            fade->addWidget(new QLabel(key("dialog.fade.durationUnit")));
            fade->addStretch(1);
            addOption(choice, key("dialog.option.fade"), key("dialog.option.fade.detail"), fadeRow_);
            break;
        }
        case Choice::speed: {
            const double percentage = LengthDialogRules::speedPercentage(item_);
            QWidget* note = nullptr;
            // The one percentage decides both the note and the subtitle, so they cannot disagree.
            // A speed that calls for no note leaves the pointer null, and addOption then adds
            // nothing below the detail text.
            switch (LengthDialogRules::speedNote(percentage)) {
            case LengthDialogRules::SpeedNote::warning:
                note = warningRow(plainText(LengthDialogRules::speedWarning(percentage)), caption);
                note->setObjectName(QStringLiteral("lengthDialog.speedWarning"));
                break;
            case LengthDialogRules::SpeedNote::noInterpolation:
                note = wrappingLabel(key("notice.speedNoInterpolation"), caption, secondary);
                note->setObjectName(QStringLiteral("lengthDialog.speedNote"));
                break;
            case LengthDialogRules::SpeedNote::none: break;
            }
            if (note) note->setContentsMargins(22, 0, 0, 0);
            addOption(choice, key("dialog.option.speed"), plainText(LengthDialogRules::speedSubtitle(percentage)), note);
            break;
        }
        case Choice::tolerance:
            addOption(choice, plainText(LengthDialogRules::toleranceTitle(item_)),
                      plainText(LengthDialogRules::toleranceSubtitle(item_)));
            break;
        case Choice::zizurOrer:
            // A proper name: never translated.
            addOption(choice, QStringLiteral("Zizur Orer"), key("length.option.zizurOrer.subtitle"));
            break;
        }
    }
    // Checking it selects it.
    choiceButtons_.at(Choice::freeze)->setChecked(true);
    return box;
}

// Reached through the radio buttons' toggled signal, so choice_ follows the button that is on.
// Checking a button in code has the same effect as a click.
void LengthDialog::selectChoice(Choice choice) {
    choice_ = choice;
    if (fadeRow_) {
        fadeRow_->setEnabled(choice == Choice::fade);
        // The row's labels have no ink of their own and inherit this palette. Going through paint
        // also stores the new pair of colours, so a later change of appearance keeps the row's
        // active or dimmed look.
        paint(fadeRow_, choice == Choice::fade ? DesignSystem::ink() : DesignSystem::secondaryInk());
    }
    updateDuckOption();
}

// Shows the duck option only for Zizur Orer and only when the state finds speech tracks for the
// item's audio. Hiding the row leaves its tick in place, so going back to that choice brings the
// earlier setting back.
void LengthDialog::updateDuckOption() {
    if (!duckRow_) return;
    const bool speech = state_ && !state_->duckSpeechTrackURLs(item_.audioURL).empty();
    duckRow_->setVisible(choice_ == Choice::zizurOrer && speech);
    fitHeight();
}

// Returns true when the link stood for a copyable value, false when it was passed on to be opened.
// The caller's openExternally takes precedence over the desktop's handler if it is set.
bool LengthDialog::handleCopyLink(const QString& link) {
    const auto copied = LengthDialogRules::copyText(link.toStdString(), item_);
    if (!copied) {
        if (surroundings_.openExternally)
            surroundings_.openExternally(QUrl(link));
        else
            QDesktopServices::openUrl(QUrl(link));
        return false;
    }
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        clipboard->setText(plainText(*copied));
    }
    // The size is taken again because the style sheet with its padding was applied after the first
    // adjustSize. The badge is then centred: in the 480 pixel dialog a badge 100 wide lands at x =
    // 190. Raising it keeps it above the rows it overlaps.
    copiedBadge_->adjustSize();
    copiedBadge_->move((width() - copiedBadge_->width()) / 2, 6);
    copiedBadge_->raise();
    copiedBadge_->show();
    // Each copy hides the badge when its own time is up.
    QTimer::singleShot(copiedBadgeMilliseconds, copiedBadge_, [badge = copiedBadge_] { badge->hide(); });
    return true;
}

// Escape ends up here. The base class would hide the dialog at once, whereas this leaves closing
// to the state, like every other answer.
void LengthDialog::reject() { answerCancel(); }

// A close request from the window system is ignored while the question is open: the dialog stays
// and no answer is sent.
void LengthDialog::closeEvent(QCloseEvent* event) {
    // Only the state closes it; the base class would answer Cancel.
    if (closingForState_)
        event->accept();
    else
        event->ignore();
}

void LengthDialog::stateItemChanged() {
    if (closingForState_) return;
    // A state that no longer exists counts as having no item, so the dialog closes. The
    // conditional yields a temporary optional, which the const reference keeps alive to the end of
    // the function.
    const auto& current = state_ ? state_->lengthDialogItem() : std::nullopt;
    // The same id means the question was only updated, so the dialog stays open with the user's
    // selections and goes on using its own copy of the item.
    if (current && current->id == item_.id) return;
    // Set before done(), so that property changes arriving during the close return early and a
    // late click cannot answer the question that follows.
    closingForState_ = true;
    // The queued call runs after this dialog may have been deleted, so it gets copies and does not
    // capture this. The guarded pointers turn null if the window or the state goes away first.
    QPointer<QWidget> parent = parentWidget();
    QPointer<AppState> state = state_;
    Surroundings surroundings = surroundings_;
    // The result code carries no meaning here; the answer has already reached the state by another
    // path.
    done(QDialog::Accepted);
    if (!parent) return;
    // The answer clears the question before it brings the next; once it is
    // done, a new question gets a new dialog with fresh choices.
    QMetaObject::invokeMethod(
        parent,
        [state, parent, surroundings = std::move(surroundings)] {
            // If the state holds no further question, openLengthDialog finds no item and nothing
            // appears.
            if (state && parent) openLengthDialog(parent, *state, surroundings);
        },
        Qt::QueuedConnection);
}

// Like the other answers, this only informs the state. The dialog disappears once the state
// changes its item and stateItemChanged runs.
void LengthDialog::answerCancel() {
    if (state_ && !closingForState_) state_->cancelLengthDialog();
}

void LengthDialog::answerSkip() {
    if (state_ && !closingForState_) state_->skipLengthMismatch(applyToAll_ && applyToAll_->isChecked());
}

void LengthDialog::answerProceed() {
    // No resolution is passed, because this variant offers no choices, and ducking is off for the
    // same reason.
    if (state_ && !closingForState_)
        state_->resolveLengthMismatch(std::nullopt, applyToAll_ && applyToAll_->isChecked(), false);
}

void LengthDialog::answerContinue() {
    if (!state_ || closingForState_) return;
    const std::string fadeText = fadeMilliseconds_ ? fadeMilliseconds_->text().toStdString() : std::string("500");
    // The tick counts only together with its choice: ticking duck under Zizur Orer and then
    // switching to black sends false, although the hidden box is still checked.
    const bool duck = choice_ == Choice::zizurOrer && duck_ && duck_->isChecked();
    state_->resolveLengthMismatch(LengthDialogRules::selectedResolution(choice_, fadeText, item_),
                                  applyToAll_ && applyToAll_->isChecked(), duck);
}

// Returns null when the state has no question, otherwise the dialog on screen for it. A dialog
// that was closed but not yet deleted is no longer visible, so it is passed over and a new one is
// made.
LengthDialog* openLengthDialog(QWidget* parent, AppState& state, LengthDialog::Surroundings surroundings) {
    const auto& item = state.lengthDialogItem();
    if (!item) return nullptr;
    // The question may already be on screen: the closing dialog and the alerts both bring the next one.
    if (parent)
        for (auto* open : parent->findChildren<LengthDialog*>(Qt::FindDirectChildrenOnly))
            if (open->isVisible() && open->item().id == item->id) return open;
    auto* dialog = new LengthDialog(state, *item, std::move(surroundings), parent);
    // Unlike exec(), open() returns at once, so callers get the pointer while the question is
    // still unanswered.
    dialog->open();
    return dialog;
}

}  // namespace tarvello
