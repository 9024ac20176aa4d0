#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <thread>

#include "Platform/Crypto/Digest.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "TinyRoFormer.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Server = testing::LoopbackHTTPServer;
using Backend = DudarEzeduModelManager::Backend;
using namespace std::chrono_literals;

const std::string& managedTinyWeights() {
    static const std::string bytes = testing::tinyRoFormerWeights();
    return bytes;
}

DudarEzeduModelManifest managedTinyModel(std::optional<std::string> url = std::nullopt) {
    DudarEzeduModelManifest m = DudarEzeduModelManifest::vocalModel();
    m.modelID = "tiny-model";
    m.weightSHA256 = sha256Hex(managedTinyWeights());
    m.weightByteCount = static_cast<std::int64_t>(managedTinyWeights().size());
    m.downloadURL = std::move(url);
    return m;
}

template <typename Predicate>
bool managerEventually(Predicate predicate, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::string> weightFolderFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The network's real backend behind a factory that counts its calls and can be
// held shut, so that callers pile up on one load.
class TinyFactory {
public:
    TinyFactory() : saved_(DudarEzeduModelManager::backendFactory().get()) { install(); }
    ~TinyFactory() {
        open();
        DudarEzeduModelManager::backendFactory().set(saved_);
    }

    void install() {
        DudarEzeduModelManager::backendFactory().set(
            [this](const DudarEzeduModelManifest& manifest, const std::optional<fs::path>& weights) -> Backend {
                std::unique_lock lock(mutex_);
                ++calls_;
                changed_.notify_all();
                changed_.wait_for(lock, 30s, [&] { return open_; });
                auto made = std::make_shared<DudarEzeduMLXRoFormerBackend>(
                    manifest, testing::tinyRoFormerConfiguration(), weights, std::vector<DudarEzeduStemKind>{{"vocals"}});
                made_.push_back(made);
                return made;
            });
    }
    void hold() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool waitForCall(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return calls_ >= n; });
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Backend> made() {
        std::lock_guard lock(mutex_);
        return made_;
    }

private:
    DudarEzeduModelManager::Factory saved_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int calls_ = 0;
    std::vector<Backend> made_;
};

// One caller of the manager on a thread of its own.
struct ManagerCaller {
    std::stop_source stop;
    std::vector<double> progress;
    std::future<Backend> result;

    ManagerCaller(DudarEzeduModelManager& manager, const DudarEzeduModelManifest& manifest, bool allowDownload = true) {
        result = std::async(std::launch::async, [this, &manager, manifest, allowDownload] {
            return manager.backend(manifest, allowDownload, [this](double f) { progress.push_back(f); }, stop.get_token());
        });
    }
    Backend get() {
        EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
        return result.get();
    }
    std::string failure() {
        try {
            get();
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const DudarEzeduError& e) {
            return e.logDescription();
        }
        return "loaded";
    }
};

struct ManagerFolders {
    testing::TempDir weights;
    testing::TempDir shipped;
    DudarEzeduModelManager::Folders folders() const { return {weights.path(), shipped.path()}; }
};

TEST(StemModelManager, TwoCallersShareOneDownloadAndOneLoad) {
    Server server;
    server.serve("/tiny", {200, managedTinyWeights(), {}, Server::Behaviour::normal});
    ManagerFolders dirs;
    TinyFactory factory;
    DudarEzeduModelManager manager(dirs.folders());
    const auto model = managedTinyModel(server.url("/tiny"));

    factory.hold();
    ManagerCaller first(manager, model);
    ASSERT_TRUE(factory.waitForCall(1));
    ManagerCaller second(manager, model);
    ASSERT_TRUE(managerEventually([&] { return manager.waiterCount("tiny-model") == 2; }));
    factory.open();
    const Backend a = first.get(), b = second.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->isLoaded());
    EXPECT_EQ(factory.calls(), 1);
    EXPECT_EQ(server.hits("/tiny"), 1);
    EXPECT_EQ(manager.useCount("tiny-model"), 2);
    EXPECT_EQ(first.progress.back(), 1.0);
    EXPECT_TRUE(second.progress.empty()) << "it came after the download";
    EXPECT_EQ(weightFolderFiles(dirs.weights.path()), std::vector<std::string>{"tiny-model.safetensors"});
    EXPECT_EQ(manager.usageOrder(), std::vector<std::string>{"tiny-model"});

    // Resident: at once, no load, no progress, and last in the order of use.
    auto otherModel = managedTinyModel();
    otherModel.modelID = "tiny-other";
    std::ofstream(dirs.weights / "tiny-other.safetensors", std::ios::binary) << managedTinyWeights();
    ASSERT_TRUE(manager.backend(otherModel, false, {}, {}));
    ManagerCaller third(manager, model);
    EXPECT_EQ(third.get(), a);
    EXPECT_TRUE(third.progress.empty());
    EXPECT_EQ(factory.calls(), 2);
    EXPECT_EQ(manager.useCount("tiny-model"), 3);
    EXPECT_EQ(manager.usageOrder().back(), "tiny-model");

    // Unused models go under pressure; held ones stay.
    manager.release("tiny-other");
    for (int i = 0; i < 2; ++i) manager.release("tiny-model");
    manager.unloadUnusedModels();
    EXPECT_TRUE(manager.isResident("tiny-model"));
    EXPECT_FALSE(manager.isResident("tiny-other"));
    manager.release("tiny-model");
    manager.release("tiny-model");  // no use left: nothing changes
    EXPECT_EQ(manager.useCount("tiny-model"), 0);
    EXPECT_TRUE(manager.isResident("tiny-model")) << "the last release unloads nothing";
    EXPECT_EQ(manager.backend(model, true, {}, {}), a);
    manager.release("tiny-model");
    manager.unloadUnusedModels();
    EXPECT_FALSE(manager.isResident("tiny-model"));
    EXPECT_FALSE(a->isLoaded());
    EXPECT_EQ(server.hits("/tiny"), 1) << "the installed file is used again";
}

