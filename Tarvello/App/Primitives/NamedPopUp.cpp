#include "Tarvello/App/Primitives/NamedPopUp.h"

#include <QtGui/QAccessible>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QLabel>

namespace tarvello {
namespace {

// Its own name, else the text of the label that stands for it in its row.
QString popUpName(const NamedPopUp& popUp) {
    if (!popUp.accessibleName().isEmpty()) return popUp.accessibleName();
    if (QWidget* row = popUp.parentWidget())
        for (QLabel* label : row->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->buddy() == &popUp && !label->text().isEmpty()) return label->text();
    return popUp.currentText();
}

class NamedPopUpAccessible : public QAccessibleWidget {
public:
    explicit NamedPopUpAccessible(NamedPopUp* popUp) : QAccessibleWidget(popUp, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override {
        switch (kind) {
            case QAccessible::Name: return popUpName(*popUp());
            case QAccessible::Value: return popUp()->currentText();
            default: return QAccessibleWidget::text(kind);
        }
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.expandable = true;
        s.expanded = popUp()->view() && popUp()->view()->isVisible();
        return s;
    }
    // The menu's list, as the screen reader walks it to choose.
    int childCount() const override { return popUp()->view() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && popUp()->view() ? QAccessible::queryAccessibleInterface(popUp()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && popUp()->view() && child->object() == popUp()->view() ? 0 : -1;
    }
    QStringList actionNames() const override {
        return QStringList{pressAction(), showMenuAction()} << QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (name == pressAction() || name == showMenuAction()) popUp()->showPopup();
        else QAccessibleWidget::doAction(name);
    }

private:
    NamedPopUp* popUp() const { return static_cast<NamedPopUp*>(widget()); }
};

QAccessibleInterface* namedPopUpFactory(const QString&, QObject* object) {
    if (auto* popUp = qobject_cast<NamedPopUp*>(object)) return new NamedPopUpAccessible(popUp);
    return nullptr;
}

}  // namespace

NamedPopUp::NamedPopUp(QWidget* parent) : QComboBox(parent) {
    static const bool factoryInstalled = (QAccessible::installFactory(namedPopUpFactory), true);
    (void)factoryInstalled;
}

}  // namespace tarvello
