#include "Tarvello/App/Inserts/InsertsStoreFollower.h"

#include <QtCore/QPointer>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

InsertsStoreFollower::InsertsStoreFollower(AppState& state, std::function<void()> changed, QObject* context)
    : QObject(context), state_(state), changed_(std::move(changed)) {
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("insertsStore")) follow();
    });
    follow();
}

void InsertsStoreFollower::follow() {
    observation_.reset();
    unitsObservation_.reset();
    const auto store = state_.insertsStore().lock();
    if (!store) return;
    QPointer<InsertsStoreFollower> self(this);
    // Stores tell their observers inside their own changes: the answer waits for the change to end.
    const auto tell = [self, queued = queued_] {
        if (queued->exchange(true)) return;
        AsyncBridge::whileStanding(
            self,
            [queued](InsertsStoreFollower& follower) {
                queued->store(false);
                follower.changed_();
            },
            true);
    };
    observation_ = store->observe(tell);
    unitsObservation_ = store->observeUnits(tell);
}

}  // namespace tarvello
