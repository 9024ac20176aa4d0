/*
 * Writes the job list and the unmatched audio as plain-text reports and saves them where the user
 * chooses. The report methods collect lines, joinLines makes one text of them, and saveTextReport
 * asks for a place, writes the file and opens it. Numbers and dates go through reportLocale, so
 * that they match the language of the localized texts around them. The dialogs and the opening of
 * the file are hooks held by the manager; without the save panel hook nothing is written.
 */
#include <cmath>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QTimeZone>

#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Media/Loudness/LevelText.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {
namespace {

// "de" selects German and any other language falls back to US English. Group separators are left
// out: 12345.5 with one digit reads 12345.5 in English and 12345,5 in German.
QLocale reportLocale() {
    QLocale locale(QString::fromStdString(JobManager::reportLanguage() == "de" ? "de_DE" : "en_US"));
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    return locale;
}

// Drops what is below a millisecond and places the moment in the system's time zone, so a report
// shows local time.
QDateTime toQDateTime(JobManager::Clock::time_point date) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::systemTimeZone());
}

// The full date and the short time, in the report language.
std::string reportDateLine(JobManager::Clock::time_point date) {
    const QLocale locale = reportLocale();
    const QDateTime moment = toQDateTime(date);
    return (locale.toString(moment.date(), QLocale::LongFormat) + QStringLiteral(", ") +
            locale.toString(moment.time(), QLocale::ShortFormat))
        .toStdString();
}

std::string reportFileName(std::string_view titleKey, JobManager::Clock::time_point date) {
    // The same digits in every language, so that reports sort by name.
    const QString stamp = QLocale::c().toString(toQDateTime(date), QStringLiteral("yyyy-MM-dd HH.mm"));
    // Only the stamp is the same in every language; the title before it is localized. The time is
    // written like 14.07, since a colon is not allowed in file names on every system.
    return localized(titleKey) + " \u2013 " + stamp.toStdString() + ".txt";
}

// Ends each line with a newline, the last one included. No lines give an empty text, which
// saveTextReport takes as nothing to save.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::string fileNameOf(const std::filesystem::path& url) { return url.filename().string(); }

std::string errorDescription(const std::exception& error) {
    // The cast works across the class hierarchy, so an exception that also derives from
    // LocalizedError is told in the user's language; others give their what() text.
    if (const auto* described = dynamic_cast<const LocalizedError*>(&error)) return described->localizedDescription();
    return error.what();
}

}  // namespace

std::string JobManager::reportLanguage() { return currentLanguage(); }

std::string JobManager::formatDecimal(double value, int fractionDigits) {
    return reportLocale().toString(value, 'f', fractionDigits).toStdString();
}

std::string JobManager::formatLevel(double value) {
    const double tenths = value * 10;
    // Levels on a tenth get one digit, others two: -23.0 gives -230 tenths and one digit, -16.55
    // gives -165.5 and two. The tolerance is needed because most decimal fractions have no exact
    // binary form. Infinite values and NaN are sorted out first, as the subtraction says nothing
    // useful about them.
    const bool oneDigit = !std::isfinite(value) || std::abs(tenths - std::round(tenths)) < 1e-6;
    // Written as the job's own notes write levels, which the report carries beside it.
    return levelNumber(value, oneDigit ? 1 : 2);
}

std::string JobManager::reportStatusText(const JobState& state) {
    switch (state.kind) {
    case JobState::Case::waiting:
    case JobState::Case::running:
        // An unfinished job has no outcome to report, so waiting and running share the text for a
        // missing value.
        return localized("export.jobs.notAvailable");
    case JobState::Case::done:
        return localized("export.jobs.status.finished");
    case JobState::Case::cancelled:
        return localized("status.cancelled");
    case JobState::Case::failed:
        if (state.reason.empty()) return localized("status.failed");
        return localized("status.failed") + " \u2014 " + state.reason;
    }
    // Reached only by a value outside the enumeration, since each case above returns.
    return {};
}

