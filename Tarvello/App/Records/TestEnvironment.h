#pragma once

#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/LengthDifferenceEvaluation.h"

namespace tarvello {

// Whether the process runs inside a test host: any of the test host's variables
// present (whatever its value), else whether the test framework is loaded.
// Broader than isRunningAsTestHost, which decides where test files go.
bool isRunningUnderTests(const Environment& environment, bool testFrameworkLoaded);
// For this process, with its environment read now.
bool isRunningUnderTests();

// The one-line note on how a picture and an audio file differ in length, in the
// time display mode stored now ("display.timeMode"; adaptive when absent or unknown).
std::string lengthDifferenceNote(const LengthDifferenceEvaluation& evaluation, const Defaults& defaults);
// Read through the application's settings store.
std::string lengthDifferenceNote(const LengthDifferenceEvaluation& evaluation);

}  // namespace tarvello
