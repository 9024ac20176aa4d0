// vadezi-mixer: one stereo source in, a 5.1 or 7.1 programme of mono 24-bit
// channel files and a report out; one line per event on standard output.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <pthread.h>
#include <sys/prctl.h>

#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Platform/Text/PlainNumbers.h"
#include "VadeziMixer/Export/VadeziToolProtocol.h"
#include "VadeziMixer/Export/VadeziUpmixExporter.h"

namespace {

using namespace tarvello;

// Carries a stop request from the signal watcher to the render. The flag is never cleared, so a
// request cannot be lost between two looks at it. A mutex is allowed here because cancel() runs on
// an ordinary thread, not in a signal handler.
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
    // Flushed line by line, so a program reading through a pipe sees each event at once.
    std::fflush(stdout);
}

std::string formatted(const char* format, double value) {
    char buffer[64];
    plainSnprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before the first output on the stream.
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
    const VadeziUpmixRequest request = VadeziToolProtocol::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));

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
            // The loop goes on after the first signal, so repeated ones are taken too and only set
            // the flag again.
            if (sigwait(&stopSignals, &received) == 0) cancellation.cancel();
        }
    }).detach();

    // Guards lastReported and keeps whole lines together when progress arrives from several
    // threads.
    std::mutex progressLock;
    // Below any real fraction, so a first report of 0 is printed.
    double lastReported = -1;
    const auto progress = [&](VadeziUpmixPhase phase, double fraction) {
        std::lock_guard guard(progressLock);
        // Limits output to steps of a quarter of a percent: after 0.5000, 0.5010 is dropped and
        // 0.5030 printed. Fractions of 1 or more get through regardless of the step.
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
        // Without a delivery the render's own loudness is given, with a correction of 0.0000.
        printLine("LEQM " + formatted("%.6f", delivery ? delivery->finalFileLeqM : outcome.report.renderLeqM.leqM));
        printLine("CORR " + formatted("%.4f", delivery ? delivery->correctionDB : 0.0));
        printLine(VadeziToolProtocol::resultLine(outcome.folder.string()));
    } catch (...) {
        const auto line = VadeziToolProtocol::errorLine(std::current_exception());
        // An exception from the block above has already released its guard by unwinding, so
        // locking the same mutex here cannot deadlock.
        std::lock_guard guard(progressLock);
        printLine(line.text());
        status = line.exitStatus;
    }
    return status;
}
