#include "Tarvello/App/JobReports/AAFExportReportView.h"

#include <nlohmann/json.hpp>

#include <QtCore/QLocale>
#include <QtGui/QFontDatabase>
#include <QtGui/QIcon>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/ApplicationAppearance.h"
#include "Tarvello/AAF/Timeline/AAFTimeline.h"

namespace tarvello {
namespace {

using Line = AAFExportReportLine;
using json = nlohmann::json;

std::string grouped(std::int64_t value) { return QLocale().toString(static_cast<qlonglong>(value)).toStdString(); }

std::optional<std::int64_t> count(const json& report, const char* key) {
    auto it = report.find(key);
    if (it == report.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

void row(std::vector<Line>& lines, const char* key, std::optional<std::int64_t> value) {
    if (value) lines.push_back({Line::Kind::row, localized(key), grouped(*value), {}});
}

std::string stemName(const std::string& raw) {
    if (raw == "music" || raw == "sounds" || raw == "voice") return localized("aaf.stem." + raw);
    return localized("aaf.stem.other");
}

void reportBlock(std::vector<Line>& lines, const json& r) {
    lines.push_back({Line::Kind::divider, {}, {}, {}});
    row(lines, "aaf.export.report.sourceEvents", count(r, "sourceEvents"));
    row(lines, "aaf.export.report.clips", count(r, "exportedClips"));
    row(lines, "aaf.export.report.media", count(r, "mediaCount"));
    row(lines, "aaf.export.report.markers", count(r, "markerCount"));
    if (auto prep = r.find("mediaPreparation"); prep != r.end() && prep->is_object()) {
        if (prep->value("splitChannels", false))
            lines.push_back({Line::Kind::label, localized("aafExport.splitChannels"), {}, "checkmark"});
        if (auto rate = prep->find("sampleRate"); rate != prep->end() && rate->is_number_integer())
            lines.push_back({Line::Kind::row, localized("aafExport.sampleRate"),
                             std::to_string(rate->get<std::int64_t>()) + " Hz", {}});
    }
    row(lines, "aaf.export.report.muted", count(r, "mutedClips"));

    const std::pair<const char*, const char*> cleanup[] = {
        {"aaf.export.report.categoryRemoved", "categoryRemovedClips"},
        {"aaf.export.report.cleanupMuted", "cleanupMutedClips"},
        {"aaf.export.report.cleanupRemoved", "cleanupRemovedClips"},
        {"aaf.export.report.trimmedToSource", "trimmedToSourceClips"},
        {"aaf.export.report.droppedWithoutSource", "droppedWithoutSourceClips"}};
    if (std::any_of(std::begin(cleanup), std::end(cleanup), [&](const auto& c) { return count(r, c.second).has_value(); })) {
        lines.push_back({Line::Kind::divider, {}, {}, {}});
        lines.push_back({Line::Kind::heading, localized("aaf.export.report.cleanupSection"), {}, {}});
        for (const auto& [key, field] : cleanup) row(lines, key, count(r, field));
    }

    for (const auto& category : r.value("categories", json::array()))
        lines.push_back({Line::Kind::row, stemName(category.value("role", "other")),
                         localizedFormat("aaf.export.report.categoryCounts",
                                         {grouped(category.value("tracks", 0)), grouped(category.value("clips", 0))}),
                         {}});

    lines.push_back({Line::Kind::divider, {}, {}, {}});
    row(lines, "aaf.export.report.originalFades", count(r, "originalFadeSides"));
    row(lines, "aaf.export.report.safetyFades", count(r, "safetyFadeSides"));
    row(lines, "aaf.export.report.safetyCrossfades", count(r, "safetyCrossfadeSides"));
    row(lines, "aaf.export.report.categoryCrossfades", count(r, "categoryCrossfadeSides"));
    row(lines, "aaf.export.report.categoryFadeUnsplit", count(r, "categoryFadeUnsplitClips"));
    row(lines, "aaf.export.report.clipGains", count(r, "clipGains"));
    row(lines, "aaf.export.report.clipAutomation", count(r, "clipAutomations"));
    row(lines, "aaf.export.report.trackGains", count(r, "trackGains"));
    row(lines, "aaf.export.report.trackAutomation", count(r, "trackAutomations"));
    row(lines, "aaf.export.report.panAutomation", count(r, "trackPanAutomations"));

    lines.push_back({Line::Kind::divider, {}, {}, {}});
    row(lines, "aaf.export.report.stereoMerged", count(r, "mergedStereoClips"));
    for (const auto& [key, field] : {std::pair{"aaf.export.report.stereoLanePairs", "stereoPairLaneClips"},
                                     std::pair{"aaf.export.report.stereoHarmonized", "harmonizedStereoPairs"}})
        if (auto value = count(r, field); value && *value >= 1) row(lines, key, value);
    if (auto pairs = r.find("separatedStereoPairs"); pairs != r.end() && pairs->is_array()) {
        std::map<std::string, std::int64_t> by;
        for (const auto& decision : *pairs) ++by[decision.value("disposition", "")];
        row(lines, "aaf.export.report.stereoLR", by["monoLeftRight"]);
        row(lines, "aaf.export.report.stereoUndetermined", by["undetermined"]);
        row(lines, "aaf.export.report.stereoRoleConflict", by["roleConflict"]);
    } else {
        lines.push_back({Line::Kind::text, localized("aaf.export.report.stereoUnknown"), {}, {}});
    }

    lines.push_back({Line::Kind::divider, {}, {}, {}});
    const std::int64_t messages = count(r, "importLossMessageCount").value_or(0);
    row(lines, "aaf.export.report.importLosses", messages);
    row(lines, "aaf.export.report.unsupported", count(r, "importUnsupportedRenderAffectingCount"));
    std::optional<std::int64_t> notices;
    if (auto list = r.find("importLossNotices"); list != r.end() && list->is_array()) {
        notices = static_cast<std::int64_t>(list->size());
        for (const auto& coded : *list) {
            try {
                lines.push_back({Line::Kind::text, coded.get<AAFImportLossNotice>().localizedDescription(), {}, {}});
            } catch (const std::exception&) {
                // A notice this build cannot read is not shown.
            }
        }
    }
    if ((!notices && messages >= 1) || (notices && *notices < messages))
        lines.push_back({Line::Kind::text, localized("aaf.loss.legacyDetails"), {}, {}});
}

QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

}  // namespace

std::vector<AAFExportReportLine> aafExportReportLines(const Job& job) {
    std::vector<Line> lines;
    lines.push_back({Line::Kind::caption, localized("aaf.export.scope"), {}, {}});
    const auto& summary = job.aafVerificationSummary();
    if (job.state() == JobState::done() && summary) {
        lines.push_back({Line::Kind::label, localized("aaf.export.report.verified"), {}, "checkmark.shield"});
        row(lines, "aaf.export.report.verifiedMedia", summary->mediaCount);
    } else {
        lines.push_back({Line::Kind::label, localized("aaf.export.report.unpublished"), {}, "clock"});
    }
    const json* report = nullptr;
    if (job.aafExport()) {
        const auto& coded = job.aafExport()->encoded();
        if (auto it = coded.find("report"); it != coded.end() && it->is_object()) report = &*it;
    }
    if (report)
        reportBlock(lines, *report);
    else
        lines.push_back({Line::Kind::text, localized("aaf.export.report.unavailable"), {}, {}});
    lines.push_back({Line::Kind::caption, localized("aaf.export.report.daw"), {}, {}});
    return lines;
}

AAFExportReportView::AAFExportReportView(std::shared_ptr<Job> job, QWidget* parent)
    : QDialog(parent), job_(std::move(job)) {
    setFixedSize(580, 610);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(16);
    auto* title = new QLabel(QString::fromStdString(localized("aaf.export.report.title")));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setBold(true);
    title->setFont(titleFont);
    outer->addWidget(title);
    auto* name = new QLabel(QString::fromStdString(job_->displayName()));
    QFont nameFont = name->font();
    nameFont.setBold(true);
    name->setFont(nameFont);
    name->setTextInteractionFlags(Qt::TextSelectableByMouse);
    outer->addWidget(name);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* content = new QWidget;
    lines_ = new QVBoxLayout(content);
    lines_->setContentsMargins(0, 0, 8, 0);
    lines_->setSpacing(12);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton(QString::fromStdString(localized("aaf.export.report.close")));
    close->setDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    outer->addLayout(buttons);

    setAutoFillBackground(true);
    applyAppearance();
    connect(job_.get(), &Job::stateChanged, this, &AAFExportReportView::rebuild);
    connect(job_.get(), &Job::aafVerificationSummaryChanged, this, &AAFExportReportView::rebuild);
    rebuild();
}

bool AAFExportReportView::event(QEvent* event) {
    const bool handled = QDialog::event(event);
    if (event->type() == QEvent::DynamicPropertyChange || event->type() == QEvent::ParentChange) applyAppearance();
    return handled;
}

void AAFExportReportView::applyAppearance() { setPalette(ApplicationAppearance::palette(appearanceFor(this))); }

void AAFExportReportView::rebuild() {
    while (QLayoutItem* item = lines_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& line : aafExportReportLines(*job_)) {
        const QString text = QString::fromStdString(line.text);
        switch (line.kind) {
            case Line::Kind::divider: lines_->addWidget(divider()); break;
            case Line::Kind::heading:
            case Line::Kind::caption: {
                auto* label = new QLabel(text);
                label->setWordWrap(true);
                label->setForegroundRole(QPalette::PlaceholderText);
                if (line.kind == Line::Kind::caption) {
                    QFont small = label->font();
                    small.setPointSizeF(small.pointSizeF() * 0.85);
                    label->setFont(small);
                }
                lines_->addWidget(label);
                break;
            }
            case Line::Kind::row: {
                auto* holder = new QWidget;
                auto* layout = new QHBoxLayout(holder);
                layout->setContentsMargins(0, 0, 0, 0);
                layout->addWidget(new QLabel(text));
                layout->addStretch(1);
                auto* value = new QLabel(QString::fromStdString(line.value));
                value->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
                layout->addWidget(value);
                lines_->addWidget(holder);
                break;
            }
            case Line::Kind::label: {
                auto* holder = new QWidget;
                auto* layout = new QHBoxLayout(holder);
                layout->setContentsMargins(0, 0, 0, 0);
                auto* mark = new QLabel(line.symbol == "clock" ? QStringLiteral("◷") : QStringLiteral("✓"));
                layout->addWidget(mark);
                layout->addWidget(new QLabel(text), 1);
                lines_->addWidget(holder);
                break;
            }
            case Line::Kind::text: {
                auto* label = new QLabel(text);
                label->setWordWrap(true);
                label->setTextInteractionFlags(Qt::TextSelectableByMouse);
                lines_->addWidget(label);
                break;
            }
        }
    }
    lines_->addStretch(1);
}

}  // namespace tarvello
