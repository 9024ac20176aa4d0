/*
 * Runs the render tool as a child process for one request and turns its output into a published
 * folder or an exception. run creates and registers a work folder, then starts two detached pipe
 * readers that fill a shared LineBox and ErrorBox under their locks while it polls for exit and
 * cancellation. The readers hand complete lines to parseLine, and error maps a reported failure
 * code to the exception run rethrows. The folder's identity is taken right after creation and
 * compared again before the rename, so that order must stay. Exits after registration pass through
 * RunLeftovers::clean.
 */
#include "Tarvello/Vadezi/VadeziMixerToolRunner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Process/ChildProcess.h"
#include "Platform/Process/ChildRegistry.h"
#include "Platform/Text/UTF8Repair.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/ProcessIdentity.h"
#include "Tarvello/Foundation/Workspace/TemporaryWorkspace.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Foundation/Workspace/WorkspaceCustody.h"
#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Export/VadeziExportErrors.h"
#include "VadeziMixer/Export/VadeziPublishedOutput.h"
#include "VadeziMixer/Export/VadeziToolProtocol.h"

namespace tarvello::VadeziMixerToolRunner {

namespace fs = std::filesystem;
namespace protocol = VadeziToolProtocol;

namespace {

// Shared by two refusals: the tool named another path, or the folder at the right path is no
// longer the one this run made.
constexpr std::string_view foreignFolder = "vadezi-mixer: fremder Ergebnisordner";

std::vector<std::string> mixerEnvironmentEntries(const Environment& environment) {
    std::vector<std::string> entries;
    entries.reserve(environment.size());
    for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
    return entries;
}

// Works on the text alone, so symbolic links are not resolved. Normalizing keeps a trailing slash,
// which is then cut: "/out/a/../b/" becomes "/out/b", while a bare "/" stays.
std::string standardizedText(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Text that is all white space comes back empty, which run uses to leave the stderr part out of
// its message.
std::string trimmedText(std::string text) {
    const auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.back())) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && space(text[start])) ++start;
    return text.substr(start);
}

// Runs of spaces yield no empty parts, so "rendering  0.5" still gives two. The views point into
// the caller's text, which must outlive them.
std::vector<std::string_view> spaceParts(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        // At the last word find returns npos; the minimum turns that into the text's end, and the
        // next start lies past it and ends the loop.
        const std::size_t at = std::min(text.find(' ', start), text.size());
        if (at > start) parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return parts;
}

// Reads a pipe to its end, then says so once. Owns the descriptor.
std::future<void> startReader(int fd, std::function<void(std::string_view)> take) {
    // A future taken from a promise does not block when destroyed, unlike one from std::async, so
    // run can give up on a reader that is stuck.
    std::promise<void> done;
    auto future = done.get_future();
    std::thread([fd, take = std::move(take), done = std::move(done)]() mutable {
        char chunk[65536];
        for (;;) {
            // Returns 0 only once every write end is closed, which is why run closes its own
            // copies after the launch. A read error other than EINTR ends the loop like end of
            // data.
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            take(std::string_view(chunk, std::size_t(got)));
        }
        ::close(fd);
        // Set last, so a ready future means that no further call to take will come.
        done.set_value();
    }).detach();
    return future;
}

// What a run made, taken away again at every exit after it was registered.
// The identity and birth time: inode numbers come back at once after a
// delete, so a folder made again at the same path can carry the old number.
struct FolderMark {
    FileIdentity identity;
    // Empty where the snapshot has no birth time; two empty values compare equal, and the identity
    // alone then decides.
    std::optional<std::int64_t> birthSeconds{};
    std::optional<std::uint32_t> birthNanoseconds{};
    friend bool operator==(const FolderMark&, const FolderMark&) = default;
};

std::optional<FolderMark> folderMark(const fs::path& folder) {
    const auto snapshot = fileSnapshot(folder);
    if (!snapshot) return std::nullopt;
    return FolderMark{snapshot->identity, snapshot->birthSeconds, snapshot->birthNanoseconds};
}

// Has no destructor: each exit must call clean itself. An empty defaults means nothing was
// registered, an empty timelineFile that none was begun.
struct RunLeftovers {
    fs::path workFolder;
    FileIdentity workIdentity;
    FolderMark workMark;
    std::optional<fs::path> timelineFile;
    std::shared_ptr<Defaults> defaults;

