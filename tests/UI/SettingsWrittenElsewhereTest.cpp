// Windows that follow a store written on another thread (a job's thread, a
// scan's): the change reaches each on the main thread, and no call is ever
// queued for the window itself from the writing thread. Asked there, a window
// may go before the call is queued for it; the call then stays queued for a
// window that is gone, and the program's end writes through it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtWidgets/QCheckBox>

#include "Tarvello/App/Inserts/InsertsStoreFollower.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/Preferences/DisplayPane.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "UI/PreferencesFixture.h"
#include "App/AppStateTestFixture.h"

namespace tarvello {
namespace {

// Counts the queued calls delivered to `window` or an object under it.
class QueuedCallsTo : public QObject {
public:
    explicit QueuedCallsTo(const QObject* window) : window_(window) { QCoreApplication::instance()->installEventFilter(this); }
    ~QueuedCallsTo() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject* receiver, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            for (const QObject* o = receiver; o; o = o->parent())
                if (o == window_) {
                    ++count;
                    break;
                }
        return false;
    }
    int count = 0;

private:
    const QObject* window_;
};

void onAnotherThread(const std::function<void()>& write) {
    std::thread(write).join();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

using SettingsWrittenElsewhere = testing::PreferencesFixture;

TEST_F(SettingsWrittenElsewhere, EachWindowFollowsOnTheMainThreadAndNothingIsQueuedForIt) {
    const auto shared = TarvelloTestEnvironment::defaults();
    struct Restore {
        std::shared_ptr<Defaults> store;
        ~Restore() {
            for (const char* key : {ActionBarView::quickDropKey, "display.showMediaDetails"}) store->remove(key);
        }
    } restore{shared};
    {
        SCOPED_TRACE("preference pane");
        DisplayPane pane(environment());
        QCheckBox* details = switchFor(pane, "display.showMediaDetails");
        ASSERT_TRUE(details && details->isChecked());
        QueuedCallsTo queued(&pane);
        onAnotherThread([&] { defaults->set("display.showMediaDetails", false); });
        EXPECT_FALSE(details->isChecked()) << "the pane did not follow";
        EXPECT_EQ(queued.count, 0);
    }
    {
        SCOPED_TRACE("action bar");
        ActionBarView bar(*state, {});
        // Quick drop on and nothing listed: the hint takes the place of Start.
        ASSERT_TRUE(bar.showsStartButton());
        QueuedCallsTo queued(&bar);
        onAnotherThread([&] { shared->set(ActionBarView::quickDropKey, true); });
        EXPECT_FALSE(bar.showsStartButton()) << "the bar did not follow";
        EXPECT_EQ(queued.count, 0);
    }
    {
        SCOPED_TRACE("picture lane");
        state->deduzEzuruVideos.set({testing::mediaFile("/v/a.mov", 25.0)});
        QWidget holder;
        auto* lane = new VideoTileList(*state, &holder);
        holder.resize(400, 600);
        holder.show();
        QCoreApplication::processEvents();
        const auto measured = lane->measuredTiles();
        ASSERT_GT(measured, 0u);
        QueuedCallsTo queued(lane);
        onAnotherThread([&] { shared->set("display.showMediaDetails", false); });
        EXPECT_GT(lane->measuredTiles(), measured) << "the lane did not measure its tiles anew";
        EXPECT_EQ(queued.count, 0);
    }
    {
        SCOPED_TRACE("insert store follower");
        state->insertsStore.set(inserts);
        QObject window;
        int told = 0;
        new InsertsStoreFollower(*state, [&] { ++told; }, &window);
        QueuedCallsTo queued(&window);
        onAnotherThread([&] { inserts->notifyChanged(); });
        EXPECT_EQ(told, 1) << "the follower did not tell";
        EXPECT_EQ(queued.count, 0);
    }
}

// A window that goes while a change written elsewhere is on its way to it is
// never reached.
TEST_F(SettingsWrittenElsewhere, AWindowGoneBeforeTheChangeArrivesIsNotReached) {
    state->insertsStore.set(inserts);
    int told = 0;
    auto window = std::make_unique<QObject>();
    new InsertsStoreFollower(*state, [&] { ++told; }, window.get());
    std::thread([&] { inserts->notifyChanged(); }).join();
    window.reset();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace tarvello
