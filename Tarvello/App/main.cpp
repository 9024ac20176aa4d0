#include "Platform/System/AllocatorTuning.h"
#include "Platform/System/LibraryThreads.h"
#include "Platform/System/StandardStreams.h"
#include "Tarvello/App/Entry/TarvelloApp.h"

namespace {

// Before the libraries' own start-up code, which may open descriptors.
void reserveStreamsBeforeLibraries(int, char**, char**) { tarvello::reserveStandardStreams(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const reserveStreams)(int, char**, char**) =
    reserveStreamsBeforeLibraries;

}  // namespace

int main(int argc, char** argv) {
    // OpenBLAS and OpenMP start threads of their own in every process that
    // loads them, and they spin before they sleep; the slate recognizer's
    // would crawl beside other work on the same cores.
    tarvello::boundLibraryThreads();
    tarvello::tuneAllocatorForLongRuns();
    return tarvello::TarvelloApp::main(argc, argv);
}
