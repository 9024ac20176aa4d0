#include "Platform/System/LibraryThreads.h"

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace tarvello {

void boundLibraryThreads(char** argv) {
    const char* limit = std::getenv("OMP_THREAD_LIMIT");
    const bool bounded = limit && std::strcmp(limit, "1") == 0 && std::getenv("OPENBLAS_NUM_THREADS");
    if (bounded) return;
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    // One a user chose stands.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    // By the executable's own name, which the process keeps (its name in a
    // process list is the file's).
    char executable[4096];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (argv && argv[0] && length > 0) {
        executable[length] = '\0';
        ::execv(executable, argv);
    }
    // Not started again: the libraries keep the threads they made.
}

}  // namespace tarvello
