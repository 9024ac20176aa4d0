#pragma once

namespace tarvello {

// Whether the running process carries the test-host marker (the test
// executables link it). Stands in for "a test case class exists in the process".
bool testHostMarkerPresent();

// Called once by the marker's static initialiser.
void registerTestHostMarker();

}  // namespace tarvello
