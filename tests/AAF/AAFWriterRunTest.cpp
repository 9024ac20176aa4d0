#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "Tarvello/AAF/Export/AAFExportPipeline.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "ToolRunnerSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace tarvello {
namespace writerrun {

namespace fs = std::filesystem;
using Client = AAFExportWorkerClient;
using Failure = Client::Failure;
using testing::ScopedEnvironment;

// The writer's exchange through the runner, with a stand-in writer that
// answers, exits and writes progress as each case asks.
class AAFWriterRun : public ::testing::Test {
protected:
    // The request starts out well-formed, with a digest of 64 lowercase hex digits, so a test that
    // wants a refusal changes just the field it is about. runtimeURL is a callable that tests
    // replace to change which tool is found.
    void SetUp() override {
        environment_.set("TARVELLO_FIXTURE_OWNER", std::to_string(::getpid()));
        environment_.set("TARVELLO_FIXTURE_TOOL", "writer");
        fs::create_directories(work_);
        client_.runtimeURL = [] { return std::optional<fs::path>(toolrunner::fixtureTool()); };
        request_.planPath = (dir_ / "plan.json").string();
        request_.planSHA256 = std::string(64, 'a');
        request_.outputPath = (dir_ / "output.aaf").string();
    }
    // Runs before the members are destroyed, so the work folder still exists and can be searched
    // for leftovers.
    void TearDown() override {
        EXPECT_TRUE(toolrunner::fixtureProcesses().empty()) << "a writer outlived its run";
        EXPECT_TRUE(toolrunner::protocolFolders(work_).empty()) << "a protocol folder outlived its run";
    }

    void answer(const std::string& json, int status, const std::string& errors = "") {
        testing::writeText(dir_ / "stdout", json);
        environment_.set("TARVELLO_FIXTURE_STDOUT", (dir_ / "stdout").string());
        environment_.set("TARVELLO_FIXTURE_STATUS", std::to_string(status));
        // Written even when empty, so that progress lines from an earlier case in the same test
        // don't reach the next run.
        testing::writeText(dir_ / "stderr", errors);
        environment_.set("TARVELLO_FIXTURE_STDERR", (dir_ / "stderr").string());
    }

    // The failure of a run: the runner's case, or the writer's code.
    std::string outcome() {
        // Each run starts with an empty progress_, which afterwards holds the records of the last
        // run only. A refusal by the client gives its bare name, such as "protocolFailure"; a
        // failure the writer reported gives "rejected " and its code, such as "rejected
        // disk_full". Other exceptions pass through and fail the test.
        try {
            progress_.clear();
            client_.write(request_, work_, 20, nullptr, [&](const Client::Progress& p) { progress_.push_back(p); });
            return "written";
        } catch (const Client::FailureError& error) {
            return std::string(Client::rawValue(error.failure()));
        } catch (const AAFExportPipeline::Failure& failure) {
            return "rejected " + failure.writerCode();
        }
    }

    ScopedEnvironment environment_;
    // Must stay ahead of work_, whose initializer uses it, because members are initialized in the
    // order of declaration.
    testing::TempDir dir_;
    fs::path work_ = dir_ / "work";
    Client client_;
    Client::Request request_;
    std::vector<Client::Progress> progress_;
};

// Builds one progress record with its line feed. Seventeen significant digits bring a double back
// unchanged, so 1.0000001 stays above one after parsing. `extra` goes inside the object after the
// fraction and must therefore begin with a comma.
std::string line(const char* phase, double fraction, const std::string& extra = "") {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", fraction);
    return std::string("{\"type\":\"progress\",\"phase\":\"") + phase + "\",\"fraction\":" + number + extra + "}\n";
}

TEST_F(AAFWriterRun, ResultsAreAcceptedOnlyWithTheirStatus) {
    // Eighty characters is the longest code accepted; the table adds one more "a" to show that 81
    // are refused.
    const std::string eighty(80, 'a');
    struct Case {
        std::string answer;
        int status;
        std::string expected;
    };
    // The answer and the exit status must agree: "written_not_verified" goes with 0 and at least
    // one clip, "failed" goes with 2 and a code. The same failure with exit 1 is a protocol
    // failure. Codes with a capital, a space or a hyphen are refused, while the underscore in
    // "disk_full" passes. An unknown key is tolerated in a written result, but privateDiagnostics
    // in a failed one is not.
    const Case cases[] = {
        {R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":3,"extra":true})", 0, "written"},
        {R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":0})", 0, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":3})", 2, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"written_not_verified"})", 0, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"failed","code":"disk_full"})", 2, "rejected disk_full"},
        {R"({"schemaVersion":1,"status":"failed","code":"disk_full"})", 1, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"failed","code":")" + eighty + R"("})", 2, "rejected " + eighty},
        {R"({"schemaVersion":1,"status":"failed","code":")" + eighty + R"(a"})", 2, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"failed","code":"Disk_full"})", 2, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"failed","code":"disk full"})", 2, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"failed","code":"disk-full"})", 2, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"failed"})", 2, "protocolFailure"},
        {R"({"schemaVersion":2,"status":"failed","code":"disk_full"})", 2, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"done"})", 0, "protocolFailure"},
        {R"({"schemaVersion":1,"status":"failed","code":"x","privateDiagnostics":{"text":"t"}})", 2, "protocolFailure"},
        {"not json", 0, "protocolFailure"},
    };
    for (const auto& c : cases) {
        answer(c.answer, c.status);
        EXPECT_EQ(outcome(), c.expected) << c.answer << " exit " << c.status;
    }
}

