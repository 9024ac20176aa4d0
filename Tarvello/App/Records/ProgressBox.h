#pragma once

#include <optional>

#include <QObject>

namespace tarvello {

// One row's progress, observed by the view that shows the row alone, so that a
// tick redraws that row and not the lists. Main thread; shared by reference.
class ProgressBox : public QObject {
    Q_OBJECT

public:
    explicit ProgressBox(std::optional<double> fraction = std::nullopt) : fraction_(fraction) {}

    std::optional<double> fraction() const { return fraction_; }
    // Notifies only on a change; absent and present differ.
    void setFraction(std::optional<double> fraction);

Q_SIGNALS:
    void fractionChanged();

private:
    std::optional<double> fraction_;
};

}  // namespace tarvello
