#include "Tarvello/App/State/TaskHandle.h"

namespace tarvello {

void TaskHandle::finish() {
    if (finished_) return;
    finished_ = true;
    Q_EMIT finished();
}

}  // namespace tarvello
