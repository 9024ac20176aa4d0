#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Errors/LocalizedError.h"

namespace tarvello {

// What a unit tells about its channels: its busses and the channel
// capabilities as consecutive (input, output) pairs (-1 and -2 are wildcards).
struct AudioUnitChannelInfo {
    int inputBusses = 1;
    int outputBusses = 1;
    std::vector<int> capabilities;
};

// Whether a unit takes `inputs` and gives `outputs` channels; only 1 and 2 are hosted.
bool supportsChannelConfiguration(std::int64_t inputs, std::int64_t outputs, const AudioUnitChannelInfo& unit);

// A unit that cannot be hosted safely.
class AudioUnitHostIsolationError : public LocalizedError {
public:
    enum class Case { loadedInProcess, hostTimingInitializationFailed };
    AudioUnitHostIsolationError(Case errorCase, std::string name);
    Case errorCase() const { return case_; }
    const std::string& name() const { return name_; }

private:
    Case case_;
    std::string name_;
};

// The platform's account of a failed load.
struct AudioUnitUnderlyingError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

// An instantiation that delivered no unit.
class AudioUnitLoadFailure : public LocalizedError {
public:
    static constexpr std::int64_t failedInitializationStatus = -10875;
    AudioUnitLoadFailure(std::string name, AudioUnitUnderlyingError underlying, bool installationLocation);
    const std::string& name() const { return name_; }
    const AudioUnitUnderlyingError& underlying() const { return underlying_; }
    bool installationLocation() const { return installationLocation_; }

private:
    std::string name_;
    AudioUnitUnderlyingError underlying_;
    bool installationLocation_;
};

// A load or a view request that did not answer in time.
class AudioUnitAsyncOperationError : public LocalizedError {
public:
    enum class Operation { instantiation, viewController };
    AudioUnitAsyncOperationError(Operation operation, std::string unitName);
    Operation operation() const { return operation_; }
    const std::string& unitName() const { return unitName_; }

private:
    Operation operation_;
    std::string unitName_;
};

// Whether `location` lies inside Downloads, Desktop or Documents of `home`
// (both resolved; the folders themselves do not count).
bool isInProtectedInstallLocation(const std::filesystem::path& location, const std::filesystem::path& home);

// The first of several producers (an answer, a time-out, a cancellation) wins;
// later results are dropped. The waiting side may come before or after it.
template <typename T>
class AudioUnitOneShotBox {
public:
    using Result = std::variant<T, std::exception_ptr>;

    // False when a result was accepted before; `result` is dropped then.
    bool finish(Result result) {
        {
            const std::lock_guard lock(mutex_);
            if (finished_) return false;
            finished_ = true;
            pending_ = std::move(result);
        }
        ready_.notify_all();
        return true;
    }
    bool timeOut(AudioUnitAsyncOperationError::Operation operation, const std::string& unitName) {
        return finish(std::make_exception_ptr(AudioUnitAsyncOperationError(operation, unitName)));
    }
    bool isFinished() const {
        const std::lock_guard lock(mutex_);
        return finished_;
    }
    // Blocks until a result was accepted; returns the value or throws the error.
    T wait() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return finished_; });
        Result result = std::move(*pending_);
        pending_.reset();
        if (auto* error = std::get_if<std::exception_ptr>(&result)) std::rethrow_exception(*error);
        return std::move(std::get<T>(result));
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<Result> pending_;
    bool finished_ = false;
};

}  // namespace tarvello
