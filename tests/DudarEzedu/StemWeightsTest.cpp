#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "Platform/Crypto/Digest.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Network/HTTPDownload.h"
#include "Tarvello/DudarEzedu/DudarEzeduError.h"
#include "Tarvello/DudarEzedu/DudarEzeduWeights.h"
#include "support/LoopbackHTTPServer.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"

using namespace tarvello;
namespace fs = std::filesystem;
using Server = tarvello::testing::LoopbackHTTPServer;

namespace {

const std::string body(300 * 1024, 'w');

DudarEzeduModelManifest tinyModel() {
    DudarEzeduModelManifest m;
    m.modelID = "tiny-model";
    m.weightSHA256 = sha256Hex(body);
    m.weightByteCount = static_cast<std::int64_t>(body.size());
    return m;
}

std::vector<std::string> filesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

DudarEzeduError failure(const DudarEzeduModelManifest& m, const std::string& url, const fs::path& folder,
                        std::stop_token stop = {}) {
    try {
        DudarEzeduWeights::download(m, url, makeUUIDString(), {}, stop, folder);
    } catch (const DudarEzeduError& e) {
        return e;
    }
    ADD_FAILURE() << "downloaded " << url;
    return DudarEzeduError::cancelled();
}

}  // namespace

TEST(StemWeights, MissingWeightsSayWhichFileWhereAndWhatModel) {
    setLanguageOverride("en");
    tarvello::testing::TempDir weights;
    const std::string folder = weights.path().string();
    const DudarEzeduModelManifest vocal = DudarEzeduModelManifest::vocalModel();
    const auto advice = DudarEzeduWeights::missingWeightsAdvice(vocal, std::nullopt, weights.path());
    ASSERT_TRUE(advice);
    EXPECT_EQ(advice->rfind("The weight file “mel-roformer-vesk-vocal-2-mlx.safetensors” is missing. Place it in the "
                            "models folder:\n" + folder + "\n\nIt must be the vocal Mel-Band RoFormer model",
                            0),
              0u)
        << *advice;
    for (const char* fact : {"dim 384", "depth 6", "8 heads of 64", "60 mel bands", "nFFT 2048", "hop 441", "44.1 kHz"})
        EXPECT_NE(advice->find(fact), std::string::npos) << fact;

    // A pinned file is named by its digest and size; an entry without them by its family.
    const auto pinned = DudarEzeduWeights::missingWeightsAdvice(tinyModel(), std::nullopt, weights.path());
    ASSERT_TRUE(pinned);
    EXPECT_NE(pinned->find("“tiny-model” with the SHA-256 digest " + sha256Hex(body) + ". The file is 307200 bytes long."),
              std::string::npos)
        << *pinned;
    DudarEzeduModelManifest other;
    other.modelID = "other";
    other.architectureFamily = "Mel-Band-RoFormer";
    EXPECT_NE(DudarEzeduWeights::missingWeightsAdvice(other, std::nullopt, weights.path())
                  ->find("It must be the Mel-Band-RoFormer model “other” in the safetensors format."),
              std::string::npos);

    // Nothing to place: the file is there, or the program fetches it itself.
    EXPECT_FALSE(DudarEzeduWeights::missingWeightsAdvice(vocal, weights.path() / "x.safetensors", weights.path()));
    DudarEzeduModelManifest fetched = tinyModel();
    fetched.downloadURL = "https://example.org/tiny-model.safetensors";
    EXPECT_FALSE(DudarEzeduWeights::missingWeightsAdvice(fetched, std::nullopt, weights.path()));
    setLanguageOverride("");
}

