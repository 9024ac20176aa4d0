#pragma once

#include <functional>
#include <memory>

#include <QtWidgets/QAbstractButton>

#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

// The inserts' state in one line with a chevron; a click opens the inserts
// window, or closes it when it is already on screen.
class InsertsStatusLine : public QAbstractButton {
public:
    using OpenWindow = std::function<void(const QString& sceneID)>;

    InsertsStatusLine(std::weak_ptr<InsertsStore> store, OpenWindow openWindow, QWidget* parent = nullptr);

    // The status of the store as it stands; "no inserts" without a store.
    InsertsStatusSummary summary() const;
    // Reads the store again.
    void refresh();

    // The first visible, not minimised window whose identifier begins with "insert".
    static QWidget* existingInsertsWindow();
    void toggleInsertsWindow();

    QSize sizeHint() const override;
    // Focus that came from the keyboard, which earns a focus ring.
    static bool isKeyboardFocusReason(Qt::FocusReason reason);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::weak_ptr<InsertsStore> store_;
    OpenWindow openWindow_;
    std::shared_ptr<void> observation_;
    InsertsStatusSummary shown_;
    bool hovering_ = false;
    bool keyboardFocus_ = false;
};

}  // namespace tarvello