    // Also runs after a successful publish. The work folder has been renamed by then, so only the
    // timeline file and the registration are left to remove.
    void clean() noexcept {
        if (timelineFile) {
            std::error_code ignored;
            fs::remove(*timelineFile, ignored);
        }
        try {
            const auto now = folderMark(workFolder);
            // Stays true when the folder is gone, was removed, or has been replaced by another
            // one, which is left untouched. Only a failed removal keeps the registration.
            bool forget = true;
            if (now && *now == workMark) {
                try {
                    removeItem(workFolder, workIdentity);
                } catch (...) {
                    // The start-up clean-up takes it later.
                    forget = false;
                }
            }
            if (forget && defaults) OutputTransaction::unregisterWorkingFile(workFolder, *defaults);
        } catch (...) {
        }
    }
};

}  // namespace

std::optional<fs::path> locateTool() {
    const fs::path tool = Bundle::toolPath("vadezi-mixer");
    std::error_code error;
    // The error_code overload makes a missing file a plain false instead of an exception.
    if (!fs::is_regular_file(tool, error) || ::access(tool.c_str(), X_OK) != 0) return std::nullopt;
    return tool;
}

// Lines with an unknown prefix and malformed progress lines are dropped without an error. Example:
// "P rendering 0.5" reports 0.5 in the rendering phase.
void parseLine(LineBox& box, std::string_view line) {
    if (line.starts_with("P ")) {
        const auto parts = spaceParts(line.substr(2));
        if (parts.size() != 2) return;
        const auto fraction = protocol::parseNumber(parts[1]);
        if (!fraction) return;
        // Doubles as the fallback: a phase word not matched below is reported as writing.
        VadeziUpmixPhase phase = VadeziUpmixPhase::writing;
        if (parts[0] == "analyzing") phase = VadeziUpmixPhase::analyzing;
        else if (parts[0] == "rendering") phase = VadeziUpmixPhase::rendering;
        else if (parts[0] == "checking") phase = VadeziUpmixPhase::checking;
        // Called on the reader thread with the box's lock held, so a slow callback delays both the
        // reading of output and run's later look at the box.
        if (box.onProgress) box.onProgress(*fraction, phase);
    } else if (line.starts_with("LEQM ")) {
        // An unreadable number empties the field, even after an earlier good one, and run then
        // treats the result as failed. The correction below falls back to 0 instead.
        box.leqM = protocol::parseNumber(line.substr(5));
    } else if (line.starts_with("CORR ")) {
        box.correctionDB = protocol::parseNumber(line.substr(5)).value_or(0);
    } else if (line.starts_with("OK ") || line.starts_with("OK% ")) {
        if (auto folder = protocol::resultPath(line)) box.folder = fs::path(std::move(*folder));
    } else if (line.starts_with("ERR ")) {
        // The first error line holds: a later one cannot turn a failure into something else.
        if (box.errCode) return;
        const std::string_view rest = line.substr(4);
        // Only the first tab separates: "ERR notStereo", a tab and "6" give the code notStereo and
        // the detail "6". Further tabs stay in the detail.
        const std::size_t tab = rest.find('\t');
        if (tab == std::string_view::npos) {
            box.errCode = std::string(rest);
        } else {
            box.errCode = std::string(rest.substr(0, tab));
            box.errDetail = std::string(rest.substr(tab + 1));
        }
    }
}

// Returns a pointer rather than throwing, since the codes lead to different exception types. Codes
// are matched exactly, including case.
std::exception_ptr error(const std::string& code, const std::string& detail) {
    // A detail that is no integer counts as 0 here; sourceTooShort below checks its number itself
    // instead.
    const auto integer = [&] { return protocol::parseInteger(detail).value_or(0); };
    const auto made = [](auto e) { return std::make_exception_ptr(e); };
    if (code == "sourceUnreadable") return made(VadeziUpmixError::sourceUnreadable(detail));
    if (code == "notStereo") return made(VadeziUpmixError::notStereo(integer()));
    if (code == "sourceTooShort") {
        const auto ms = protocol::parseInteger(detail);
        // A length below 1 or an unreadable one becomes a tool failure, so "250" yields
        // sourceTooShort and "0" does not.
        if (ms && *ms >= 1) return made(VadeziUpmixError::sourceTooShort(*ms));
        return made(VadeziUpmixError::renderToolFailed("invalid sourceTooShort detail"));
    }
    if (code == "qualityGate") return made(VadeziUpmixError::qualityGateFailed(protocol::parseQualityGateDetail(detail)));
    if (code == "anomalies") return made(VadeziUpmixError::anomaliesDetected({detail}));
    if (code == "writeFailed") return made(VadeziUpmixError::writeFailed(detail));
    if (code == "renderToolFailed") return made(VadeziUpmixError::renderToolFailed(detail));
    if (code == "tooLong") return made(VadeziUpmixError::tooLongForMemory(integer()));
    if (code == "scratchSpace") return made(VadeziUpmixError::scratchSpaceUnavailable(integer()));
    if (code == "emptySource") return made(VadeziUpmixError::emptySource());
    if (code == "silentSource") return made(VadeziUpmixError::silentSource());
    if (code == "scratchCapacity") return made(VadeziUpmixError::scratchCapacityUnavailable());
    if (code == "invalidSamples") return made(LoudnessMeasurementError());
    if (code == "cancelled") return made(VadeziUpmixError::cancelled());
    // An unknown code keeps both texts, so "foo" with detail "bar" reads "code=foo; detail=bar".
    return made(VadeziUpmixError::renderToolFailed("code=" + code + "; detail=" + detail));
}