// Joins codec and sample rate. PCM with a depth of 24 at 48000 Hz becomes "PCM ", the localized
// depth and ", 48 kHz"; without a sample rate the codec stands alone.
std::string JobManager::audioFormatDescription(const AudioConversionPlan& plan) {
    using Kind = AudioConversionPlan::Codec::Kind;
    // Built for every plan but used only by the codecs below that have a bitrate.
    const auto bitrate = std::to_string(plan.codec.bitrateKbps) + " kbit/s";
    // The depth in the report's language: "24-bit", "24 Bit".
    const auto depth = plan.pcmBitDepth ? formatBitDepth(*plan.pcmBitDepth) : std::string();
    std::string codec;
    switch (plan.codec.kind) {
    case Kind::aac: codec = "AAC " + bitrate; break;
    case Kind::mp3: codec = "MP3 " + bitrate; break;
    case Kind::oggVorbis: codec = "Ogg (Vorbis) " + bitrate; break;
    case Kind::opus: codec = "Opus " + bitrate; break;
    case Kind::pcm:
        if (!plan.pcmBitDepth) codec = "PCM";
        else codec = "PCM " + (plan.pcmIsFloat ? localizedFormat("export.jobs.format.float", {depth}) : depth);
        break;
    case Kind::g711uLaw: codec = "G.711 \u00b5-law"; break;
    case Kind::g711aLaw: codec = "G.711 A-law"; break;
    case Kind::flac: codec = plan.pcmBitDepth ? "FLAC " + depth : "FLAC"; break;
    }
    if (!plan.sampleRate) return codec;
    const double rate = *plan.sampleRate;
    // 48000 leaves no remainder and is written as 48; 44100 leaves 100 and is written as 44.1.
    const bool whole = std::isfinite(rate) && std::fmod(rate, 1000.0) == 0.0;
    return codec + ", " + formatDecimal(rate / 1000.0, whole ? 0 : 1) + " kHz";
}

// The mode decides the unit of the target, while peakIsSamplePeak independently decides name and
// unit of the ceiling. The no-break space keeps the ceiling and its unit on one line.
std::string JobManager::loudnessDescription(const LoudnessTarget& target) {
    std::string text = levelWithUnit(target.lufs, 1, target.mode == LoudnessTarget::Mode::rmsDBFS ? "dBFS RMS" : "LUFS-I");
    if (target.truePeakCeiling) {
        text += " \u00b7 ";
        text += target.peakIsSamplePeak ? "Peak" : "True Peak";
        text += " \u2264 " + formatLevel(*target.truePeakCeiling) + "\u00A0";
        text += target.peakIsSamplePeak ? "dBFS" : "dBTP";
    }
    return text;
}

// An empty result makes jobListReport leave out the whole processing section, heading included.
std::vector<std::string> JobManager::processingLines(const Job& job) {
    std::vector<std::string> lines;
    if (const auto& plan = job.audioPlan()) {
        lines.push_back(localizedFormat("export.jobs.processing.audioFormat", {audioFormatDescription(*plan)}));
        if (plan->loudness)
            lines.push_back(localizedFormat("export.jobs.processing.loudness", {loudnessDescription(*plan->loudness)}));
    } else if (job.sourceAudioURL()) {
        lines.push_back(localized("export.jobs.processing.audioUntouched"));
    }
    // An audio extraction takes only sound from its video source, so it gets no line about the
    // picture.
    if (job.sourceVideoURL() && !job.isAudioExtraction()) {
        if (const auto& plan = job.videoPlan()) {
            std::string codec;
            switch (plan->codec) {
            case VideoConversionPlan::Codec::h264: codec = "H.264"; break;
            case VideoConversionPlan::Codec::jpeg: codec = "Photo - JPEG"; break;
            case VideoConversionPlan::Codec::proRes422: codec = "Apple ProRes 422"; break;
            case VideoConversionPlan::Codec::dnxhdMOV: codec = "DNxHD/DNxHR (MOV)"; break;
            case VideoConversionPlan::Codec::dnxhdMXF: codec = "DNxHD/DNxHR (MXF)"; break;
            }
            lines.push_back(localizedFormat("export.jobs.processing.videoFormat", {codec}));
        } else if (job.sourceAudioURL()) {
            lines.push_back(localized("export.jobs.processing.videoUntouched"));
        }
    }
    // Counts the additional tracks alone; the main audio source is not among them.
    if (!job.additionalTrackURLs().empty())
        lines.push_back(localizedFormat("export.jobs.processing.stackSum",
                                        {static_cast<std::int64_t>(job.additionalTrackURLs().size())}));
    // Zero and negative offsets give no line. An offset of 0.5 is written with two digits, as 0.50
    // or 0,50.
    if (job.audioStartOffset() > 0)
        lines.push_back(localizedFormat("export.jobs.processing.ffoaOffset", {formatDecimal(job.audioStartOffset(), 2)}));
    return lines;
}

