#include "Tarvello/App/Records/ProgressBox.h"

namespace tarvello {

void ProgressBox::setFraction(std::optional<double> fraction) {
    if (fraction == fraction_) return;
    fraction_ = fraction;
    Q_EMIT fractionChanged();
}

}  // namespace tarvello
