#include "Tarvello/App/Inserts/InsertsSlotContextMenu.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QStyle>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>

#include "Platform/Localization/Localization.h"

namespace tarvello {
namespace {

// The style's own pictures: themes differ in which icons they carry.
QStyle::StandardPixmap standardIcon(const std::string& name) {
    if (name == "open") return QStyle::SP_TitleBarMaxButton;
    if (name == "activate") return QStyle::SP_MediaPlay;
    if (name == "deactivate") return QStyle::SP_MediaPause;
    if (name == "replace") return QStyle::SP_BrowserReload;
    if (name == "remove") return QStyle::SP_TrashIcon;
    return QStyle::SP_FileDialogNewFolder;
}

}  // namespace

std::vector<InsertsSlotMenuEntry> insertsSlotMenuEntries(const InsertsSlotMenuModel& model, bool chainWide) {
    if (!model.isOccupied) return {{"inserts.slot.choose", "choose", model.onChoose}};
    std::vector<InsertsSlotMenuEntry> entries;
    entries.push_back({"inserts.slot.open", "open", model.onOpen, bool(model.onOpen)});
    if (chainWide)
        entries.push_back({"inserts.slot.deactivateAll", "deactivate", model.onDeactivateAll, model.hasOccupiedSlots});
    else if (model.isBypassed)
        entries.push_back({"inserts.slot.activate", "activate", model.onToggleBypass});
    else
        entries.push_back({"inserts.slot.deactivate", "deactivate", model.onToggleBypass});
    InsertsSlotMenuEntry separator;
    separator.isSeparator = true;
    entries.push_back(separator);
    entries.push_back({"inserts.slot.replace", "replace", model.onReplace});
    if (chainWide)
        entries.push_back({"inserts.slot.removeAll", "remove", model.onRemoveAll, model.hasOccupiedSlots});
    else
        entries.push_back({"inserts.slot.remove", "remove", model.onRemove});
    return entries;
}

bool opensSlotMenu(Qt::MouseButton button, Qt::KeyboardModifiers modifiers) {
    return button == Qt::RightButton || (button == Qt::LeftButton && (modifiers & Qt::ControlModifier));
}

InsertsSlotContextMenu::InsertsSlotContextMenu(QWidget* slotView, std::function<InsertsSlotMenuModel()> model)
    : QObject(slotView), slotView_(slotView), model_(std::move(model)) {
    slotView_->installEventFilter(this);
}

QMenu* InsertsSlotContextMenu::buildMenu(bool chainWide) {
    if (!model_) return nullptr;
    auto* menu = new QMenu(slotView_);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (auto& entry : insertsSlotMenuEntries(model_(), chainWide)) {
        if (entry.isSeparator) {
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(slotView_->style()->standardIcon(standardIcon(entry.iconName)),
                                          QString::fromStdString(localized(entry.titleKey)));
        action->setEnabled(entry.enabled);
        // The action lives with this menu; the next opening builds its own.
        if (entry.action) connect(action, &QAction::triggered, menu, [run = entry.action] { run(); });
    }
    return menu;
}

bool InsertsSlotContextMenu::eventFilter(QObject* watched, QEvent* event) {
    if (watched != slotView_) return false;
    QPoint at;
    if (event->type() == QEvent::ContextMenu) {
        at = static_cast<QContextMenuEvent*>(event)->globalPos();
    } else if (event->type() == QEvent::MouseButtonPress) {
        const auto* press = static_cast<QMouseEvent*>(event);
        // A right press comes back as a context-menu event; Control-click does not.
        if (press->button() != Qt::LeftButton || !opensSlotMenu(press->button(), press->modifiers())) return false;
        at = press->globalPosition().toPoint();
    } else {
        return false;
    }
    QMenu* menu = buildMenu(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier);
    if (!menu) return false;
    menu->popup(at);
    return true;
}

}  // namespace tarvello