// Reads the state each job has at the moment of the call and changes nothing, so the same jobs can
// give a different report later.
std::string JobManager::jobListReport(const std::vector<JobPtr>& jobs, Clock::time_point date) {
    const QLocale locale = reportLocale();
    std::vector<std::string> lines{localized("export.jobs.title"), "", reportDateLine(date),
                                   localizedFormat("export.jobs.count", {static_cast<std::int64_t>(jobs.size())})};
    const std::string notAvailable = localized("export.jobs.notAvailable");
    std::int64_t number = 0;
    for (const auto& job : jobs) {
        ++number;
        const std::string heading = localizedFormat("export.jobs.jobHeading", {number});
        lines.insert(lines.end(), {"", "", locale.toUpper(QString::fromStdString(heading)).toStdString(), ""});
        lines.insert(lines.end(), {localized("export.jobs.field.status"), reportStatusText(job->state()), ""});
        lines.push_back(localized("export.jobs.field.sourceAudio"));
        lines.push_back(job->sourceAudioURL() ? fileNameOf(*job->sourceAudioURL()) : notAvailable);
        lines.push_back("");
        lines.push_back(localized("export.jobs.field.sourceVideo"));
        lines.push_back(job->sourceVideoURL() ? fileNameOf(*job->sourceVideoURL()) : notAvailable);
        lines.push_back("");
        // The file really produced goes before the planned one, as the two can differ. Name and
        // folder below both come from this path and so belong together.
        const std::filesystem::path output = job->producedURL().value_or(job->outputURL());
        lines.push_back(localized("export.jobs.field.output"));
        lines.push_back(fileNameOf(output));
        // Jobs of one list may deliver into different folders.
        lines.insert(lines.end(), {"", localized("export.jobs.field.outputFolder"), output.parent_path().string()});
        if (auto processing = processingLines(*job); !processing.empty()) {
            lines.insert(lines.end(), {"", localized("export.jobs.field.processing")});
            lines.insert(lines.end(), processing.begin(), processing.end());
        }
        if (!job->notes().empty()) {
            lines.insert(lines.end(), {"", localized("export.jobs.field.notes")});
            lines.insert(lines.end(), job->notes().begin(), job->notes().end());
        }
    }
    return joinLines(lines);
}

std::string JobManager::unmatchedAudioReport(const std::vector<UnmatchedAudioEntry>& entries, Clock::time_point date) {
    std::vector<std::string> lines{localized("export.unmatched.title"), "", reportDateLine(date),
                                   localizedFormat("export.unmatched.count", {static_cast<std::int64_t>(entries.size())})};
    for (const auto& entry : entries) {
        lines.insert(lines.end(), {"", "", entry.heading});
        lines.insert(lines.end(), entry.details.begin(), entry.details.end());
    }
    return joinLines(lines);
}

std::string JobManager::jobListFileName(Clock::time_point date) { return reportFileName("export.jobs.title", date); }

std::string JobManager::unmatchedAudioFileName(Clock::time_point date) {
    return reportFileName("export.unmatched.title", date);
}

QCoro::Task<> JobManager::exportJobList(std::vector<JobPtr> jobs) {
    // The text is complete before the panel opens, so what happens to the jobs while the user is
    // choosing does not reach the report.
    std::string report = jobListReport(jobs, Clock::now());
    std::string name = jobListFileName(Clock::now());
    auto saving = saveTextReport(std::move(report), std::move(name), localized("export.jobs.savePanel.title"));
    co_await std::move(saving);
}

QCoro::Task<> JobManager::exportUnmatchedAudio(std::vector<UnmatchedAudioEntry> entries) {
    std::string report = unmatchedAudioReport(entries, Clock::now());
    std::string name = unmatchedAudioFileName(Clock::now());
    auto saving = saveTextReport(std::move(report), std::move(name), localized("export.unmatched.savePanel.title"));
    co_await std::move(saving);
}

// Shared end of both exports. The panel hook is required, the alert and open hooks are optional,
// and a dismissed panel ends the export without a message.
QCoro::Task<> JobManager::saveTextReport(std::string text, std::string suggestedName, std::string title) {
    if (text.empty() || !textReportSavePanel) co_return;
    TextReportSavePanel panel{title, title, localized("export.savePanel.prompt"), suggestedName, std::nullopt};
    // Without a known desktop folder startingFolder stays nullopt.
    if (const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation); !desktop.isEmpty())
        panel.startingFolder = Path(desktop.toStdString());
    QPointer<JobManager> self(this);
    auto choosing = textReportSavePanel(std::move(panel));
    const std::optional<Path> chosen = co_await std::move(choosing);
    // The hooks used below are members, so the manager must still exist after the panel closes.
    if (!self || !chosen) co_return;
    try {
        writeFileAtomically(*chosen, text, 0666);  // a saved report takes the mode the umask gives
    } catch (const std::exception& error) {
        if (showTextReportAlert) showTextReportAlert(localized("export.jobs.error.save.title"), errorDescription(error));
        // A failed write ends here, so no attempt is made to open a file that was not written.
        co_return;
    }
    if (!openTextReport) co_return;
    // The report is already saved at this point; the alert only tells the user where to find it.
    if (!openTextReport(*chosen) && showTextReportAlert)
        showTextReportAlert(localized("export.jobs.error.open.title"),
                            localizedFormat("export.jobs.error.open.where", {chosen->string()}));
}

}  // namespace tarvello