TEST(StemModelManager, CancellationLeavesTheLoadToTheOthers) {
    ManagerFolders dirs;
    std::ofstream(dirs.weights / "tiny-model.safetensors", std::ios::binary) << managedTinyWeights();
    TinyFactory factory;
    DudarEzeduModelManager manager(dirs.folders());
    const auto model = managedTinyModel();

    // An already cancelled caller registers nothing.
    std::stop_source gone;
    gone.request_stop();
    EXPECT_THROW(manager.backend(model, true, {}, gone.get_token()), CancellationError);
    EXPECT_FALSE(manager.isInFlight("tiny-model"));

    // One of two gives up: the other gets the model and holds the only use.
    factory.hold();
    ManagerCaller first(manager, model);
    ASSERT_TRUE(factory.waitForCall(1));
    ManagerCaller second(manager, model);
    ASSERT_TRUE(managerEventually([&] { return manager.waiterCount("tiny-model") == 2; }));
    first.stop.request_stop();
    EXPECT_EQ(first.failure(), "cancelled");
    EXPECT_EQ(manager.waiterCount("tiny-model"), 1);
    factory.open();
    ASSERT_TRUE(second.get());
    EXPECT_EQ(manager.useCount("tiny-model"), 1);
    manager.unloadAll();

    // The only caller gives up: the flight goes, and its late backend is unloaded.
    factory.hold();
    ManagerCaller only(manager, model);
    ASSERT_TRUE(factory.waitForCall(2));
    only.stop.request_stop();
    EXPECT_EQ(only.failure(), "cancelled");
    EXPECT_FALSE(manager.isInFlight("tiny-model"));
    factory.open();
    ASSERT_TRUE(managerEventually([&] { return factory.made().size() == 2 && !factory.made()[1]->isLoaded(); }));
    EXPECT_FALSE(manager.isResident("tiny-model"));

    // unloadAll during a load answers every waiter; the late success is dropped.
    factory.hold();
    ManagerCaller x(manager, model), y(manager, model);
    ASSERT_TRUE(factory.waitForCall(3));
    ASSERT_TRUE(managerEventually([&] { return manager.waiterCount("tiny-model") == 2; }));
    manager.unloadAll();
    EXPECT_EQ(x.failure(), "cancelled");
    EXPECT_EQ(y.failure(), "cancelled");
    factory.open();
    ASSERT_TRUE(managerEventually([&] { return factory.made().size() == 3 && !factory.made()[2]->isLoaded(); }));
    EXPECT_FALSE(manager.isResident("tiny-model"));
    EXPECT_EQ(manager.useCount("tiny-model"), 0);

    // A model under load survives the pressure handler.
    factory.hold();
    ManagerCaller z(manager, model);
    ASSERT_TRUE(factory.waitForCall(4));
    manager.unloadUnusedModels();
    factory.open();
    EXPECT_TRUE(z.get());
}

