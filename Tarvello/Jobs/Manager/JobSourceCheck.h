#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvello {

// The source check of a failed job: the first missing, else the first
// unreadable source, by file name only (never a folder or a full path).
struct JobQuellenbefund {
    enum class Fall { fehlt, unlesbar, inOrdnung };

    Fall fall = Fall::inOrdnung;
    std::string dateiname;  // empty for inOrdnung

    static JobQuellenbefund fehlt(std::string name) { return {Fall::fehlt, std::move(name)}; }
    static JobQuellenbefund unlesbar(std::string name) { return {Fall::unlesbar, std::move(name)}; }
    static JobQuellenbefund inOrdnung() { return {}; }

    // Every source is looked for before any is tried for reading, so a missing
    // file anywhere outranks an unreadable one earlier in the list. Never throws.
    static JobQuellenbefund inspect(const std::vector<std::filesystem::path>& urls);

    bool operator==(const JobQuellenbefund&) const = default;
};

// What a job's end reports to the finish step.
struct JobAbschlussBefund {
    std::optional<bool> ausgabeGueltig;  // only after success: the output holds data
    bool arbeitsdateiGeraeumt = false;   // the working file was removed
    std::optional<JobQuellenbefund> quellen;  // only after a failure

    bool operator==(const JobAbschlussBefund&) const = default;
};

// Whether the file holds data; false when it is empty, missing or cannot be
// looked at. Never throws; any thread.
bool fileHoldsData(const std::filesystem::path& url);

// Why nothing can be written into an output folder, when that is so: the one
// reading the failed jobs and the next start both tell.
enum class OutputFolderTrouble { gone, replaced, readOnly, noPermission };
std::optional<OutputFolderTrouble> outputFolderTrouble(const std::filesystem::path& folder);

// What the failure text of a job is chosen from.
struct JobFailureSubject {
    bool isAAFExport = false;
    // The picture, the audio, then the additional tracks, as far as present.
    std::vector<std::filesystem::path> sources;
    // The folder the job writes its output into.
    std::optional<std::filesystem::path> outputFolder{};
    // The output itself, by the name it is published under.
    std::optional<std::filesystem::path> output{};
};

// A failed job's text, and what stopped it where that is told once for every
// job it stopped (empty: the text is its cause).
struct JobFailure {
    std::string reason;
    std::string cause;
};

// The text a failed job shows: an AAF export's own text; a missing or
// unreadable source by name; an output folder that is gone, read-only or
// closed to the program by its path and that cause, whatever the road's own
// error said of the file it could not write; the error's own text when it has one; otherwise
// the generic text, with the error's description logged privately. A given
// source check is used as it is; without one the sources are checked here.
JobFailure jobFailure(const std::exception_ptr& error, const JobFailureSubject& subject,
                      const std::optional<JobQuellenbefund>& check);
inline std::string jobFailureText(const std::exception_ptr& error, const JobFailureSubject& subject,
                                  const std::optional<JobQuellenbefund>& check) {
    return jobFailure(error, subject, check).reason;
}

}  // namespace tarvello
