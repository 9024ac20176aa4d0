#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Process/ChildRegistry.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"

namespace tarvello {

// Runs one AAF or OMF helper tool for one request: the request becomes its
// standard input, its standard output is the result, its standard error is read
// as progress while it runs. A watchdog enforces time, progress, memory and size
// limits; whatever the outcome, the run leaves no process and no protocol folder.
struct AAFExportWorkerClient {
    enum class Failure { missingRuntime, invalidRequest, launchFailed, protocolFailure, timedOut, ioFailure, memoryLimit };

    // The runner's own error; what() is the case name.
    class FailureError : public std::runtime_error {
    public:
        explicit FailureError(Failure failure);
        Failure failure() const { return failure_; }

    private:
        Failure failure_;
    };

    struct ProcessResult {
        std::string data;
        std::int32_t status = 0;  // a tool ended by a signal reports 128 + the signal
        std::string diagnostics;
    };

    enum class WireFormat { writer, nativeReader, nativeImport };

    struct Progress {
        enum class Phase { media, timeline, written, verifying };
        std::string type = "progress";
        Phase phase = Phase::media;
        double fraction = 0;
        std::optional<AAFWorkerProtocol::Progress> native;
        friend bool operator==(const Progress&, const Progress&) = default;
    };

    // Tails "progress.jsonl" through its own read-only descriptor and keeps the
    // stream's rules: caps on bytes and line length, well-formed fractions, and
    // (except during an import) fractions that never fall.
    class ProgressReader {
    public:
        struct Health {
            bool invalid = false;
            double lastProgressTime = 0;
            bool stopped = false;
        };

        // `uptime` answers seconds on a monotonic clock; the system's by default.
        ProgressReader(int descriptor, WireFormat format, std::function<double()> uptime = {});

        void deliver(bool final, const std::function<void(const Progress&)>& progress);
        std::optional<Progress> decodeLine(std::string_view line) const;
        std::string diagnosticsText() const;

        Health health() const;
        // Set by the runner before it stops the tool: nothing is read any more.
        void stop();

        static constexpr std::string_view nativePrefix = "TARVELLO-AAF-PROGRESS ";
        static constexpr std::size_t readChunk = 65536;
        static constexpr std::size_t lineCap = 8192;
        static constexpr std::size_t diagnosticsCap = 8192;
        static std::int64_t byteCap(WireFormat format) { return format == WireFormat::writer ? 262144 : 67108864; }

    private:
        struct State {
            std::string buffer;
            std::int64_t bytes = 0;
            double fraction = 0;
            std::string phase;
            bool invalid = false;
            double lastProgressTime = 0;
            std::string diagnostics;
        };
        std::vector<Progress> drain(bool final);
        void markInvalid();
        bool isStopped() const;

        int descriptor_;
        WireFormat format_;
        std::function<double()> uptime_;
        mutable std::mutex stateLock_;
        State state_;
        mutable std::mutex healthLock_;
        Health health_;
    };

    struct Execution {
        std::filesystem::path tool;
        std::string request;
        std::filesystem::path workDirectory;
        double maximumDuration = 0;
        std::int64_t maximumResultBytes = 0;
        WireFormat format = WireFormat::writer;
        ChildRegistry* registry = nullptr;  // the shared one when absent
        // Present: the tool runs sandboxed, confined to this request's paths.
        std::optional<AAFWorkerProtocol::Request> nativeRequest;
        std::optional<double> maximumIdleDuration;
        std::optional<std::uint64_t> maximumResidentBytes;
        std::function<void(const Progress&)> progress;
        // The working-file register's store; the test environment's by default.
        std::shared_ptr<Defaults> defaults;
        // Tests only, and heeded only in a test host: a descriptor the sandbox
        // waits on in its set-up, before its tool starts, until it reads as
        // ready or closed. The program never sets it.
        int setUpHold = -1;
    };

    // Blocks until the tool has ended and everything is cleaned up. Throws
    // FailureError, CancellationError (once the tool is gone) or the file error
    // of a protocol file.
    static ProcessResult execute(const Execution& execution, std::stop_token stop = {});

