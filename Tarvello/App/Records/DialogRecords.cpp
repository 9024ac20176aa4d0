#include "Tarvello/App/Records/DialogRecords.h"

#include <QString>

#include "Tarvello/Vadezi/DCP/DCPCompositionName.h"

namespace tarvello {

std::string dcpSafeTitle(std::string_view name) { return DCPCompositionName::sanitizedTitle(name); }

BlackLeadWarning BlackLeadWarning::make(const std::filesystem::path& videoURL, std::int64_t frames, double frameRate,
                                        const QLocale& locale) {
    const double rate = frameRate > 1 ? frameRate : 1;
    return lasting(videoURL, frames, double(frames) / rate, locale);
}

BlackLeadWarning BlackLeadWarning::lasting(const std::filesystem::path& videoURL, std::int64_t frames, double seconds,
                                           const QLocale& locale) {
    QString text = locale.toString(seconds, 'f', 2);
    if (text.isEmpty()) text = QString::number(seconds);
    return {videoURL.filename().string(), frames, text.toStdString()};
}

bool BlackLeadWarning::isDue(bool warningPending, std::int64_t frames, std::int64_t threshold) {
    if (warningPending) return false;
    return frames >= (threshold > 0 ? threshold : 1);
}

}  // namespace tarvello
