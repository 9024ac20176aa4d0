/*
 * Decides whether a start needs a question before sound goes into a picture, and carries out the
 * answer. The PCM check weighs the stored acknowledgement, the picture's container, the format
 * setting, fades and the source extensions. While a question is open, its files and length answers
 * sit parked in a context. The resolve methods take that context out first, then either give up
 * the held files or pairs, or pass the parked values on towards the job start.
 */
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

// Sources whose sound reaches the picture as PCM when the format is kept.
constexpr std::array<std::string_view, 4> pcmTriggerExtensions{"wav", "aiff", "aif", "caf"};

// "bwf" is named in the message but never triggers it.
std::optional<std::string_view> formatLabel(std::string_view extension) {
    if (extension == "wav" || extension == "bwf") return "WAV";
    if (extension == "aif" || extension == "aiff") return "AIF";
    if (extension == "caf") return "CAF";
    return std::nullopt;
}

}  // namespace

bool AppState::checkPCMInMOVHint(const std::vector<Path>& urls, const PathMap<LengthResolution>& resolutions) const {
    if (settingFlag(pcmMovAcknowledgedKey)) return false;
    if (!referenceVideo()) return false;
    const std::string pictureExtension = DroppedMedia::lowercasedExtension(referenceVideo()->url());
    if (pictureExtension != "mp4" && pictureExtension != "m4v") return false;
    const auto settings = settingsRef().lock();
    if (!settings || settings->audioFormat() != AudioFormatOption::keepOriginal) return false;
    if (const auto plan = settings->makeAudioConversionPlan(pictureExtension);
        plan && plan->codec.kind == AudioConversionPlan::Codec::Kind::pcm)
        return true;
    // A fade is rendered as PCM whatever the source was.
    if (std::any_of(resolutions.begin(), resolutions.end(), [](const auto& entry) {
            return entry.second.kind == LengthResolution::Case::fadeOutAudio;
        }))
        return true;
    for (const Path& url : urls) {
        const auto resolution = resolutions.find(url);
        // A source answered with zizurOrer is not judged by its extension.
        if (resolution != resolutions.end() && resolution->second.kind == LengthResolution::Case::zizurOrer) continue;
        const std::string extension = DroppedMedia::lowercasedExtension(url);
        if (std::find(pcmTriggerExtensions.begin(), pcmTriggerExtensions.end(), extension) != pcmTriggerExtensions.end())
            return true;
    }
    return false;
}

namespace {

// The listed entries of more than two channels among `urls`, in their order.
std::vector<AppState::Path> multichannelAmong(const std::vector<MediaFile>& listed,
                                             const std::vector<AppState::Path>& urls) {
    std::vector<AppState::Path> multichannel;
    // Walking urls rather than the list keeps the caller's order. URLs not listed or without audio
    // data are left out; two channels pass, six are collected.
    for (const AppState::Path& url : urls) {
        const auto file = std::find_if(listed.begin(), listed.end(), [&](const MediaFile& f) { return f.url() == url; });
        if (file != listed.end() && file->audio && file->audio->channels > 2) multichannel.push_back(url);
    }
    return multichannel;
}

std::vector<AppState::Path> mixesOf(const std::vector<MatchPair>& pairs) {
    std::vector<AppState::Path> mixes;
    // One mix laid into three pictures yields one entry.
    for (const MatchPair& pair : pairs)
        if (std::find(mixes.begin(), mixes.end(), pair.audioURL) == mixes.end()) mixes.push_back(pair.audioURL);
    return mixes;
}

}  // namespace

std::vector<AppState::Path> AppState::multichannelSoundsIntoPicture(const std::vector<Path>& urls) const {
    if (!referenceVideo()) return {};
    return multichannelAmong(audioFiles(), urls);
}

std::vector<AppState::Path> AppState::multichannelFoldMixes() const {
    if (const auto& context = multichannelFoldContext()) return multichannelSoundsIntoPicture(context->urls);
    if (const auto& parked = multichannelFoldPairs()) return multichannelMixesOf(parked->pairs);
    return {};
}

std::vector<AppState::Path> AppState::multichannelMixesOf(const std::vector<MatchPair>& pairs) const {
    return multichannelAmong(audioFiles(), mixesOf(pairs));
}

