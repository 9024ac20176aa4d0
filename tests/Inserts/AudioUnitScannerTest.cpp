/*
 * Tests the scanner that lists installed audio plug-ins, keeps the list in a defaults store and
 * probes plug-ins for whether they load. The tests either run real scans and probes on fixture
 * bundles or set scanFunction and probeFunction to lambdas whose result and timing the test
 * controls. A call starts the work, and spinUntil then waits for a phase, a count or a signal
 * caught by a QSignalSpy, since results arrive later. Each test has a defaults suite of its own;
 * what a scanner saved there is read back by loadCache, by a second scanner or by Python.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <QSignalSpy>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Process/ChildProcess.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/Inserts/InsertsUnitIdentity.h"
#include "support/QtTestApplication.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "InsertsHostFixtures.h"

namespace tarvello {
namespace {

using Status = AudioUnitValidationStatus;
using Phase = AudioUnitScanner::Phase;
using testing::spinUntil;

// The UUID in the name gives each instance a store of its own, so no test sees another's cache.
// The name must stay declared above defaults, because members are initialized in declaration order
// and the suite is opened by that name.
struct ScannerSuite {
    std::string name = "de.morvane.Tarvello.tests.scanner." + makeUUIDString();
    std::shared_ptr<Defaults> defaults = Defaults::suite(name);
    ScannerSuite() { defaults->set(AudioUnitScan::appleOnlyKey, false); }
};

// The array reference takes exactly four characters and the closing NUL, so a literal of another
// length does not compile. Equal arguments give equal units, which lets a test call listed("aaaa")
// again to get the id or the expected value.
DiscoveredAudioUnit listed(const char (&subType)[5], Status status = Status::notChecked) {
    DiscoveredAudioUnit unit;
    unit.componentType = fourCharCode("aufx");
    unit.componentSubType = fourCharCode(subType);
    unit.componentManufacturer = fourCharCode("test");
    unit.name = subType;
    unit.manufacturerName = "Maker";
    unit.typeName = "Effect";
    unit.validationStatus = status;
    return unit;
}

// The signature is taken from the normalized list, not from the argument as passed, so that list
// and signature describe the same units.
AudioUnitScan::ScanResult resultOf(std::vector<DiscoveredAudioUnit> units) {
    units = AudioUnitScan::normalizeUnits(units);
    return {units, AudioUnitScan::installedSignature(units), {}};
}

// Matches on the whole URI and gives null when the scan did not list the plug-in. The pointer
// leads into the list that units() hands out, so look the unit up again after a call that may
// change the list.
const DiscoveredAudioUnit* fixtureUnit(const AudioUnitScanner& scanner, const std::string& name) {
    for (const auto& unit : scanner.units())
        if (unit.uri == testing::fixtureURI + name) return &unit;
    return nullptr;
}

// The cache as another program reads it: the defaults' SQLite file, by Python.
nlohmann::json cacheReadByPython(const ScannerSuite& suite) {
    const auto file = Defaults::storageDirectory() / (suite.name + ".sqlite");
    testing::TempDir out;
    ChildProcess::Options options;
    // The stored value is JSON whose field d holds hex digits, and those decode to the cache's own
    // JSON; the script undoes both layers. The paths go in as arguments, so they need no quoting
    // inside the script.
    options.arguments = {"-c",
                         "import json, sqlite3, sys\n"
                         "row = sqlite3.connect(sys.argv[1]).execute(\"SELECT value FROM kv WHERE key = 'insert.auCache.v4'\").fetchone()\n"
                         "json.dump(json.loads(bytes.fromhex(json.loads(row[0])['d'])), open(sys.argv[2], 'w'))\n",
                         file.string(), (out / "cache.json").string()};
    const auto exit = ChildProcess::launch("/usr/bin/python3", options)->wait(std::chrono::seconds(20));
    EXPECT_TRUE(exit && exit->value == 0 && !exit->signalled);
    std::ifstream read(out / "cache.json");
    // With exceptions off, a missing or broken file gives a discarded value instead of a throw at
    // this point.
    return nlohmann::json::parse(read, nullptr, false);
}

// Members are built in order and undone in reverse: path sets LV2_PATH after host has been built,
// so its value is the one in force during a test.
class AudioUnitScannerTest : public ::testing::Test {
protected:
    void SetUp() override { testing::qtTestApplication(); }
    testing::PluginHostEnvironment host;
    // The fixture plug-ins and the program's own, nothing else.
    testing::ScopedEnvironment path{"LV2_PATH", std::string(std::getenv("TARVELLO_TEST_BUILD_DIR") ?: ".") + "/test-lv2"};
};

TEST_F(AudioUnitScannerTest, FirstLoadScansAndARestartShowsTheCache) {
    ScannerSuite suite;
    std::vector<DiscoveredAudioUnit> shown;
    {
        // The inner block destroys this scanner before anything is read back, so the second one
        // can know the units only from the store.
        AudioUnitScanner scanner(suite.defaults);
        scanner.loadIfNeeded();
        EXPECT_EQ(scanner.phase(), Phase::scanning);
        scanner.loadIfNeeded();
        EXPECT_EQ(scanner.scansStarted(), 1);
        ASSERT_TRUE(spinUntil([&] { return scanner.phase() == Phase::ready; }, std::chrono::seconds(60)));
        ASSERT_TRUE(fixtureUnit(scanner, "gain"));
        // The status changes before the copy is taken, so the comparison after the restart also
        // shows that the user's choice was saved.
        scanner.disableManually(fixtureUnit(scanner, "gain")->id());
        shown = scanner.units();
    }
    const auto coded = cacheReadByPython(suite);
    EXPECT_EQ(coded["hostFailureRecoveryVersion"], 1);
    EXPECT_EQ(coded["units"].size(), shown.size());
    EXPECT_EQ(coded["signature"], AudioUnitScan::installedSignature(shown));

    AudioUnitScanner restarted(suite.defaults);
    // Connected before loading, so the signal of the background check cannot be missed.
    QSignalSpy finished(&restarted, &AudioUnitScanner::scanFinished);
    restarted.loadIfNeeded();
    // There is no wait here: the cached list has to be in place by the time loadIfNeeded returns.
    EXPECT_EQ(restarted.phase(), Phase::ready);
    EXPECT_EQ(restarted.units(), shown);
    // The background check finds the same installed set and changes nothing.
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }, std::chrono::seconds(60)));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_EQ(restarted.units(), shown);
}

TEST_F(AudioUnitScannerTest, OnlyTheLatestOfTwoScansIsPublished) {
    ScannerSuite suite;
    AudioUnitScanner scanner(suite.defaults);
    // Each scan runs the function it was started with; the first is the slower.
    QSignalSpy finished(&scanner, &AudioUnitScanner::scanFinished);
    scanner.scanFunction = [](std::stop_token) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return resultOf({listed("aaaa")});
    };
    scanner.rescan();
    scanner.scanFunction = [](std::stop_token) { return resultOf({listed("bbbb")}); };
    scanner.rescan();
    // Both scans report their end, the superseded one too. Waiting for the second signal gives the
    // late aaaa its chance to overwrite bbbb in the list and in the cache.
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 2; }));
    EXPECT_EQ(scanner.units(), std::vector{listed("bbbb")});
    EXPECT_EQ(scanner.phase(), Phase::ready);
    EXPECT_EQ(AudioUnitScan::loadCache(*suite.defaults)->units, std::vector{listed("bbbb")});
}

TEST_F(AudioUnitScannerTest, BulkValidationPausesForEditorsAndRespectsTheUser) {
    ScannerSuite suite;
    AudioUnitScanner scanner(suite.defaults);
    scanner.scanFunction = [](std::stop_token) {
        return resultOf({listed("aaaa"), listed("bbbb", Status::manuallyDisabled), listed("cccc", Status::incompatibleArchitecture),
                         listed("dddd")});
    };
    std::atomic<bool> release = false;
    std::atomic<int> probes = 0;
    // Counts each call, holds aaaa until release is set and fails the other units. The loop gives
    // up after 1000 rounds of 5 ms, about five seconds, so a probe is not held for good. It
    // ignores its stop token and so keeps running after a stop request.
    scanner.probeFunction = [&](const DiscoveredAudioUnit& unit, std::chrono::milliseconds, std::stop_token) {
        ++probes;
        auto result = unit;
        if (unit.componentSubType == fourCharCode("aaaa")) {
            for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            result.validationStatus = Status::validated;
        } else {
            result.validationStatus = Status::failed;
            result.validationMessage = "did not load";
        }
        return result;
    };
    bool editorOpen = false;
    scanner.editorWindowOpen = [&] { return editorOpen; };
    scanner.startBulkValidation();  // not ready yet
    EXPECT_FALSE(scanner.bulkValidationProgress());
    scanner.loadIfNeeded();
    ASSERT_TRUE(spinUntil([&] { return scanner.phase() == Phase::ready; }));

    scanner.startBulkValidation();
    ASSERT_TRUE(scanner.bulkValidationProgress());
    // Of the four units, aaaa and dddd are notChecked and count; the disabled bbbb and the
    // incompatible cccc are left out, which makes 4 - 2 = 2.
    EXPECT_EQ(scanner.bulkValidationProgress()->total, 2);
    ASSERT_TRUE(spinUntil([&] { return scanner.laufendeInstanziierungen() == 1; }));
    EXPECT_EQ(scanner.validatingUnitID(), listed("aaaa").id());
    // Refused while a run shows progress.
    scanner.startValidation(listed("dddd").id());
    EXPECT_EQ(scanner.validatingUnitID(), listed("aaaa").id());
    // The user withdraws the unit under test; an editor opens meanwhile.
    scanner.disableManually(listed("aaaa").id());
    // Set before release: when aaaa is done the run must find the editor open, or it could go on
    // to dddd before it pauses.
    editorOpen = true;
    release = true;
    ASSERT_TRUE(spinUntil([&] { return scanner.isBulkValidationPaused(); }));
    EXPECT_FALSE(scanner.validatingUnitID());
    // The withdrawn aaaa still counts as done, while dddd has not been probed.
    EXPECT_EQ(scanner.bulkValidationProgress()->done, 1);
    EXPECT_EQ(probes, 1);
    // Closing the editor is enough: the run resumes without another call and ends after dddd, the
    // second probe.
    editorOpen = false;
    ASSERT_TRUE(spinUntil([&] { return !scanner.bulkValidationProgress(); }));
    EXPECT_EQ(probes, 2);
    EXPECT_FALSE(scanner.isBulkValidationPaused());
    const auto units = AudioUnitScan::loadCache(*suite.defaults)->units;
    EXPECT_EQ(units, scanner.units());
    // The probe returned validated for aaaa after the user had disabled it, and the user's choice
    // wins.
    EXPECT_EQ(scanner.unit(listed("aaaa").id())->validationStatus, Status::manuallyDisabled);
    EXPECT_EQ(scanner.unit(listed("dddd").id())->validationStatus, Status::failed);
    EXPECT_EQ(scanner.unit(listed("cccc").id())->validationStatus, Status::incompatibleArchitecture);

    // A rescan stops a running check at once.
    release = false;
    scanner.enableManually(*scanner.unit(listed("aaaa").id()));
    scanner.startBulkValidation();
    ASSERT_TRUE(spinUntil([&] { return scanner.laufendeInstanziierungen() == 1; }));
    scanner.rescan();
    // The progress is gone as soon as rescan returns, although the probe is still held in its
    // loop.
    EXPECT_FALSE(scanner.bulkValidationProgress());
    EXPECT_FALSE(scanner.validatingUnitID());
    release = true;
    // Both conditions matter: the new list must be in and the old probe must have returned, or the
    // status could not show that its late verdict was ignored.
    ASSERT_TRUE(spinUntil([&] { return scanner.laufendeInstanziierungen() == 0 && scanner.phase() == Phase::ready; }));
    EXPECT_EQ(scanner.unit(listed("aaaa").id())->validationStatus, Status::notChecked);
    EXPECT_EQ(scanner.unit(listed("bbbb").id())->validationStatus, Status::manuallyDisabled);
}

TEST_F(AudioUnitScannerTest, CrashingAndHangingPluginsFailWithinTheLimitAndTheStateSurvivesTheNextScan) {
    ScannerSuite suite;
    AudioUnitScanner scanner(suite.defaults);
    scanner.probeTimeout = std::chrono::milliseconds(2000);
    scanner.loadIfNeeded();
    ASSERT_TRUE(spinUntil([&] { return scanner.phase() == Phase::ready; }, std::chrono::seconds(60)));
    QSignalSpy validated(&scanner, &AudioUnitScanner::validationFinished);
    // The working plug-in comes last, to show that validation still succeeds after one crash and
    // one hang.
    for (const char* name : {"crash-load", "hang-load", "gain"}) {
        const auto* unit = fixtureUnit(scanner, name);
        ASSERT_TRUE(unit) << name;
        const auto started = std::chrono::steady_clock::now();
        scanner.startValidation(unit->id());
        // The wait allows 20 seconds but the check below only 6, so a slow probe is reported as a
        // broken limit, not as a missing signal. With a timeout of 2 seconds, 4 remain for
        // starting and ending the probe.
        ASSERT_TRUE(spinUntil([&] { return !validated.isEmpty(); }, std::chrono::seconds(20))) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << name;
        // Taking the signal out empties the spy, so the next round waits for its own.
        EXPECT_EQ(validated.takeFirst().at(0).toBool(), std::string(name) == "gain") << name;
        EXPECT_FALSE(scanner.validatingUnitID());
    }
    EXPECT_EQ(fixtureUnit(scanner, "crash-load")->validationStatus, Status::failed);
    EXPECT_EQ(fixtureUnit(scanner, "hang-load")->validationStatus, Status::failed);
    EXPECT_EQ(fixtureUnit(scanner, "gain")->validationStatus, Status::validated);
    const auto afterValidation = scanner.units();
    QSignalSpy finished(&scanner, &AudioUnitScanner::scanFinished);
    scanner.startScan(false);
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(scanner.units(), afterValidation);
}

TEST_F(AudioUnitScannerTest, ABundleCopiedIntoThePluginPathAsksForOneCheck) {
    testing::TempDir folder;
    // Replaces the fixture's value until the test ends, so the plug-in path is one empty folder.
    testing::ScopedEnvironment privatePath("LV2_PATH", folder.path().string());
    ScannerSuite suite;
    AudioUnitScanner scanner(suite.defaults);
    scanner.watchDebounce = std::chrono::milliseconds(200);
    scanner.scanFunction = [](std::stop_token) { return resultOf({}); };
    QSignalSpy finished(&scanner, &AudioUnitScanner::scanFinished);
    // Before the first load a change is ignored.
    scanner.handleRegistrationsChanged();
    EXPECT_EQ(scanner.scansStarted(), 0);
    // A scanner made before LV2_PATH changed watches the folders it saw; make the watch anew.
    AudioUnitScanner watching(suite.defaults);
    watching.watchDebounce = std::chrono::milliseconds(200);
    watching.scanFunction = [](std::stop_token) { return resultOf({}); };
    ASSERT_TRUE(watching.watchedFolders().contains(QString::fromStdString(folder.path().string())));
    QSignalSpy watchedFinished(&watching, &AudioUnitScanner::scanFinished);
    watching.loadIfNeeded();
    ASSERT_TRUE(spinUntil([&] { return watchedFinished.count() == 1; }));
    // Taken after the first scan has finished, so that scan is not mistaken for the one the copy
    // asks for.
    const int before = watching.scansStarted();
    const auto bundle = folder.path() / "copied.lv2";
    // A recursive copy makes several changes in a row, and the 200 ms debounce has to fold them
    // into one scan.
    std::filesystem::copy(std::string(std::getenv("TARVELLO_TEST_BUILD_DIR") ?: ".") + "/test-lv2/tarvello-fixtures.lv2",
                          bundle, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(spinUntil([&] { return watching.scansStarted() == before + 1; }));
    ASSERT_TRUE(spinUntil([&] { return watchedFinished.count() == 2; }));
    // A condition that is never true makes this a plain wait of 600 ms, three times the debounce,
    // in which a second scan would show itself.
    spinUntil([] { return false; }, std::chrono::milliseconds(600));
    EXPECT_EQ(watching.scansStarted(), before + 1);
}

}  // namespace
}  // namespace tarvello
