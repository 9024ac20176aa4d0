/*
 * Sets up export jobs for tests and gives them ways to wait for a job and look at what it left on
 * disk. A test makes a project, passes its reference to startExport, hands the returned outcome to
 * queued to get the job, and then waits in ended before it reads the delivery folder. The job
 * manager, the recovery store and the test share one project store and one defaults suite, so a
 * job finds the projects the test made. The free functions run shell commands and build a tool
 * that dies midway.
 */
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "AAFExport/PreparedProjectFixture.h"
#include "JobManager/ManagerFixtures.h"
#include "Platform/Crypto/Digest.h"
#include "Tarvello/AAF/Preparation/AAFPreparationEngine.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Jobs/Tools/Kindprozessregister.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"

namespace tarvello::testing {

namespace fs = std::filesystem;


// Prepared projects in one store, each of two mono 48 kHz essences played by
// one event each, and a real job manager whose exports run the real writer and
// reader.
struct ExportHarness {
    // Declared first because the members below build their paths from it; being destroyed last, it
    // also outlives the stores that use those paths.
    TempDir dir;
    std::string suite = "de.morvane.Tarvello.tests.aafexportjob." + makeUUIDString();
    std::shared_ptr<Defaults> defaults = Defaults::suite(suite);
    std::shared_ptr<AAFPreparedProjectStore> projects =
        std::make_shared<AAFPreparedProjectStore>(dir.path() / "PreparedAAFProjects");
    std::shared_ptr<JobRecoveryStore> store =
        std::make_shared<JobRecoveryStore>(defaults, dir.path() / "JobRecovery", false, projects);
    std::shared_ptr<AAFExportWorkerClient> client = std::make_shared<AAFExportWorkerClient>();
    // The manager holds only a plain pointer to this, so it has to stay declared before the
    // manager.
    Kindprozessregister registry;
    std::unique_ptr<JobManager> manager;
    fs::path out = dir.path() / "Delivery";
    ScopedEnvironment environment;

    ExportHarness() {
        // The leak check at exit starts a process of its own, which the reader's sandbox refuses.
        environment.set("ASAN_OPTIONS", "detect_leaks=0");
        application();
        fs::create_directories(out);
        JobResourceBudget budget;
        budget.cpuUnits = 8;
        // 8 × 2^30 = 8589934592 bytes; the ull suffix matters, since the result does not fit a
        // 32-bit int.
        budget.memoryBytes = 8ull << 30;
        budget.ioUnits = 8;
        budget.maxJobs = 4;
        manager = std::make_unique<JobManager>(JobManager::Dependencies{budget, store, projects, client, nullptr});
        manager->webSafeNames = [] { return false; };
        manager->beginProcessingActivity = [] { return std::make_shared<int>(0); };
        manager->aafChildRegistry = &registry;
        manager->aafPublicationDefaults = defaults;
    }
    ~ExportHarness() {
        // The manager goes first, while the registry and the defaults suite it was given still
        // exist; the suite is removed last.
        manager.reset();
        settle();
        Defaults::removeSuite(suite);
    }

    // The two essences use seed and seed + 1, so neighbouring seeds share a tone: seed 0 steps by
    // 53 and 54, seed 1 by 54 and 55. Seeds two apart share none.
    AAFPreparedProjectReference project(const std::string& name, int seed = 0) {
        return makePreparedProject(*projects, dir.path() / "import", name, seed);
    }

    // One export queued the way the application does it; the job, or the error.
    std::shared_ptr<Outcome<JobPtr>> startExport(
        const AAFPreparedProjectReference& reference, const fs::path& destination,
        AAFExportPlanBuilder::KategorienInBlenden inFades = AAFExportPlanBuilder::KategorienInBlenden::abbrechen) {
        // The callback captures this plain pointer, so the harness must outlive the admission.
        JobManager* m = manager.get();
        auto projectStore = std::shared_ptr<const AAFPreparedProjectStore>(projects);
        return start(m->withAAFAdmission(
            reference, std::nullopt,
            [m, reference, destination, projectStore, inFades](AdmissionBoxPtr box, std::shared_ptr<bool> created) {
                return m->enqueueAAFExport(destination, [box] { return box->isCancelled(); }, projectStore, reference,
                                           std::nullopt, box, inFades, std::nullopt, std::nullopt, created);
            }));
    }

    JobPtr queued(const std::shared_ptr<Outcome<JobPtr>>& outcome) {
        EXPECT_TRUE(runUntil([&] { return outcome->done; }, std::chrono::seconds(60))) << "admission did not end";
        if (outcome->error) {
            try {
                // Rethrowing is the way to reach the message inside an exception_ptr; the test is
                // marked failed and the caller gets a null job.
                std::rethrow_exception(outcome->error);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "admission failed: " << error.what();
            }
            return nullptr;
        }
        return *outcome->value;
    }

    bool ended(const JobPtr& job, std::chrono::seconds patience = std::chrono::seconds(90)) {
        // A terminal state alone is not enough: the wait also lasts until the manager lists no
        // record owners.
        return runUntil([&] { return job->state().isTerminal() && manager->aafRecordOwners().empty(); }, patience);
    }

    // The names in the delivery folder, hidden ones included.
    std::set<std::string> delivered() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(out)) names.insert(entry.path().filename().string());
        return names;
    }
};

// Captures standard output only. The exit status is dropped, and a pipe that cannot be opened
// gives an empty string, so callers have to judge by the text.
inline std::string commandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer{};
        while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) text.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return text;
}

// A stand-in tool that starts the real one and kills it with SIGKILL once it runs.
inline fs::path killingWrapper(const fs::path& folder, const fs::path& tool) {
    const fs::path script = folder / ("kill-" + tool.filename().string());
    // The tool runs in the background so that $! gives its process id. The script itself is not
    // killed: wait reports 128 + 9, so the caller sees an ordinary exit with status 137.
    writeText(script, "#!/bin/sh\n\"" + tool.string() + "\" \"$@\" &\nchild=$!\nkill -9 $child\nwait $child\nexit $?\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

}  // namespace tarvello::testing
