#include <gtest/gtest.h>

#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/TestHost/TestHost.h"
#include "Tarvello/App/Records/TestEnvironment.h"
#include "support/ScopedEnvironment.h"

namespace tarvello {
namespace {

TEST(TestEnvironmentTest, TestHostVariablesCountByPresenceAlone) {
    struct Case {
        Environment environment;
        bool loaded;
        bool underTests;
    } cases[] = {
        {{}, false, false},
        {{}, true, true},
        {{{"XCTestBundlePath", ""}}, false, true},
        {{{"XCTestSessionIdentifier", "x"}}, false, true},
        {{{"XCTestConfigurationFilePath", "/c"}}, false, true},
        {{{"XCInjectBundleInto", "/b"}, {"HOME", "/h"}}, false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(isRunningUnderTests(c.environment, c.loaded), c.underTests);
    // Where the two detections part: a bundle path alone is no test host for the file isolation.
    EXPECT_FALSE(isRunningAsTestHost({{"XCTestBundlePath", ""}}, false));

    // This process carries the marker, and the environment is read on each call.
    ASSERT_TRUE(testHostMarkerPresent());
    EXPECT_TRUE(isRunningUnderTests());
    testing::ScopedEnvironment variable("XCTestSessionIdentifier", "");
    EXPECT_TRUE(isRunningUnderTests(currentEnvironment(), false));
}

TEST(TestEnvironmentTest, LengthNoteFollowsTheStoredModeWithoutCaching) {
    const std::string suite = "test.timemode." + makeUUIDString();
    const auto defaults = Defaults::suite(suite);
    const LengthDifferenceEvaluation longer{30.0, 29.0, 25.0, 0};

    const std::string unset = lengthDifferenceNote(longer, *defaults);
    defaults->set("display.timeMode", "adaptive");
    EXPECT_EQ(lengthDifferenceNote(longer, *defaults), unset);
    defaults->set("display.timeMode", "no such mode");
    EXPECT_EQ(lengthDifferenceNote(longer, *defaults), unset);
    defaults->set("display.timeMode", "clock");
    const std::string clock = lengthDifferenceNote(longer, *defaults);
    EXPECT_NE(clock, unset);

    // Less than a quarter frame apart: the same-length note in every mode.
    const LengthDifferenceEvaluation same{30.0, 30.005, 25.0, 0};
    for (const char* mode : {"clock", "adaptive", "timecodeAdaptive"}) {
        defaults->set("display.timeMode", mode);
        EXPECT_EQ(lengthDifferenceNote(same, *defaults), localized("match.note.exactLength")) << mode;
    }
    Defaults::removeSuite(suite);
}

}  // namespace
}  // namespace tarvello