TEST(StemWeights, DownloadInstallsOnlyAVerifiedFile) {
    Server server;
    server.serve("/w", {200, body, {}, Server::Behaviour::normal});
    tarvello::testing::TempDir dir;
    const auto model = tinyModel();
    std::ofstream(dir / "tiny-model.safetensors") << "old";
    std::vector<double> reports;
    const fs::path installed = DudarEzeduWeights::download(model, server.url("/w"), makeUUIDString(),
                                                           [&](double f) { reports.push_back(f); }, {}, dir.path());
    EXPECT_EQ(installed, dir / "tiny-model.safetensors");
    EXPECT_EQ(contentsOf(installed), body);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"tiny-model.safetensors"});
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), 1.0);
    for (std::size_t i = 1; i < reports.size() && reports[i] < 1; ++i) EXPECT_GE(reports[i] - reports[i - 1], 0.01 - 1e-12);
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A shipped file wins over the downloaded one.
    tarvello::testing::TempDir shipped;
    std::ofstream(shipped / "tiny-model.safetensors") << "shipped";
    EXPECT_EQ(DudarEzeduWeights::localWeightsURL(model, dir.path(), shipped.path()), shipped / "tiny-model.safetensors");
    EXPECT_EQ(DudarEzeduWeights::localWeightsURL(model, dir.path(), dir / "none"), installed);
    fs::remove(installed);
    EXPECT_FALSE(DudarEzeduWeights::localWeightsURL(model, dir.path(), dir / "none"));

    // A file address is copied the same way, with progress per 128 KiB.
    std::ofstream(dir / "source.bin", std::ios::binary) << body;
    reports.clear();
    DudarEzeduWeights::download(model, "file://" + (dir / "source.bin").string(), makeUUIDString(),
                                [&](double f) { reports.push_back(f); }, {}, dir.path());
    EXPECT_EQ(reports, (std::vector<double>{128.0 / 300, 256.0 / 300, 1.0, 1.0}));
    EXPECT_EQ(contentsOf(dir / "tiny-model.safetensors"), body);
}

TEST(StemWeights, FailuresLeaveNoFile) {
    Server server;
    server.serve("/cut", {200, body, {}, Server::Behaviour::cutShort});
    server.serve("/stall", {200, body, {}, Server::Behaviour::stall});
    server.serve("/endless", {200, "", {}, Server::Behaviour::endless});
    server.serve("/away", {302, "", "http://192.0.2.1/w", Server::Behaviour::normal});
    server.serve("/wrong", {200, body + "!", {}, Server::Behaviour::normal});
    auto model = tinyModel();
    tarvello::testing::TempDir dir;
    const auto unavailable = DudarEzeduError::Case::modelUnavailable;

    auto e = failure(model, server.url("/missing"), dir.path());
    EXPECT_EQ(e.errorCase(), unavailable);
    EXPECT_EQ(e.text(), "HTTP 404");

    auto longer = model;
    longer.weightByteCount += 1;  // so the longer body is read whole and its digest compared
    e = failure(longer, server.url("/wrong"), dir.path());
    EXPECT_EQ(e.errorCase(), DudarEzeduError::Case::modelHashMismatch);
    EXPECT_EQ(e.text(), "tiny-model");
    EXPECT_EQ(e.expectedDigest(), model.weightSHA256);
    EXPECT_EQ(e.actualDigest(), sha256Hex(body + "!"));

    EXPECT_EQ(failure(model, server.url("/cut"), dir.path()).errorCase(), unavailable);
    EXPECT_EQ(failure(model, server.url("/endless"), dir.path()).errorCase(), unavailable);
    e = failure(model, server.url("/away"), dir.path());
    EXPECT_EQ(e.errorCase(), unavailable);
    EXPECT_NE(e.text().find("192.0.2.1"), std::string::npos) << e.text();
    EXPECT_EQ(failure(model, "https://example.org/w", dir.path()).text(),
              "Network downloads are disabled in the isolated test host");

    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    e = failure(model, server.url("/stall"), dir.path(), stop.get_token());
    canceller.join();
    EXPECT_EQ(e.errorCase(), DudarEzeduError::Case::cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    EXPECT_TRUE(filesIn(dir.path()).empty());
    EXPECT_EQ(server.hits("/w"), 0);
}

TEST(StemWeights, AbandonedPartialsAreSweptLiveOnesKept) {
    Server server;
    server.serve("/w", {200, body, {}, Server::Behaviour::normal});
    tarvello::testing::TempDir dir;
    const fs::path dead = dir / ("tiny-model.safetensors." + makeUUIDString() + ".partial");
    const fs::path live = dir / ("tiny-model.safetensors." + makeUUIDString() + ".partial");
    const fs::path other = dir / ("other.safetensors." + makeUUIDString() + ".partial");
    std::ofstream(dead) << "half";
    std::ofstream(other) << "half";
    UniqueFd holder(::open(live.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(lockDescriptor(holder.get(), LockKind::exclusive));
    DudarEzeduWeights::download(tinyModel(), server.url("/w"), makeUUIDString(), {}, {}, dir.path());
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(dir / "tiny-model.safetensors"));
}

TEST(StemWeights, AddressRules) {
    for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
             {"https://example.org/w", true},
             {"http://127.0.0.1:8080/w", true},
             {"http://127.9.9.9/w", true},
             {"http://[::1]:80/w", true},
             {"http://localhost/w", false},
             {"http://example.org/w", false},
             {"http://127.0.0.1.example.org/w", false},
             {"http://user@127.0.0.1/w", false},
             {"ftp://127.0.0.1/w", false},
             {"file:///etc/passwd", false},
         })
        EXPECT_EQ(isDownloadableURL(url), allowed) << url;
}

