#pragma once

class QThreadPool;

// The program's own worker pools. Qt's global pool stays Qt's: image
// conversion and smooth scaling on the main thread hand it parts of their work
// and wait for them, so a long task queued there keeps the window from
// painting until it ends (on one core, for the whole task).
namespace tarvello::WorkPools {

// Store, file, job, profile and analysis work of the program.
QThreadPool& shared();
// Project imports, which hold a worker for as long as a project takes.
QThreadPool& imports();

// Waits until every pool has run out of work; false when `msecs` passed first
// (-1: no limit).
bool waitForDone(int msecs = -1);

}  // namespace tarvello::WorkPools