TEST(StemModelManager, FailuresOfALoad) {
    Server server;
    server.serve("/tiny", {200, managedTinyWeights(), {}, Server::Behaviour::normal});
    server.serve("/spoilt", {200, managedTinyWeights().substr(1) + "x", {}, Server::Behaviour::normal});
    ManagerFolders dirs;
    const std::string expected = managedTinyModel().weightSHA256;
    const std::string spoilt = sha256Hex(managedTinyWeights().substr(1) + "x");
    const fs::path downloaded = dirs.weights / "tiny-model.safetensors";
    const fs::path shipped = dirs.shipped / "tiny-model.safetensors";

    {
        DudarEzeduModelManager manager(dirs.folders());
        DudarEzeduModelManager::Factory saved = DudarEzeduModelManager::backendFactory().get();
        DudarEzeduModelManager::backendFactory().set({});
        ManagerCaller a(manager, managedTinyModel()), b(manager, managedTinyModel());
        EXPECT_EQ(a.failure(), "model unavailable: no backend factory registered");
        EXPECT_EQ(b.failure(), "model unavailable: no backend factory registered");
        DudarEzeduModelManager::backendFactory().set(saved);
    }

    TinyFactory factory;
    DudarEzeduModelManager manager(dirs.folders());
    struct Case {
        const char* what;
        std::optional<std::string> route;
        bool allowDownload;
        std::string expected;
        std::vector<std::string> weightsAfter;
    };
    // In order: each case starts from the files the one before left.
    const std::vector<Case> cases{
        {"no file, nothing to fetch", std::nullopt, true, "model unavailable: tiny-model", {}},
        {"no file, downloads refused", "/tiny", false, "model unavailable: tiny-model", {}},
        {"a download with a wrong digest", "/spoilt", true,
         "model hash mismatch tiny-model: expected " + expected + ", got " + spoilt, {}},
    };
    for (const auto& c : cases) {
        ManagerCaller caller(manager, managedTinyModel(c.route ? std::optional(server.url(*c.route)) : std::nullopt), c.allowDownload);
        EXPECT_EQ(caller.failure(), c.expected) << c.what;
        EXPECT_EQ(weightFolderFiles(dirs.weights.path()), c.weightsAfter) << c.what;
        EXPECT_FALSE(manager.isInFlight("tiny-model")) << c.what;
    }
    EXPECT_EQ(server.hits("/tiny"), 0);
    EXPECT_EQ(factory.calls(), 0);

    // A wrong file where there is nothing to fetch it from again stays.
    std::ofstream(downloaded, std::ios::binary) << "damaged";
    ManagerCaller placed(manager, managedTinyModel());
    EXPECT_EQ(placed.failure(), "model hash mismatch tiny-model: expected " + expected + ", got " + sha256Hex("damaged"));
    EXPECT_TRUE(fs::exists(downloaded));

    // A damaged download goes, so the next request fetches it again.
    ManagerCaller damaged(manager, managedTinyModel(server.url("/tiny")));
    EXPECT_EQ(damaged.failure(), "model hash mismatch tiny-model: expected " + expected + ", got " + sha256Hex("damaged"));
    EXPECT_FALSE(fs::exists(downloaded));
    ManagerCaller fetched(manager, managedTinyModel(server.url("/tiny")));
    ASSERT_TRUE(fetched.get());
    EXPECT_EQ(server.hits("/tiny"), 1);
    manager.unloadAll();

    // A shipped file wins over the download; with a wrong digest it stays.
    std::ofstream(shipped, std::ios::binary) << "shipped";
    ManagerCaller wrongShipped(manager, managedTinyModel(server.url("/tiny")));
    EXPECT_EQ(wrongShipped.failure(),
              "model hash mismatch tiny-model: expected " + expected + ", got " + sha256Hex("shipped"));
    EXPECT_TRUE(fs::exists(shipped));
    EXPECT_TRUE(fs::exists(downloaded)) << "not the file that was checked";
    std::ofstream(shipped, std::ios::binary) << managedTinyWeights();
    fs::remove(downloaded);
    ManagerCaller fromShipped(manager, managedTinyModel(server.url("/tiny")));
    const Backend backend = fromShipped.get();
    ASSERT_TRUE(backend);
    EXPECT_EQ(std::dynamic_pointer_cast<DudarEzeduMLXRoFormerBackend>(backend)->weightsURL(), shipped);
    EXPECT_EQ(server.hits("/tiny"), 1);
    EXPECT_FALSE(fs::exists(downloaded));
}

// A download that never ends, in a process the test kills half way.
TARVELLO_TEST_ROLE(StemModelDownloadKilled) {
    DudarEzeduModelManager manager({std::getenv("STEM_WEIGHTS"), std::getenv("STEM_SHIPPED")});
    TinyFactory factory;
    bool reported = false;
    try {
        manager.backend(managedTinyModel(std::getenv("STEM_URL")), true, [&](double) {
            if (!std::exchange(reported, true)) testing::report("receiving");
        });
    } catch (const std::exception& e) {
        testing::report(std::string("failed ") + e.what());
    }
    testing::waitForParent();
    return 0;
}

TEST(StemModelManager, AKilledDownloadIsSweptByTheNextFlight) {
    Server server;
    server.serve("/stall", {200, managedTinyWeights(), {}, Server::Behaviour::stall});
    server.serve("/tiny", {200, managedTinyWeights(), {}, Server::Behaviour::normal});
    ManagerFolders dirs;
    {
        testing::RoleProcess child("StemModelDownloadKilled", {{"STEM_WEIGHTS", dirs.weights.path().string()},
                                                               {"STEM_SHIPPED", dirs.shipped.path().string()},
                                                               {"STEM_URL", server.url("/stall")}});
        ASSERT_EQ(child.readReport(), "receiving");
        ASSERT_TRUE(child.killAndReap());
    }
    const auto left = weightFolderFiles(dirs.weights.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with("tiny-model.safetensors.") && left[0].ends_with(".partial")) << left[0];

    TinyFactory factory;
    DudarEzeduModelManager manager(dirs.folders());
    ASSERT_TRUE(manager.backend(managedTinyModel(server.url("/tiny")), true, {}, {}));
    EXPECT_EQ(weightFolderFiles(dirs.weights.path()), std::vector<std::string>{"tiny-model.safetensors"});
}

}  // namespace
}  // namespace tarvello
