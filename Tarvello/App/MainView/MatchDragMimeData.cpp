/*
 * Carries a drag payload through Qt as plain text and reads it back; both single-item readers
 * fetch the text through payloadText, so data without text gives no result before anything is
 * parsed.
 */
#include "Tarvello/App/MainView/MatchDragMimeData.h"

namespace tarvello {

namespace {

std::optional<std::string> payloadText(const QMimeData& data) {
    if (!data.hasText()) return std::nullopt;
    return data.text().toStdString();
}

}  // namespace

std::unique_ptr<QMimeData> matchDragMimeData(const MatchDragPayload::Item& item) {
    auto data = std::make_unique<QMimeData>();
    data->setText(QString::fromStdString(MatchDragPayload::text(item)));
    return data;
}

std::optional<std::filesystem::path> matchDragFile(const QMimeData& data, MatchDragPayload::Kind kind) {
    const auto text = payloadText(data);
    return text ? MatchDragPayload::file(*text, kind) : std::nullopt;
}

std::optional<MatchDragPayload::Item> matchDragItem(const QMimeData& data) {
    const auto text = payloadText(data);
    return text ? MatchDragPayload::item(*text) : std::nullopt;
}

std::vector<std::string> matchDragTexts(const QMimeData& data) {
    std::vector<std::string> texts;
    if (!data.hasText()) return texts;
    // Empty parts are skipped before trimming, so a line of blanks still comes through as an empty
    // string. Trimming also takes off the carriage return that CRLF text leaves.
    for (const QString& line : data.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        texts.push_back(line.trimmed().toStdString());
    return texts;
}

}  // namespace tarvello