// Answers whichever note is parked, the reference-picture context before the pairs, the same
// precedence as in multichannelFoldMixes. With neither parked it does nothing.
void AppState::resolveMultichannelFoldNote(bool proceed) {
    if (std::optional<PCMMovContext> context = multichannelFoldContext()) {
        multichannelFoldContext.set(std::nullopt);
        if (!proceed) {
            releaseStartReservations(context->urls);
            return;
        }
        proceedToPCMMovHint(std::move(context->urls), std::move(context->resolutions),
                            std::move(context->duckSpeechTracks));
        return;
    }
    std::optional<MultichannelFoldPairs> parked = multichannelFoldPairs();
    if (!parked) return;
    multichannelFoldPairs.set(std::nullopt);
    if (!proceed) {
        // Taking the marks away leaves the pairs unprocessed, so a later start can pick them up.
        deduzEzuruPairsPreparing.modify([&](PairSet& preparing) {
            for (const MatchPair& pair : parked->pairs) preparing.erase(pair);
        });
        return;
    }
    // The final true says the note was shown; without it enqueueDeduzEzuruPairJob would park the
    // same pairs and ask again.
    enqueueDeduzEzuruPairJob(std::move(parked->pairs), std::move(parked->resolutions), true);
}

// Names a format once, in order of first appearance: a.wav, b.aiff and c.aif give WAV/AIF. If no
// source has a label, as with a lone mp3 that gets a fade, the text is PCM.
QString AppState::pcmMovFormatsLabel() const {
    QStringList labels;
    if (const auto& context = pcmMovContext()) {
        for (const Path& url : context->urls) {
            const auto label = formatLabel(DroppedMedia::lowercasedExtension(url));
            if (!label) continue;
            const QString text = QString::fromLatin1(label->data(), static_cast<qsizetype>(label->size()));
            if (!labels.contains(text)) labels.push_back(text);
        }
    }
    return labels.isEmpty() ? QStringLiteral("PCM") : labels.join(QLatin1Char('/'));
}

void AppState::resolvePCMMovHint(bool proceed, bool dontAskAgain) {
    pendingPCMMovHint.set(false);
    std::optional<PCMMovContext> context = pcmMovContext();
    if (!context) return;
    pcmMovContext.set(std::nullopt);
    if (!proceed) {
        releaseStartReservations(context->urls);
        return;
    }
    // Stored only when the user proceeds; from then on checkPCMInMOVHint returns false at its
    // first line.
    if (dontAskAgain) TarvelloTestEnvironment::defaults()->set(pcmMovAcknowledgedKey, DefaultsValue(true));
    submitAudioJobs(std::move(context->urls), std::move(context->resolutions), std::move(context->duckSpeechTracks));
}

// Variant that runs an action before submitting. The context is taken out first, so a second
// answer during the action finds nothing to submit.
void AppState::resolvePCMMovHint(std::function<QCoro::Task<>()> after) {
    pendingPCMMovHint.set(false);
    std::optional<PCMMovContext> context = pcmMovContext();
    if (!context) return;
    pcmMovContext.set(std::nullopt);
    continueAfterPCMMovAction(QPointer<AppState>(this), std::move(after), std::move(*context), sessionID());
}

void AppState::resolvePCMMovHintWithAACStandard(std::function<QCoro::Task<>()> storeStandard) {
    // Set before the action runs, so the action and the later submission both see the new format.
    if (const auto settings = settingsRef().lock()) settings->setAudioFormat(AudioFormatOption::keepOriginalAACMP4);
    resolvePCMMovHint(std::move(storeStandard));
}

// Parameters are taken by value because the coroutine frame must own them across the wait; owner
// is tested after it since the state may be gone.
QCoro::Task<> AppState::continueAfterPCMMovAction(QPointer<AppState> owner, std::function<QCoro::Task<>()> action,
                                                  PCMMovContext context, QUuid session) {
    if (action) {
        // A failed action (the preset not stored) still answers the hint.
        try {
            auto running = action();
            co_await std::move(running);
        } catch (...) {
        }
    }
    if (!owner) co_return;
    if (owner->sessionID() == session) {
        // The submission reads the settings now, so a format the action chose applies.
        owner->submitAudioJobs(std::move(context.urls), std::move(context.resolutions),
                               std::move(context.duckSpeechTracks));
    }
    // After a reset the reservations are gone already; releasing these URLs now
    // could free files that a start of the new session holds.
}

}  // namespace tarvello
