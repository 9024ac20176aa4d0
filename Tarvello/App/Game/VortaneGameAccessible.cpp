/*
 * Presents the game view to Qt's accessibility layer as one grouping element. A factory registered
 * with Qt makes the interface for a matching view, and questions about the run then go through
 * gameView() to the view's core. Nothing is stored here, so answers follow the run, and a view
 * that is gone gives empty ones. One value string serves both as the Value text and as the content
 * of the text interface, while the energy is the numeric value.
 */
#include "Tarvello/App/Game/VortaneGameAccessible.h"

#include <algorithm>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Game/VortaneGameView.h"

namespace tarvello {

namespace {

QString gameText(const char* key) { return QString::fromStdString(localized(key)); }

QAccessibleInterface* vortaneAccessibleFactory(const QString& className, QObject* object) {
    // Qt asks with the meta-object's class name, which includes the namespace. Null tells Qt that
    // this factory has nothing for the object.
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
        return valueText();
    default:
        return QAccessibleWidget::text(t);
    }
}

void* VortaneGameAccessible::interface_cast(QAccessible::InterfaceType t) {
    // Each interface is a separate base at its own address inside the object, so the cast must
    // come before the conversion to void*.
    if (t == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(t);
}

QString VortaneGameAccessible::valueText() const {
    VortaneGameView* view = gameView();
    return view ? QString::fromStdString(view->core().accessibilityValue) : QString();
}

void VortaneGameAccessible::selection(int, int* startOffset, int* endOffset) const {
    *startOffset = 0;
    *endOffset = 0;
}

QString VortaneGameAccessible::text(int startOffset, int endOffset) const {
    const QString all = valueText();
    const int start = std::clamp(startOffset, 0, static_cast<int>(all.size()));
    // A negative end means the end of the text. Otherwise the end is clamped from start upwards,
    // so the length is never negative: with 10 characters, (7, 3) gives 7 to 7, an empty string.
    const int end = endOffset < 0 ? static_cast<int>(all.size()) : std::clamp(endOffset, start, static_cast<int>(all.size()));
    return all.mid(start, end - start);
}

int VortaneGameAccessible::characterCount() const { return static_cast<int>(valueText().size()); }

QString VortaneGameAccessible::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = offset;
    *endOffset = offset;
    return {};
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
    // Actions arrive by their translated name, so each key is translated again and compared. The
    // first match wins, and at most one action runs per call.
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
