#include "Tarvello/App/Inserts/InsertsAudioUnitManager.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QSignalBlocker>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QFontMetrics>
#include <QtGui/QTextLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Inserts/InsertsAudioUnitPicker.h"
#include "Tarvello/App/Inserts/InsertsBuiltInOnlyNotice.h"
#include "Tarvello/App/Inserts/InsertsSpinner.h"
#include "Tarvello/App/Inserts/InsertsTextStyle.h"
#include "Tarvello/App/Primitives/NativeSearchField.h"

namespace tarvello {

namespace {

constexpr double managerCardRadius = 8;
constexpr double managerBorderOpacity = 0.72;
constexpr int managerTrailingFrame = 214;

std::string managerUnitKey(const AudioUnitID& id) {
    return std::to_string(id.type) + "." + std::to_string(id.subType) + "." + std::to_string(id.manufacturer);
}

bool managerShowsMessage(const DiscoveredAudioUnit& unit) {
    switch (unit.validationStatus) {
    case AudioUnitValidationStatus::failed:
    case AudioUnitValidationStatus::manuallyDisabled:
    case AudioUnitValidationStatus::incompatibleArchitecture:
    case AudioUnitValidationStatus::binaryMissing:
        return unit.validationMessage && !unit.validationMessage->empty();
    default: return false;
    }
}

// The circular busy indicator of the mini size.
// A hairline between two rows of a card.
class ManagerDivider : public QWidget {
public:
    explicit ManagerDivider(double opacity, QWidget* parent = nullptr) : QWidget(parent), opacity_(opacity) {
        setObjectName("inserts.manager.divider");
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), withOpacity(resolve(DesignSystem::hairline(), this), opacity_));
    }

private:
    double opacity_;
};

// The rounded card that holds one group's rows.
class ManagerCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF shape = QRectF(rect()).adjusted(0.35, 0.35, -0.35, -0.35);
        QPainterPath path;
        path.addRoundedRect(shape, managerCardRadius, managerCardRadius);
        painter.fillPath(path, resolve(DesignSystem::surface(), this));
        painter.setPen(QPen(withOpacity(resolve(DesignSystem::hairline(), this), managerBorderOpacity), 0.7));
        painter.drawPath(path);
    }
};

// A failure message of at most two lines; what does not fit ends in an ellipsis.
class ManagerMessage : public QWidget {
public:
    ManagerMessage(QString text, QWidget* parent = nullptr) : QWidget(parent), text_(std::move(text)) {
        setObjectName("inserts.manager.message");
        setFont(insertsTextFont(font(), InsertsTextStyle::caption2));
        setContentsMargins(0, 1, 0, 0);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return 1 + static_cast<int>(lines(width).size()) * lineHeight(); }
    QSize sizeHint() const override { return {200, heightForWidth(200)}; }
    QSize minimumSizeHint() const override { return {0, lineHeight() + 1}; }
    // The lines drawn at a width.
    QStringList lines(int width) const {
        QStringList shown;
        QTextLayout layout(text_, font());
        layout.beginLayout();
        int consumed = 0;
        int lastStart = 0;
        for (int n = 0; n < 2; ++n) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(std::max(width, 1));
            lastStart = line.textStart();
            consumed = line.textStart() + line.textLength();
            shown << text_.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        // A longer message is cut at the second line.
        if (consumed < text_.size() && !shown.isEmpty())
            shown.back() = QFontMetrics(font()).elidedText(text_.mid(lastStart), Qt::ElideRight, std::max(width, 1));
        return shown;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(resolve(DesignSystem::tertiaryInk(), this));
        painter.setFont(font());
        int y = 1;
        for (const QString& line : lines(width())) {
            painter.drawText(QRect(0, y, width(), lineHeight()), Qt::AlignLeading | Qt::AlignVCenter, line);
            y += lineHeight();
        }
    }

private:
    int lineHeight() const { return QFontMetrics(font()).lineSpacing(); }
    QString text_;
};

