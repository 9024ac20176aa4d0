/*
 * Lets a drag that rests on a row add what it carries to that row's stack. setTargeting() starts
 * the dwell timer for the row under the drag, arm() shows the hover pill and the ready frame when
 * it runs out, and drop() acts according to whether that happened. The changes themselves run one
 * event loop turn later and answer with a pulse on the row or a pill that refuses. Pills and frame
 * are placed by relayout() from the remembered texts and rows, asking rowRect_ afresh each time,
 * so it can be called again whenever the rows move.
 */
#include "Tarvello/App/MainView/StackDwellDropModifier.h"

#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QAccessible>
#include <QtWidgets/QWidget>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Intake/FileDropTarget.h"
#include "Tarvello/App/MainView/MatchDragMimeData.h"
#include "Tarvello/App/MainView/StackSumRows.h"
#include "Tarvello/App/Primitives/LinkDropFeedback.h"
#include "Tarvello/App/State/MediaListLookup.h"

namespace tarvello {

namespace {

namespace fs = std::filesystem;

QString dropText(const std::string& text) { return QString::fromStdString(text); }

// Local files only, read as every drop reads them: a link from a browser is no file to sum.
std::vector<fs::path> droppedFiles(const QMimeData& data) { return FileDropTarget::droppedLocalFiles(data); }

// A payload stands for a row only when the workspace lists its file: the same
// text from another program names files of its own choosing.
bool listsPicture(const AppState& state, const fs::path& url) {
    // Held in a local so that both iterators belong to the same list.
    const auto shown = state.displayedVideoURLs();
    return std::find(shown.begin(), shown.end(), url) != shown.end();
}

// Moves the files that are no rows of the workspace from `payloads` to `foreign`.
void takeForeign(std::vector<fs::path>& payloads, std::vector<fs::path>& foreign,
                 const std::function<bool(const fs::path&)>& isRow) {
    // Copies the foreign files out before erasing them; the reverse order would lose them. With
    // {a, x} and only a listed, `payloads` keeps a and `foreign` gains x.
    for (const fs::path& url : payloads)
        if (!isRow(url)) foreign.push_back(url);
    std::erase_if(payloads, [&](const fs::path& url) { return !isRow(url); });
}

bool hasPayloads(const QMimeData& data) {
    const auto texts = matchDragTexts(data);
    return !MatchDragPayload::files(texts, MatchDragPayload::Kind::audio).empty() ||
           !MatchDragPayload::files(texts, MatchDragPayload::Kind::video).empty();
}

}  // namespace

// The frame is a child of the row layer and the pills are children of the host, so those widgets
// own them; only the timer belongs to this object. The timer is set up here but first started by
// setTargeting().
StackDwellDropModifier::StackDwellDropModifier(AppState& state, QWidget* host, QWidget* rowLayer, RowRect rowRect)
    : QObject(host), state_(state), host_(host), rowRect_(std::move(rowRect)) {
    frame_ = new QWidget(rowLayer);
    // The frame lies over the rows, so it must let mouse events through to them.
    frame_->setAttribute(Qt::WA_TransparentForMouseEvents);
    frame_->setAttribute(Qt::WA_NoSystemBackground);
    frame_->hide();
    feedback_ = new LinkDropFeedback(frame_, highlightCornerRadius);
    hoverPillView_ = new StackSumPill(host);
    resultPillView_ = new StackSumPill(host);
    dwell_ = new QTimer(this);
    dwell_->setSingleShot(true);
    dwell_->setTimerType(Qt::PreciseTimer);
    dwell_->setInterval(dwellTime);
    connect(dwell_, &QTimer::timeout, this, [this] {
        if (target_) arm();
    });
}

// A refusal already on screen keeps the time it was started with; the new one counts from the
// next.
void StackDwellDropModifier::setTimes(std::chrono::milliseconds dwell, std::chrono::milliseconds resultPill) {
    dwell_->setInterval(dwell);
    resultPillDuration_ = resultPill;
}

bool StackDwellDropModifier::carriesDroppable(const QMimeData& data) { return !droppedFiles(data).empty() || hasPayloads(data); }

void StackDwellDropModifier::setTargeting(const std::optional<fs::path>& target) {
    // A drag reports the same row again and again while it moves; without this return each report
    // would restart the dwell and it could never run out.
    if (target == target_) return;
    // Another row, or none: the old one disarms, a new one starts its own dwell.
    disarm();
    target_ = target;
    if (target_) dwell_->start();
}

// Needs a target, which the timer's handler checks first. The pill's text is worked out once here,
// so a selection that changes afterwards does not alter it until the next arming.
void StackDwellDropModifier::arm() {
    armed_ = true;
    hoverPill_ = pillMessage(*target_);
    feedback_->setReady(true);
    placeFeedback(target_);
    relayout();
}

// Fine to call when nothing is armed. The row kept in feedbackRow_ is left alone, so a success
// pulse can still play there after the drag has gone.
void StackDwellDropModifier::disarm() {
    dwell_->stop();
    armed_ = false;
    hoverPill_.reset();
    feedback_->setReady(false);
    relayout();
}

// Selected videos decide before any audio does. The count is given only when the target is itself
// one of at least two selected rows, and it includes the target: three selected with the target
// among them says 3, three selected without it gives the general text.
QString StackDwellDropModifier::pillMessage(const fs::path& target) const {
    const auto videos = state_.selectedVideoURLs().size();
    if (videos >= 2) return dropText(localized("stackSum.pill.singleVideoOnly"));
    if (videos == 1) return dropText(localized("stackSum.pill.extractAndAdd"));
    const auto& audio = state_.selectedAudioURLs();
    if (audio.contains(target) && audio.size() >= 2)
        return dropText(localizedFormat("stackSum.pill.addToStacksCount", {static_cast<std::int64_t>(audio.size())}));
    return dropText(localized("stackSum.pill.addAdditionalTrack"));
}

std::optional<std::string> StackDwellDropModifier::message(StackSumStore::AddResult result) {
    return AppState::stackAddResultMessage(result);
}

// No text means success; showVideoResult() relies on that to choose between pulse and pill.
std::optional<std::string> StackDwellDropModifier::message(AppState::VideoToStackDropResult result) {
    using R = AppState::VideoToStackDropResult;
    switch (result) {
    case R::success: return std::nullopt;
    case R::multipleVideos: return localized("stackSum.pill.singleVideoOnly");
    case R::capacityExceeded:
        return localizedFormat("stackSum.error.capacity", {static_cast<std::int64_t>(StackSumStore::capacity)});
    case R::duplicate: return localized("stackSum.error.duplicate");
    case R::targetLocked: return localized("stackSum.video.error.targetLocked");
    case R::noAudioTrack: return localized("stackSum.video.error.noAudio");
    case R::extractionFailed: return localized("stackSum.video.error.extractionFailed");
    }
    // Reached only by a value outside the enumeration; the switch has no default, so a compiler
    // can warn when a new result is left out.
    return std::nullopt;
}

// Returns whether the drop was taken, not whether it changed anything: the outcome is known only
// after the deferred step.
bool StackDwellDropModifier::drop(const QMimeData& data) {
    // Row and armed state are copied first because setTargeting() disarms and clears both.
    const std::optional<fs::path> row = target_;
    const bool armed = armed_;
    setTargeting(std::nullopt);
    if (!row) return false;
    const std::vector<fs::path> files = droppedFiles(data);
    // The deferred steps can run after either object is gone, so they hold guarded pointers and
    // test them. Files and payloads are read from `data` now and captured as copies, since the
    // drag's data need not outlive this call.
    QPointer<StackDwellDropModifier> self(this);
    QPointer<AppState> state(&state_);
    const fs::path target = *row;
    // The state changes after the drop has returned: it may rebuild the list under the drag.
    if (!armed) {
        if (files.empty()) return false;  // list rows are never taken before the dwell
        QTimer::singleShot(0, this, [state, files] {
            if (state) state->handleDroppedURLs(files);
        });
        return true;
    }
    // Real files win over row payloads when the drag carries both.
    if (!files.empty()) {
        QTimer::singleShot(0, this, [self, state, files, target] {
            if (!self || !state) return;
            self->showAddResult(state->addFilesToStack(files, target), target);
        });
        return true;
    }
    const auto texts = matchDragTexts(data);
    auto audio = MatchDragPayload::files(texts, MatchDragPayload::Kind::audio);
    auto videos = MatchDragPayload::files(texts, MatchDragPayload::Kind::video);
    if (audio.empty() && videos.empty()) return false;
    // Mixed audio and pictures change nothing.
    QTimer::singleShot(0, this, [self, state, audio, videos, target]() mutable {
        if (!self || !state) return;
        // Tested before foreign files are sorted out, so a mixed drag does not bring those in
        // either.
        if (!audio.empty() && !videos.empty()) return;
        // Files no row stands for come in as a drop of their own, through the
        // intake's checks, and never join the stack as rows.
        std::vector<fs::path> foreign;
        // Edits the lambda's own copies, which is why it is mutable. If no file is a row, both
        // lists end up empty and only the intake below runs.
        takeForeign(audio, foreign, [&](const fs::path& url) { return listsURL(state->audioFiles(), url); });
        takeForeign(videos, foreign, [&](const fs::path& url) { return listsPicture(*state, url); });
        if (!foreign.empty()) state->handleDroppedURLs(foreign);
        if (!videos.empty()) {
            // The answer comes through a callback, so `self` is tested again there.
            state->addVideoAudioToStack(videos, target, [self, target](AppState::VideoToStackDropResult result) {
                if (self) self->showVideoResult(result, target);
            });
        } else if (!audio.empty()) {
            self->showAddResult(state->addAudioRowsToStack(audio, target), target);
        }
    });
    return true;
}

void StackDwellDropModifier::showAddResult(StackSumStore::AddResult result, const fs::path& row) {
    if (result == StackSumStore::AddResult::success) pulse(row);
    if (const auto text = message(result)) showRefusal(dropText(*text), row);
}

void StackDwellDropModifier::showVideoResult(AppState::VideoToStackDropResult result, const fs::path& row) {
    const auto text = message(result);
    if (!text) {
        pulse(row);
        return;
    }
    showRefusal(dropText(*text), row);
}

// The counter makes every token differ from the last, so two successes in a row on one row count
// as two. The frame is moved to the row before the token is set.
void StackDwellDropModifier::pulse(const fs::path& row) {
    ++successPulse_;
    placeFeedback(row);
    feedback_->setSuccessToken(successPulse_);
}

// The pill is filled and placed before the alert goes out, so assistive technology finds the new
// text on it.
void StackDwellDropModifier::showRefusal(const QString& message, const fs::path& row) {
    resultPill_ = message;
    resultRow_ = row;
    relayout();
    QAccessibleEvent announcement(resultPillView_, QAccessible::Alert);
    QAccessible::updateAccessibility(&announcement);
    // A newer message keeps its own full time.
    QPointer<StackDwellDropModifier> self(this);
    // Text and row are cleared together, as they were set; relayout() then hides this pill and may
    // bring back the hover pill it covered.
    QTimer::singleShot(resultPillDuration_, this, [self, message] {
        if (!self || self->resultPill_ != message) return;
        self->resultPill_.reset();
        self->resultRow_.reset();
        self->relayout();
    });
}

// The result pill comes first when both are up. isVisible() is also false while a parent is
// hidden, so this can be null although a text is set.
StackSumPill* StackDwellDropModifier::visiblePill() const {
    if (resultPillView_->isVisible()) return resultPillView_;
    if (hoverPillView_->isVisible()) return hoverPillView_;
    return nullptr;
}

// A row given here is remembered; none means "place again where it was". A row that no longer has
// a rectangle hides the frame but is not forgotten, so the frame returns once the row does.
void StackDwellDropModifier::placeFeedback(const std::optional<fs::path>& row) {
    if (row) feedbackRow_ = row;
    const auto rect = feedbackRow_ ? rowRect_(*feedbackRow_) : std::nullopt;
    if (!rect || !frame_->parentWidget()) {
        frame_->hide();
        return;
    }
    // rowRect_ answers in the host's coordinates, while the frame needs those of its own parent.
    frame_->setGeometry(QRect(frame_->parentWidget()->mapFrom(host_, rect->topLeft()), rect->size()));
    frame_->show();
    frame_->raise();
}

void StackDwellDropModifier::relayout() {
    if (!host_) return;
    // A pill shows only when it has both a text and a row that has a rectangle now; it hangs from
    // the middle of the row's top edge.
    auto place = [&](StackSumPill* pill, const std::optional<QString>& text, const std::optional<fs::path>& row) {
        const auto rect = text && row ? rowRect_(*row) : std::nullopt;
        if (!rect) {
            pill->hide();
            return;
        }
        if (pill->message() != *text) pill->setMessage(*text);
        pill->placeOver(rect->center().x(), rect->top());
        pill->show();
        pill->raise();
    };
    place(resultPillView_, resultPill_, resultRow_);
    // On the same row the result's pill stands in for the hover's.
    const bool covered = resultPill_ && resultRow_ == target_;
    place(hoverPillView_, covered ? std::nullopt : hoverPill_, target_);
    // Passing no row keeps the frame on its remembered one, which may differ from the current
    // target.
    placeFeedback(std::nullopt);
}

}  // namespace tarvello
