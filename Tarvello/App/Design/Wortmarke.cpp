#include "Tarvello/App/Design/Wortmarke.h"

#include <cmath>

#include <QtGui/QFontDatabase>

namespace tarvello {

Wortmarke::Wortmarke(double groesse, QWidget* parent) : QLabel(parent), groesse_(groesse) {
    // Not a localized text: the name stays the same in every language.
    setText(QStringLiteral("Tarvello"));
    setTextFormat(Qt::PlainText);
    setFont(font(groesse, brandFontAvailable()));
    setAccessibleName(text());
    setAccessibleDescription(QStringLiteral("heading"));
}

bool Wortmarke::brandFontAvailable() { return QFontDatabase::hasFamily(QString::fromLatin1(brandFontFamily)); }

QFont Wortmarke::font(double groesse, bool brandAvailable) {
    QFont face;
    if (brandAvailable) {
        face.setFamily(QString::fromLatin1(brandFontFamily));
        face.setWeight(QFont::ExtraBold);
    } else {
        face.setWeight(QFont::Black);
        face.setStyleHint(QFont::SansSerif);
    }
    // Points of the design are logical pixels.
    face.setPixelSize(std::max(1, static_cast<int>(std::lround(groesse))));
    face.setLetterSpacing(QFont::AbsoluteSpacing, tracking(groesse));
    return face;
}

}  // namespace tarvello
