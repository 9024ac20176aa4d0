#include <cstdlib>

#include "Platform/System/AllocatorTuning.h"
#include "Tarvello/App/Entry/TarvelloApp.h"

int main(int argc, char** argv) {
    // OpenBLAS starts a thread per core in every process that loads it, and they
    // spin before they sleep (about a second of CPU on a many-core machine). Our
    // dense layers call it on one thread under pools of their own, so the helper
    // and tool processes the program starts need none of them.
    ::setenv("OPENBLAS_NUM_THREADS", "1", 0);
    tarvello::tuneAllocatorForLongRuns();
    return tarvello::TarvelloApp::main(argc, argv);
}
