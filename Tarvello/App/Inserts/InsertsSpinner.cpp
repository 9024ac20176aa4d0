#include "Tarvello/App/Inserts/InsertsSpinner.h"

#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

InsertsSpinner::InsertsSpinner(int size, QWidget* parent) : QWidget(parent), turn_(new QVariantAnimation(this)) {
    setFixedSize(size, size);
    turn_->setStartValue(0.0);
    turn_->setEndValue(360.0);
    turn_->setDuration(1000);
    turn_->setLoopCount(-1);
    connect(turn_, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void InsertsSpinner::showEvent(QShowEvent*) { turn_->start(); }

void InsertsSpinner::hideEvent(QHideEvent*) { turn_->stop(); }

void InsertsSpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(resolve(DesignSystem::secondaryInk(), this), 1.6, Qt::SolidLine, Qt::RoundCap));
    const int start = static_cast<int>(-turn_->currentValue().toDouble() * 16);
    painter.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), start, 270 * 16);
}

}  // namespace tarvello
