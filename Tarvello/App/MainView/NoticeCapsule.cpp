/*
 * Shows the state's notice as a capsule over its parent and keeps it in step with the state. The
 * constructor and each change of "notice" lead to follow(), which takes the text, places and shows
 * the widget and starts the slide, or hides it when there is nothing to say. The animation only
 * moves shown_, from which paintEvent derives both opacity and offset. Nothing here watches the
 * parent's size, so place() has to be called from outside when that changes.
 */
#include "Tarvello/App/MainView/NoticeCapsule.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QVariantAnimation>
#include <QtGui/QFontMetrics>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

QFont noticeFont(const QWidget* widget) {
    QFont font = widget->font();
    font.setPixelSize(12);
    return font;
}

}  // namespace

NoticeCapsule::NoticeCapsule(AppState& state, QWidget* parent)
    : QWidget(parent), state_(state), slide_(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("dropZone.notice"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocusPolicy(Qt::NoFocus);
    slide_->setDuration(slideMilliseconds);
    slide_->setEasingCurve(QEasingCurve::OutCubic);
    slide_->setStartValue(0.0);
    slide_->setEndValue(1.0);
    connect(slide_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        shown_ = value.toDouble();
        update();
    });
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("notice")) follow();
    });
    // An explicit hide() keeps the widget from appearing together with its parent. The call after
    // it picks up a notice that was set before this widget existed.
    hide();
    follow();
}

void NoticeCapsule::follow() {
    const auto& notice = state_.notice();
    if (!notice || notice->isEmpty()) {
        slide_->stop();
        text_.clear();
        setAccessibleName({});
        hide();
        return;
    }
    // Must be read before show(). isHidden() looks at this widget alone, so a hidden parent does
    // not make a mere change of text look like a new entrance.
    const bool entering = isHidden();
    text_ = *notice;
    setAccessibleName(text_);
    place();
    show();
    raise();
    if (entering && !prefersReducedMotion()) {
        shown_ = 0;
        slide_->start();
    } else if (slide_->state() != QAbstractAnimation::Running) {
        // A new text during the slide lets it run on from where it is; otherwise, and with reduced
        // motion, the capsule stands in place at once.
        shown_ = 1;
    }
    update();
}

QSize NoticeCapsule::capsuleSize() const {
    const QWidget* host = parentWidget();
    // A parent 600 wide leaves 568 for the capsule and 544 for its text. The floor of 80 keeps the
    // text width positive in a very narrow parent.
    const int available = std::max(80, (host ? host->width() : 400) - 2 * sideMargin);
    const QFontMetrics metrics(noticeFont(this));
    const int textWidth = available - 2 * horizontalPadding;
    // The tall rectangle leaves room for wrapped lines, so the measured height is that of the
    // whole text.
    const QRect bounds = metrics.boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap | Qt::AlignHCenter, text_);
    return {std::min(available, bounds.width() + 2 * horizontalPadding), bounds.height() + 2 * verticalPadding};
}

void NoticeCapsule::place() {
    const QWidget* host = parentWidget();
    if (!host || text_.isEmpty()) return;
    const QSize size = capsuleSize();
    setGeometry((host->width() - size.width()) / 2, topPadding, size.width(), size.height());
}

void NoticeCapsule::paintEvent(QPaintEvent*) {
    if (text_.isEmpty()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The fade and the slide share one value: half way, a capsule 28 high is drawn at half opacity
    // and (28 + 12) / 2 = 20 above its place.
    painter.setOpacity(std::clamp(shown_, 0.0, 1.0));
    // Slides down from above the top edge into place.
    painter.translate(0, -std::round((1 - shown_) * (height() + topPadding)));
    // Half a pixel in on each side, so the outline of width 1 lies fully inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const double radius = std::min(box.height() / 2, 14.0);
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    painter.fillPath(shape, withOpacity(resolve(DesignSystem::paperRaised(), this), 0.94));
    painter.setPen(QPen(resolve(DesignSystem::hairline(), this), 1));
    painter.drawPath(shape);
    painter.setFont(noticeFont(this));
    painter.setPen(resolve(DesignSystem::ink(), this));
    painter.drawText(QRectF(rect()).adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding),
                     Qt::TextWordWrap | Qt::AlignCenter, text_);
}

}  // namespace tarvello
