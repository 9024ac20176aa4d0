#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tarvello/Jobs/Manager/JobState.h"

namespace tarvello {

// What the quick-drop window shows, in this order.
enum class MiniDropPhase { idle, waitingForAudio, waitingForVideo, processing, success };

// The kind of file the force field keeps across quick-drop cycles.
enum class MiniForceFieldRetainedKind;

// The rules of the quick-drop window's display, free of any toolkit: the view
// gathers the facts and the jobs, these decide what it shows.
namespace MiniDropRules {

// What of the application state a refresh reads.
struct Facts {
    bool isCheckingFiles = false;  // checkingFilesDepth >= 1
    bool isDeduzEzuruBusy = false;
    bool isAwaitingAudio = false;
    bool isAwaitingVideo = false;
    bool needsMainWindowAttention = false;
};

// One job as the display counts it.
struct JobSnapshot {
    JobListPhase listPhase = JobListPhase::waiting;
    JobState state;
};

// The display state of the quick-drop view. Times are seconds on one clock.
struct Display {
    MiniDropPhase phase = MiniDropPhase::idle;
    double successUntil = -1e300;  // the distant past
    std::int64_t batchBaseline = 0;
    double batchProgress = 0;
    std::int64_t runningJobs = 0;
    std::int64_t lastDoneCount = 0;
    friend bool operator==(const Display&, const Display&) = default;
};

inline constexpr double successSeconds = 2.5;
inline constexpr double pollSeconds = 0.2;

// Recomputes the display at `now`: counts the batch, enters success for 2.5 s
// after a batch that finished at least one job, and ends it at the first
// refresh at or after that.
void refreshPhase(Display& display, const Facts& facts, const std::vector<JobSnapshot>& jobs, double now);

// Whether the view polls: while a batch runs or success is shown.
bool pollsWhile(MiniDropPhase phase);

struct StatusText {
    std::string key;
    std::optional<std::pair<std::int64_t, std::int64_t>> count;  // current, total
    friend bool operator==(const StatusText&, const StatusText&) = default;
};
// While idle with pictures that matching is still at work on, the window says so instead of inviting a drop.
StatusText statusText(const Display& display, bool waitsForMatching = false);

struct Workspace {
    bool hasVideo = false;  // a reference, extra or matching picture
    bool hasAudio = false;
    bool videoSettingsRequestConversion = false;
    bool audioSettingsDifferFromStandard = false;
};
// A picture alone or audio alone that the settings would convert; never a pair.
bool canConvertOnly(const Display& display, const Facts& facts, const Workspace& workspace);

const char* forceFieldLabelKey(std::optional<MiniForceFieldRetainedKind> retained, bool hasVideo, bool hasAudio);

// "miniQuickDrop.a11y", the status (left out while idle, closed with a full stop),
// then whether the force field is on. Takes the localized texts.
std::string accessibilitySummary(const std::string& intro, const std::string& status, const std::string& emptyStatus,
                                 const std::string& forceFieldState);

// A digest of the facts whose change calls for a refresh.
std::uint64_t statusSignature(const Facts& facts, const std::vector<JobSnapshot>& jobs);

}  // namespace MiniDropRules

// Sends the user to the main window once whenever it is needed: when it is
// needed at the first look, and each time the need arises again.
class MiniAufmerksamkeitsWeiche {
public:
    // True when the switch is due now.
    bool observe(bool erforderlich) {
        const bool due = erforderlich && !(last_ && *last_);
        last_ = erforderlich;
        return due;
    }

private:
    std::optional<bool> last_;
};

}  // namespace tarvello
