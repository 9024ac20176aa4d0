#pragma once

#include <QtWidgets/QAccessibleWidget>

namespace tarvello {

class VortaneGameView;

// The game view as one accessibility element: what the game is, how it is played, the
// run's state and energy as its value, and pause (resume), restart and exit as actions.
class VortaneGameAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit VortaneGameAccessible(VortaneGameView* view);

    // Makes every game view answer with this interface (once per process).
    static void installFactory();

    QString text(QAccessible::Text t) const override;
    void* interface_cast(QAccessible::InterfaceType t) override;

    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    QStringList keyBindingsForAction(const QString& actionName) const override;

    // The energy, 0...100; the state is in the value text.
    QVariant currentValue() const override;
    void setCurrentValue(const QVariant& value) override;
    QVariant maximumValue() const override;
    QVariant minimumValue() const override;
    QVariant minimumStepSize() const override;

private:
    VortaneGameView* gameView() const;
};

}  // namespace tarvello
