/*
 * Runs the AAF reader tool as a process of its own, feeding it a JSON request and checking its
 * exit status, its answer and its error text. Small projects are written with AAFBuilder into a
 * temporary folder. Where a test needs a reader that misbehaves or answers at length, the test
 * program starts itself again under a registered role and acts as that reader. The later tests go
 * through the client classes instead, which start a reader and turn its result into a timeline or
 * a typed failure; their shared fixture prepares the environment and work folder first. One test
 * calls the export client's outcome check directly, with no process involved.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#include <memory>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "AAFBuilder.h"
#include "OutsideTools/AAFStore/CompoundFile.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Crypto/Digest.h"
#include "Platform/Text/AsciiCase.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/AAF/Timeline/AAFReaderTool.h"
#include "Tarvello/AAF/Worker/AAFWorkerClient.h"
#include "support/MediaFixtures.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/TestRoles.h"
#include "support/ToolInput.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::AAFBuilder;
using testing::ScopedEnvironment;
using testing::TempDir;
using Client = AAFExportWorkerClient;
using Failure = AAFExportWorkerClient::Failure;

// One fixed ID for each mob of a project. The digest test looks its essence up under fileID, so
// the ID written and the ID expected come from the same constant.
const AAFMobID compositionID = AAFBuilder::mobID(1), masterID = AAFBuilder::mobID(10), fileID = AAFBuilder::mobID(20);

fs::path aafTool() { return Bundle::toolPath("tarvello-aaf"); }

// The request as the tool reads it from its input. Neither path has to exist: several tests name
// files under /nowhere, either to see the refusal or because their reader ignores the request.
std::string toolRequest(const fs::path& input, const fs::path& work,
                        AAFWorkerProtocol::Request::Operation operation = AAFWorkerProtocol::Request::Operation::inspect) {
    AAFWorkerProtocol::Request request;
    request.operation = operation;
    request.aafPath = input.string();
    request.workDirectory = work.string();
    return nlohmann::json(request).dump();
}

// One track of one clip over one file mob, embedded or external.
void writeProject(const fs::path& path, AAFBuilder::FileMob media) {
    AAFBuilder aaf;
    // Overwrites any ID the caller gave, which is why callers leave that field empty. The master
    // mob below refers to this same ID.
    media.id = fileID;
    aaf.addFileMob(media);
    aaf.addMasterMob(masterID, "Line 1", fileID);
    // One clip of 25 units at 25 per second: one second of timeline.
    aaf.addComposition(compositionID, "Reel", {{"A1", {25, 1}, AAFBuilder::sequence({AAFBuilder::clip(masterID, 25)}), 1}});
    aaf.write(path);
}

std::vector<nlohmann::json> progressLines(const std::string& errors) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(errors);
    // The prefix with its trailing space is 22 characters long, and the rest of the line is JSON.
    // Other error lines are passed over, while a progress line that does not parse throws and
    // fails the test.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("TARVELLO-AAF-PROGRESS ")) lines.push_back(nlohmann::json::parse(line.substr(22)));
    return lines;
}

// The entry is the one the OMF worker shares (its request rules are tested
// there); here: that this tool speaks under its own name.
TEST(AAFTool, TheSharedEntrySpeaksUnderTheToolsName) {
    // Starts from a request that is valid in all else, so the version is the one reason to refuse
    // it.
    auto versionTwo = nlohmann::json::parse(toolRequest("/nowhere/x.aaf", "/nowhere/work"));
    versionTwo["protocolVersion"] = 2;
    auto refused = testing::runWithInput(aafTool(), versionTwo.dump());
    // Status 1 is for a request the tool does not accept, status 2 further down for a project it
    // could not read.
    EXPECT_EQ(refused.status, 1);
    // Compared as a whole: the refusal comes before any progress line is written.
    EXPECT_EQ(refused.errors, "tarvello-aaf: unsupported protocol version 2\n");
    auto unreadable = testing::runWithInput(aafTool(), toolRequest("/nowhere/x.aaf", "/nowhere/work"));
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.output, "");
    // Only the end is compared, since progress lines may come before the message. The leading line
    // feed makes sure the message has a line to itself.
    EXPECT_TRUE(unreadable.errors.ends_with("\ntarvello-aaf: cannot open the file: No such file or directory\n")) << unreadable.errors;
}

// A reader whose answer is one byte more than the program reads.
int oversizedReader() {
    return AAFReaderTool::run(
        "tarvello-aaf",
        [](const AAFWorkerProtocol::Request&, const std::function<void(double)>&) {
            AAFWorkerProtocol::Result result;
            result.timeline.sourceAAF = "/nowhere/x.aaf";
            // This one string is as long as the whole limit handed to run() below, 2097152 bytes.
            // Its quotes and the other fields then take the answer past the limit.
            result.diagnostics.push_back(std::string(2 << 20, 'x'));
            return result;
        },
        {}, true, ReaderToolEntry::maximumMemoryBytes, 2 << 20);
}
// Set while the program's globals are initialised, before main, so the role is already known when
// the program is started again with the role argument.
const bool oversizedReaderRole = testing::registerRole("oversized-reader", oversizedReader);

// An answer the program would not read ends as a refusal it can show, not as
// an answer it then finds too large.
TEST(AAFTool, AnAnswerLargerThanTheProgramReadsIsARefusalWithItsSize) {
    ASSERT_TRUE(oversizedReaderRole);
    // The link is resolved here, in the test's process, because /proc/self means whichever process
    // reads it. The result is the path of the test program, which the role argument turns into the
    // reader.
    const auto run = testing::runWithInput(fs::read_symlink("/proc/self/exe"), toolRequest("/nowhere/x.aaf", "/nowhere/work"),
                                           std::chrono::seconds(120), {"--tarvello-test-role=oversized-reader"});
    EXPECT_EQ(run.status, 2);
    // Nothing may reach the output: a part of an answer before the refusal would leave the caller
    // with broken JSON.
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(run.errors.ends_with("\ntarvello-aaf: the project's timeline takes 2 MB to answer, more than the 2 MB the "
                                     "program reads\n"))
        << run.errors.substr(run.errors.size() > 300 ? run.errors.size() - 300 : 0);
}

// A reader that takes memory without end, bounded lower than a reader is: what it holds
// at its start and 64 MB more; or, started under a data limit that much above what it
// maps, bounded as a reader is.
int greedyReader(bool startedLimited) {
    // The first two fields of statm are the mapped size and the resident size, both in pages,
    // hence the page size below.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // The shifts round down to whole megabytes before 64 more are added: a process that holds 30.7
    // MB gets a bound of 94 MB. Starting from what is already resident leaves the reader room to
    // begin.
    std::uint64_t bound = ((resident * page) >> 20 << 20) + (64 << 20);
    if (startedLimited) {
        // Worked out from the mapped size, not the resident one, because this limit is on what the
        // process maps as data and not on what it has touched.
        const std::uint64_t limit = ((size * page) >> 20 << 20) + (64 << 20);
        const rlimit data{limit, limit};
        // Soft and hard limit are set together. Status 3 tells a limit that could not be set apart
        // from the refusal the test waits for, which is status 2.
        if (::setrlimit(RLIMIT_DATA, &data) != 0) return 3;
        // The reader is given its usual bound here, so the lower limit of the process is the one
        // it meets first.
        bound = ReaderToolEntry::maximumMemoryBytes;
    }
    return AAFReaderTool::run(
        "tarvello-aaf",
        [](const AAFWorkerProtocol::Request&, const std::function<void(double)>&) -> AAFWorkerProtocol::Result {
            std::vector<std::unique_ptr<char[]>> held;
            // The blocks are kept in the list so that none is freed. The loop has no way out but
            // an exception or the end of the process, which is why the lambda states its return
            // type.
            for (;;) {
                held.emplace_back(new char[8 << 20]);
                // Writing to the block makes its pages resident. Memory that is allocated but
                // untouched would count as mapped and hardly as used.
                std::memset(held.back().get(), 1, 8 << 20);
            }
        },
        {}, true, bound);
}
// A role is a function without arguments, so each of the two variants is wrapped in a lambda that
// fixes the flag.
const bool greedyReaderRole = testing::registerRole("greedy-reader", [] { return greedyReader(false); });
const bool limitedReaderRole = testing::registerRole("limited-greedy-reader", [] { return greedyReader(true); });

// A reader is bounded in memory as in time: past its bound it ends, saying which bound
// it passed, before it takes a desktop's memory.
TEST(AAFTool, AReaderPastItsMemoryEndsNamingTheBound) {
    ASSERT_TRUE(greedyReaderRole && limitedReaderRole);
    // Starts the role, checks the refusal and returns the number of megabytes the message names,
    // or 0 when the message does not begin as expected, so that the caller's comparison with 0
    // fails too.
    auto refusal = [](const char* role) {
        const auto run = testing::runWithInput(fs::read_symlink("/proc/self/exe"), toolRequest("/nowhere/x.aaf", "/nowhere/work"),
                                               std::chrono::seconds(120), {std::string("--tarvello-test-role=") + role});
        EXPECT_EQ(run.status, 2) << role;
        EXPECT_EQ(run.output, "");
        // The last message is the one that counts, as progress lines may stand before it. If none
        // is found the whole error text is taken, and the check below then shows it.
        const auto at = run.errors.rfind("tarvello-aaf: ");
        const std::string tail = run.errors.substr(at == std::string::npos ? 0 : at);
        const std::string head = "tarvello-aaf: the project takes more than the ";
        EXPECT_TRUE(tail.starts_with(head) &&
                    tail.ends_with(" MB of memory the reader may use; import it with fewer clips, tracks or level and pan "
                                   "points\n"))
            << run.errors.substr(run.errors.size() > 300 ? run.errors.size() - 300 : 0);
        // atoll stops at the first character that is not a digit, here the space before MB.
        return tail.starts_with(head) ? std::atoll(tail.c_str() + head.size()) : 0;
    };
    EXPECT_GT(refusal("greedy-reader"), 0);
#if !defined(__SANITIZE_ADDRESS__)
    // Started under a lower limit than its own, it names the one it ran under.
    const long long named = refusal("limited-greedy-reader");
    // Left out under the address sanitizer, which reserves a very large address range: a limit set
    // above the mapped size would then be no limit that matters.
    EXPECT_GT(named, 0);
    EXPECT_LT(named, static_cast<long long>(ReaderToolEntry::maximumMemoryBytes >> 20));
#endif
    // The tools hold the bound the program stops a reader at.
    EXPECT_EQ(ReaderToolEntry::maximumMemoryBytes, AAFWorkerClient().maximumResidentBytes);
}

// A reader of 10,000 clips with a level line of 100 points each: its answer of some 80 MB
// is written whole and read by the program's client, each clip with its line.
int manyLinesReader() {
    return AAFReaderTool::run(
        "tarvello-aaf",
        [](const AAFWorkerProtocol::Request&, const std::function<void(double)>&) {
            AAFWorkerProtocol::Result result;
            AAFTimeline& t = result.timeline;
            t.sourceAAF = "/nowhere/x.aaf";
            AAFSourceEssence essence;
            essence.id = "aaf-essence-1";
            essence.sampleRate = AAFRational(48000);
            essence.fileURL = fs::path("/nowhere/a.wav");
            t.essences.push_back(essence);
            AAFTrackState track;
            track.id = "aaf-track-1";
            track.index = 1;
            t.tracks.push_back(track);
            // The clips lie end to end, one unit of 1/25 second each, all on the one track and the
            // one essence named above. Events refer to both by ID, so these must match.
            for (int c = 0; c < 10000; ++c) {
                AAFClipEvent event;
                event.id = "aaf-event-" + std::to_string(c + 1);
                event.trackID = track.id;
                event.essenceID = essence.id;
                event.timelineStart = AAFRational(c, 25);
                event.duration = AAFRational(1, 25);
                AAFAutomationEnvelope line;
                // Positions run from 0 to 1 in steps of 1/99. The factor 7919 shares no divisor
                // with 1000, so the 100 values within a line all differ, and adding 1 keeps them
                // between 0.001 and 1.
                for (int p = 0; p < 100; ++p) line.points.push_back({AAFRational(p, 99), 0.001 * ((p * 7919 + c) % 1000 + 1)});
                event.clipGainAutomation = std::move(line);
                t.events.push_back(std::move(event));
            }
            return result;
        },
        {}, true);
}
// Registered before main like the other roles, so the restarted program can find it.
const bool manyLinesReaderRole = testing::registerRole("many-lines-reader", manyLinesReader);

TEST(AAFLongAnswer, TenThousandClipsOfHundredPointLinesAnswerAndAreRead) {
    ASSERT_TRUE(manyLinesReaderRole);
    // The limit of 300 seconds leaves time to build, write and collect a million points.
    const auto run = testing::runWithInput(fs::read_symlink("/proc/self/exe"), toolRequest("/nowhere/x.aaf", "/nowhere/work"),
                                           std::chrono::seconds(300), {"--tarvello-test-role=many-lines-reader"});
    ASSERT_EQ(run.status, 0) << run.errors.substr(run.errors.size() > 300 ? run.errors.size() - 300 : 0);
    // More than 64 MB shows that the answer really is long; the next line holds it to what the
    // program's own client accepts.
    EXPECT_GT(run.output.size(), std::size_t(64) << 20);
    EXPECT_LE(run.output.size(), static_cast<std::size_t>(AAFWorkerClient().maximumResultBytes));
    const auto result = AAFWorkerProtocol::parseResult(run.output);
    ASSERT_EQ(result.timeline.events.size(), 10000u);
    const AAFClipEvent& last = result.timeline.events.back();
    EXPECT_EQ(last.id, "aaf-event-10000");
    ASSERT_TRUE(last.clipGainAutomation);
    ASSERT_EQ(last.clipGainAutomation->points.size(), 100u);
    // Worked by hand from the reader's formula for clip 9999, point 1: 7919 + 9999 = 17918, of
    // which 918 remain, plus 1 gives 0.919. A lost or shifted point would show here.
    EXPECT_DOUBLE_EQ(last.clipGainAutomation->points[1].value, 0.001 * ((7919 + 9999) % 1000 + 1));
}

// 16,000 clips under level lines of 100 points, some 3.4 million directory entries:
// read whole, or refused at the reader's memory bound naming what to import fewer of,
// never at a bound of the container the user cannot act on.
TEST(AAFLongAnswer, SixteenThousandClipsOfHundredPointLinesReadOrMeetTheMemoryBound) {
    TempDir dir;
    {
        // The builder lives in a block of its own, so the memory it holds for 1.6 million points
        // is given back before the tool is started.
        AAFBuilder aaf;
        aaf.addFileMob({fileID, "Take", AAFBuilder::Media::wave, 48000, 1, 24, std::string(3000, 'a'), {}, {}, {}, {}});
        aaf.addMasterMob(masterID, "Line 1", fileID);
        std::vector<AAFBuilder::Track> tracks;
        for (int t = 0; t < 16; ++t) {
            std::vector<AAFBuilder::Seg> clips;
            for (int c = 0; c < 1000; ++c) {
                std::vector<std::pair<std::pair<int, int>, double>> line;
                for (int p = 0; p < 100; ++p) line.push_back({{p, 99}, 0.001 * ((p * 7919 + c) % 1000 + 1)});
                // Each clip is one unit long and wrapped in a gain effect that holds its line. It
                // is these points, 16 * 1000 * 100 of them, that fill the directory with entries.
                clips.push_back(AAFBuilder::curve(AAFBuilder::Seg::Kind::gain, std::move(line), AAFBuilder::clip(masterID, 1)));
            }
            tracks.push_back({"A" + std::to_string(t + 1), {25, 1}, AAFBuilder::sequence(std::move(clips)), t + 1});
        }
        aaf.addComposition(compositionID, "Reel", std::move(tracks));
        aaf.write(dir / "p.aaf");
    }
    // Makes sure the file is as large as the test claims. With fewer entries than 2097152 the run
    // below would pass without having tried anything.
    ASSERT_GT(CompoundFile(dir / "p.aaf").entries().size(), std::size_t(2097152));
    fs::create_directories(dir / "work");
    const auto run = testing::runWithInput(aafTool(), toolRequest(dir / "p.aaf", dir / "work"), std::chrono::seconds(600));
    const std::string tail = run.errors.substr(run.errors.size() > 300 ? run.errors.size() - 300 : 0);
    // Both ends are accepted, a complete answer or the refusal that names the memory bound. A
    // crash, a run out of time or any other message fails.
    if (run.status == 0) {
        const auto result = AAFWorkerProtocol::parseResult(run.output);
        ASSERT_EQ(result.timeline.events.size(), 16000u);
        ASSERT_TRUE(result.timeline.events.back().clipGainAutomation);
        EXPECT_EQ(result.timeline.events.back().clipGainAutomation->points.size(), 100u);
    } else {
        EXPECT_EQ(run.status, 2) << tail;
        EXPECT_TRUE(tail.ends_with(" MB of memory the reader may use; import it with fewer clips, tracks or level and pan "
                                   "points\n"))
            << tail;
    }
}

// Covers one ordinary extraction from end to end: the progress on the error stream, the form of
// the answer, and the place of the extracted file.
TEST(AAFTool, AReadWritesRisingProgressAndOneSortedResult) {
    TempDir dir;
    writeProject(dir / "p.aaf", {{}, "Take", AAFBuilder::Media::wave, 48000, 1, 24, std::string(3000, 'a'), {}, {}, {}, {}});
    fs::create_directories(dir / "work");
    // This operation also writes the media out, which is what the path checked at the end depends
    // on.
    auto run = testing::runWithInput(aafTool(), toolRequest(dir / "p.aaf", dir / "work",
                                                            AAFWorkerProtocol::Request::Operation::extractAndInspect));
    ASSERT_EQ(run.status, 0) << run.errors;
    const auto lines = progressLines(run.errors);
    // Opening, done, and at least one step between them.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), nlohmann::json::parse(R"({"phase":"opening","fraction":0.05})"));
    EXPECT_EQ(lines.back(), nlohmann::json::parse(R"({"phase":"done","fraction":1.0})"));
    double last = 0;
    for (const auto& line : lines) {
        // Equal fractions in a row are allowed, falling ones are not.
        EXPECT_GE(line["fraction"].get<double>(), last);
        last = line["fraction"].get<double>();
        EXPECT_FALSE(line.contains("detail"));
    }
    EXPECT_EQ(nlohmann::json::parse(run.output).dump(), run.output);  // sorted keys, compact, no line feed
    const auto result = AAFWorkerProtocol::parseResult(run.output);
    ASSERT_EQ(result.timeline.essences.size(), 1u);
    // The first essence is written below the work folder, and the answer gives its absolute path.
    EXPECT_EQ(result.timeline.essences[0].fileURL, fs::absolute(dir / "work" / "essences" / "essence-1.wav"));
}

TEST(AAFTool, HostileContainersEndWithStatusTwoAndTouchNothing) {
    TempDir dir;
    // The script is found from the source root in the environment, or from the current folder when
    // that is not set.
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    const auto made = testing::runTool(
        {"/usr/bin/python3", (fs::path(root ? root : ".") / "tests/AAFTool/hostile_containers.py").string(), dir.path().string()});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    fs::create_directories(dir / "work");
    // The script prints the name of each container it made, one to a line, and the loop runs the
    // tool on each in turn.
    std::istringstream names(made.output);
    for (std::string name; std::getline(names, name);) {
        SCOPED_TRACE(name);
        const auto started = std::chrono::steady_clock::now();
        auto run = testing::runWithInput(aafTool(), toolRequest(dir / name, dir / "work",
                                                                AAFWorkerProtocol::Request::Operation::extractAndInspect),
                                         std::chrono::seconds(60));
        // Status 2 is the tool's own refusal. A reader ended by a signal, or by the time limit,
        // would not give it.
        EXPECT_EQ(run.status, 2) << run.errors;
        // Tighter than the 60 seconds the process is allowed, so a reader that is merely slow to
        // give up fails as well.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_EQ(run.output, "");
        // The work folder is shared by all the containers, so checking it after each run shows
        // which one left something behind.
        EXPECT_TRUE(fs::is_empty(dir / "work"));
    }
}

// ---- Through the clients, sandboxed ----

class AAFToolClients : public ::testing::Test {
protected:
    void SetUp() override {
        // The leak check at exit starts a process of its own, which the sandbox refuses.
        environment_.set("ASAN_OPTIONS", "detect_leaks=0");
        // Readers started by the clients inherit this variable. readerProcesses() looks for it to
        // tell this test's readers from those of another test run on the same machine.
        environment_.set("TARVELLO_FIXTURE_OWNER", std::to_string(::getpid()));
        fs::create_directories(work_);
    }

    // Gives the failure a read-back ended with, or nothing when it succeeded. An exception of
    // another type is not caught and fails the test.
    std::optional<Failure> verifyFailure(const Client& client, const fs::path& file) {
        try {
            client.verifyExport(file, work_, 60, 1 << 20, nullptr, {});
        } catch (const Client::FailureError& error) {
            return error.failure();
        }
        return std::nullopt;
    }

    // Order matters here: work_ is made from dir_ and has to be declared after it.
    ScopedEnvironment environment_;
    TempDir dir_;
    fs::path work_ = dir_ / "work";
};

TEST_F(AAFToolClients, TheReadBackReturnsTheDigestOfEveryEssence) {
    const std::string essence(5000, 'e');
    writeProject(dir_ / "out.aaf", {{}, "Take", AAFBuilder::Media::wave, 48000, 1, 24, essence, {}, {}, {}, {}});
    Client client;
    std::vector<Client::Progress> progress;
    const auto result = client.verifyExport(dir_ / "out.aaf", work_, 60, 1 << 20, nullptr,
                                            [&](const Client::Progress& p) { progress.push_back(p); });
    ASSERT_TRUE(result.embeddedMediaSHA256);
    // Exactly one entry, its key the file mob's ID as text and its value the digest of the 5000
    // bytes handed to the builder. Comparing the whole map also rules out an essence too many.
    EXPECT_EQ(*result.embeddedMediaSHA256, (std::map<std::string, std::string>{{aafMobIDText(fileID), sha256Hex(essence)}}));
    EXPECT_EQ(result.timeline.events.size(), 1u);
    ASSERT_FALSE(progress.empty());
    // The native part is optional, so it is checked before its phase is read.
    ASSERT_TRUE(progress.back().native);
    EXPECT_EQ(progress.back().native->phase, "done");
}

TEST_F(AAFToolClients, TheReadBackRefusesWhatTheReaderMustNotAnswer) {
    writeProject(dir_ / "out.aaf", {{}, "Take", AAFBuilder::Media::wave, 48000, 1, 24, std::string(10, 'e'), {}, {}, {}, {}});
    Client missing;
    missing.readerURL = [] { return std::optional<fs::path>(); };
    EXPECT_EQ(verifyFailure(missing, dir_ / "out.aaf"), Failure::missingRuntime);
    // A reader that cannot be found must be noticed before anything is put in the work folder.
    EXPECT_TRUE(fs::is_empty(work_));
    missing.readerURL = [&] { return std::optional<fs::path>(dir_ / "out.aaf"); };  // not executable
    EXPECT_EQ(verifyFailure(missing, dir_ / "out.aaf"), Failure::missingRuntime);

    Client limits;
    // A limit of zero is refused with a failure; it does not mean that there is none.
    EXPECT_THROW(limits.verifyExport(dir_ / "out.aaf", work_, 0, 1 << 20, nullptr, {}), Client::FailureError);
    try {
        // One above 268435456, which is 256 MB. The request itself is at fault, so the failure
        // differs from that of a reader that answers badly.
        limits.verifyExport(dir_ / "out.aaf", work_, 60, 268435457, nullptr, {});
        ADD_FAILURE() << "no error";
    } catch (const Client::FailureError& error) {
        EXPECT_EQ(error.failure(), Failure::invalidRequest);
    }

    // A reader that answers what it is told to.
    Client fixture;
    // A small program beside the test executable. Its behaviour and its answer come from the two
    // environment variables set in the loop below.
    fixture.readerURL = [] { return std::optional<fs::path>(Bundle::executablePath().parent_path() / "tarvello-tool-fixture"); };
    // A real answer from the tool serves as the base, so each case differs from something
    // acceptable by its one change.
    nlohmann::json answer = AAFWorkerProtocol::parseResult(
        testing::runWithInput(aafTool(), toolRequest(dir_ / "out.aaf", work_, AAFWorkerProtocol::Request::Operation::verifyExport))
            .output);
    ASSERT_TRUE(answer.contains("embeddedMediaSHA256"));
    const std::string digest = answer["embeddedMediaSHA256"].begin()->get<std::string>();
    const std::string upper = ascii::uppercased(digest);
    struct Case {
        const char* name;
        std::string mode;
        std::function<void(nlohmann::json&)> change;
        std::optional<Failure> failure;
    };
    // The first case changes nothing and has to pass; it shows that the others fail for their
    // change and not for the way they are run. The digest cases add a second entry beside the good
    // one, so one bad entry is enough to refuse the answer.
    const Case cases[] = {
        {"as the reader wrote it", "answer", [](nlohmann::json&) {}, std::nullopt},
        {"no digests", "answer", [](nlohmann::json& j) { j.erase("embeddedMediaSHA256"); }, Failure::protocolFailure},
        {"an empty digest map", "answer", [](nlohmann::json& j) { j["embeddedMediaSHA256"] = nlohmann::json::object(); }, Failure::protocolFailure},
        {"an upper-case digest", "answer", [&](nlohmann::json& j) { j["embeddedMediaSHA256"]["x"] = upper; }, Failure::protocolFailure},
        {"a short digest", "answer", [&](nlohmann::json& j) { j["embeddedMediaSHA256"]["x"] = digest.substr(1); }, Failure::protocolFailure},
        {"version 2", "answer", [](nlohmann::json& j) { j["protocolVersion"] = 2; }, Failure::protocolFailure},
        {"no timeline", "answer", [](nlohmann::json& j) { j.erase("timeline"); }, Failure::protocolFailure},
        {"a failing reader", "exit:1", [](nlohmann::json&) {}, Failure::protocolFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that no change carries over into the next.
        nlohmann::json changed = answer;
        c.change(changed);
        environment_.set("TARVELLO_FIXTURE_TOOL", c.mode);
        environment_.set("TARVELLO_FIXTURE_ANSWER", changed.dump());
        EXPECT_EQ(verifyFailure(fixture, dir_ / "out.aaf"), c.failure);
    }
}

TEST(AAFExportOutcome, TheWritersAnswerMustAgreeWithItsExitStatus) {
    struct Case {
        const char* json;
        std::int32_t status;
        bool accepted;
    };
    const std::string eighty(80, 'a');
    // An answer holds when its status and the exit status agree: written with a clip count above 0
    // goes with 0, failed with a code goes with 2. A capital, a hyphen, a space or nothing at all
    // in the code is refused. Unknown extra fields are allowed, but private diagnostics must be
    // complete.
    const Case cases[] = {
        {R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":3})", 0, true},
        {R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":0})", 0, false},
        {R"({"schemaVersion":1,"status":"written_not_verified","writtenClipCount":3})", 2, false},
        {R"({"schemaVersion":1,"status":"written_not_verified"})", 0, false},
        {R"({"schemaVersion":1,"status":"failed","code":"writer_failure"})", 2, true},
        {R"({"schemaVersion":1,"status":"failed","code":"disk_full","extra":true,"privateDiagnostics":{"text":"x","truncated":false}})", 2, true},
        {R"({"schemaVersion":1,"status":"failed","code":"writer_failure"})", 1, false},
        {R"({"schemaVersion":1,"status":"failed","code":"Writer_failure"})", 2, false},
        {R"({"schemaVersion":1,"status":"failed","code":"writer-failure"})", 2, false},
        {R"({"schemaVersion":1,"status":"failed","code":"disk full"})", 2, false},
        {R"({"schemaVersion":1,"status":"failed","code":""})", 2, false},
        {R"({"schemaVersion":1,"status":"failed"})", 2, false},
        {R"({"schemaVersion":2,"status":"failed","code":"disk_full"})", 2, false},
        {R"({"schemaVersion":1,"status":"done","writtenClipCount":3})", 0, false},
        {R"({"schemaVersion":1,"status":"failed","code":"x","privateDiagnostics":{"text":"x"}})", 2, false},
        {R"(not json)", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Output, exit status and an empty error text, without a process being run.
        Client::ProcessResult result{c.json, c.status, ""};
        if (c.accepted) {
            EXPECT_NO_THROW(Client::validateOutcome(result));
        } else {
            EXPECT_THROW(Client::validateOutcome(result), Client::FailureError);
        }
    }
    // The longest code accepted is 80 characters, and it comes back uncut; 81 is refused, not
    // shortened.
    for (const auto& [length, accepted] : {std::pair{80, true}, std::pair{81, false}}) {
        Client::ProcessResult result{R"({"schemaVersion":1,"status":"failed","code":")" + std::string(length, 'a') + "\"}", 2, ""};
        if (accepted) EXPECT_EQ(Client::validateOutcome(result).code, eighty);
        else EXPECT_THROW(Client::validateOutcome(result), Client::FailureError);
    }

    Client::Request request;
    request.planPath = "/w/plan.json";
    request.planSHA256 = std::string(64, 'a');
    request.outputPath = "/w/output.aaf";
    // While no ownership is set, its key is left out altogether instead of being written as null.
    EXPECT_FALSE(nlohmann::json(request).contains("projectOwnership"));
    // A negative device and an inode of 2 to the power 40 show that the sign survives and that the
    // number is not cut to 32 bits.
    request.projectOwnership = Client::ProjectOwnership{"/p", "A-UUID", "N-UUID", -5, 1ull << 40};
    EXPECT_EQ(nlohmann::json(request)["projectOwnership"],
              nlohmann::json::parse(R"({"path":"/p","project":"A-UUID","nonce":"N-UUID","device":-5,"inode":1099511627776})"));
}

// Also in a folder named in bytes that are not UTF-8, which the reader is
// handed as those bytes.
TEST_F(AAFToolClients, ImportFindsOpAtomMediaByNameInTheMediaFolder) {
    // The file mob holds no media and its locator leads to a path outside the test's folder. What
    // the search can use is the file's name, A001C002.mxf.
    writeProject(dir_ / "p.aaf", {{}, "A001C002", AAFBuilder::Media::pcm, 48000, 1, 24, {}, {}, "file:///Avid MediaFiles/MXF/1/A001C002.mxf", {}, {}});
    // The byte FE occurs in no valid UTF-8 text, so the second folder's name cannot pass through
    // as such.
    for (const fs::path& media : {dir_ / "media", dir_ / "media\xfe"}) {
        SCOPED_TRACE(media.string());
        fs::create_directories(media / "day 1");
        // The media lies one folder below the one given to the client, so the search has to go
        // down into subfolders.
        ASSERT_TRUE(testing::runFFmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2:sample_rate=48000", "-c:a",
                                        "pcm_s24le", "-f", "mxf_opatom", (media / "day 1" / "A001C002.mxf").string()}));
        auto client = AAFWorkerClient::forProject(dir_ / "p.aaf");
        client.helperURLProvider = [](std::string_view name) { return std::optional<fs::path>(Bundle::toolPath(name)); };
        const auto timeline = client.run(dir_ / "p.aaf", work_, media, {});
        ASSERT_EQ(timeline.essences.size(), 1u);
        EXPECT_EQ(timeline.essences[0].fileURL, fs::canonical(media / "day 1" / "A001C002.mxf"));
        EXPECT_EQ(timeline.essences[0].codec, "PCM");
        // One second, the clip's 25 units at 25, although the generated media lasts only 0.2
        // seconds: the timeline's length comes from the project.
        EXPECT_EQ(timeline.events.at(0).duration, AAFRational(1));
    }
}

// Finds readers through /proc, by command name and by the owner variable in their environment. A
// process that ends during the scan, or whose files cannot be read, gives empty text and is passed
// over.
std::vector<pid_t> readerProcesses(const std::string& marker) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        // The kernel cuts this name to 15 characters; tarvello-aaf has 12 and is seen whole.
        if (command != "tarvello-aaf") continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << environ.rdbuf();
        // Entries in environ end with a zero byte. Including it in the search keeps the marker for
        // process 12 from also matching the one for 123.
        if (text.str().find(marker + '\0') != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

TEST_F(AAFToolClients, AReaderKilledMidExtractionIsReportedWithItsStatus) {
    // 256 MB of media, so that the extraction lasts long enough to be caught in the middle.
    AAFBuilder::FileMob media{{}, "Long take", AAFBuilder::Media::wave, 48000, 1, 24, {}, 256u << 20, {}, {}, {}};
    writeProject(dir_ / "p.aaf", media);
    auto client = AAFWorkerClient::forProject(dir_ / "p.aaf");
    client.helperURLProvider = [](std::string_view name) { return std::optional<fs::path>(Bundle::toolPath(name)); };
    // Runs beside the test so that the loop below can watch the work folder. The future comes from
    // std::async and waits in its destructor, so even a failed assertion does not leave the run
    // using a client or folder that is gone.
    auto run = std::async(std::launch::async, [&] { return client.run(dir_ / "p.aaf", work_, std::nullopt, {}); });
    const std::string marker = "TARVELLO_FIXTURE_OWNER=" + std::to_string(::getpid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool killed = false;
    // The wait of one millisecond is also the pause between two looks, and it ends the loop as
    // soon as the run is over.
    while (!killed && std::chrono::steady_clock::now() < deadline &&
           run.wait_for(std::chrono::milliseconds(1)) == std::future_status::timeout) {
        // The extracted file appears once the extraction has begun; a kill before that would test
        // a start that failed, not a read cut short.
        if (!fs::exists(work_ / "essences" / "essence-1.wav")) continue;
        // The call to kill stands before the or, so each process found gets the signal even when
        // an earlier one already counted.
        for (pid_t pid : readerProcesses(marker)) killed = ::kill(pid, SIGKILL) == 0 || killed;
    }
    ASSERT_TRUE(killed) << "the reader ended before it could be stopped";
    ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    try {
        run.get();
        ADD_FAILURE() << "no error";
    } catch (const AAFWorkerClientError& error) {
        EXPECT_EQ(error.errorCase(), AAFWorkerClientError::Case::nonZeroExit);
        // A death by signal is reported as 128 plus its number, here 128 + 9 = 137, the number the
        // text below repeats.
        EXPECT_EQ(error.status(), 128 + SIGKILL);
        EXPECT_TRUE(error.detailText().starts_with("helper exited with 137: ")) << error.detailText();
    }
    EXPECT_TRUE(readerProcesses(marker).empty());
    // What was extracted stays for the caller; the run's own folder is gone.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(work_)) left.push_back(entry.path().filename().string());
    // Exactly one entry may remain, which covers both halves: the extracted media is kept, and
    // nothing else is.
    EXPECT_EQ(left, std::vector<std::string>{"essences"});
}

}  // namespace
}  // namespace tarvello
