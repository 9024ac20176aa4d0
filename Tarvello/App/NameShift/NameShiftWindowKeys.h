#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Tarvello/App/State/NameShiftPreview.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/NameShift/NameShiftRules.h"

namespace tarvello {

// What the preview rows were computed from; the plan stands in by its id.
struct NameShiftPreviewKey {
    std::optional<std::string> planID;
    std::optional<NameShiftRules> rules;
    NameShiftScope scope = NameShiftScope::outputs;
    std::int64_t day = 0;
    friend bool operator==(const NameShiftPreviewKey&, const NameShiftPreviewKey&) = default;
};

// What the rename plans of existing files were computed from.
struct NameShiftRenameKey {
    std::uint64_t generation = 0;
    std::optional<NameShiftRules> rules;
    std::int64_t day = 0;
    std::set<std::filesystem::path> inUse;
    std::map<std::string, NameShiftRules> renamedWith;
    // The part of `inUse` that only the main window's list holds.
    std::set<std::filesystem::path> listed{};
    friend bool operator==(const NameShiftRenameKey&, const NameShiftRenameKey&) = default;
};

// What the sources probe plans the outputs from.
struct NameShiftSourcesInputs {
    NameShiftPreviewSources sources;
    bool technical = true;
    bool webSafe = false;
    friend bool operator==(const NameShiftSourcesInputs&, const NameShiftSourcesInputs&) = default;
};

struct NameShiftSourcesRequest {
    NameShiftSourcesInputs inputs;
    bool active = false;
    friend bool operator==(const NameShiftSourcesRequest&, const NameShiftSourcesRequest&) = default;
};

// The local day counted from the start of the era; it changes at midnight.
std::int64_t nameShiftDayNumber(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One computation per key on the thread pool. A new key stops the running work
// (when `stopsWork`) and its value, arriving late, is dropped; an equal key
// starts nothing. Values reach `apply` on the main thread only while the
// context stands and their key is still the current one.
template <class Key, class Value>
class NameShiftKeyedTask {
public:
    explicit NameShiftKeyedTask(QObject* context, bool stopsWork = true) : context_(context), stopsWork_(stopsWork) {}
    ~NameShiftKeyedTask() {
        cancel();
        *standing_ = false;
    }

    // `settled` runs with every value that arrives, current or not.
    void request(const Key& key, std::function<Value(std::stop_token)> work, std::function<void(Value)> apply,
                 std::function<void(const Value&)> settled = {}) {
        if (key_ && *key_ == key) return;
        if (stopsWork_) stop_.request_stop();
        key_ = key;
        stop_ = std::stop_source();
        const auto generation = ++*generation_;
        auto stop = stop_.get_token();
        WorkPools::shared().start([context = QPointer<QObject>(context_), standing = standing_,
                                              counter = generation_, generation, stop, work = std::move(work),
                                              apply = std::move(apply), settled = std::move(settled)]() mutable {
            auto value = std::make_shared<Value>(work(stop));
            // Whether the context still stands is asked on the main thread: a
            // window asked from here may go before the value is queued for it,
            // which leaves the value queued for a window that is gone.
            AsyncBridge::postToMainThread(
                [context, standing, counter, generation, value, apply = std::move(apply),
                 settled = std::move(settled)] {
                    // The callbacks hold their window, which is going once its task is.
                    if (!*standing || !context) return;
                    if (settled) settled(*value);
                    if (*counter == generation) apply(std::move(*value));
                });
        });
    }
    // Runs `apply` at once for a key that needs no work.
    void settle(const Key& key, Value value, const std::function<void(Value)>& apply) {
        if (key_ && *key_ == key) return;
        cancel();
        key_ = key;
        apply(std::move(value));
    }
    void cancel() {
        stop_.request_stop();
        ++*generation_;
        key_.reset();
    }
    const std::optional<Key>& key() const { return key_; }

private:
    QObject* context_;
    bool stopsWork_;
    std::optional<Key> key_;
    std::stop_source stop_;
    std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
    std::shared_ptr<bool> standing_ = std::make_shared<bool>(true);
};

}  // namespace tarvello