// The refused and broken downloads, in a process of their own so that every
// connection it makes can be traced.
TARVELLO_TEST_ROLE(StemWeightsBrokenDownloads) {
    const std::string base = std::getenv("STEM_BASE");
    const fs::path folder = std::getenv("STEM_FOLDER");
    std::string answers;
    for (const char* route : {"/cut", "/endless", "/away", "/missing"})
        answers += failure(tinyModel(), base + route, folder).logDescription() + "|";
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    answers += failure(tinyModel(), base + "/stall", folder, stop.get_token()).logDescription();
    canceller.join();
    tarvello::testing::report(answers);
    tarvello::testing::report("files " + std::to_string(filesIn(folder).size()));
    return 0;
}

TEST(StemWeights, BrokenDownloadsConnectOnlyToTheirServerAndLeaveNothing) {
    Server server;
    server.serve("/cut", {200, body, {}, Server::Behaviour::cutShort});
    server.serve("/stall", {200, body, {}, Server::Behaviour::stall});
    server.serve("/endless", {200, "", {}, Server::Behaviour::endless});
    server.serve("/away", {302, "", "http://192.0.2.1/w", Server::Behaviour::normal});
    tarvello::testing::TempDir dir;
    const fs::path trace = dir / "connect.trace";
    fs::create_directory(dir / "weights");
    const std::string base = server.url("");
    // The leak checker cannot run under a tracer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = (asan && *asan ? std::string(asan) + ":" : std::string()) + "detect_leaks=0";
    {
        tarvello::testing::RoleProcess child("StemWeightsBrokenDownloads",
                                             {{"STEM_BASE", base},
                                              {"STEM_FOLDER", (dir / "weights").string()},
                                              {"ASAN_OPTIONS", asanOptions}},
            {"strace", "-f", "-qq", "-e", "trace=connect", "-o", trace.string()});
        const auto answers = child.readReport(std::chrono::seconds(120));
        ASSERT_TRUE(answers);
        EXPECT_NE(answers->find("model unavailable: HTTP 404"), std::string::npos) << *answers;
        EXPECT_NE(answers->find("192.0.2.1"), std::string::npos) << *answers;
        EXPECT_TRUE(answers->ends_with("cancelled")) << *answers;
        EXPECT_EQ(child.readReport(), "files 0");
        EXPECT_EQ(child.finish(std::chrono::seconds(60)), 0);
    }
    EXPECT_TRUE(filesIn(dir / "weights").empty());

    // Every connection goes to the loopback server, none to the redirect's host.
    std::ifstream in(trace);
    const std::string port = base.substr(base.rfind(':') + 1, base.find('/', base.rfind(':')) - base.rfind(':') - 1);
    const std::regex toServer("sin_port=htons\\(" + port + "\\), sin_addr=inet_addr\\(\"127\\.0\\.0\\.1\"\\)");
    int connects = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("connect(") == std::string::npos) continue;
        ++connects;
        EXPECT_TRUE(std::regex_search(line, toServer)) << line;
    }
    EXPECT_GE(connects, 5);
}
