#include "Tarvello/App/QuickDrop/MiniQuickDropControls.h"

#include "Tarvello/App/State/AppState.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QDateTime>
#include <QtCore/QVariantAnimation>
#include <QtGui/QFontMetricsF>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/QuickDrop/QuickDropLooks.h"

namespace tarvello {

namespace {

QColor white(double alpha) {
    QColor colour(Qt::white);
    colour.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return colour;
}

QColor black(double alpha) {
    QColor colour(Qt::black);
    colour.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return colour;
}

double textWidth(const QString& text, double size, QFont::Weight weight, const QWidget* widget) {
    return QFontMetricsF(quickDropFont(size, weight, widget)).horizontalAdvance(text);
}

}  // namespace

QFont quickDropFont(double pixelSize, QFont::Weight weight, const QWidget* widget) {
    QFont font = widget ? widget->font() : QApplication::font();
    // Point sizes at 72 per inch of the logical resolution give fractional pixel sizes.
    const double dpi = widget ? widget->logicalDpiY() : 96.0;
    font.setPointSizeF(std::max(1.0, pixelSize * 72.0 / (dpi > 0 ? dpi : 96.0)));
    font.setWeight(weight);
    return font;
}

BaselineLabelView::BaselineLabelView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
}

void BaselineLabelView::apply(const Inputs& inputs) {
    inputs_ = inputs;
    update();
}

double BaselineLabelView::usableWidth() const { return std::min<double>(width(), inputs_.maximumTextWidth); }

double BaselineLabelView::fittedFontSize() const {
    const double usable = usableWidth();
    if (fitted_ && fitted_->text == inputs_.text && fitted_->usableWidth == usable &&
        fitted_->fontSize == inputs_.fontSize && fitted_->minimumFontSize == inputs_.minimumFontSize)
        return fitted_->size;
    const double size = QuickDropLooks::fittedFontSize(usable, inputs_.fontSize, inputs_.minimumFontSize, [this](double s) {
        return textWidth(inputs_.text, s, QFont::DemiBold, this);
    });
    fitted_ = Fitted{inputs_.text, usable, inputs_.fontSize, inputs_.minimumFontSize, size};
    return size;
}

void BaselineLabelView::changeEvent(QEvent* event) {
    // Another face or resolution measures differently.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ScreenChangeInternal) fitted_.reset();
    QWidget::changeEvent(event);
}

void BaselineLabelView::paintEvent(QPaintEvent*) {
    const double usable = usableWidth();
    if (usable <= 0) return;
    const QFont font = quickDropFont(fittedFontSize(), QFont::DemiBold, this);
    const QFontMetricsF metrics(font);
    const QString shown = metrics.elidedText(inputs_.text, Qt::ElideRight, usable);
    const double left = (width() - usable) * 0.5;
    const double x = left + (usable - metrics.horizontalAdvance(shown)) * 0.5;
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    // The soft shadow sits 0.8 below the text.
    painter.setPen(black(0.3 * 0.6));
    painter.drawText(QPointF(x, inputs_.baselineFromTop + 0.8), shown);
    painter.setPen(white(inputs_.textAlpha));
    painter.drawText(QPointF(x, inputs_.baselineFromTop), shown);
}

MiniQuickDropActionButton::MiniQuickDropActionButton(std::string titleKey, bool emphasized, std::function<void()> action,
                                                     QWidget* parent)
    : QAbstractButton(parent), emphasized_(emphasized) {
    setText(QString::fromStdString(localized(titleKey)));
    setFixedSize(116, 26);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    if (action) connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

bool MiniQuickDropActionButton::hitButton(const QPoint& position) const {
    QPainterPath capsule;
    capsule.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    return capsule.contains(QPointF(position));
}

void MiniQuickDropActionButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF capsule = QRectF(rect());
    const double radius = capsule.height() / 2;
    // Clear glass: a faint light wash, brighter while pressed.
    painter.setPen(Qt::NoPen);
    painter.setBrush(white(isDown() ? 0.12 : underMouse() ? 0.09 : 0.06));
    painter.drawRoundedRect(capsule, radius, radius);
    painter.setBrush(black(emphasized_ ? 0.03 : 0.02));
    painter.drawRoundedRect(capsule, radius, radius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(white(0.035), 0.4));
    painter.drawRoundedRect(capsule.adjusted(0.2, 0.2, -0.2, -0.2), radius - 0.2, radius - 0.2);

    const double size = QuickDropLooks::fittedFontSize(capsule.width() - 8, 11.5, 11.5 * 0.78, [this](double s) {
        return textWidth(text(), s, QFont::Medium, this);
    });
    const QFont font = quickDropFont(size, QFont::Medium, this);
    painter.setFont(font);
    painter.setPen(white(0.74));
    const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, capsule.width() - 8);
    painter.drawText(capsule, Qt::AlignCenter, shown);
}

HoldToResetButton* makeMiniQuickDropHoldToResetButton(std::function<void()> action, QWidget* parent) {
    HoldToResetButton::Options options;
    options.titleKey = "action.reset";
    options.tooltipKey = AppState::resetTooltipKey();
    options.isEnabled = true;
    options.transparentBackground = true;
    options.fixedWidth = 116;
    options.compactPoeticStyle = true;
    return new HoldToResetButton(options, std::move(action), parent);
}

