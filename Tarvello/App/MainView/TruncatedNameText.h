#pragma once

#include <optional>

#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QFont>

class QPainter;

namespace tarvello {

// A file name on one line: whole when it fits, else shortened in the middle,
// and only then with a tooltip of its full form (or of `helpText`). The text
// is drawn as it stands, never read as markup.
struct TruncatedNameText {
    QString text;
    QFont font;
    std::optional<QString> helpText;

    double idealWidth() const;
    bool isTruncated(double width) const;
    QString shown(double width) const;
    // None while the whole name fits.
    std::optional<QString> tooltip(double width) const;
    void paint(QPainter& painter, const QRectF& rect, const QColor& color) const;
};

}  // namespace tarvello
