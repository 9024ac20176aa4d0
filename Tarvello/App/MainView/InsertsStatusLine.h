#pragma once

#include <functional>
#include <memory>

#include <QtWidgets/QAbstractButton>

#include "Tarvello/App/Inserts/AudioEffectsRowsCard.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

struct PaletteColor;

// How the line draws for a summary at a hover progress (0 off, 1 over it).
struct InsertsStatusLineLook {
    const PaletteColor* text = nullptr;
    double textOpacity = 1;
    const PaletteColor* chevron = nullptr;
    double chevronOpacity = 0.65;
};
InsertsStatusLineLook insertsStatusLineLook(bool isActive, double hover);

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

    bool isHovering() const { return hovering_; }
    // Follows the hover with the quick spring, also when motion is reduced.
    double hoverProgress() const { return hover_.value(); }
    InsertsStatusLineLook look() const { return insertsStatusLineLook(shown_.isActive, hover_.value()); }

    QSize sizeHint() const override;
    // Focus that came from the keyboard, which earns a focus ring.
    static bool isKeyboardFocusReason(Qt::FocusReason reason);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    std::weak_ptr<InsertsStore> store_;
    OpenWindow openWindow_;
    std::shared_ptr<void> observation_;
    InsertsStatusSummary shown_;
    bool hovering_ = false;
    AudioEffectsRowTween hover_{this};
    bool keyboardFocus_ = false;
};

}  // namespace tarvello
