#pragma once

#include "Tarvello/App/State/TaskHandle.h"

namespace tarvello {

// Marks a session task's coroutine as ended however it leaves. Main thread.
struct SessionTaskEnd {
    TaskHandlePtr task;
    ~SessionTaskEnd() {
        if (task) task->finish();
    }
};

}  // namespace tarvello
