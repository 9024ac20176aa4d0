#include "VadeziMixer/Engine/VadeziSideBySide.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "Platform/System/SystemInfo.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

namespace tarvello::VadeziSideBySide {

namespace {
constexpr int maximumSideBySide = 16;
std::atomic<int> budgetForTesting{0};
}  // namespace

int processorBudget() {
    if (const int fixed = budgetForTesting.load(); fixed > 0) return fixed;
    std::int64_t processors = 1;
    if (const auto info = systemInfo()) processors = info->activeProcessorCount();
    return int(std::clamp<std::int64_t>(processors, 1, maximumSideBySide));
}

void setProcessorBudgetForTesting(std::optional<int> processors) {
    budgetForTesting.store(processors ? std::max(*processors, 1) : 0);
}

std::function<bool()> oneAtATime(const std::function<bool()>& poll) {
    if (!poll) return {};
    struct Shared {
        std::mutex mutex;
        bool stopped = false;
    };
    auto shared = std::make_shared<Shared>();
    return [poll, shared] {
        const std::lock_guard lock(shared->mutex);
        // A stop is final: the pieces still running learn it without asking the caller again.
        if (!shared->stopped) shared->stopped = poll();
        return shared->stopped;
    };
}

std::unique_ptr<WorkerCrew> crewOfBudget(int most) {
    const int threads = std::min(processorBudget(), most);
    if (threads < 2) return nullptr;
    try {
        return std::make_unique<WorkerCrew>(threads);
    } catch (const std::system_error&) {
        return nullptr;
    }
}

void onCrew(WorkerCrew* crew, std::size_t count, const std::function<void(std::size_t)>& piece) {
    if (!crew) {
        for (std::size_t i = 0; i < count; ++i) piece(i);
        return;
    }
    WorkerCrew::Group group;
    for (std::size_t i = 0; i < count; ++i) crew->submit(group, [&piece, i] { piece(i); });
    crew->wait(group);
}

void run(const std::vector<std::function<void()>>& pieces) {
    const auto crew = crewOfBudget(int(pieces.size()));
    onCrew(crew.get(), pieces.size(), [&pieces](std::size_t i) { pieces[i](); });
}

}  // namespace tarvello::VadeziSideBySide
