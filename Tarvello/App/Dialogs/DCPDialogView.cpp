/*
 * Shows the sheet that gathers the title, kind, language and territory of a package and hands them
 * to the application state. The item in AppState leads: while its id matches the item the sheet
 * was opened with, the sheet shows its preflight result and late warnings, and once it is cleared
 * or replaced the sheet closes itself. Edits and state changes all end in refresh, which derives
 * the rows, the preview name and the create button anew. Cancelling and creating both close the
 * sheet by clearing the state's item, and closingForState_ keeps that from running twice.
 */
#include "Tarvello/App/Dialogs/DCPDialogView.h"

#include <stdexcept>

#include <QtGui/QCloseEvent>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Primitives/NamedPopUp.h"
#include "Tarvello/App/Primitives/PlainText.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Vadezi/DCP/DCPChoices.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"

namespace tarvello {
namespace {

QString sheetText(const char* key) { return QString::fromStdString(localized(key)); }

constexpr int sheetWidth = 560;
constexpr int padding = 16;

QFont captionFont(const QWidget* widget) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// The parent must not be null: its font gives the caption's size, and the colour is resolved for
// it.
QLabel* caption(const QString& content, const PaletteColor& colour, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(captionFont(parent));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, resolve(colour, parent));
    label->setPalette(palette);
    return label;
}

void addPickerRow(QGridLayout* grid, int row, const char* labelKey, QComboBox* picker, QWidget* parent) {
    picker->setMaximumWidth(240);
    auto* label = new QLabel(sheetText(labelKey), parent);
    label->setBuddy(picker);
    grid->addWidget(label, row, 0);
    grid->addWidget(picker, row, 1, Qt::AlignLeading);
}

}  // namespace

DCPDialogView::DCPDialogView(AppState& state, DCPDialogItem item, std::shared_ptr<Defaults> defaults,
                             std::optional<std::string> regionCode, QWidget* parent)
    : QDialog(parent), state_(&state), item_(std::move(item)), defaults_(std::move(defaults)) {
    setObjectName(QStringLiteral("dcpDialog"));
    setWindowTitle(sheetText("vadezi.dcp.sheet.title"));
    setWindowModality(Qt::WindowModal);
    // Comes first because the lines below fill the widgets it makes. Its signal connections
    // already exist by then, so setting the title or a picker can run refresh, which reads all of
    // them.
    build();
    title_->setText(QString::fromStdString(item_.title));
    const std::string language = defaults_ ? DCPLanguageChoice::stored(*defaults_) : std::string("DE");
    const std::string territory = defaults_ ? DCPTerritoryChoice::stored(*defaults_, regionCode)
                                            : DCPTerritoryChoice::resolved(std::nullopt, regionCode);
    // A code that is not in the picker would give index -1, which clears the selection and makes
    // languageCode() return an empty string. The same holds for the territory.
    language_->setCurrentIndex(language_->findData(QString::fromStdString(language)));
    territory_->setCurrentIndex(territory_->findData(QString::fromStdString(territory)));
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("dcpDialogItem")) stateItemChanged();
    });
    // Needed even after the calls above: an empty title or an unchanged picker index sends no
    // signal.
    refresh();
}

