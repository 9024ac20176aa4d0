#include "Tarvello/App/Primitives/LinkDropFeedback.h"

#include <algorithm>

#include <QtCore/QEvent>
#include <QtCore/QTimer>
#include <QtCore/QVariantAnimation>
#include <QtGui/QPainter>

#include "Tarvello/App/Design/Appearance.h"

namespace tarvello {

namespace {

QEasingCurve easing(const AnimationCurve& curve) {
    QEasingCurve result(QEasingCurve::BezierSpline);
    result.addCubicBezierSegment(QPointF(curve.controlPoints[0], curve.controlPoints[1]),
                                 QPointF(curve.controlPoints[2], curve.controlPoints[3]), QPointF(1, 1));
    return result;
}

}  // namespace

LinkDropFeedback::LinkDropFeedback(QWidget* target, double cornerRadius) : QWidget(target), cornerRadius_(cornerRadius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    reduceMotion_ = prefersReducedMotion();
    if (target) {
        setGeometry(target->rect());
        target->installEventFilter(this);
    }
    raise();
}

bool LinkDropFeedback::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parent() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        raise();
    }
    return QWidget::eventFilter(watched, event);
}

void LinkDropFeedback::setReady(bool ready) {
    if (ready == isReady_) return;
    isReady_ = ready;
    if (ready) {
        pulse(ready_);
    } else {
        ++ready_.generation;  // the running pulse stops
        setGlow(ready_, false, true);
    }
    update();
}

void LinkDropFeedback::setSuccessToken(std::int64_t token) {
    const std::int64_t old = std::exchange(successToken_, token);
    if (startsSuccessPulse(old, token)) pulse(success_);
}

void LinkDropFeedback::pulse(Glow& glow) {
    const std::uint64_t generation = ++glow.generation;
    setGlow(glow, false, false);
    QPointer<LinkDropFeedback> self(this);
    // One turn later, so a drop and its glow never land in the same frame.
    QTimer::singleShot(0, this, [self, &glow, generation] {
        if (!self || glow.generation != generation) return;
        self->setGlow(glow, true, true);
        QTimer::singleShot(glowHoldMilliseconds, self, [self, &glow, generation] {
            if (!self || glow.generation != generation) return;
            self->setGlow(glow, false, true);
        });
    });
}

void LinkDropFeedback::setGlow(Glow& glow, bool on, bool animated) {
    glow.on = on;
    if (glow.animation) glow.animation->stop();
    const double target = on ? 1 : 0;
    if (!animated) {
        glow.level = target;
        update();
        return;
    }
    const AnimationCurve& curve = reduceMotion_ ? DesignSystem::fadeQuick()
                                  : on          ? DesignSystem::glowIn()
                                                : DesignSystem::glowOut();
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(glow.level);
    animation->setEndValue(target);
    animation->setDuration(static_cast<int>(curve.duration * 1000));
    animation->setEasingCurve(easing(curve));
    connect(animation, &QVariantAnimation::valueChanged, this, [this, &glow](const QVariant& value) {
        glow.level = value.toDouble();
        update();
    });
    glow.animation = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void LinkDropFeedback::hideEvent(QHideEvent* event) {
    // Running pulses end with the view; the glows stay as they are.
    ++ready_.generation;
    ++success_.generation;
    QWidget::hideEvent(event);
}

void LinkDropFeedback::paintEvent(QPaintEvent*) {
    const QColor accent = palette().color(QPalette::Highlight);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    auto stroke = [&](QRectF frame, double radius, double width, double opacity) {
        if (opacity <= 0 || width <= 0) return;
        const double inset = width / 2;
        painter.setPen(QPen(withOpacity(accent, opacity), width));
        painter.setBrush(Qt::NoBrush);
        frame = frame.adjusted(inset, inset, -inset, -inset);
        painter.drawRoundedRect(frame, std::max(0.0, radius - inset), std::max(0.0, radius - inset));
    };
    stroke(bounds, cornerRadius_, 0.8, isReady_ ? 0.14 : 0);

    const double ready = ready_.level;
    if (ready > 0) {
        const double scale = reduceMotion_ ? 1 : 1 + 0.006 * ready;
        const QPointF centre = bounds.center();
        painter.save();
        painter.translate(centre);
        painter.scale(scale, scale);
        painter.translate(-centre);
        stroke(bounds, cornerRadius_, 0.85 + 0.4 * ready, 0.62 * ready);
        painter.restore();
    }
    const double success = success_.level;
    if (success > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withOpacity(accent, 0.052 * success));
        painter.drawRoundedRect(bounds, cornerRadius_, cornerRadius_);
        const double inset = reduceMotion_ ? 0 : 2.5 * success;
        stroke(bounds.adjusted(inset, inset, -inset, -inset), successRingRadius(cornerRadius_), 1.05, 0.54 * success);
    }
}

}  // namespace tarvello