double PoeticProcessGlyph::systemReferenceTime() {
    static const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return static_cast<double>(reference.msecsTo(QDateTime::currentDateTimeUtc())) / 1000.0;
}

PoeticProcessGlyph::PoeticProcessGlyph(QWidget* parent, ReferenceClock clock) : QWidget(parent), clock_(std::move(clock)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    ticker_.setTimerType(Qt::PreciseTimer);
    ticker_.setInterval(1000 / 30);
    ticker_.callOnTimeout(this, &PoeticProcessGlyph::tick);
}

double PoeticProcessGlyph::breathingScaleNow() const {
    const bool breathes = phase_ != MiniDropPhase::success && phase_ != MiniDropPhase::processing;
    if (!breathes) return 1.0;
    return QuickDropLooks::breathingScale(QuickDropLooks::breathingValue(clock_ ? clock_() : 0, reduceMotion_));
}

void PoeticProcessGlyph::tick() {
    // A breath moves the symbol's edge by a fraction of a pixel per tick: a
    // tick repaints only once the edge has moved by a visible step.
    constexpr double symbolRadius = 10;
    constexpr double visibleStep = 1.0 / 32;
    const double moved = std::abs(breathingScaleNow() - paintedScale_) * symbolRadius * devicePixelRatioF();
    if (moved >= visibleStep) update();
}

void PoeticProcessGlyph::configure(MiniDropPhase phase, double progress, bool reduceMotion) {
    const bool changed = phase != phase_ || progress != progress_ || reduceMotion != reduceMotion_;
    phase_ = phase;
    reduceMotion_ = reduceMotion;
    if (progress != progress_) {
        progress_ = progress;
        if (progressAnimation_) progressAnimation_->stop();
        if (reduceMotion_) {
            shownProgress_ = progress;
        } else {
            auto* animation = new QVariantAnimation(this);
            animation->setStartValue(shownProgress_);
            animation->setEndValue(progress);
            animation->setDuration(240);
            animation->setEasingCurve(QEasingCurve::OutCubic);
            connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
                shownProgress_ = value.toDouble();
                update();
            });
            progressAnimation_ = animation;
            animation->start(QAbstractAnimation::DeleteWhenStopped);
        }
    }
    if (QuickDropLooks::glyphTicks(phase_, reduceMotion_)) {
        if (!ticker_.isActive()) ticker_.start();
    } else {
        ticker_.stop();
    }
    if (changed) update();
}

void PoeticProcessGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    const QRectF frame((width() - side) / 2, (height() - side) / 2, side, side);
    const double line = 5.5;
    const QRectF ring = frame.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    const QPointF centre = frame.center();

    auto strokeRing = [&](const QBrush& brush, double arc) {
        QPen pen(brush, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        if (arc >= 1) painter.drawEllipse(ring);
        // From twelve o'clock, clockwise.
        else painter.drawArc(ring, 90 * 16, -static_cast<int>(std::lround(arc * 360 * 16)));
    };
    strokeRing(white(QuickDropLooks::trackOpacity(phase_)), 1);
    const double arc = QuickDropLooks::arcLength(phase_, phase_ == MiniDropPhase::success ? 1 : shownProgress_);
    if (phase_ == MiniDropPhase::success) {
        strokeRing(white(0.96), 1);
    } else if (arc > 0) {
        QLinearGradient gradient(frame.topLeft(), frame.bottomRight());
        gradient.setColorAt(0, white(0.78));
        gradient.setColorAt(1, white(0.99));
        strokeRing(QBrush(gradient), arc);
    }

    const double scale = breathingScaleNow();
    paintedScale_ = scale;
    painter.translate(centre);
    painter.scale(scale, scale);
    auto pen = [&](double width, double alpha) {
        QPen symbol(white(alpha), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(symbol);
        painter.setBrush(Qt::NoBrush);
    };
    switch (phase_) {
        case MiniDropPhase::idle: {
            pen(2.3, 0.9);
            painter.drawLine(QPointF(0, -8), QPointF(0, 8));
            painter.drawPolyline(QPolygonF({QPointF(-6.5, 1.5), QPointF(0, 8), QPointF(6.5, 1.5)}));
            break;
        }
        case MiniDropPhase::waitingForAudio: {
            pen(2.0, 0.91);
            const double heights[] = {4, 9, 15, 19, 13, 7, 11, 5};
            for (int i = 0; i < 8; ++i) {
                const double x = -8.75 + i * 2.5;
                painter.drawLine(QPointF(x, -heights[i] / 2), QPointF(x, heights[i] / 2));
            }
            break;
        }
        case MiniDropPhase::waitingForVideo: {
            pen(1.8, 0.91);
            const QRectF body(-8, -9, 16, 18);
            painter.drawRoundedRect(body, 2, 2);
            painter.drawLine(QPointF(-4, -9), QPointF(-4, 9));
            painter.drawLine(QPointF(4, -9), QPointF(4, 9));
            for (double y : {-5.0, 0.0, 5.0}) {
                painter.drawPoint(QPointF(-6, y));
                painter.drawPoint(QPointF(6, y));
            }
            break;
        }
        case MiniDropPhase::success: {
            pen(3.0, 0.98);
            painter.drawPolyline(QPolygonF({QPointF(-7.5, 0.5), QPointF(-2.5, 6), QPointF(8, -6.5)}));
            break;
        }
        case MiniDropPhase::processing: break;
    }
}

}  // namespace tarvello