void DCPDialogView::build() {
    setFixedWidth(sheetWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(padding, padding, padding, padding);
    column->setSpacing(12);

    auto* headline = new QLabel(sheetText("vadezi.dcp.sheet.title"), this);
    QFont headlineFont = font();
    headlineFont.setBold(true);
    headline->setFont(headlineFont);
    column->addWidget(headline);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    title_ = new QLineEdit(this);
    title_->setObjectName(QStringLiteral("dcpTitle"));
    title_->setMinimumWidth(260);
    grid->addWidget(new QLabel(sheetText("vadezi.dcp.sheet.name"), this), 0, 0);
    grid->addWidget(title_, 0, 1);
    kind_ = new NamedPopUp(this);
    // The enum value travels as an int in the item data, and contentKind() casts it back, so the
    // order of the entries is free to change.
    kind_->addItem(sheetText("vadezi.dcp.kind.advertisement"), int(DCPContentKind::advertisement));
    kind_->addItem(sheetText("vadezi.dcp.kind.trailer"), int(DCPContentKind::trailer));
    kind_->addItem(sheetText("vadezi.dcp.kind.short"), int(DCPContentKind::short_));
    addPickerRow(grid, 1, "vadezi.dcp.sheet.kind", kind_, this);
    language_ = new NamedPopUp(this);
    for (const DCPLanguageChoice& choice : DCPLanguageChoice::all())
        language_->addItem(QString::fromStdString(choice.displayName() + " — " + choice.dcpNameCode),
                           QString::fromStdString(choice.dcpNameCode));
    addPickerRow(grid, 2, "vadezi.dcp.sheet.language", language_, this);
    territory_ = new NamedPopUp(this);
    for (const std::string& code : DCPTerritoryChoice::all())
        territory_->addItem(QString::fromStdString(DCPTerritoryChoice::displayName(code) + " — " + code),
                            QString::fromStdString(code));
    addPickerRow(grid, 3, "vadezi.dcp.sheet.territory", territory_, this);
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    checkingRow_ = new QWidget(this);
    {
        auto* row = new QHBoxLayout(checkingRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        auto* busy = new QProgressBar(checkingRow_);
        // An empty range turns the bar into a busy indicator without a percentage.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedSize(48, 8);
        row->addWidget(busy);
        row->addWidget(caption(sheetText("vadezi.dcp.sheet.checking"), DesignSystem::secondaryInk(), checkingRow_));
        row->addStretch();
    }
    column->addWidget(checkingRow_);

    resolutionRow_ = new QWidget(this);
    {
        auto* row = new QHBoxLayout(resolutionRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(caption(sheetText("vadezi.dcp.sheet.resolution"), DesignSystem::secondaryInk(), resolutionRow_));
        resolution_ = caption({}, DesignSystem::secondaryInk(), resolutionRow_);
        row->addWidget(resolution_);
        row->addStretch();
    }
    column->addWidget(resolutionRow_);
    // Said before the folder is asked for, so that one with room can be chosen.
    space_ = caption({}, DesignSystem::secondaryInk(), this);
    space_->setObjectName(QStringLiteral("dcpSpace"));
    space_->setWordWrap(true);
    column->addWidget(space_);

    // Stays empty here; refresh fills it with one row per finding.
    findings_ = new QVBoxLayout;
    findings_->setSpacing(4);
    column->addLayout(findings_);

    auto* previewBox = new QFrame(this);
    previewBox->setObjectName(QStringLiteral("dcpPreviewBox"));
    previewBox->setStyleSheet(QStringLiteral("#dcpPreviewBox { background: %1; border-radius: 6px; }")
                                  .arg(resolve(DesignSystem::quietFill(), this).name(QColor::HexArgb)));
    {
        auto* box = new QVBoxLayout(previewBox);
        box->setContentsMargins(8, 8, 8, 8);
        box->setSpacing(2);
        box->addWidget(caption(sheetText("vadezi.dcp.sheet.preview"), DesignSystem::secondaryInk(), previewBox));
        preview_ = new QLabel(previewBox);
        preview_->setTextFormat(Qt::PlainText);
        preview_->setObjectName(QStringLiteral("dcpPreviewName"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(captionFont(this).pointSizeF());
        preview_->setFont(mono);
        preview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        box->addWidget(preview_);
    }
    column->addWidget(previewBox);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(sheetText("action.cancel"), this);
    cancel_->setAutoDefault(false);
    create_ = new QPushButton(sheetText("vadezi.dcp.sheet.create"), this);
    create_->setDefault(true);
    // refresh enables it once there is a preflight result and a title.
    create_->setEnabled(false);
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    column->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &DCPDialogView::cancel);
    connect(create_, &QPushButton::clicked, this, &DCPDialogView::create);
    // Connected last: adding the first entry to a picker already changes its index, and refresh
    // would then run before the preview label and the buttons exist.
    connect(title_, &QLineEdit::textChanged, this, &DCPDialogView::refresh);
    for (QComboBox* picker : {kind_, language_, territory_})
        connect(picker, &QComboBox::currentIndexChanged, this, &DCPDialogView::refresh);
}

// The state's item if it is still the one this sheet was opened for, else null. A different id
// counts as gone. Don't keep the pointer across a change of dcpDialogItem; take a copy with
// liveItem() instead.
const DCPDialogItem* DCPDialogView::ownStateItem() const {
    if (!state_) return nullptr;
    const auto& current = state_->dcpDialogItem();
    return current && current->id == item_.id ? &*current : nullptr;
}

DCPDialogItem DCPDialogView::liveItem() const {
    if (const DCPDialogItem* own = ownStateItem()) return *own;
    return item_;
}

// Prefers the state's result, which can arrive while the sheet is open, and falls back on the item
// given at construction.
const std::optional<DCPPreflightResult>& DCPDialogView::currentPreflight() const {
    if (const DCPDialogItem* own = ownStateItem()) return own->preflight;
    return item_.preflight;
}

// Preflight warnings come first, then the late ones. Late warnings are read from the state's item
// alone, and are listed even before a preflight result is there.
std::vector<std::string> DCPDialogView::warningMessages() const {
    std::vector<std::string> messages;
    if (const auto& preflight = currentPreflight())
        for (const DCPPreflightFinding& finding : preflight->findings)
            if (finding.severity == DCPPreflightSeverity::warning) messages.push_back(finding.message);
    if (const DCPDialogItem* own = ownStateItem())
        for (const std::string& late : own->nachgereichteWarnungen) messages.push_back(late);
    return messages;
}

std::vector<std::string> DCPDialogView::noteMessages() const {
    std::vector<std::string> messages;
    if (const auto& preflight = currentPreflight())
        for (const DCPPreflightFinding& finding : preflight->findings)
            if (finding.severity == DCPPreflightSeverity::note) messages.push_back(finding.message);
    return messages;
}

QString DCPDialogView::titleText() const { return title_->text(); }
std::string DCPDialogView::languageCode() const { return language_->currentData().toString().toStdString(); }
std::string DCPDialogView::territoryCode() const { return territory_->currentData().toString().toStdString(); }
DCPContentKind DCPDialogView::contentKind() const { return DCPContentKind(kind_->currentData().toInt()); }

// Works before the preflight is done: without a placement the name uses flat and 2K, and refresh
// corrects it when the result arrives. The date is a parameter, so a caller can fix it to get a
// repeatable name.
std::string DCPDialogView::previewName(std::chrono::system_clock::time_point now) const {
    const auto& preflight = currentPreflight();
    const DCPContainerPlacement* placement = preflight && preflight->placement ? &*preflight->placement : nullptr;
    DCPCompositionName name;
    name.title = titleText().toStdString();
    name.contentKind = contentKind();
    name.version = 1;
    name.aspect = placement ? placement->aspect : DCPAspect::flat;
    name.resolution = placement ? placement->resolution() : DCPResolution::twoK;
    name.audioLanguage = languageCode();
    name.subtitleLanguage = "XX";
    name.territory = territoryCode();
    name.layout = item_.layout;
    name.date = now;
    return name.string();
}

std::string DCPDialogView::resolutionText(const DCPContainerPlacement& placement) {
    return std::string(rawValue(placement.resolution())) + " · " + std::to_string(placement.containerWidth) + " × " +
           std::to_string(placement.containerHeight);
}

// Safe to repeat: it derives everything from the widgets and the current item, and runs on each
// keystroke in the title as well as on each change of the state's item.
void DCPDialogView::refresh() {
    const auto& preflight = currentPreflight();
    checkingRow_->setVisible(!preflight);
    const bool placed = preflight && preflight->placement;
    resolutionRow_->setVisible(placed);
    if (placed) resolution_->setText(QString::fromStdString(resolutionText(*preflight->placement)));
    // Empty until choicesFor can build a full set of choices, so the line stays hidden while
    // checking and for a frame rate that cannot be used.
    const auto space = requiredSpace();
    space_->setVisible(space.has_value());
    if (space)
        space_->setText(QString::fromStdString(localizedFormat(
            "vadezi.dcp.sheet.space", {TarvelloTemporaryWorkspace::formatFileByteCount(*space, currentLanguage())})));

    // Warnings first, in the warning colour; then the notes, which say what the
    // package does to the picture and sound (bars, scaling, resampling).
    std::vector<std::pair<bool, std::string>> lines;
    for (std::string& message : warningMessages()) lines.emplace_back(true, std::move(message));
    for (std::string& message : noteMessages()) lines.emplace_back(false, std::move(message));
    // The rows are rebuilt only when the text or order of the findings changed; typing a title
    // leaves them alone.
    if (lines != shownFindings_) {
        // A layout item does not own its widget, so both are deleted, the widget first because it
        // is reached through the item.
        while (QLayoutItem* row = findings_->takeAt(0)) {
            delete row->widget();
            delete row;
        }
        const QPixmap warningSymbol = style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(12, 12);
        const QPixmap noteSymbol = style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(12, 12);
        for (const auto& [warning, message] : lines) {
            auto* row = new QWidget(this);
            row->setObjectName(warning ? QStringLiteral("dcpWarning") : QStringLiteral("dcpNote"));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(6);
            auto* icon = new QLabel(row);
            icon->setPixmap(warning ? warningSymbol : noteSymbol);
            line->addWidget(icon, 0, Qt::AlignTop);
            QLabel* label = caption(QString::fromStdString(message),
                                    warning ? DesignSystem::amber() : DesignSystem::secondaryInk(), row);
            label->setWordWrap(true);
            line->addWidget(label, 1);
            findings_->addWidget(row);
        }
        shownFindings_ = std::move(lines);
    }

    // A title of spaces counts as empty. The frame rate is not tested here; create() reports an
    // unusable one.
    create_->setEnabled(preflight && !titleText().trimmed().isEmpty());

    const QString name = QString::fromStdString(previewName());
    // The sheet's width less its margins and the 8 points on each side of the preview box: 560 -
    // 32 - 16 = 512. The tooltip carries the name in full. Change this together with the margins
    // in build().
    const int room = sheetWidth - 2 * padding - 16;
    preview_->setText(preview_->fontMetrics().elidedText(name, Qt::ElideMiddle, room));
    preview_->setToolTip(plainToolTip(name));
}

// Runs on every change of the state's item, including those made by cancel() and create().
void DCPDialogView::stateItemChanged() {
    if (closingForState_) return;
    if (ownStateItem()) {
        refresh();
        return;
    }
    // Set before done(), so that a close or reject it sets off passes through and does not start
    // another cancel. deleteLater, not delete, because this runs inside a signal handler and the
    // callers still use the object.
    closingForState_ = true;
    done(QDialog::Rejected);
    deleteLater();
}

void DCPDialogView::cancel() {
    if (closingForState_) return;
    // Clearing the item closes the sheet (stateItemChanged).
    if (ownStateItem()) {
        state_->dcpDialogItem.set(std::nullopt);
        return;
    }
    // The state no longer holds this item, so no change signal would come and the sheet closes
    // itself.
    closingForState_ = true;
    done(QDialog::Rejected);
    deleteLater();
}

// Escape reaches a dialog through reject, so it too clears the state's item.
void DCPDialogView::reject() { cancel(); }

// The pair holds the edit rate and whether the sound has to be conformed by 1001/1000. No value
// means the package cannot be made at this frame rate without a further decision.
std::optional<std::pair<VadeziEditRate, bool>> DCPDialogView::editRateFor(const DCPFrameRateDecision& decision) {
    using Kind = DCPFrameRateDecision::Kind;
    switch (decision.kind()) {
    case Kind::passthrough: return std::pair{decision.passthroughRate(), false};
    // 23.976 is 24000/1001, so playing it at 24 runs it faster by the factor 1.001, and the sound
    // has to follow.
    case Kind::conform23976To24: return std::pair{VadeziEditRate{24, 1}, true};
    case Kind::author25SMPTE: return std::pair{VadeziEditRate{25, 1}, false};
    case Kind::requireConfirmed25To24:
    case Kind::unsupported: return std::nullopt;
    }
    return std::nullopt;
}

// Gathers the widgets and the preflight into one set of values that holds copies, so it outlives
// the sheet. Gives nothing unless picture, placement and a usable edit rate are all there, which
// lets the dereferences below go unchecked. requiredSpace() and create() share it, so the space
// shown is worked out from the same choices.
std::optional<AppState::DCPSheetChoices> DCPDialogView::choicesFor(const DCPDialogItem& live) const {
    if (!live.preflight || !live.preflight->picture || !live.preflight->placement) return std::nullopt;
    const auto rate = editRateFor(live.preflight->frameRateDecision);
    if (!rate) return std::nullopt;
    AppState::DCPSheetChoices choices;
    choices.title = titleText().toStdString();
    choices.contentKind = contentKind();
    choices.language = languageCode();
    choices.territory = territoryCode();
    choices.picture = *live.preflight->picture;
    choices.placement = *live.preflight->placement;
    choices.preflight = *live.preflight;
    choices.editRate = rate->first;
    choices.audioConform1001 = rate->second;
    return choices;
}

// Plans the package as if it were created now, with the third argument left empty, and asks the
// backend how many bytes that plan needs.
std::optional<std::int64_t> DCPDialogView::requiredSpace() const {
    const DCPDialogItem live = liveItem();
    const auto choices = choicesFor(live);
    if (!choices) return std::nullopt;
    return ToolchainDCPBackend::requiredBytes(
        AppState::dcpPlanFor(live, *choices, {}, std::chrono::system_clock::now()));
}

// Closes the sheet first and then starts the work. The order matters: the item is copied, the
// state's item is cleared, and only then are the choices read.
void DCPDialogView::create() {
    if (closingForState_ || !state_) return;
    // A copy, because clearing the state's item below takes the preflight result with it.
    const DCPDialogItem live = liveItem();
    QPointer<AppState> state = state_;
    // stateItemChanged runs within this call and schedules the deletion, but the object and its
    // widgets live until control returns to the event loop, so choicesFor can still read them.
    if (ownStateItem()) state->dcpDialogItem.set(std::nullopt);  // closes the sheet
    if (!live.preflight || !live.preflight->picture || !live.preflight->placement) return;
    std::optional<AppState::DCPSheetChoices> choices = choicesFor(live);
    // Picture and placement were checked just above, so what is missing here is the edit rate.
    if (!choices) {
        state->showNotice(QString::fromStdString(
            localizedFormat("vadezi.dcp.error.frameRate", {live.preflight->picture->nominalFrameRate})));
        return;
    }
    auto task = std::make_shared<TaskHandle>();
    // Registered before the work is handed over, so the session knows the handle from the start.
    state->registerSessionTask(task, {});
    AppState::confirmDCPDialog(state, state->sessionID(), live, std::move(*choices), task);
}

// The window's close button takes the same way as Cancel. The event is ignored because cancel()
// closes the sheet itself; a close that comes while closingForState_ is set goes on to QDialog.
void DCPDialogView::closeEvent(QCloseEvent* event) {
    if (!closingForState_) {
        cancel();
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// Returns null when the state holds no item. The call does not block, and the sheet deletes itself
// after closing, so the caller must not delete it and should not keep a plain pointer to it.
DCPDialogView* openDCPDialog(QWidget* parent, AppState& state) {
    const auto& item = state.dcpDialogItem();
    if (!item) return nullptr;
    std::shared_ptr<Defaults> defaults;
    try {
        defaults = TarvelloTestEnvironment::defaults();
    } catch (const std::runtime_error&) {
        // No settings store: the sheet starts from the built-in choices.
    }
    std::optional<std::string> region;
    // An empty code is passed on as no region, not as an empty string.
    const QString code = QLocale::territoryToCode(QLocale::system().territory());
    if (!code.isEmpty()) region = code.toStdString();
    auto* dialog = new DCPDialogView(state, *item, std::move(defaults), std::move(region), parent);
    dialog->open();
    return dialog;
}

}  // namespace tarvello
