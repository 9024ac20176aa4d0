/*
 * Builds a file row for a panel, along with the context menu and the hover fade it uses. The row
 * holds its name in two forms, a plain one and, when there are spans, a highlighted one. Text,
 * tooltip, size hint and painting take the highlighted form if it exists. Both are made for one
 * font, so rebuildName() has to run again whenever the font changes. Pointer events only set a
 * target on the hover spring, whose progress the paint method reads as the opacity of the wash.
 */
#include "Tarvello/App/MainView/PanelFileRow.h"

#include <cmath>

#include <QtCore/QVariantAnimation>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Primitives/FileManagerReveal.h"
#include "Tarvello/App/Primitives/FileTooltip.h"
#include "Tarvello/App/Workspace/WorkspaceAnimation.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

// The separator belongs to the remove entry. Where only removal is possible the list starts with
// it, and QMenu by default hides a separator at the top.
std::vector<InspectorRowMenuItem> inspectorRowMenuItems(bool revealable, bool removable) {
    using Item = InspectorRowMenuItem;
    std::vector<Item> items;
    if (revealable) items.push_back({Item::Kind::button, "status.showInFinder", Item::Command::reveal});
    if (removable) {
        items.push_back({Item::Kind::separator, {}, Item::Command::none});
        items.push_back({Item::Kind::button, "match.removeEntry", Item::Command::remove});
    }
    return items;
}

bool isRevealableInFinder(const std::filesystem::path& url) { return Fertigmeldung::isUserVisibleOutput(url); }

// Returns null when there is nothing to offer, so callers must check. The menu deletes itself on
// closing and belongs to the window rather than the row, so a remove handler that deletes the row
// doesn't take the open menu with it. For the same reason the handlers hold copies of the path and
// the callback.
QMenu* makeInspectorRowMenu(QWidget* owner, const std::filesystem::path& url, const std::function<void()>& onRemove) {
    const auto items = inspectorRowMenuItems(isRevealableInFinder(url), static_cast<bool>(onRemove));
    if (items.empty()) return nullptr;
    auto* menu = new QMenu(owner->window());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (const auto& item : items) {
        if (item.kind == InspectorRowMenuItem::Kind::separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(localized(item.titleKey)));
        if (item.command == InspectorRowMenuItem::Command::reveal)
            QObject::connect(action, &QAction::triggered, menu, [url] { revealInFinder(url); });
        else
            QObject::connect(action, &QAction::triggered, menu, [onRemove] { onRemove(); });
    }
    return menu;
}

QString shownFileName(const std::filesystem::path& url) {
    return QString::fromStdString(MatchNameLayout::shownName(url.filename().native()));
}

// The animation's handlers use this object: it goes first.
RowHoverSpring::~RowHoverSpring() { delete animation_.data(); }

// Each change starts a fresh run from the present progress, so a pointer that leaves at 0.4 fades
// out from 0.4 without a jump. Stopping the old run emits no finished signal, so its target is not
// written over the new one.
void RowHoverSpring::setHovering(bool hovering) {
    const double target = hovering ? 1.0 : 0.0;
    if (animation_) animation_->stop();
    auto* animation = new QVariantAnimation(owner_);
    animation->setStartValue(progress_);
    animation->setEndValue(target);
    // A critically damped spring: an ease out over its response.
    animation->setDuration(static_cast<int>(std::lround(DesignSystem::springSnappy().duration * 1000)));
    animation->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(animation, &QVariantAnimation::valueChanged, owner_, [this](const QVariant& value) {
        progress_ = value.toDouble();
        owner_->update();
    });
    // Sets the exact end value, so that a row at rest is at 0 and its wash is skipped.
    QObject::connect(animation, &QVariantAnimation::finished, owner_, [this, target] {
        progress_ = target;
        owner_->update();
    });
    animation_ = animation;
    startWorkspaceAnimation(animation, workspaceReducesMotion(owner_), QAbstractAnimation::DeleteWhenStopped);
}

