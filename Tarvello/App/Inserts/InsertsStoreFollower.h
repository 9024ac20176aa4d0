#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <QtCore/QObject>

namespace tarvello {

class AppState;
class InsertsStore;

// Tells `changed` (queued, on `context`'s thread) of every change of the insert
// store the state holds: its switch, its slots, the store itself replaced, and
// the installed units its slots are checked against. What Start and the menus
// allow depends on the chain as much as on the list.
class InsertsStoreFollower : public QObject {
public:
    InsertsStoreFollower(AppState& state, std::function<void()> changed, QObject* context);

private:
    void follow();

    AppState& state_;
    std::function<void()> changed_;
    std::shared_ptr<void> observation_;
    std::shared_ptr<void> unitsObservation_;
    std::shared_ptr<std::atomic<bool>> queued_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvello
