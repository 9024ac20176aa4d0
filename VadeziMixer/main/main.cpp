// vadezi-mixer: one stereo source in, a 5.1 or 7.1 programme of mono 24-bit
// channel files and a report out; one line per event on standard output.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <csignal>
#include <pthread.h>
#include <sys/prctl.h>

#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "VadeziMixer/Engine/VadeziSemanticTimeline.h"
#include "VadeziMixer/Export/VadeziToolProtocol.h"
#include "VadeziMixer/Export/VadeziUpmixExporter.h"

namespace {

using namespace tarvello;

class SignalCancellationState {
public:
    void cancel() {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    bool isCancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }

private:
    std::mutex lock_;
    bool cancelled_ = false;
};

void printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

VadeziUpmixRequest requestFrom(int argc, char** argv) {
    const auto argument = [&](int i) -> std::optional<std::string> {
        if (i < argc) return std::string(argv[i]);
        return std::nullopt;
    };
    VadeziUpmixRequest request;
    request.sourceURL = argv[1];
    request.destinationFolder = argv[2];
    auto& c = request.configuration;
    c.layout = std::string(argv[3]) == "7.1" ? VadeziLayout::sevenOne : VadeziLayout::fiveOne;
    c.style = std::string(argv[4]) == "natural" ? VadeziUpmixStyle::natural : VadeziUpmixStyle::cinematic;
    c.leqMContourEnabled = std::string(argv[5]) == "1";
    c.vadeziLoudness = fromRawValue<VadeziLoudnessMode>(argument(6).value_or("")).value_or(VadeziLoudnessMode::off);
    c.analysisQuality = VadeziAnalysisQuality::parametric;
    if (const auto word = argument(7); word && (*word == "adaptive" || *word == "precise"))
        c.analysisQuality = VadeziAnalysisQuality::adaptive;
    if (c.analysisQuality == VadeziAnalysisQuality::adaptive) {
        if (const auto evidence = argument(8)) request.semanticEvidence = parseSemanticEvidenceArgument(*evidence);
        if (const auto timeline = argument(9); timeline && *timeline != "none")
            request.semanticTimeline = VadeziToolProtocol::readTimelineFile(*timeline);
    }
    if (const auto work = argument(10); work && *work != "none") request.workFolderURL = *work;
    return request;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 6) {
        printLine("ERR usage\t" + std::string(VadeziToolProtocol::usageDetail));
        return 64;
    }
    // A parent that dies takes its render with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (!TarvelloTemporaryWorkspace::retainInheritedOwner()) {
        printLine(std::string(VadeziToolProtocol::custodyLine));
        return 78;
    }
    const VadeziUpmixRequest request = requestFrom(argc, argv);

    // Blocked before any thread exists, so every thread inherits the mask and
    // only the watcher below ever takes the two signals.
    SignalCancellationState cancellation;
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::thread([&cancellation, stopSignals] {
        for (;;) {
            int received = 0;
            if (sigwait(&stopSignals, &received) == 0) cancellation.cancel();
        }
    }).detach();

    std::mutex progressLock;
    double lastReported = -1;
    const auto progress = [&](VadeziUpmixPhase phase, double fraction) {
        std::lock_guard guard(progressLock);
        if (fraction >= 1 || fraction - lastReported >= 0.0025) {
            printLine(std::string("P ") + vadeziPhaseWord(phase) + " " + formatted("%.4f", fraction));
            lastReported = fraction;
        }
    };
    int status = 0;
    try {
        const VadeziUpmixOutcome outcome =
            VadeziUpmixExporter::run(request, progress, [&] { return cancellation.isCancelled(); });
        const auto& delivery = outcome.report.delivery;
        std::lock_guard guard(progressLock);
        printLine("LEQM " + formatted("%.6f", delivery ? delivery->finalFileLeqM : outcome.report.renderLeqM.leqM));
        printLine("CORR " + formatted("%.4f", delivery ? delivery->correctionDB : 0.0));
        printLine("OK " + VadeziToolProtocol::lineSafe(outcome.folder.string()));
    } catch (...) {
        const auto line = VadeziToolProtocol::errorLine(std::current_exception());
        std::lock_guard guard(progressLock);
        printLine(line.text());
        status = line.exitStatus;
    }
    return status;
}
