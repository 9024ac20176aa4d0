#pragma once

class QThreadPool;

// The program's own worker pools. Qt's global pool stays Qt's: image
// conversion and smooth scaling on the main thread hand it parts of their work
// and wait for them, so a long task queued there keeps the window from
// painting until it ends (on one core, for the whole task).
namespace tarvello::WorkPools {

// Store, file, job and analysis work of the program that no limiter admits.
QThreadPool& shared();
// Project imports, which hold a worker for as long as a project takes.
QThreadPool& imports();
// Work a task limiter has admitted, which holds its slot while it waits for a
// worker: one for every slot the limiters grant at once, so that a measurement
// stalled on its file holds up no other admitted one, nor the shared pool's
// work, however few processors there are.
QThreadPool& admitted();

// Waits until every pool has run out of work; false when `msecs` passed first
// (-1: no limit).
bool waitForDone(int msecs = -1);

}  // namespace tarvello::WorkPools