// A plain button: its label in the accent colour, clickable over its whole frame.
class ManagerPlainButton : public QPushButton {
public:
    explicit ManagerPlainButton(const QString& title) : QPushButton(title) {
        setFlat(true);
        setFont(insertsTextFont(font(), InsertsTextStyle::callout, QFont::Medium));
        setFixedHeight(28);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 2 * 8, 28};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(withOpacity(resolve(DesignSystem::accentInk(), this), isDown() ? 0.6 : 1));
        painter.drawText(QRectF(rect()).adjusted(8, 0, -8, 0), Qt::AlignCenter | Qt::TextSingleLine, text());
    }
};

// What a row shows beyond its name: made again when this changes.
std::string managerRowSignature(const DiscoveredAudioUnit& unit, const std::optional<AudioUnitID>& validating) {
    return unit.manufacturerName + "\x1f" + std::to_string(static_cast<int>(unit.validationStatus)) + "\x1f" +
           unit.validationMessage.value_or("") + "\x1f" + (validating == unit.id() ? "validating" : "");
}

}  // namespace

const char* audioUnitManagerStatusKey(const DiscoveredAudioUnit& unit) {
    switch (unit.validationStatus) {
    case AudioUnitValidationStatus::notChecked: return "inserts.validation.notChecked";
    case AudioUnitValidationStatus::validated: return "inserts.validation.passed";
    case AudioUnitValidationStatus::manuallyEnabled: return "inserts.validation.manual";
    case AudioUnitValidationStatus::manuallyDisabled: return "inserts.validation.manuallyDisabled";
    default: return "";
    }
}

AudioUnitManagerActionButtonStyle::Look AudioUnitManagerActionButtonStyle::look(bool enabled, bool pressed,
                                                                                double hover) {
    Look look;
    look.labelOpacity = enabled ? 0.96 : 0.42;
    look.fillOpacity = pressed ? 1.0 : 0.72 + (0.9 - 0.72) * std::clamp(hover, 0.0, 1.0);
    look.buttonOpacity = enabled ? 1 : 0.46;
    return look;
}

