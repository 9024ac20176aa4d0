#pragma once

#include <string>

namespace tarvello {

// The list's phase of a job: always the case of the same name as its state.
enum class JobListPhase { waiting, running, done, failed, cancelled };

// Where a job stands. Equal states are the same case with equal progress
// (compared as numbers) or equal failure text.
struct JobState {
    enum class Case { waiting, running, done, failed, cancelled };

    Case kind = Case::waiting;
    double progress = 0;  // running only
    std::string reason;   // failed only: the user-facing text
    // Failed only: what stopped it, told once for every job it stopped (a full
    // volume, where the reason names the job's own output); empty when the
    // reason is the cause.
    std::string cause;

    static JobState waiting() { return {}; }
    static JobState running(double progress) { return {Case::running, progress, {}, {}}; }
    static JobState done() { return {Case::done, 0, {}, {}}; }
    static JobState failed(std::string reason, std::string cause = {}) {
        return {Case::failed, 0, std::move(reason), std::move(cause)};
    }
    static JobState cancelled() { return {Case::cancelled, 0, {}, {}}; }

    bool isTerminal() const { return kind == Case::done || kind == Case::failed || kind == Case::cancelled; }
    JobListPhase listPhase() const { return static_cast<JobListPhase>(kind); }

    friend bool operator==(const JobState& a, const JobState& b) {
        if (a.kind != b.kind) return false;
        if (a.kind == Case::running) return a.progress == b.progress;
        if (a.kind == Case::failed) return a.reason == b.reason && a.cause == b.cause;
        return true;
    }
};

}  // namespace tarvello
