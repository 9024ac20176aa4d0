#pragma once

#include "Tarvello/App/Preferences/PreferencePane.h"

namespace tarvello {

class OutputDestinationPopUp;

// Where delivery files go, whether a finished output is revealed, how output
// names are formed, and whether the telephony and open format families are offered.
class SavingPane : public PreferencePane {
    Q_OBJECT

public:
    explicit SavingPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    OutputDestinationPopUp* destinationPopUp() const { return destination_; }

private:
    void updateDestination();

    OutputDestinationPopUp* destination_ = nullptr;
};

}  // namespace tarvello
