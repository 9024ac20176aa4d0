#include "Tarvello/App/Game/VortaneGameAccessible.h"

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Game/VortaneGameView.h"

namespace tarvello {

namespace {

QString gameText(const char* key) { return QString::fromStdString(localized(key)); }

QAccessibleInterface* vortaneAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::VortaneGameView"))
        if (auto* view = qobject_cast<VortaneGameView*>(object)) return new VortaneGameAccessible(view);
    return nullptr;
}

}  // namespace

VortaneGameAccessible::VortaneGameAccessible(VortaneGameView* view) : QAccessibleWidget(view, QAccessible::Grouping) {}

void VortaneGameAccessible::installFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(vortaneAccessibleFactory);
        return true;
    }();
    (void)installed;
}

VortaneGameView* VortaneGameAccessible::gameView() const { return qobject_cast<VortaneGameView*>(object()); }

QString VortaneGameAccessible::text(QAccessible::Text t) const {
    const VortaneGameView* view = gameView();
    if (!view) return {};
    switch (t) {
    case QAccessible::Name:
        return gameText("vortane.a11y.label");
    case QAccessible::Description:
    case QAccessible::Help:
        return view->accessibilityHelpText();
    case QAccessible::Value:
        return QString::fromStdString(const_cast<VortaneGameView*>(view)->core().accessibilityValue);
    default:
        return QAccessibleWidget::text(t);
    }
}

void* VortaneGameAccessible::interface_cast(QAccessible::InterfaceType t) {
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

QStringList VortaneGameAccessible::actionNames() const {
    QStringList names;
    if (VortaneGameView* view = gameView())
        for (const std::string& key : view->core().accessibilityActionKeys()) names << gameText(key.c_str());
    return names;
}

void VortaneGameAccessible::doAction(const QString& actionName) {
    // A view that is gone does nothing.
    VortaneGameView* view = gameView();
    if (!view) return;
    for (const std::string& key : view->core().accessibilityActionKeys())
        if (gameText(key.c_str()) == actionName) {
            view->core().performAccessibilityAction(key);
            return;
        }
}

QStringList VortaneGameAccessible::keyBindingsForAction(const QString&) const { return {}; }

QVariant VortaneGameAccessible::currentValue() const {
    VortaneGameView* view = gameView();
    if (!view) return {};
    return static_cast<double>(view->core().accessibilityEnergy());
}

void VortaneGameAccessible::setCurrentValue(const QVariant&) {}
QVariant VortaneGameAccessible::maximumValue() const { return 100.0; }
QVariant VortaneGameAccessible::minimumValue() const { return 0.0; }
QVariant VortaneGameAccessible::minimumStepSize() const { return 1.0; }

}  // namespace tarvello
