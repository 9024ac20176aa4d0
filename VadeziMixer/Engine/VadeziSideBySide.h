#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tarvello {
class WorkerCrew;
}

namespace tarvello::VadeziSideBySide {

// Processors this process may use (its affinity, lowered to the cgroup's
// quota; the job that starts the tool sets both), at most 16.
int processorBudget();

// For tests: a fixed budget in place of the process's, or the process's again.
void setProcessorBudgetForTesting(std::optional<int> processors);

// A crew of the processor budget's threads, at most `most`; none when one
// thread is the budget or no thread can be had (the caller then works alone).
std::unique_ptr<WorkerCrew> crewOfBudget(int most);

// Runs piece(0) ... piece(count − 1) on the crew and returns when all have
// run, rethrowing the first error; without a crew one after the other here.
void onCrew(WorkerCrew* crew, std::size_t count, const std::function<void(std::size_t)>& piece);

// Runs independent pieces of one step side by side and returns when all have
// run, rethrowing the first error. Each piece is computed whole by one thread,
// so that what it gives never depends on how many threads there were.
void run(const std::vector<std::function<void()>>& pieces);

// The caller's poll, asked by one piece at a time (a caller's cancellation
// check need not be safe to call from several threads) and no more once it
// has said stop. Empty stays empty.
std::function<bool()> oneAtATime(const std::function<bool()>& poll);

}  // namespace tarvello::VadeziSideBySide
