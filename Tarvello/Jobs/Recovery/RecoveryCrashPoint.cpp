/*
 * Keeps one process-wide hook in an atomic pointer and loads it once per step, so the hook tested
 * is the hook called.
 */
#include "Tarvello/Jobs/Recovery/RecoveryCrashPoint.h"

#include <atomic>

namespace tarvello::RecoveryCrashPoint {
namespace {
std::atomic<Hook> installed{nullptr};
}

void install(Hook hook) { installed.store(hook); }

void reach(std::string_view step) {
    if (Hook hook = installed.load(std::memory_order_relaxed)) hook(step);
}

}  // namespace tarvello::RecoveryCrashPoint
