#include "Tarvello/App/Records/TestEnvironment.h"

#include "Platform/TestHost/TestHost.h"
#include "Tarvello/Media/TimeDisplayMode.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

bool isRunningUnderTests(const Environment& environment, bool testFrameworkLoaded) {
    for (const char* name : {"XCTestConfigurationFilePath", "XCTestSessionIdentifier", "XCTestBundlePath"})
        if (environment.contains(name)) return true;
    return testFrameworkLoaded;
}

bool isRunningUnderTests() { return isRunningUnderTests(currentEnvironment(), testHostMarkerPresent()); }

std::string lengthDifferenceNote(const LengthDifferenceEvaluation& evaluation, const Defaults& defaults) {
    return lengthDifferenceText(evaluation.frameRate, TimeDisplayMode::current(defaults), evaluation.videoDuration,
                                evaluation.audioDuration);
}

std::string lengthDifferenceNote(const LengthDifferenceEvaluation& evaluation) {
    return lengthDifferenceText(evaluation.frameRate, TimeDisplayMode::current(), evaluation.videoDuration,
                                evaluation.audioDuration);
}

}  // namespace tarvello
