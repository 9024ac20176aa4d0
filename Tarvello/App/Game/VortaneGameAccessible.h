#pragma once

#include <QtWidgets/QAccessibleWidget>

namespace tarvello {

class VortaneGameView;

// The game view as one accessibility element: what the game is, how it is played, the
// run's state and energy as its value, and pause (resume), restart and exit as actions.
// The value text is also its read-only text, where screen readers on this platform read it.
class VortaneGameAccessible : public QAccessibleWidget,
                              public QAccessibleValueInterface,
                              public QAccessibleTextInterface {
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

    // The value text, read-only, without selection or caret.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    VortaneGameView* gameView() const;
    QString valueText() const;
};

}  // namespace tarvello