// The arguments are positional. "none" holds the ninth place when there is no timeline, so the
// work folder is the tenth either way.
std::vector<std::string> arguments(const VadeziUpmixRequest& request, const std::optional<fs::path>& timeline,
                                   const fs::path& workFolder) {
    const auto& c = request.configuration;
    const bool adaptive = c.analysisQuality == VadeziAnalysisQuality::adaptive;
    std::vector<std::string> args{request.sourceURL.string(),
            request.destinationFolder.string(),
            c.layout == VadeziLayout::sevenOne ? "7.1" : "5.1",
            c.style == VadeziUpmixStyle::natural ? "natural" : "cinematic",
            c.leqMContourEnabled ? "1" : "0",
            std::string(rawValue(c.vadeziLoudness)),
            adaptive ? "adaptive" : "parametric",
            semanticEvidenceArgument(request.semanticEvidence),
            timeline ? timeline->string() : "none",
            workFolder.string()};
    // A cut copy's whole frames, only where there is one: a whole file's call stays as it was.
    if (request.sourceFrames) args.push_back(std::to_string(*request.sourceFrames));
    return args;
}

Result run(const VadeziUpmixRequest& request, const fs::path& tool, const Progress& progress,
           const std::function<bool()>& isCancelled) {
    // An empty function means the run cannot be cancelled.
    const auto cancelled = [&] { return isCancelled && isCancelled(); };
    RunLeftovers leftovers;
    // Placed inside the destination folder, so publishing is a rename within one directory.
    leftovers.workFolder =
        request.destinationFolder / (std::string(VadeziUpmixExporter::temporaryFolderPrefix) + makeUUIDString());
    try {
        createOutputDirectoryExclusive(leftovers.workFolder);
    } catch (const std::exception& e) {
        throw VadeziUpmixError::writeFailed(vadeziErrorDescription(e));
    }
    // Taken before the tool can touch the folder, as the reference for later checks. On failure
    // rmdir is used, which removes a folder only while it is empty.
    try {
        leftovers.workIdentity = VadeziPublishedOutput::identity(leftovers.workFolder);
        leftovers.workMark = folderMark(leftovers.workFolder).value_or(FolderMark{leftovers.workIdentity});
    } catch (const std::exception& e) {
        ::rmdir(leftovers.workFolder.c_str());
        throw VadeziUpmixError::writeFailed(vadeziErrorDescription(e));
    }
    // Registered before the launch, so a record of the folder exists even if this process dies
    // during the render.
    try {
        leftovers.defaults = TarvelloTestEnvironment::defaults();
        OutputTransaction::registerWorkingFile(leftovers.workFolder, *leftovers.defaults, leftovers.workIdentity);
    } catch (const std::exception& e) {
        // Emptied so that clean removes the folder without trying to unregister it.
        leftovers.defaults.reset();
        leftovers.clean();
        throw VadeziUpmixError::writeFailed(vadeziErrorDescription(e));
    }

    std::shared_ptr<ChildProcess> child;
    std::unique_ptr<TarvelloTemporaryWorkspace::ChildCustody> custody;
    // Shared with the reader threads, which can outlive this call when the wait for them runs out.
    auto lines = std::make_shared<LineBox>();
    auto errors = std::make_shared<ErrorBox>();
    std::future<void> outputDone, errorDone;
    std::optional<ChildProcess::Exit> exit;
    try {
        const auto& timeline = request.semanticTimeline;
        // Any other quality, or an empty timeline, leaves the file unset and the tool gets "none".
        if (request.configuration.analysisQuality == VadeziAnalysisQuality::adaptive && timeline &&
            !timeline->isEmpty()) {
            const fs::path file = TarvelloTemporaryWorkspace::directory() /
                                  (std::string(protocol::timelineFilePrefix) + makeUUIDString() + ".json");
            try {
                const std::string text = semanticTimelineText(*timeline);
                // Noted before the write, so a file left by a failed write is removed too.
                leftovers.timelineFile = file;
                writeFileAtomically(file, text, 0600, true);
            } catch (const std::exception& e) {
                throw VadeziUpmixError::writeFailed(vadeziErrorDescription(e));
            }
        }
        const std::vector<std::string> args = arguments(request, leftovers.timelineFile, leftovers.workFolder);
        Environment environment = currentEnvironment();
        environment["TARVELLO_RENDER_LANGUAGE"] = currentLanguage();
        TarvelloTemporaryWorkspace::addInheritedOwner(environment);

        std::vector<fs::path> inputs{request.sourceURL};
        if (leftovers.timelineFile) inputs.push_back(*leftovers.timelineFile);
        custody = TarvelloTemporaryWorkspace::prepareChild(inputs);

        int out[2] = {-1, -1}, err[2] = {-1, -1};
        // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of
        // a write end would keep its reader from seeing the end.
        if (::pipe2(out, O_CLOEXEC) != 0) throw VadeziUpmixError::writeFailed(vadeziErrnoDescription(errno));
        if (::pipe2(err, O_CLOEXEC) != 0) {
            // Saved first, because close may overwrite errno.
            const int e = errno;
            ::close(out[0]);
            ::close(out[1]);
            throw VadeziUpmixError::writeFailed(vadeziErrnoDescription(e));
        }
        // Needs no lock, as the reader that uses it has not started yet.
        lines->onProgress = progress;
        // A chunk can end in mid-line, so the rest waits in the buffer: "LEQM 8" followed by "2.5"
        // and a line feed is parsed once, as "LEQM 82.5". A last piece without a line feed is not
        // parsed.
        outputDone = startReader(out[0], [lines](std::string_view data) {
            std::lock_guard guard(lines->lock);
            lines->buffer.append(data);
            std::size_t feed;
            while ((feed = lines->buffer.find('\n')) != std::string::npos) {
                const std::string line = lines->buffer.substr(0, feed);
                lines->buffer.erase(0, feed + 1);
                // A result folder's name is its bytes, UTF-8 or not.
                if (isValidUTF8(line) || protocol::resultPath(line)) parseLine(*lines, line);
            }
        });
        errorDone = startReader(err[0], [errors](std::string_view data) {
            std::lock_guard guard(errors->lock);
            // With 65000 bytes held and a limit of 65536, a chunk of 4096 adds 536. The rest is
            // still read and dropped, so the tool does not block on a full pipe.
            const std::size_t room = errors->limit - std::min(errors->limit, errors->data.size());
            errors->data.append(data.substr(0, std::min(room, data.size())));
        });
        ChildProcess::Options options;
        options.arguments = args;
        options.environment = mixerEnvironmentEntries(environment);
        options.standardOutput = out[1];
        options.standardError = err[1];
        try {
            child = ChildProcess::launch(tool, options);
        } catch (const std::exception& e) {
            // The write ends are closed on this path as well, or the readers would never finish.
            custody->failedBeforeLaunch();
            ::close(out[1]);
            ::close(err[1]);
            throw VadeziUpmixError::writeFailed(vadeziErrorDescription(e));
        }
        ::close(out[1]);
        ::close(err[1]);
        const pid_t group = ::getpgid(child->pid());
        custody->launched(processIdentity(child->pid()), group > 0 ? group : 0);
        ChildRegistry::shared().registerChild(child);

        // Wakes about every 20 ms to ask for cancellation. A cancelled tool gets a second to end
        // after terminate, then SIGKILL.
        for (;;) {
            if (child->wait(std::chrono::milliseconds(20))) break;
            if (cancelled()) {
                child->terminate();
                const auto since = std::chrono::steady_clock::now();
                while (child->isRunning() && std::chrono::steady_clock::now() - since < std::chrono::seconds(1))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (child->isRunning()) child->signal(SIGKILL);
                break;
            }
        }
        exit = child->wait();
        // Cleared so that the handler at the end does not signal a process that has already ended.
        child.reset();
        custody.reset();
        // A process the tool started may still hold a pipe open. The wait is therefore limited,
        // and run goes on with what has been read.
        outputDone.wait_for(readerGrace);
        errorDone.wait_for(readerGrace);

        // Checked before the results, so a tool stopped on request is not reported as a render
        // failure.
        if (cancelled()) throw VadeziUpmixError::cancelled();
        std::optional<std::string> errCode;
        std::string errDetail;
        std::optional<fs::path> folder;
        std::optional<double> leqM;
        double correction = 0;
        {
            // Needed even now, since a reader may still be running after the wait.
            std::lock_guard guard(lines->lock);
            errCode = lines->errCode;
            errDetail = lines->errDetail;
            folder = lines->folder;
            leqM = lines->leqM;
            correction = lines->correctionDB;
            // Under the lock, so once this block ends no progress call is running and none can
            // start.
            lines->onProgress = nullptr;
        }
        // A reported error outranks the exit status, so even a tool that exits with 0 fails here.
        if (errCode) {
            if (*errCode == "cancelled") throw VadeziUpmixError::cancelled();
            std::rethrow_exception(error(*errCode, errDetail));
        }
        // A signal becomes negative: exit code 3 stays 3, death by signal 9 gives -9, and an
        // unknown exit gives -1.
        const int status = exit ? (exit->signalled ? -exit->value : exit->value) : -1;
        if (status != 0 || !folder || !leqM) {
            std::string text = "vadezi-mixer exit=" + std::to_string(status);
            std::string captured;
            {
                std::lock_guard guard(errors->lock);
                // The size limit can cut a character in half, hence the repair before the text
                // goes into a message.
                captured = trimmedText(repairedUTF8(errors->data));
            }
            if (!captured.empty()) text += "; stderr=" + captured;
            throw VadeziUpmixError::renderToolFailed(text);
        }

        // Publishing: only the folder this run made, unchanged.
        if (standardizedText(*folder) != standardizedText(leftovers.workFolder))
            throw VadeziUpmixError::renderToolFailed(std::string(foreignFolder));
        if (VadeziPublishedOutput::identity(leftovers.workFolder) != leftovers.workIdentity ||
            folderMark(leftovers.workFolder) != leftovers.workMark)
            throw VadeziUpmixError::renderToolFailed(std::string(foreignFolder));
        const fs::path finalURL = VadeziUpmixExporter::uniqueFolderURL(
            request.destinationFolder,
            VadeziUpmixExporter::folderName(VadeziUpmixExporter::baseName(request.sourceURL),
                                            request.configuration.layout));
        try {
            if (cancelled()) throw VadeziUpmixError::cancelled();
            // symlink_status does not follow links, so a dangling link under the final name also
            // counts as taken.
            if (fs::exists(fs::symlink_status(finalURL)))
                throw FileOperationError(FileOperationError::Code::fileWriteFileExists, finalURL);
            if (cancelled()) throw VadeziUpmixError::cancelled();
            // Read before the rename and handed to adopt, which ties the published path to the
            // folder that was moved.
            const auto moved = VadeziPublishedOutput::identity(leftovers.workFolder);
            VadeziPublishedOutput::exclusiveRename(leftovers.workFolder, finalURL);
            VadeziPublishedOutput::adopt(finalURL, moved);
            // Last chance to cancel: the folder already bears its final name and is withdrawn
            // again. If that fails, the exception carries the cancellation, the removal error and
            // the path.
            if (cancelled()) {
                try {
                    VadeziPublishedOutput::removeIfOwned(finalURL);
                } catch (...) {
                    throw VadeziPublishedOutput::CleanupFailure(std::make_exception_ptr(VadeziUpmixError::cancelled()),
                                                                std::current_exception(), finalURL);
                }
                throw VadeziUpmixError::cancelled();
            }
        } catch (const VadeziUpmixError&) {
            throw;
        } catch (const VadeziPublishedOutput::CleanupFailure&) {
            // Both rethrows must precede the std::exception handler, which turns what reaches it
            // into writeFailed.
            throw;
        } catch (const std::exception& e) {
            throw VadeziUpmixError::writeFailed(vadeziErrorDescription(e));
        }
        leftovers.clean();
        return Result{finalURL, *leqM, correction};
    } catch (...) {
        // Set only when something threw between the launch and the reset above. The tool has to
        // end before clean, or it could still write into the folder being removed.
        if (child) {
            child->terminate();
            if (!child->wait(std::chrono::seconds(1))) child->signal(SIGKILL);
            child->wait();
        }
        leftovers.clean();
        throw;
    }
}

}  // namespace tarvello::VadeziMixerToolRunner
