#pragma once

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QFont>

#include "Tarvello/App/Design/Palette.h"

class QPainter;

namespace tarvello {

// A capsule that tells at which timecode a pair's program audio starts. It
// shows nothing for an offset that is not greater than zero. The compact form
// takes the short label when the long one does not fit.
struct ProgramStartMarker {
    double offset = 0;
    double frameRate = 25;
    bool compact = false;

    bool hasContent() const;
    std::string timecode() const;
    QString longText() const;
    QString shortText() const;
    // Always the long text, whichever form is drawn.
    QString accessibilityLabel() const { return longText(); }
    static QString helpText();

    QFont font() const;
    QSizeF badgeSize(bool shortForm) const;
    // The form drawn in `width`: the long one unless compact and too wide.
    bool usesShortForm(double width) const;
    // Empty without content.
    QSizeF size(double width) const;
    // Drawn at the leading edge of `rect`, centred vertically.
    void paint(QPainter& painter, const QRectF& rect, Appearance appearance) const;
};

}  // namespace tarvello
