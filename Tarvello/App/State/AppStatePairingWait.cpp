#include "Tarvello/App/State/AppState.h"

namespace tarvello {

void AppState::resolveWithoutPairing() {
    // One picture left (the others removed) is paired with every sound by itself.
    if (deduzEzuruVideos().size() == 1 && !deduzEzuruResult()) {
        leaveDeduzEzuruMode();
        return;
    }
    announcePairingComesLater();
}

}  // namespace tarvello