TEST_F(AAFWriterRun, TheProgressStreamHoldsOnlyRisingProgressLines) {
    const std::string ok = R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":1})";
    // Each line is 51 bytes, and the margin of 64 keeps the last one from crossing the limit. The
    // loop ends after 5,139 lines at 262,089 bytes, just under 262,144.
    std::string capped;
    while (capped.size() + 64 <= 262144) capped += line("media", 0.5);
    std::string over = capped;
    while (over.size() <= 262144) over += "\n";
    // The 51-byte line gets 8,143 spaces ahead of its closing brace, 8,194 bytes with the line
    // feed. Spaces there are legal JSON, so the length is the only reason to refuse the line.
    std::string padded = line("media", 0.5);
    padded.insert(padded.size() - 2, std::string(8193 - padded.size() + 1, ' '));  // 8,193 bytes before the line feed
    ASSERT_EQ(padded.size(), 8194u);
    struct Case {
        const char* name;
        std::string errors;
        std::string expected;
    };
    // A fraction may repeat but not fall, and must lie between 0 and 1. One bad line spoils the
    // run even after good ones, as the plain text case shows.
    const Case cases[] = {
        {"rising", line("media", 0.2) + line("timeline", 0.5) + line("written", 1.0), "written"},
        {"equal fractions", line("media", 0.5) + line("media", 0.5), "written"},
        {"extra keys and a native record", line("verifying", 0.5, R"(,"x":1,"native":{"phase":"reading","fraction":0.5})"), "written"},
        {"a falling fraction", line("media", 0.5) + line("media", 0.4), "protocolFailure"},
        {"above one", line("media", 1.0000001), "protocolFailure"},
        {"negative", line("media", -0.1), "protocolFailure"},
        {"not a number", R"({"type":"progress","phase":"media","fraction":"half"})" "\n", "protocolFailure"},
        {"an unknown phase", line("publishing", 0.5), "protocolFailure"},
        {"a plain text line", line("media", 0.1) + "copying media\n", "protocolFailure"},
        {"an empty line", "\n", "protocolFailure"},
        {"256 KiB of lines", capped, "written"},
        {"262,145 bytes", over, "protocolFailure"},
        {"a line of 8,193 bytes", padded, "protocolFailure"},
    };
    for (const auto& c : cases) {
        // The result and the exit status are good in every case, so the progress stream alone
        // decides the outcome.
        answer(ok, 0, c.errors);
        EXPECT_EQ(outcome(), c.expected) << c.name;
        // Checked per case as well as in TearDown, so that a leftover folder is reported with the
        // case that caused it.
        EXPECT_TRUE(toolrunner::protocolFolders(work_).empty()) << c.name;
    }
    // Accepted records reach the callback in the order written. 0.25 is exact in binary, which
    // allows the plain equality check.
    answer(ok, 0, line("media", 0.25) + line("written", 1.0));
    ASSERT_EQ(outcome(), "written");
    ASSERT_EQ(progress_.size(), 2u);
    EXPECT_EQ(progress_[0].fraction, 0.25);
    EXPECT_EQ(progress_[1].phase, Client::Progress::Phase::written);
}

TEST_F(AAFWriterRun, RequestsThatCannotBeSentNeverStartTheWriter) {
    answer(R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":1})", 0);
    EXPECT_EQ(nlohmann::json::parse(Client::encodeWriteRequest(request_, 1)).contains("projectOwnership"), false);
    request_.projectOwnership = Client::ProjectOwnership{"/p", "A", "B", 3, 4};
    EXPECT_EQ(nlohmann::json::parse(Client::encodeWriteRequest(request_, 1))["projectOwnership"]["inode"], 4);
    // The digest must be exactly 64 lowercase hex digits: the cases are capitals, one digit short,
    // one too many, and "g", the first letter past the hex range.
    for (const std::string& digest : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g')}) {
        request_.planSHA256 = digest;
        EXPECT_EQ(outcome(), "invalidRequest") << digest;
    }
    request_.planSHA256 = std::string(64, 'a');
    // Calls write() directly because outcome() has a fixed limit of 20. The limit must be positive
    // and finite; NaN needs its own case since comparisons such as limit <= 0 are false for it.
    for (double limit : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        try {
            client_.write(request_, work_, limit, nullptr, {});
            ADD_FAILURE() << limit;
        } catch (const Client::FailureError& error) {
            EXPECT_EQ(error.failure(), Failure::invalidRequest);
        }
    }
    // The path alone fills 1,048,576 bytes, so the encoded request with its other fields is larger
    // still.
    request_.outputPath = std::string(1048576, 'o');
    EXPECT_EQ(outcome(), "invalidRequest");
    // The oversized path is still set, so this also shows that a missing runtime is reported ahead
    // of the request's size.
    client_.runtimeURL = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(outcome(), "missingRuntime");
    // answer() has already created this file, so the case shows that an existing path is not
    // enough.
    client_.runtimeURL = [this] { return std::optional<fs::path>(dir_ / "stderr"); };  // not executable
    EXPECT_EQ(outcome(), "missingRuntime");
}

TEST_F(AAFWriterRun, AResultOfOneMebibyteIsReadAndOneByteMoreIsNot) {
    // The padding leaves two bytes for the closing quote and brace, which brings the text to
    // exactly 1,048,576 bytes.
    std::string exact = R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":1,"pad":")";
    exact += std::string(1048576 - exact.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), 1048576u);
    answer(exact, 0);
    EXPECT_EQ(outcome(), "written");
    // A trailing space leaves the JSON valid, so only the length can cause the refusal.
    answer(exact + " ", 0);
    EXPECT_EQ(outcome(), "protocolFailure");
}

}  // namespace writerrun
}  // namespace tarvello
