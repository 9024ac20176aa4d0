/*
 * Builds the widgets a settings pane is stacked from and keeps their colors and heights current.
 * Rows go into a group, which adds the dividers and provides the card behind them; titles, groups
 * and footnotes go into the pane's vertical stack. Layout requests, resizes and shows make the
 * pane measure that stack and pass a changed height to its callback. Text colors live in widget
 * palettes and are resolved again from changeEvent, while plain fills and hairlines are resolved
 * at each paint.
 */
#include "Tarvello/App/Settings/SettingsLayout.h"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Design/PlumageField.h"
#include "Tarvello/App/Settings/SettingsRules.h"

namespace tarvello {

namespace {

// These three are shared by several widgets: the divider and the footnote derive their left edge
// from them, so changing the padding or inset in one place keeps the text aligned.
constexpr int kCardRadius = 10;
constexpr int kCardPadding = 8;
constexpr int kRowInset = 16;

// Sets only what differs, so that the palette change it causes ends here.
void setLabelColor(QWidget* label, const PaletteColor& color) {
    const QColor wanted = resolve(color, label);
    if (label->palette().color(QPalette::WindowText) == wanted) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, wanted);
    label->setPalette(palette);
}

// The desktop turning dark or light changes the application's palette.
bool appearanceMayHaveChanged(const QEvent* event) {
    return event->type() == QEvent::DynamicPropertyChange || event->type() == QEvent::ParentChange ||
           event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange;
}

}  // namespace

QString hostTempoText(double beatsPerMinute, const QLocale& locale) {
    const HostTempoDisplay shown = hostTempoDisplay(beatsPerMinute);
    // Works on a copy because the caller's locale is const. In an English locale a value of 1234.5
    // with one fraction digit reads "1234.5", not "1,234.5".
    QLocale plain = locale;
    plain.setNumberOptions(plain.numberOptions() | QLocale::OmitGroupSeparator);
    return plain.toString(shown.value, 'f', shown.fractionDigits);
}

SettingsTabLayout::SettingsTabLayout(QWidget* parent) : QWidget(parent), stack_(new QVBoxLayout(this)) {
    stack_->setContentsMargins(8, 8, 8, 8);
    stack_->setSpacing(0);
    // The pane takes its ideal height; its width follows the window.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Wrapped footnotes get taller as the pane gets narrower, so the fixed height has to be asked
    // for per width.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAutoFillBackground(false);
}

void SettingsTabLayout::addWidget(QWidget* widget) { stack_->addWidget(widget); }

bool SettingsTabLayout::event(QEvent* event) {
    // The base class handles the event first; its result is returned unchanged, as measuring
    // doesn't consume the event.
    const bool handled = QWidget::event(event);
    switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::Resize:
        case QEvent::Show:
            measure();
            break;
        default:
            break;
    }
    return handled;
}

void SettingsTabLayout::measure() {
    // Brings a pending layout up to date, so the heights read next include rows just added or
    // changed.
    stack_->activate();
    // Height for width counts only when some item wraps and the pane already has a width;
    // otherwise the size hint has to do.
    const int height = stack_->hasHeightForWidth() && width() > 0 ? stack_->heightForWidth(width())
                                                                   : stack_->sizeHint().height();
    // An unchanged height stays silent. A listener that resizes the window in response brings
    // another Resize here, and this check ends that loop once the height settles. The first
    // measurement is reported whatever its value, because the optional is still empty.
    if (measuredHeight_ == height) return;
    // Stored before the callback runs, so a nested measurement compares with the new height.
    measuredHeight_ = height;
    if (onHeightChanged) onHeightChanged(measuredHeight_);
}

void SettingsTabLayout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(DesignSystem::surface(), this));
}

SettingsSectionTitle::SettingsSectionTitle(std::string key, bool addsTopSpacing, QWidget* parent)
    : QLabel(QString::fromStdString(localized(key)), parent) {
    // Keeps Qt from guessing rich text, so markup characters in a translation are shown literally.
    setTextFormat(Qt::PlainText);
    QFont titleFont = font();
    titleFont.setPixelSize(11);
    titleFont.setWeight(QFont::DemiBold);
    setFont(titleFont);
    setAlignment(Qt::AlignCenter);
    setContentsMargins(0, addsTopSpacing ? 12 : 0, 0, 4);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setLabelColor(this, DesignSystem::secondaryInk());
}

void SettingsSectionTitle::changeEvent(QEvent* event) {
    if (appearanceMayHaveChanged(event))
        setLabelColor(this, DesignSystem::secondaryInk());
    QLabel::changeEvent(event);
}