    // The launcher's arguments for a sandboxed run; FailureError invalidRequest
    // for a path that cannot be confined to.
    static std::vector<std::string> sandboxArguments(const std::filesystem::path& tool,
                                                     const AAFWorkerProtocol::Request& request,
                                                     std::optional<int> holdDescriptor = std::nullopt);
    // The request with its paths as the sandbox binds them (links resolved): a
    // path through a link outside the bound folders does not exist in there.
    static AAFWorkerProtocol::Request sandboxedRequest(AAFWorkerProtocol::Request request);
    // The application's environment without the names that inject code into a process.
    static std::map<std::string, std::string> toolEnvironment();

    static std::string_view rawValue(Failure failure);
    static std::string_view rawValue(Progress::Phase phase);

    // ---- The writer's exchange records ----

    struct ProjectOwnership {
        std::string path;
        std::string project;  // UUID, canonical upper case
        std::string nonce;    // UUID, canonical upper case
        std::int32_t device = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const ProjectOwnership&, const ProjectOwnership&) = default;
    };

    struct Request {
        std::int64_t schemaVersion = 1;
        std::string operation = "write";
        std::string planPath;
        std::string planSHA256;
        std::string outputPath;
        std::optional<ProjectOwnership> projectOwnership;
        friend bool operator==(const Request&, const Request&) = default;
    };

    struct Outcome {
        enum class Status { writtenNotVerified, failed };
        struct PrivateDiagnostics {
            std::string text;
            bool truncated = false;
            friend bool operator==(const PrivateDiagnostics&, const PrivateDiagnostics&) = default;
        };
        std::int64_t schemaVersion = 1;
        Status status = Status::failed;
        std::optional<std::int64_t> writtenClipCount;
        std::optional<std::string> code;
        std::optional<PrivateDiagnostics> privateDiagnostics;
        friend bool operator==(const Outcome&, const Outcome&) = default;
    };

    // ---- The client ----

    // Where the two tools are; neither checks that the file exists. Nothing
    // when the bundle has no tool folder.
    std::function<std::optional<std::filesystem::path>()> runtimeURL = defaultRuntimeURL;
    std::function<std::optional<std::filesystem::path>()> readerURL = defaultReaderURL;
    static std::optional<std::filesystem::path> defaultRuntimeURL();
    static std::optional<std::filesystem::path> defaultReaderURL();

    // Reads a written AAF file back, sandboxed, and returns the reader's whole
    // result. Throws FailureError (missingRuntime, invalidRequest,
    // protocolFailure or the runner's own) or CancellationError.
    AAFWorkerProtocol::Result verifyExport(const std::filesystem::path& aafFile,
                                           const std::filesystem::path& workDirectory, double maximumDuration,
                                           std::int64_t maximumResultBytes, ChildRegistry* registry,
                                           const std::function<void(const Progress&)>& progress,
                                           std::stop_token stop = {},
                                           std::shared_ptr<Defaults> defaults = {}) const;

    // The writer's outcome when it agrees with its exit status; else FailureError protocolFailure.
    static Outcome validateOutcome(const ProcessResult& result);

    // The request as it is sent; invalidRequest for a time limit that is not
    // above zero, a digest that is not 64 lower-case hexadecimal characters or
    // an encoding above 1 MiB.
    static std::string encodeWriteRequest(const Request& request, double maximumDuration);

    // Runs the writer once, unsandboxed (it writes beside the export), with the
    // request on its standard input, and returns its accepted
    // "written_not_verified" outcome. Throws FailureError (missingRuntime,
    // invalidRequest, protocolFailure or the runner's own), CancellationError,
    // or AAFExportPipeline::Failure writerRejected with the writer's code.
    Outcome write(const Request& request, const std::filesystem::path& workDirectory, double maximumDuration,
                  ChildRegistry* registry, const std::function<void(const Progress&)>& progress,
                  std::stop_token stop = {}, std::shared_ptr<Defaults> defaults = {}) const;
};

std::string_view rawValue(AAFExportWorkerClient::Outcome::Status status);
void to_json(nlohmann::json& json, const AAFExportWorkerClient::ProjectOwnership& ownership);
void to_json(nlohmann::json& json, const AAFExportWorkerClient::Request& request);
void to_json(nlohmann::json& json, const AAFExportWorkerClient::Outcome& outcome);
// Throws PlanDecodingError for a record that does not read.
AAFExportWorkerClient::Outcome decodeAAFExportOutcome(const nlohmann::json& json);

}  // namespace tarvello
