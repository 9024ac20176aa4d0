/*
 * Names the output of a matched pair, but only after cancellation and then the input lease have
 * been checked; an empty cancellation callback counts as not cancelled.
 */
#include "Tarvello/Jobs/System/Manager/JobManager.h"

#include "Platform/Errors/Cancellation.h"

namespace tarvello {

JobManager::Path JobManager::planMatchedPairOutput(const std::function<bool()>& isCancelled,
                                                   const InputReadRegistry::Lease& lease,
                                                   const MatchedPairNaming::Pair& pair) {
    if (isCancelled && isCancelled()) throw CancellationError();
    lease.checkValid();
    return MatchedPairNaming::outputURL(pair);
}

}  // namespace tarvello
