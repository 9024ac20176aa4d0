#pragma once

namespace tarvello {

// Bounds the threads libraries start of their own, for the whole process and
// the processes it starts: OpenMP (the text recognizer's parallel sections,
// whose waiting threads spin on the cores that other work needs; probes run
// side by side, so each recognizer reads on one thread) and OpenBLAS (our
// dense layers call it on one thread under pools of their own). Both read
// their limits once, as they load, before main: a process started without the
// limits starts again with them, from its own executable with the same
// arguments. The first thing a program's main does.
void boundLibraryThreads(char** argv);

}  // namespace tarvello
