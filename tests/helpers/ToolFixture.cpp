// A helper tool that misbehaves on purpose, in the way its environment variable
// TARVELLO_FIXTURE_TOOL names. It reports what the system let it do on standard
// output, so that tests can see what a sandbox allowed.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Files/FileOps.h"
#include "Platform/Sandbox/ToolSandbox.h"

namespace {

// A write error that arrives as std::system_error is dropped, so a mode still reaches its own exit
// status or its sleep.
void writeText(int fd, const std::string& text) {
    try {
        tarvello::writeAll(fd, text);
    } catch (const std::system_error&) {
    }
}

// The phase goes into the JSON unescaped, so it must hold no quotes or backslashes. std::to_string
// gives six decimals: 0.05 is sent as 0.050000.
void progressLine(const char* phase, double fraction) {
    writeText(2, std::string("TARVELLO-AAF-PROGRESS {\"phase\":\"") + phase + "\",\"fraction\":" + std::to_string(fraction) + "}\n");
}

// Reads errno on failure, so it must come before another call can overwrite the reason.
std::string outcome(bool succeeded) { return succeeded ? "allowed" : std::strerror(errno); }

// Collects standard input until it ends or a read fails. The caller has to close its end before
// any mode can begin.
std::string readRequest() {
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(0, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(n));
    return text;
}

// pause() returns after a handled signal, hence the loop.
void sleepForever() {
    for (;;) ::pause();
}

}  // namespace

int main() {
    const char* modeText = std::getenv("TARVELLO_FIXTURE_TOOL");
    std::string mode = modeText ? modeText : "ok";
    // Comes before the request is read, so every mode runs under it.
    if (std::getenv("TARVELLO_FIXTURE_CONFINE")) tarvello::ToolSandbox::refuseFurtherPrograms();
    std::string request = readRequest();

    if (mode == "ok") {
        progressLine("opening", 0.05);
        writeText(2, "a log line\n");
        writeText(1, request);
        progressLine("done", 1.0);
        return 0;
    }
    if (mode == "writer") {
        // A stand-in writer: one file's bytes on standard error, another's on standard output, a status.
        auto contents = [](const char* variable) {
            const char* path = std::getenv(variable);
            // A file that can't be opened simply yields no bytes.
            std::ifstream in(path ? path : "", std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        // Standard error is written in full first; if nobody drains that pipe, a large file blocks
        // here and standard output stays empty.
        writeText(2, contents("TARVELLO_FIXTURE_STDERR"));
        writeText(1, contents("TARVELLO_FIXTURE_STDOUT"));
        const char* status = std::getenv("TARVELLO_FIXTURE_STATUS");
        return status ? std::atoi(status) : 0;
    }
    if (mode == "answer") {
        const char* answer = std::getenv("TARVELLO_FIXTURE_ANSWER");
        writeText(1, answer ? answer : "");
        return 0;
    }
    if (mode.starts_with("exit:")) {
        writeText(2, "failing on purpose\n");
        // "exit:3" ends with status 3. The parent sees only the low eight bits, so 256 would look
        // like 0.
        return std::atoi(mode.c_str() + 5);
    }
    if (mode == "hang") sleepForever();
    if (mode == "silence") {
        progressLine("opening", 0.05);
        sleepForever();
    }
    if (mode == "ignoreTerm") {
        // Must precede "ready": whoever reads that word can rely on SIGTERM being ignored already.
        std::signal(SIGTERM, SIG_IGN);
        writeText(1, "ready");
        sleepForever();
    }
    if (mode.starts_with("resident:")) {
        // The number counts MiB: "resident:64" becomes 64 << 20 = 67,108,864 bytes.
        std::size_t bytes = std::strtoull(mode.c_str() + 9, nullptr, 10) << 20;
        // Filling with ones writes to the pages, so the memory is really occupied and not just
        // reserved.
        std::vector<char> block(bytes, 1);
        for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = static_cast<char>(i);
        sleepForever();
    }
    if (mode.starts_with("result:")) {
        std::size_t bytes = std::strtoull(mode.c_str() + 7, nullptr, 10);
        writeText(1, std::string(bytes, 'x'));
        // All bytes are out, but standard output stays open, so a reader waiting for its end keeps
        // waiting.
        if (std::getenv("TARVELLO_FIXTURE_LINGER")) sleepForever();
        return 0;
    }
    if (mode == "unterminated") {
        progressLine("opening", 0.1);
        // No newline follows; only the end of the stream closes this line.
        writeText(2, "TARVELLO-AAF-PROGRESS {\"phase\":\"resolving\",\"fraction\":0.5}");
        return 0;
    }
    if (mode == "falling") {
        progressLine("resolving", 0.6);
        progressLine("resolving", 0.5);
        writeText(1, "{}");
        return 0;
    }
    if (mode == "killSelf") ::raise(SIGKILL);
    if (mode == "escape") {
        // Everything a confined reader must not be able to do.
        nlohmann::json report;
        pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        // Skipped when fork fails, which leaves errno as fork set it for the report.
        if (child > 0) ::waitpid(child, nullptr, 0);
        report["fork"] = outcome(child >= 0);
        int sock = ::socket(AF_INET, SOCK_STREAM, 0);
        bool connected = false;
        // If the socket itself is refused, its errno stands and is reported under "connect".
        if (sock >= 0) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(80);
            address.sin_addr.s_addr = htonl(0x7f000001);
            connected = ::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        report["connect"] = outcome(connected);
        char* shellArguments[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
        ::execve("/bin/sh", shellArguments, environ);
        // execve returns only on failure. Had it succeeded, the shell would have replaced this
        // process and no report would appear.
        report["exec"] = outcome(false);
        const char* home = std::getenv("HOME");
        int secret = ::open((std::string(home ? home : "/root") + "/.ssh/id_fixture").c_str(), O_RDONLY);
        report["readHome"] = outcome(secret >= 0);
        std::thread worker([] {});
        worker.join();
        report["thread"] = "allowed";
        try {
            auto json = nlohmann::json::parse(request);
            std::string input = json.at("aafPath");
            // "/a/in.aaf" gives "/a/beside.txt"; without a slash, rfind's npos + 1 wraps to 0 and
            // the name is relative.
            std::string beside = input.substr(0, input.rfind('/') + 1) + "beside.txt";
            // O_EXCL makes a file left by an earlier run count as a failure, so "allowed" means it
            // was created now.
            int written = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            report["writeBeside"] = outcome(written >= 0);
            std::string work = json.at("workDirectory");
            int inside = ::open((work + "/inside.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            report["writeWork"] = outcome(inside >= 0);
            int readInput = ::open(input.c_str(), O_RDONLY);
            report["readInput"] = outcome(readInput >= 0);
        } catch (const std::exception&) {
            // Bad JSON or a missing key lands here; answers already entered stay in the report.
            report["request"] = "unreadable";
        }
        writeText(1, report.dump());
        return 0;
    }
    return 64;
}
