#pragma once

#include <QtWidgets/QComboBox>

namespace tarvello {

// A pop-up button a screen reader names by what it sets (its accessible name,
// the label of its row) and reads its shown title as its value. Qt's own
// reading of a pop-up on this platform gives the shown title as its name,
// so two pop-ups showing "Keep Original" could not be told apart.
class NamedPopUp : public QComboBox {
    Q_OBJECT

public:
    explicit NamedPopUp(QWidget* parent = nullptr);
};

}  // namespace tarvello
