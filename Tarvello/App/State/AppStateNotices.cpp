/*
 * Supplies a one-shot timer on QTimer, whose action is dropped if the context object dies first.
 */
#include <QtCore/QTimer>

#include "Tarvello/App/State/AppState.h"

namespace tarvello {

AppState::SingleShotTimer AppState::qtSingleShotTimer() {
    return [](std::chrono::milliseconds delay, QObject* context, std::function<void()> action) {
        QTimer::singleShot(delay, context, std::move(action));
    };
}

}  // namespace tarvello
