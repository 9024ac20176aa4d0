// The application's entry as it is, answering what its matching inspector and
// its audio list show.
// It carries no test-host marker: the launch runs as a user's would.
//
// A line "look" on standard input answers one line "@look {json}" on standard
// output: the inspector's counts lines, the texts of every unmatched row the
// inspector has built, the pairs and unmatched audio of the result it shows
// with each pair's evidence lines, whether matching is still at work, and how
// many results the program has stored with the milliseconds since its start at
// the last one, so that a test can tell when the result settled; and how many
// rows the audio list holds and how many of them show their loudness.
// It also says how long the window's thread was held up at most since the
// previous look, the time spent answering looks left out, and how long the
// previous look took to gather and write; every job with its output, phase,
// failure text, notes and the detail lines its row shows; and the buttons of
// the windows other than the main one, with their names, texts and centres on
// the screen, so that a test can press them with a real pointer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <nlohmann/json.hpp>

#include "Platform/System/LibraryThreads.h"
#include "helpers/LookOnStandardInput.h"

#include "Tarvello/App/Entry/TarvelloApp.h"
#include "Tarvello/App/Entry/TarvelloAppDelegate.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/DeduzEzuruPanel.h"
#include "Tarvello/App/MainView/DeduzEzuruAssignedAudioRow.h"
#include "Tarvello/App/MainView/JobRowDelegate.h"
#include "Tarvello/App/MainView/UnmatchedAudioEntryView.h"
#include "Tarvello/App/MainView/VideoTileList.h"
#include "Tarvello/App/MainView/VideoTileView.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Matching/DeduzEzuruEvidenceLabels.h"

namespace {

using namespace tarvello;
using nlohmann::json;

QElapsedTimer& sinceStart() {
    static QElapsedTimer timer;
    return timer;
}

struct Results {
    QPointer<AppState> watched;
    std::int64_t stored = 0;
    std::int64_t lastAt = 0;
};

Results& results() {
    static Results r;
    return r;
}

// Counts every stored result of the shared state, once that state exists.
void watchResults() {
    AppState* state = TarvelloAppDelegate::sharedAppState();
    if (!state || results().watched == state) return;
    results().watched = state;
    QObject::connect(state, &AppState::propertyChanged, state, [](const QString& name) {
        if (name != QLatin1String("deduzEzuruResult")) return;
        ++results().stored;
        results().lastAt = sinceStart().elapsed();
    });
}

// How late the window's thread comes back to a timer that asks every 10 ms:
// the longest wait for its events, less the time the looks themselves took.
struct Stalls {
    std::int64_t lastTick = 0;
    std::int64_t lookSpent = 0;        // ms spent gathering looks, in all
    std::int64_t lookSpentAtTick = 0;
    std::int64_t longest = 0;          // since the previous look
    std::int64_t longestAt = 0;
    std::int64_t lastLook = 0;         // ms the previous look took to gather
};

Stalls& stalls() {
    static Stalls s;
    return s;
}

constexpr int tickMs = 10;

void watchStalls() {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(tickMs);
    QObject::connect(timer, &QTimer::timeout, timer, [] {
        Stalls& s = stalls();
        const std::int64_t now = sinceStart().elapsed();
        const std::int64_t held = now - s.lastTick - (s.lookSpent - s.lookSpentAtTick) - tickMs;
        if (held > s.longest) {
            s.longest = held;
            s.longestAt = now;
        }
        s.lastTick = now;
        s.lookSpentAtTick = s.lookSpent;
    });
    timer->start();
}

std::string fileName(const std::filesystem::path& url) { return url.filename().string(); }

json labelTexts(const QWidget& root) {
    json texts = json::array();
    for (const QLabel* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root) && !label->text().isEmpty()) texts.push_back(label->text().toStdString());
    return texts;
}

// The built cards of the picture lane, each as its picture and the audio
// shown under that picture's tile: a row belongs to the nearest tile above it.
json laneCards(const VideoTileList& lane) {
    json cards = json::array();
    const auto place = [&](const QWidget* widget) { return QRect(widget->mapTo(&lane, QPoint(0, 0)), widget->size()); };
    for (const auto* row : lane.findChildren<DeduzEzuruAssignedAudioRow*>()) {
        if (!row->isVisibleTo(&lane)) continue;
        const QRect under = place(row);
        const VideoTileView* owner = nullptr;
        int ownerBottom = 0;
        for (const VideoTileView* tile : lane.tileViews()) {
            const QRect at = place(tile);
            if (at.bottom() <= under.top() && at.left() < under.right() && under.left() < at.right() &&
                (!owner || at.bottom() > ownerBottom)) {
                owner = tile;
                ownerBottom = at.bottom();
            }
        }
        cards.push_back({{"picture", owner ? fileName(owner->file().url()) : ""},
                         {"audio", fileName(row->row().audioURL)}});
    }
    return cards;
}

const char* phaseName(JobState::Case phase) {
    switch (phase) {
    case JobState::Case::waiting: return "waiting";
    case JobState::Case::running: return "running";
    case JobState::Case::done: return "done";
    case JobState::Case::failed: return "failed";
    case JobState::Case::cancelled: return "cancelled";
    }
    return "";
}

json jobRows(const AppState& state) {
    json jobs = json::array();
    for (const JobPtr& job : state.jobManager().jobs()) {
        json lines = json::array();
        for (const QString& line : JobRowDelegate::detailLines(*job)) lines.push_back(line.toStdString());
        jobs.push_back({{"output", fileName(job->outputURL())},
                        {"phase", phaseName(job->state().kind)},
                        {"reason", job->state().reason},
                        {"notes", job->notes()},
                        {"row", lines}});
    }
    return jobs;
}