namespace {

// An empty list counts as no spans, which sends the row down the plain path.
std::optional<std::vector<MatchHighlightSpan>> usedSpans(const std::optional<std::vector<MatchHighlightSpan>>& spans) {
    if (!spans || spans->empty()) return std::nullopt;
    return spans;
}

}  // namespace

PanelFileRow::PanelFileRow(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    rebuildName();
    setAccessibleName(shownFileName(fields_.url));
    // The text is worked out when the callback runs, so it fits the row's width at that moment,
    // not the one at construction.
    tooltip_ = FileTooltip::attach(this, [this] { return nameTooltip().value_or(QString()); });
}

// The highlighted form gets the raw file name along with the spans, the plain one the display
// form. The old highlight is dropped first, since without usable spans nothing would replace it.
void PanelFileRow::rebuildName() {
    const QFont font = nameFont();
    highlighted_.reset();
    if (auto spans = usedSpans(fields_.highlightSpans)) highlighted_.emplace(fields_.url.filename().native(), *spans, font);
    plain_ = TruncatedNameText{shownFileName(fields_.url), font, std::nullopt};
}

// The names were measured in the old font. They are rebuilt before updateGeometry(), so that the
// layout asks for a size hint based on the new widths.
void PanelFileRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        rebuildName();
        updateGeometry();
    }
}

QFont PanelFileRow::nameFont() const { return inspectorCaptionFont(font(), fields_.emphasized); }

// Stays at zero when the row is narrower than its two paddings.
double PanelFileRow::nameWidth() const { return std::max(0, width() - 2 * horizontalPadding); }

QString PanelFileRow::shownName() const {
    return highlighted_ ? highlighted_->shown(nameWidth()) : plain_.shown(nameWidth());
}

std::optional<QString> PanelFileRow::nameTooltip() const {
    return highlighted_ ? highlighted_->tooltip(nameWidth()) : plain_.tooltip(nameWidth());
}

std::vector<InspectorRowMenuItem> PanelFileRow::menuItems() const {
    return inspectorRowMenuItems(isRevealableInFinder(fields_.url), static_cast<bool>(fields_.onRemove));
}

QMenu* PanelFileRow::makeContextMenu() { return makeInspectorRowMenu(this, fields_.url, fields_.onRemove); }

// Asks for room for the full name. The minimum below covers just the padding, so a layout may
// squeeze the row and the name shortens instead.
QSize PanelFileRow::sizeHint() const {
    const double name = highlighted_ ? highlighted_->idealWidth() : plain_.idealWidth();
    return {static_cast<int>(std::ceil(name)) + 2 * horizontalPadding, minimumHeight};
}

QSize PanelFileRow::minimumSizeHint() const { return {2 * horizontalPadding, minimumHeight}; }

void PanelFileRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const auto appearance = appearanceFor(this);
    // At rest there is no wash to fill; while fading, the progress serves directly as its opacity.
    if (hover_.progress() > 0) {
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
        painter.fillPath(shape, withOpacity(DesignSystem::accentWash().resolved(appearance), hover_.progress()));
    }
    const QRectF nameRect(horizontalPadding, 0, nameWidth(), height());
    const QColor ink = DesignSystem::ink().resolved(appearance);
    if (highlighted_)
        highlighted_->paint(painter, nameRect, ink, appearance);
    else
        plain_.paint(painter, nameRect, ink);
}

void PanelFileRow::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    isHovering_ = true;
    hover_.setHovering(true);
}

void PanelFileRow::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    isHovering_ = false;
    hover_.setHovering(false);
}

// popup() returns at once, so the menu outlives this call and relies on deleting itself. With no
// entries nothing opens.
void PanelFileRow::contextMenuEvent(QContextMenuEvent* event) {
    if (QMenu* menu = makeContextMenu()) menu->popup(event->globalPos());
}

}  // namespace tarvello
