#pragma once

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

class QPainter;

namespace tarvello {

class VortaneGameCore;
class VortaneGameView;
struct VortaneOverlayHooks;

// The transparent layer over the world: the overlay's drawing in QPainter. It takes no
// mouse events; they land on the game view below.
class VortaneOverlayView : public QWidget {
    Q_OBJECT
public:
    explicit VortaneOverlayView(VortaneGameView* owner);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<VortaneGameView> owner_;
    // The composed frame while the overlay draws the world, kept from paint to paint.
    QImage frame_;
};

// The overlay's layers in their order, over `size` (y grows downward): the world, the
// effects and guidance, the head-up display, the help and the hooks' layers.
void drawVortaneOverlay(QPainter& painter, VortaneGameCore& core, QSizeF size, const VortaneOverlayHooks& hooks);
void drawVortaneOverlay(QPainter& painter, VortaneGameCore& core, QSizeF size);

}  // namespace tarvello