SettingsRow::SettingsRow(QWidget* parent) : QWidget(parent), content_(new QHBoxLayout(this)) {
    content_->setContentsMargins(kRowInset, 10, kRowInset, 10);
    content_->setSpacing(8);
    content_->setAlignment(Qt::AlignVCenter | Qt::AlignLeading);
    // With 10 points of margin above and below, 18 remain for the content; taller content makes
    // the row grow.
    setMinimumHeight(38);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // The row draws no text itself: child widgets inherit this text color unless they set their
    // own.
    setLabelColor(this, DesignSystem::ink());
}

void SettingsRow::changeEvent(QEvent* event) {
    if (appearanceMayHaveChanged(event)) setLabelColor(this, DesignSystem::ink());
    QWidget::changeEvent(event);
}

SettingsRowDivider::SettingsRowDivider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SettingsRowDivider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Fills only the upper half point of the one-point widget. At a width of 300 the line runs
    // from 16 to 300, indented on the left only.
    painter.fillRect(QRectF(kRowInset, 0, width() - kRowInset, 0.5), resolve(DesignSystem::hairline(), this));
}

SettingsGroup::SettingsGroup(bool magicAura, QWidget* parent)
    : QWidget(parent), magicAura_(magicAura), rows_(new QVBoxLayout(this)) {
    // The padding lies outside the card, so neighbouring groups stand 16 points apart.
    rows_->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    rows_->setSpacing(0);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    if (magicAura_) {
        // A child of the group but not in its layout, so it takes no room among the rows;
        // resizeEvent has to place it. Lowering it keeps the rows visible on top.
        plumage_ = new PlumageField(kCardRadius, PlumageReadabilityProfile::splitControls, this);
        plumage_->lower();
        auto* shadow = new QGraphicsDropShadowEffect(this);
        // Taking the front color requires a spectrum with at least one entry.
        QColor glow = DesignSystem::magicSpectrum().front();
        glow.setAlphaF(0.14f);
        shadow->setColor(glow);
        shadow->setOffset(0, 1);
        shadow->setBlurRadius(4);
        // The widget takes ownership of the effect, and the effect applies to the whole group,
        // rows included.
        setGraphicsEffect(shadow);
    }
}

void SettingsGroup::addRow(SettingsRow* row) {
    // The divider goes in before each row except the first, so three rows give row, divider, row,
    // divider, row and none trails at the end.
    if (rowCount_ > 0) rows_->addWidget(new SettingsRowDivider(this));
    rows_->addWidget(row);
    ++rowCount_;
}

void SettingsGroup::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (plumage_) {
        // Same rectangle as the card in paintEvent: a group 300 wide gets a background 284 wide,
        // starting at 8.
        plumage_->setGeometry(rect().adjusted(kCardPadding, kCardPadding, -kCardPadding, -kCardPadding));
        plumage_->lower();
    }
}

void SettingsGroup::paintEvent(QPaintEvent*) {
    // The plumage child already fills the card area, so the plain card is skipped.
    if (plumage_) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(kCardPadding, kCardPadding, -kCardPadding, -kCardPadding);
    QPainterPath path;
    path.addRoundedRect(card, kCardRadius, kCardRadius);
    painter.fillPath(path, resolve(DesignSystem::cardFill(), this));
}

SettingsFootnote::SettingsFootnote(std::string key, std::optional<int> reservedLines, QWidget* parent)
    : QLabel(QString::fromStdString(localized(key)), parent), reservedLines_(reservedLines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QFont noteFont = font();
    noteFont.setPixelSize(12);
    setFont(noteFont);
    setAlignment(Qt::AlignLeading | Qt::AlignTop);
    // Lines up with the row content inside the card: card padding plus row inset.
    setContentsMargins(kCardPadding + kRowInset, 0, kCardPadding + kRowInset, 12);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    setLabelColor(this, DesignSystem::secondaryInk());
    // Comes last because the height is computed from the font and margins set above.
    applyReservedLines();
}

void SettingsFootnote::applyReservedLines() {
    if (!reservedLines_) return;
    // Zero or negative counts reserve one line. With a line spacing of 15, two lines give 30 plus
    // the bottom margin of 12, so 42; longer text doesn't enlarge the label.
    const int lines = std::max(*reservedLines_, 1);
    const QMargins margins = contentsMargins();
    setFixedHeight(fontMetrics().lineSpacing() * lines + margins.top() + margins.bottom());
}

void SettingsFootnote::changeEvent(QEvent* event) {
    if (appearanceMayHaveChanged(event))
        setLabelColor(this, DesignSystem::secondaryInk());
    // The reserved height is a multiple of the line spacing, so a new font needs it computed
    // again.
    if (event->type() == QEvent::FontChange) applyReservedLines();
    QLabel::changeEvent(event);
}

}  // namespace tarvello
