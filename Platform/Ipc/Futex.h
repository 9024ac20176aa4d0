#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tarvello::Futex {

// Waits while `word` holds `expected`, at most `timeout`; shared between
// processes (the word lives in shared memory). Returns false on time-out only;
// a wake-up, a changed value or a signal return true, so callers re-check.
bool wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::microseconds timeout);

// Wakes every waiter on `word`.
void wakeAll(std::atomic<std::uint32_t>& word);

}  // namespace tarvello::Futex
