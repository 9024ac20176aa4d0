#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"

#include <algorithm>

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Primitives/FileTooltip.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/OutputDelivery/OutputVisibility.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

QString homeAbbreviated(const fs::path& url) {
    const QString path = QString::fromStdString(url.string());
    const QString home = QDir::homePath();
    if (!home.isEmpty() && home != QLatin1String("/") && (path == home || path.startsWith(home + QLatin1Char('/'))))
        return QLatin1Char('~') + path.mid(home.size());
    return path;
}

}  // namespace

std::vector<AssignedAudioMenuItem> assignedAudioMenuItems(const AssignedAudioMenuFacts& facts) {
    using Item = AssignedAudioMenuItem;
    std::vector<Item> items;
    const bool leftOut = (facts.isSelected && facts.videosSelected) || !facts.targetsAreStems;
    if (!leftOut) {
        items.push_back({Item::Kind::button, "aaf.export.action", "aaf.export.scope", true, Item::Command::aafExport});
        items.push_back({Item::Kind::separator, {}, {}, true, Item::Command::none});
    }
    if (facts.canReveal) items.push_back({Item::Kind::button, "status.showInFinder", {}, true, Item::Command::reveal});
    if (facts.canUnassign) {
        items.push_back({Item::Kind::separator, {}, {}, true, Item::Command::none});
        items.push_back({Item::Kind::button, "match.action.unassign", {}, true, Item::Command::unassign});
    }
    return items;
}

DeduzEzuruAssignedAudioRow::DeduzEzuruAssignedAudioRow(AppState& state, QWidget* parent) : QWidget(parent), state_(state) {
    setAttribute(Qt::WA_Hover);
    setFixedHeight(rowHeight);
    tooltip_ = FileTooltip::attach(this, [this] { return homeAbbreviated(row_.audioURL); });
}

void DeduzEzuruAssignedAudioRow::setRow(Row row) {
    row_ = std::move(row);
    setAccessibleName(QString::fromStdString(row_.audioURL.filename().string()));
    update();
}

bool DeduzEzuruAssignedAudioRow::hasOffset() const {
    return row_.programAudioStartOffset && *row_.programAudioStartOffset > 0;
}

ProgramStartMarker DeduzEzuruAssignedAudioRow::marker() const {
    return {row_.programAudioStartOffset.value_or(0), row_.frameRate.value_or(25), true};
}

MixChildVisualRow DeduzEzuruAssignedAudioRow::visualRow(Appearance appearance) const {
    const QColor accent = DesignSystem::accent().resolved(appearance);
    const QColor ink = DesignSystem::ink().resolved(appearance);
    const QColor secondary = DesignSystem::secondaryInk().resolved(appearance);
    const QColor amber = DesignSystem::amber().resolved(appearance);
    MixChildVisualRow visual;
    visual.name = row_.audioURL.filename().string();
    visual.trailing = marker();
    if (row_.isSelected) {
        visual.iconColor = withOpacity(accent, 0.88);
        visual.textColor = withOpacity(ink, 0.96);
        visual.fill = withOpacity(accent, 0.08);
        visual.borderColor = withOpacity(accent, 0.6);
        return visual;
    }
    visual.iconColor = withOpacity(secondary, isHovering_ ? 0.7 : 0.6);
    visual.textColor = withOpacity(ink, isHovering_ ? 0.92 : 0.86);
    if (hasOffset()) {
        visual.fill = withOpacity(amber, isHovering_ ? 0.1 : 0.065);
        visual.borderColor = withOpacity(amber, isHovering_ ? 0.34 : 0.24);
    } else {
        visual.fill = (isHovering_ ? StackAdditionalTracksGroup::indigoHover() : StackAdditionalTracksGroup::rowWash())
                          .resolved(appearance);
        visual.borderColor = Qt::transparent;
    }
    return visual;
}

AssignedAudioMenuFacts DeduzEzuruAssignedAudioRow::menuFacts() const {
    AssignedAudioMenuFacts facts;
    facts.isSelected = row_.isSelected;
    facts.videosSelected = !state_.selectedVideoURLs().empty();
    facts.aafTargets = row_.isSelected ? state_.selectedAudioURLsInListOrder() : std::vector<fs::path>{row_.audioURL};
    // Files of a project that must be imported again count: the export tells the user so.
    facts.targetsAreStems = state_.aafExportProject(facts.aafTargets).kind !=
                            AppState::AAFExportProjectLookup::Case::notProjectStems;
    facts.canReveal = Fertigmeldung::isUserVisibleOutput(row_.audioURL);
    facts.canUnassign = static_cast<bool>(onUnassign_);
    return facts;
}

QMenu* DeduzEzuruAssignedAudioRow::makeContextMenu() {
    // Held by the window: an entry may remove this very tile.
    auto* menu = new QMenu(window());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setToolTipsVisible(true);
    QPointer<AppState> state(&state_);
    const fs::path url = row_.audioURL;
    const auto unassign = onUnassign_;
    const AssignedAudioMenuFacts facts = menuFacts();
    const auto targets = facts.aafTargets;
    for (const auto& item : assignedAudioMenuItems(facts)) {
        if (item.kind == AssignedAudioMenuItem::Kind::separator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(QString::fromStdString(localized(item.titleKey)));
        action->setData(QString::fromStdString(item.titleKey));
        action->setEnabled(item.enabled);
        if (!item.helpKey.empty()) action->setToolTip(QString::fromStdString(localized(item.helpKey)));
        QObject::connect(action, &QAction::triggered, menu, [state, url, unassign, targets, command = item.command] {
            if (!state) return;
            if (command == AssignedAudioMenuItem::Command::aafExport) state->startAAFExport(targets);
            if (command == AssignedAudioMenuItem::Command::reveal) state->revealFilesInFinder({url});
            if (command == AssignedAudioMenuItem::Command::unassign && unassign) unassign();
        });
    }
    return menu;
}

QSize DeduzEzuruAssignedAudioRow::sizeHint() const { return {240, rowHeight}; }

void DeduzEzuruAssignedAudioRow::paintEvent(QPaintEvent*) {
    const Appearance appearance = appearanceFor(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    StackMixRail{1}.paint(painter, QPointF(0, topInset), StackAdditionalTracksGroup::railLine().resolved(appearance));
    visualRow(appearance).paint(painter, QRectF(0, topInset, width(), MixChildVisualRow::minimumHeight), appearance);
}

void DeduzEzuruAssignedAudioRow::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    isHovering_ = true;
    update();
}

void DeduzEzuruAssignedAudioRow::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    isHovering_ = false;
    update();
}

void DeduzEzuruAssignedAudioRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    if (onTap_) onTap_(event->modifiers().testFlag(Qt::ControlModifier), event->modifiers().testFlag(Qt::ShiftModifier));
    event->accept();
}

void DeduzEzuruAssignedAudioRow::contextMenuEvent(QContextMenuEvent* event) {
    makeContextMenu()->popup(event->globalPos());
    event->accept();
}

}  // namespace tarvello
