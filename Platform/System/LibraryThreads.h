#pragma once

namespace tarvello {

// Bounds the threads libraries start of their own, where they are loaded or
// called, never by starting the process again: the program starts as it was
// started (through the dynamic loader, a link, under a debugger or valgrind).
//
// OpenBLAS starts its threads as it loads, as many as OPENBLAS_NUM_THREADS
// names then: it is loaded at its first use (LinearAlgebra.h), after this has
// set one (a count the user set stands); our dense layers run it on one
// thread under pools of their own. OpenMP reads its limit as it loads, before
// main (the libraries that bring it load with the program): the limit set
// here bounds the processes the program starts, and the recognizer bounds its
// own calls with boundParallelSectionsToThisThread(). The first thing a
// program's main does, while it runs one thread.
void boundLibraryThreads();

// OpenMP's parallel sections that this thread enters from now on run on this
// thread alone: the text recognizer's, whose waiting threads would spin on
// the cores other work needs (probes already run side by side).
void boundParallelSectionsToThisThread();

}  // namespace tarvello
