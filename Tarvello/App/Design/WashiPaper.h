#pragma once

#include <QtCore/QSizeF>
#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

class QPainter;
class QPainterPath;

namespace tarvello {

// The paper texture that fibre-papered surfaces share: soft fibres, mottled
// clouding and a fine grain laid over the fill colour. The four numbers are
// fixed; only the size follows the surface.
struct WashiShader {
    QSizeF size;                 // points
    float fibreFrequency = 0.049f;  // fibres per point across
    float grain = 0.0253f;          // strength of the fine grain
    float mottle = 0.0131f;         // strength of the clouding
    float fibreLight = 0.012f;      // how much lighter a fibre is

    friend bool operator==(const WashiShader&, const WashiShader&) = default;

    // The textured colour of a pixel at `position` (points) whose fill is
    // `color`; alpha stays as it is.
    QColor shade(QPointF position, const QColor& color) const;
};

namespace DesignSystem {
WashiShader washiShader(QSizeF size);
}

// Fills `shape` with `color` and textures every pixel of it. Drawn into an
// image at the painter's pixel ratio and kept while size, colour and ratio
// stay the same.
class WashiPainter {
public:
    void paint(QPainter& painter, const QPainterPath& shape, const QColor& color, const WashiShader& shader);

private:
    QImage cache_;
    QColor cachedColor_;
    WashiShader cachedShader_;
    qreal cachedRatio_ = 0;
    QSizeF cachedBounds_;
};

// A rounded paper surface: the fill colour textured as fibre paper, filling
// the space it is given.
class WashiPaper : public QWidget {
    Q_OBJECT

public:
    WashiPaper(double cornerRadius, QColor color, QWidget* parent = nullptr);

    double cornerRadius() const { return cornerRadius_; }
    const QColor& color() const { return color_; }
    void setColor(QColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_;
    QColor color_;
    WashiPainter painter_;
};

}  // namespace tarvello