// The buttons of every window shown but the main one (a dialog's, an alert's).
json windowButtons() {
    json buttons = json::array();
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible() || window->objectName() == QLatin1String("main")) continue;
        for (const QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(window) || !button->isEnabled()) continue;
            const QPoint centre = button->mapToGlobal(button->rect().center());
            buttons.push_back({{"window", window->objectName().toStdString()},
                               {"name", button->objectName().toStdString()},
                               {"text", button->text().toStdString()},
                               {"x", centre.x()},
                               {"y", centre.y()}});
        }
    }
    return buttons;
}

std::string look() {
    watchResults();
    json answer{{"rows", json::array()}, {"pairs", json::array()}, {"unmatched", json::array()}};
    for (QWidget* widget : QApplication::allWidgets()) {
        if (auto* panel = qobject_cast<DeduzEzuruPanel*>(widget)) {
            if (const auto* counts = panel->findChild<QLabel*>(QStringLiteral("match.counts")))
                answer["counts"] = counts->text().toStdString();
            if (const auto* tiers = panel->findChild<QLabel*>(QStringLiteral("match.counts.tiers")))
                answer["tiers"] = tiers->isVisibleTo(panel) ? tiers->text().toStdString() : "";
        } else if (auto* lane = qobject_cast<VideoTileList*>(widget); lane && lane->isVisible()) {
            answer["lane"] = laneCards(*lane);
            // Every card the lane lays out, built or not: scrolling through a
            // long lane on every look would hold the program up.
            json laidOut = json::array();
            for (const auto& [picture, audio] : lane->laidOutCards())
                if (audio) laidOut.push_back({{"picture", fileName(picture)}, {"audio", fileName(*audio)}});
            answer["laneLayout"] = std::move(laidOut);
        } else if (auto* row = qobject_cast<UnmatchedAudioEntryView*>(widget)) {
            answer["rows"].push_back(labelTexts(*row));
        } else if (auto* list = qobject_cast<AudioListView*>(widget); list && list->isVisible()) {
            int rows = 0, measured = 0;
            for (const auto& listed : list->model().rows()) {
                if (listed.kind != AudioListModel::RowKind::audio || !listed.file) continue;
                ++rows;
                measured += listed.file->audio && listed.file->audio->lufs;
            }
            answer["audioRows"] = answer.value("audioRows", 0) + rows;
            answer["loudnessShown"] = answer.value("loudnessShown", 0) + measured;
        }
    }
    if (AppState* state = TarvelloAppDelegate::sharedAppState()) {
        answer["working"] = state->isDeduzEzuruWorking() || !state->fingerprintProbesInFlight().empty() ||
                            !state->signatureProbesInFlight().empty();
        answer["audioFiles"] = state->audioFiles().size();
        answer["jobs"] = jobRows(*state);
        answer["lengthQuestion"] = state->lengthDialogItem().has_value();
        answer["pictures"] = state->deduzEzuruVideos().size();
        if (const auto& result = state->deduzEzuruResult()) {
            for (const MatchPair& pair : result->pairs) {
                json evidence = json::array();
                if (const auto found = result->pairEvidence.find(pair); found != result->pairEvidence.end())
                    for (const MatchEvidence& e : found->second)
                        evidence.push_back(localizedTitle(e.kind) + ": " + e.detail);
                const auto confidence = result->pairConfidence.find(pair);
                const char* tier = confidence == result->pairConfidence.end()       ? ""
                                   : confidence->second == MatchConfidence::high   ? "high"
                                   : confidence->second == MatchConfidence::medium ? "medium"
                                                                                   : "low";
                answer["pairs"].push_back({{"audio", fileName(pair.audioURL)},
                                           {"picture", fileName(pair.videoURL)},
                                           {"audioPath", pair.audioURL.string()},
                                           {"picturePath", pair.videoURL.string()},
                                           {"confidence", tier},
                                           {"evidence", evidence}});
            }
            for (const UnmatchedAudio& entry : result->unmatchedAudio)
                answer["unmatched"].push_back(fileName(entry.audioURL));
        }
    }
    answer["buttons"] = windowButtons();
    answer["now"] = sinceStart().elapsed();
    answer["stored"] = results().stored;
    answer["lastStoredAt"] = results().lastAt;
    Stalls& s = stalls();
    answer["longestStall"] = s.longest;
    answer["longestStallAt"] = s.longestAt;
    answer["previousLook"] = s.lastLook;
    s.longest = 0;
    return "@look " + answer.dump() + "\n";
}

// A look, written out here so that the time it takes to gather and to pass
// through the pipe is known and left out of the window's stalls.
std::string lookAndTell() {
    QElapsedTimer gathering;
    gathering.start();
    const std::string said = look();
    std::fwrite(said.data(), 1, said.size(), stdout);
    std::fflush(stdout);
    Stalls& s = stalls();
    s.lastLook = gathering.elapsed();
    s.lookSpent += s.lastLook;
    return {};
}

void listenOnStandardInput() {
    sinceStart().start();
    watchStalls();
    testing::answerLooksOnStandardInput(lookAndTell);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(listenOnStandardInput)

int main(int argc, char** argv) {
    // As bin/tarvello's own entry starts the process.
    boundLibraryThreads();
    return TarvelloApp::main(argc, argv);
}
