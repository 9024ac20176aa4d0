#include "Tarvello/App/MainView/DeduzEzuruBadge.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <QtGui/QContextMenuEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/CloudPreparation/CloudFilePreparer.h"

namespace tarvello {

namespace {


}  // namespace

std::string DeduzEzuruBadgeLook::subtitleFor(bool paused, std::int64_t cloudLoading) {
    if (paused) return localized("match.badge.paused");
    if (cloudLoading < 1) return localized("match.badge.subtitle");
    return localizedFormat("match.badge.cloudLoading", {cloudLoading});
}

DeduzEzuruBadgeLook DeduzEzuruBadgeLook::of(const AppState& state) {
    DeduzEzuruBadgeLook look;
    look.shown = !state.deduzEzuruVideos().empty() && state.hasDeduzEzuruChoice() && !state.deduzEzuruAutomationEnded();
    look.paused = state.isDeduzEzuruPaused();
    look.spinner = state.isDeduzEzuruBusy();
    look.subtitle = subtitleFor(look.paused, state.cloudPrep().loadingCount());
    look.opacity = look.paused ? 0.58 : 1.0;
    look.accessibilityLabel = localized(look.paused ? "match.a11y.paused" : "match.a11y.active");
    look.unassignAllEnabled = state.hasEditableDeduzEzuruPairs();
    return look;
}

DeduzEzuruBadge::DeduzEzuruBadge(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setObjectName(QStringLiteral("dropZone.badge"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Busy and editable depend on many properties: the look is computed again on any change and drawn only when it differs.
    connect(&state, &AppState::propertyChanged, this, &DeduzEzuruBadge::refresh);
    connect(&state.cloudPrep(), &CloudFilePreparer::loadingCountChanged, this, &DeduzEzuruBadge::refresh);
    refresh();
}

void DeduzEzuruBadge::refresh() {
    DeduzEzuruBadgeLook next = DeduzEzuruBadgeLook::of(state_);
    if (next == look_ && isHidden() != next.shown) return;
    setAccessibleName(QString::fromStdString(next.accessibilityLabel));
    if (next.spinner && !spinTimer_) spinTimer_ = startTimer(80);
    if (!next.spinner && spinTimer_) {
        killTimer(spinTimer_);
        spinTimer_ = 0;
    }
    // The column keeps no room for a badge that is not there.
    setVisible(next.shown);
    look_ = std::move(next);
    update();
}

void DeduzEzuruBadge::timerEvent(QTimerEvent*) {
    spinPhase_ = (spinPhase_ + 1) % 12;
    update();
}

QSize DeduzEzuruBadge::sizeHint() const {
    const QFontMetrics fm(font());
    return QSize(240, 7 + fm.height() + 1 + fm.height() + 7);
}

void DeduzEzuruBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(look_.opacity);
    const Appearance appearance = appearanceFor(this);
    QColor accent = DesignSystem::accent().resolved(appearance);
    QColor wash = accent;
    wash.setAlphaF(0.055);
    QPainterPath background;
    background.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(background, wash);

    QFont titleFont = font();
    titleFont.setWeight(QFont::DemiBold);
    QFont captionFont = font();
    captionFont.setPointSizeF(std::max(7.0, font().pointSizeF() - 1.5));
    const QFontMetrics titleMetrics(titleFont), captionMetrics(captionFont);

    // The sparkle: a four-pointed star in the accent colour.
    QColor star = accent;
    star.setAlphaF(0.9);
    const QPointF centre(12 + 6, height() / 2.0);
    QPainterPath sparkle;
    sparkle.moveTo(centre + QPointF(0, -6));
    sparkle.quadTo(centre, centre + QPointF(6, 0));
    sparkle.quadTo(centre, centre + QPointF(0, 6));
    sparkle.quadTo(centre, centre + QPointF(-6, 0));
    sparkle.quadTo(centre, centre + QPointF(0, -6));
    painter.fillPath(sparkle, star);

    const qreal x = 12 + 12 + 8;
    const qreal top = (height() - titleMetrics.height() - 1 - captionMetrics.height()) / 2.0;
    painter.setFont(titleFont);
    painter.setPen(DesignSystem::ink().resolved(appearance));
    painter.drawText(QPointF(x, top + titleMetrics.ascent()), uiText("match.badge.title"));
    painter.setFont(captionFont);
    painter.setPen(DesignSystem::secondaryInk().resolved(appearance));
    const QString subtitle = QString::fromStdString(look_.subtitle);
    const qreal subtitleY = top + titleMetrics.height() + 1;
    painter.drawText(QPointF(x, subtitleY + captionMetrics.ascent()), subtitle);
    if (look_.spinner) {
        const qreal r = captionMetrics.height() / 2.0 - 1;
        const QPointF c(x + captionMetrics.horizontalAdvance(subtitle) + 8 + r, subtitleY + captionMetrics.height() / 2.0);
        for (int i = 0; i < 12; ++i) {
            QColor tick = accent;
            tick.setAlphaF(0.15 + 0.85 * (((i - spinPhase_ + 12) % 12) / 11.0));
            painter.setPen(QPen(tick, 1.5, Qt::SolidLine, Qt::RoundCap));
            painter.save();
            painter.translate(c);
            painter.rotate(i * 30);
            painter.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r));
            painter.restore();
        }
    }
}

QMenu* DeduzEzuruBadge::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    if (state_.isDeduzEzuruPaused()) {
        menu->addAction(uiText("match.action.resume"), this, [this] { state_.resumeDeduzEzuru(); });
    } else {
        menu->addAction(uiText("match.action.pause"), this, [this] { state_.pauseDeduzEzuru(); });
    }
    menu->addSeparator();
    QAction* unassign = menu->addAction(uiText("match.action.unassignAll"), this, [this] { state_.unassignAllDeduzEzuruPairs(); });
    unassign->setEnabled(state_.hasEditableDeduzEzuruPairs());
    menu->addAction(uiText("match.action.end"), this, [this] { endAutomation(); });
    return menu;
}

void DeduzEzuruBadge::endAutomation() {
    if (!state_.hasDeduzEzuruChoice() || state_.deduzEzuruAutomationEnded()) return;
    state_.performUndoable([this] { state_.endDeduzEzuruAutomation(); });
}

void DeduzEzuruBadge::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

}  // namespace tarvello
