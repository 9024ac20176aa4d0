#pragma once

#include <QtGui/QFont>
#include <QtWidgets/QLabel>

namespace tarvello {

// The product name as a word mark, in the brand face when it is installed,
// else a heavy system face; always set slightly tight. The caller colours it.
class Wortmarke : public QLabel {
public:
    static constexpr const char* brandFontFamily = "DejaVu Sans";

    explicit Wortmarke(double groesse, QWidget* parent = nullptr);

    double groesse() const { return groesse_; }

    // The face of the mark at `groesse`; `brandAvailable` chooses the brand
    // face or the fallback.
    static QFont font(double groesse, bool brandAvailable);
    static bool brandFontAvailable();
    // Slightly tight: −0.005 of the size, in points.
    static double tracking(double groesse) { return -0.005 * groesse; }

private:
    double groesse_;
};

}  // namespace tarvello
