#pragma once

#include <memory>
#include <stop_token>

#include <QtCore/QObject>

namespace tarvello {

// The handle of one background task of the main thread's state: it carries the
// task's cancellation and says once, on the main thread, that the task ended.
// Cancellation is cooperative: the task reads the stop token.
class TaskHandle : public QObject {
    Q_OBJECT
public:
    TaskHandle() = default;

    std::stop_token stopToken() const { return stop_.get_token(); }
    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    bool isFinished() const { return finished_; }
    // Marks the end (main thread); the signal goes out once.
    void finish();

Q_SIGNALS:
    void finished();

private:
    std::stop_source stop_;
    bool finished_ = false;
};

using TaskHandlePtr = std::shared_ptr<TaskHandle>;

}  // namespace tarvello
