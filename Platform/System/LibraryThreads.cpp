#include "Platform/System/LibraryThreads.h"

#include <cstdlib>

#include <dlfcn.h>

namespace tarvello {

void boundLibraryThreads() {
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    // One a user chose stands.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
}

void boundParallelSectionsToThisThread() {
    // No active level: every parallel section is a team of this thread, whatever
    // number of threads it asks for. The level is the calling thread's own
    // (OpenMP 5), and so set on each thread that calls in.
    using SetLevels = void (*)(int);
    static const auto setLevels = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (setLevels) setLevels(0);
}

}  // namespace tarvello
