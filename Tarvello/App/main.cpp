#include "Platform/System/AllocatorTuning.h"
#include "Platform/System/LibraryThreads.h"
#include "Tarvello/App/Entry/TarvelloApp.h"

int main(int argc, char** argv) {
    // OpenBLAS and OpenMP start threads of their own in every process that
    // loads them, and they spin before they sleep; the slate recognizer's
    // would crawl beside other work on the same cores.
    tarvello::boundLibraryThreads();
    tarvello::tuneAllocatorForLongRuns();
    return tarvello::TarvelloApp::main(argc, argv);
}
