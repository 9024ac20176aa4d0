#include "Tarvello/App/Records/DialogRecords.h"

#include <QString>

#include "Platform/Text/UnicodeScalars.h"

namespace tarvello {

namespace {

bool isASCIIAlphanumeric(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

// Full-width forms and the ideographic space to their ASCII counterparts.
char32_t foldedWidth(char32_t c) {
    if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFF01 + 0x21;
    if (c == 0x3000) return U' ';
    return c;
}

}  // namespace

std::string dcpSafeTitle(std::string_view name) {
    std::u32string spelled;
    for (char32_t c : unicode::scalars(name)) {
        switch (c) {
            case U'ä': spelled += U"ae"; break;
            case U'ö': spelled += U"oe"; break;
            case U'ü': spelled += U"ue"; break;
            case U'Ä': spelled += U"Ae"; break;
            case U'Ö': spelled += U"Oe"; break;
            case U'Ü': spelled += U"Ue"; break;
            case U'ß': spelled += U"ss"; break;
            default: spelled += foldedWidth(c);
        }
    }
    const std::u32string folded = unicode::scalars(unicode::withoutDiacritics(unicode::utf8(spelled)));
    std::string title;
    bool pendingSeparator = false;
    for (char32_t c : folded) {
        if (c > 0x7F) continue;
        if (isASCIIAlphanumeric(c)) {
            if (pendingSeparator && !title.empty()) title += '_';
            pendingSeparator = false;
            title += char(c);
        } else {
            pendingSeparator = true;
        }
    }
    return title.empty() ? "Untitled" : title;
}

BlackLeadWarning BlackLeadWarning::make(const std::filesystem::path& videoURL, std::int64_t frames, double frameRate,
                                        const QLocale& locale) {
    const double rate = frameRate > 1 ? frameRate : 1;
    const double seconds = double(frames) / rate;
    QString text = locale.toString(seconds, 'f', 2);
    if (text.isEmpty()) text = QString::number(seconds);
    return {videoURL.filename().string(), frames, text.toStdString()};
}

bool BlackLeadWarning::isDue(bool warningPending, std::int64_t frames, std::int64_t threshold) {
    if (warningPending) return false;
    return frames >= (threshold > 0 ? threshold : 1);
}

}  // namespace tarvello
