/*
 * Lays a check box and a word-wrapping label in one row and turns a left click released on the
 * label into a click of the box. The text is HTML with the secondary colour written into it, so it
 * is built anew at a palette change. Both size hints take their height from heightForWidth(), and
 * a resize that alters that height tells the surrounding layout.
 */
#include "Tarvello/App/NameShift/NameShiftCheckLine.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QResizeEvent>

#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

NameShiftCheckLine::NameShiftCheckLine(const QString& title, const QString& secondary, const QString& help,
                                       QWidget* parent)
    : QWidget(parent), title_(title), secondary_(secondary), box_(new QCheckBox(this)), label_(new QLabel(this)) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(6);
    line->addWidget(box_, 0, Qt::AlignTop);
    line->addWidget(label_, 1);
    label_->setWordWrap(true);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setTextFormat(Qt::RichText);
    label_->setCursor(Qt::PointingHandCursor);
    label_->installEventFilter(this);
    box_->setAccessibleName(secondary.isEmpty() ? title : title + QStringLiteral(" ") + secondary);
    box_->setAccessibleDescription(help);
    box_->setToolTip(help);
    label_->setToolTip(help);
    // The box speaks for the line; the label would only say it again.
    label_->setAccessibleName(QStringLiteral(" "));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    showText();
}

void NameShiftCheckLine::showText() {
    // The label reads rich text, so both parts are escaped; a title such as "A <b>" would
    // otherwise lose characters to markup.
    QString text = title_.toHtmlEscaped();
    if (!secondary_.isEmpty())
        text += QStringLiteral("&nbsp;&nbsp;<span style=\"color:%1\">%2</span>")
                    .arg(DesignSystem::secondaryInk().current().name(), secondary_.toHtmlEscaped());
    label_->setText(text);
}

bool NameShiftCheckLine::hasHeightForWidth() const { return true; }

int NameShiftCheckLine::heightForWidth(int width) const {
    // With a width of 200, a box 20 wide and a spacing of 6 the label gets 174; the floor of 1
    // covers widths smaller than the box.
    const int labelWidth = std::max(1, width - box_->sizeHint().width() - layout()->spacing());
    return std::max(box_->sizeHint().height(), label_->heightForWidth(labelWidth));
}

QSize NameShiftCheckLine::sizeHint() const {
    // Measures the plain words, not the markup. Escaping leaves no "<" of the title, so one in the
    // label's text means the secondary part is there.
    const int natural = box_->sizeHint().width() + layout()->spacing() +
                        label_->fontMetrics().horizontalAdvance(label_->text().contains('<') ? title_ + "  " + secondary_ : title_) + 2;
    return {natural, heightForWidth(width() > 0 ? width() : natural)};
}

QSize NameShiftCheckLine::minimumSizeHint() const {
    return {box_->sizeHint().width() + layout()->spacing() + 40, sizeHint().height()};
}

void NameShiftCheckLine::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A width that wraps the label otherwise asks for another height.
    if (heightForWidth(event->size().width()) != heightForWidth(event->oldSize().width())) updateGeometry();
}

bool NameShiftCheckLine::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_ && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // A release outside the label does nothing, so a press can be cancelled by dragging away.
        if (mouse->button() == Qt::LeftButton && box_->isEnabled() && label_->rect().contains(mouse->position().toPoint())) {
            box_->click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void NameShiftCheckLine::changeEvent(QEvent* event) {
    // The secondary colour follows the appearance.
    if (event->type() == QEvent::PaletteChange) showText();
    QWidget::changeEvent(event);
}

}  // namespace tarvello