AudioUnitManagerActionButtonBody::AudioUnitManagerActionButtonBody(const QString& title,
                                                                   AudioUnitManagerActionButtonStyle style,
                                                                   QWidget* parent)
    : QPushButton(title, parent), style_(style) {
    setAttribute(Qt::WA_Hover);
    setFlat(true);
    setAutoDefault(false);
    setFont(insertsTextFont(font(), InsertsTextStyle::caption, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

AudioUnitManagerActionButtonStyle::Look AudioUnitManagerActionButtonBody::currentLook() const {
    return AudioUnitManagerActionButtonStyle::look(isEnabled(), isDown(), hover_.value());
}

QSize AudioUnitManagerActionButtonBody::sizeHint() const {
    const QFontMetricsF metrics(font());
    double width = std::ceil(metrics.horizontalAdvance(text())) + 2 * 10;
    if (style_.minWidth) width = std::max(width, *style_.minWidth);
    const double height = std::max(28.0, std::ceil(metrics.height()));
    return {static_cast<int>(std::ceil(width)), static_cast<int>(height)};
}

void AudioUnitManagerActionButtonBody::paintEvent(QPaintEvent*) {
    const auto look = currentLook();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(look.buttonOpacity);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.3, 0.3, -0.3, -0.3), 8, 8);
    painter.fillPath(shape, withOpacity(resolve(DesignSystem::cardFill(), this), look.fillOpacity));
    painter.setPen(QPen(withOpacity(resolve(DesignSystem::hairline(), this), 0.42), 0.55));
    painter.drawPath(shape);
    painter.setPen(withOpacity(resolve(DesignSystem::accentInk(), this), look.labelOpacity));
    painter.setFont(font());
    painter.drawText(QRectF(rect()).adjusted(10, 0, -10, 0), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void AudioUnitManagerActionButtonBody::enterEvent(QEnterEvent* event) {
    isHovering_ = true;
    hover_.setTarget(1, DesignSystem::springSnappy().duration);
    QPushButton::enterEvent(event);
}

void AudioUnitManagerActionButtonBody::leaveEvent(QEvent* event) {
    isHovering_ = false;
    hover_.setTarget(0, DesignSystem::springSnappy().duration);
    QPushButton::leaveEvent(event);
}

InsertsAudioUnitManager::InsertsAudioUnitManager(AudioUnitScanner& scanner, QWidget* parent)
    : QDialog(parent), scanner_(scanner) {
    setObjectName("inserts.manager");
    setWindowModality(Qt::WindowModal);
    setFixedSize(496, 528);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    NativeSearchField::TextBinding binding{[this] { return searchText_; },
                                           [this](const QString& value) { setSearchText(value); }};
    search_ = new NativeSearchField(binding, uiText("inserts.picker.search"), [this] { reject(); });
    search_->setObjectName("inserts.manager.search");
    search_->setFixedHeight(28);
    auto* searchBox = new QHBoxLayout;
    searchBox->setContentsMargins(16, 16, 16, 20);
    searchBox->addWidget(search_);
    root->addLayout(searchBox);

    area_ = new QStackedWidget;
    auto* empty = new InsertsInkLabel(uiText("inserts.picker.empty"), InsertsTextStyle::callout,
                                      DesignSystem::secondaryInk());
    empty->setObjectName("inserts.manager.empty");
    empty->setAlignment(Qt::AlignCenter);
    area_->addWidget(empty);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("inserts.manager.scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    list_ = new QWidget;
    list_->setAutoFillBackground(false);
    groups_ = new QVBoxLayout(list_);
    groups_->setContentsMargins(16, 0, 16, 16);
    groups_->setSpacing(16);
    scroll->setWidget(list_);
    area_->addWidget(scroll);
    root->addWidget(area_, 1);

    root->addWidget(new ManagerDivider(1));
    notice_ = new InsertsBuiltInOnlyNotice(scanner_.defaults());
    notice_->setContentsMargins(16, 10, 16, 0);
    root->addWidget(notice_);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 17);
    footer->setSpacing(8);
    HoldToResetButton::Options hold;
    hold.titleKey = "inserts.validation.checkAll";
    hold.tooltipKey = "hint.holdToCheckAll";
    hold.windowSecondaryStyle = true;
    hold.cornerRadiusOverride = 8;
    hold.controlHeightOverride = 28;
    checkAll_ = new HoldToResetButton(hold, [this] { scanner_.startBulkValidation(); });
    checkAll_->setObjectName("inserts.validation.checkAll");
    footer->addWidget(checkAll_);
    scanSpinner_ = new InsertsSpinner;
    scanSpinner_->setObjectName("inserts.manager.scanning");
    footer->addWidget(scanSpinner_);
    progress_ = new QProgressBar;
    progress_->setObjectName("inserts.manager.progress");
    progress_->setTextVisible(false);
    progress_->setFixedSize(96, 6);
    footer->addWidget(progress_);
    status_ = new InsertsInkLabel(QString(), InsertsTextStyle::caption, DesignSystem::secondaryInk());
    status_->setObjectName("inserts.manager.status");
    footer->addWidget(status_);
    footer->addSpacing(12);
    footer->addStretch(1);
    done_ = new ManagerPlainButton(uiText("action.done"));
    done_->setObjectName("action.done");
    done_->setDefault(true);
    connect(done_, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(done_);
    root->addLayout(footer);

    connect(&scanner_, &AudioUnitScanner::changed, this, [this] { refresh(); });
    refresh();
    search_->setFocus();
}

void InsertsAudioUnitManager::setSearchText(const QString& value) {
    if (value == searchText_) return;
    searchText_ = value;
    // A change from outside reaches the field; the field's own edits are there already.
    if (search_->text() != value) {
        const QSignalBlocker quiet(search_);
        search_->setText(value);
    }
    refresh();
}

QStringList InsertsAudioUnitManager::shownLines() const { return shown_; }

bool InsertsAudioUnitManager::showsEmptyState() const { return area_->currentIndex() == 0; }

QWidget* InsertsAudioUnitManager::row(const AudioUnitID& id) const {
    const auto it = rows_.find(managerUnitKey(id));
    return it == rows_.end() ? nullptr : it->second.widget;
}

QWidget* InsertsAudioUnitManager::group(const char* titleKey) const {
    const auto it = shownGroups_.find(titleKey);
    return it == shownGroups_.end() ? nullptr : it->second;
}

QLabel* InsertsAudioUnitManager::statusLabel() const { return status_; }

void InsertsAudioUnitManager::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(DesignSystem::surface(), this));
}

QWidget* InsertsAudioUnitManager::makeRow(const DiscoveredAudioUnit& unit) {
    auto* row = new QWidget;
    row->setObjectName("inserts.manager.row");
    row->setAccessibleName(QString::fromStdString(unit.name));
    row->setMinimumHeight(52);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 8, 12, 8);
    line->setSpacing(0);

    auto* info = new QVBoxLayout;
    info->setSpacing(2);
    auto* name = new InsertsInkLabel(QString::fromStdString(unit.name), InsertsTextStyle::body, DesignSystem::ink());
    name->setObjectName("inserts.manager.name");
    auto* maker = new InsertsInkLabel(QString::fromStdString(unit.manufacturerName), InsertsTextStyle::caption,
                                      DesignSystem::secondaryInk());
    maker->setObjectName("inserts.manager.maker");
    // Long names give way, so the status and the action stay in view.
    name->setElided(true);
    maker->setElided(true);
    info->addWidget(name);
    info->addWidget(maker);
    if (managerShowsMessage(unit)) info->addWidget(new ManagerMessage(QString::fromStdString(*unit.validationMessage)));
    line->addLayout(info, 1);
    line->addSpacing(12);

    const AudioUnitID id = unit.id();
    auto button = [&](const char* key, std::optional<double> minWidth, auto action) {
        auto* pressed = new AudioUnitManagerActionButtonBody(uiText(key), {minWidth});
        pressed->setObjectName(key);
        connect(pressed, &QPushButton::clicked, this, action);
        return pressed;
    };
    auto statusText = [&] {
        auto* text = new InsertsInkLabel(uiText(audioUnitManagerStatusKey(unit)), InsertsTextStyle::caption,
                                         DesignSystem::secondaryInk());
        text->setObjectName("inserts.manager.statusText");
        text->setFixedWidth(118);
        text->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        line->addWidget(text);
        line->addSpacing(8);
    };
    if (scanner_.validatingUnitID() == id) {
        auto* frame = new QWidget;
        frame->setObjectName("inserts.manager.validating");
        frame->setFixedWidth(managerTrailingFrame);
        auto* centre = new QHBoxLayout(frame);
        centre->setContentsMargins(0, 0, 0, 0);
        centre->addWidget(new InsertsSpinner, 0, Qt::AlignCenter);
        line->addWidget(frame);
        return row;
    }
    switch (unit.validationStatus) {
    case AudioUnitValidationStatus::failed: {
        auto* pair = new QHBoxLayout;
        pair->setSpacing(8);
        pair->addWidget(button("inserts.validation.recheck", std::nullopt, [this, id] { scanner_.startValidation(id); }));
        pair->addWidget(
            button("inserts.validation.useAnyway", std::nullopt, [this, unit] { scanner_.enableManually(unit); }));
        line->addLayout(pair);
        break;
    }
    case AudioUnitValidationStatus::manuallyDisabled:
        statusText();
        line->addWidget(button("inserts.validation.useAnyway", 88, [this, unit] { scanner_.enableManually(unit); }));
        break;
    case AudioUnitValidationStatus::incompatibleArchitecture:
    case AudioUnitValidationStatus::binaryMissing: {
        const char* key = unit.validationStatus == AudioUnitValidationStatus::binaryMissing
                              ? "inserts.validation.cannotLoad"
                              : "inserts.validation.incompatible";
        auto* text = new InsertsInkLabel(uiText(key), InsertsTextStyle::caption, DesignSystem::secondaryInk());
        text->setObjectName(key);
        text->setFixedWidth(managerTrailingFrame);
        text->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
        line->addWidget(text);
        break;
    }
    default:
        statusText();
        line->addWidget(button("inserts.validation.disable", 88, [this, id] { scanner_.disableManually(id); }));
        break;
    }
    return row;
}

QWidget* InsertsAudioUnitManager::makeGroup(const char* titleKey, const std::vector<DiscoveredAudioUnit>& units) {
    auto* group = new QWidget;
    group->setObjectName(titleKey);
    auto* stack = new QVBoxLayout(group);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    auto* title = new InsertsInkLabel(uiText(titleKey), InsertsTextStyle::caption, DesignSystem::secondaryInk(), 0.86,
                                      QFont::DemiBold);
    title->setObjectName("inserts.manager.groupTitle");
    title->setContentsMargins(2, 0, 2, 0);
    stack->addWidget(title);
    shown_ << title->text();
    auto* card = new ManagerCard;
    card->setObjectName("inserts.manager.card");
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (std::size_t i = 0; i < units.size(); ++i) {
        QWidget* unitRow = makeRow(units[i]);
        rows->addWidget(unitRow);
        rows_[managerUnitKey(units[i].id())] = {unitRow, rows, managerRowSignature(units[i], scanner_.validatingUnitID())};
        shown_ << QString::fromStdString(units[i].name);
        if (i + 1 < units.size()) rows->addWidget(new ManagerDivider(managerBorderOpacity));
    }
    stack->addWidget(card);
    shownGroups_[titleKey] = group;
    return group;
}

void InsertsAudioUnitManager::refresh() {
    // Computed afresh on every change: the scanner's order, narrowed by the search.
    const std::string searchText = searchText_.toStdString();
    const auto usable = filterAudioUnits(scanner_.availableUnits(), searchText);
    const auto disabled = filterAudioUnits(scanner_.disabledUnits(), searchText);
    // A check of hundreds of units changes a row or two at a time: while the
    // groups hold the same units in the same order, only the rows whose look
    // changed are made again, so the list keeps its place and its hover and
    // the check is not held up by rebuilding every row.
    std::string structure;
    for (const auto* group : {&usable, &disabled}) {
        structure += "|";
        for (const auto& unit : *group) structure += managerUnitKey(unit.id()) + "\x1f" + unit.name + "\x1e";
    }
    if (listStructure_ && *listStructure_ == structure) {
        for (const auto* group : {&usable, &disabled})
            for (const auto& unit : *group) {
                auto found = rows_.find(managerUnitKey(unit.id()));
                if (found == rows_.end()) continue;
                std::string signature = managerRowSignature(unit, scanner_.validatingUnitID());
                if (found->second.signature == signature) continue;
                QWidget* fresh = makeRow(unit);
                delete found->second.layout->replaceWidget(found->second.widget, fresh);
                found->second.widget->hide();
                found->second.widget->deleteLater();
                found->second.widget = fresh;
                found->second.signature = std::move(signature);
            }
        refreshFooter();
        return;
    }
    listStructure_ = std::move(structure);
    while (QLayoutItem* item = groups_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    shown_.clear();
    rows_.clear();
    shownGroups_.clear();
    if (usable.empty() && disabled.empty()) {
        area_->setCurrentIndex(0);
    } else {
        area_->setCurrentIndex(1);
        if (!usable.empty()) groups_->addWidget(makeGroup("inserts.validation.enabled", usable));
        if (!disabled.empty()) groups_->addWidget(makeGroup("inserts.validation.disabled", disabled));
        groups_->addStretch();
    }
    refreshFooter();
}

void InsertsAudioUnitManager::refreshFooter() {
    const auto& progress = scanner_.bulkValidationProgress();
    checkAll_->setEnabled(scanner_.phase() == AudioUnitScanner::Phase::ready && !progress);
    const bool scanning = scanner_.phase() == AudioUnitScanner::Phase::scanning;
    scanSpinner_->setVisible(!progress && scanning);
    progress_->setVisible(progress.has_value());
    status_->setVisible(progress || !scanning);
    if (progress) {
        // A check of nothing still draws an empty bar, never a busy one.
        progress_->setRange(0, std::max(progress->total, 1));
        progress_->setValue(std::clamp(progress->done, 0, std::max(progress->total, 1)));
        status_->setText(scanner_.isBulkValidationPaused()
                             ? uiText("inserts.validation.pausedForEditor")
                             : QString::fromStdString(localizedFormat(
                                   "inserts.validation.checkAllProgress",
                                   {static_cast<std::int64_t>(progress->done), static_cast<std::int64_t>(progress->total)})));
        return;
    }
    const auto all = static_cast<std::int64_t>(scanner_.units().size());
    const auto disabledCount = static_cast<std::int64_t>(scanner_.disabledUnits().size());
    status_->setText(QString::fromStdString(disabledCount > 0
                                                ? localizedFormat("inserts.scan.countWithDisabled", {all, disabledCount})
                                                : localizedFormat("inserts.scan.count", {all})));
}

}  // namespace tarvello
