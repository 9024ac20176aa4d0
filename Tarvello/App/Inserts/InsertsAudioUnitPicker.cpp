#include "Tarvello/App/Inserts/InsertsAudioUnitPicker.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <algorithm>
#include <map>

#include <QtCore/QCollator>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QVBoxLayout>

#include <nlohmann/json.hpp>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Entry/AudioUnitScanner.h"
#include "Tarvello/App/Inserts/InsertsBuiltInOnlyNotice.h"
#include "Tarvello/App/Inserts/InsertsSpinner.h"
#include "Tarvello/App/Inserts/InsertsTextStyle.h"

namespace tarvello {

namespace {


bool containsText(const std::string& haystack, const QString& needle) {
    return QString::fromStdString(haystack).contains(needle, Qt::CaseInsensitive);
}

}  // namespace

std::vector<DiscoveredAudioUnit> filterAudioUnits(const std::vector<DiscoveredAudioUnit>& units,
                                                  const std::string& searchText) {
    if (searchText.empty()) return units;
    // Every word must be found, in any field and any order ("calf compressor"
    // finds "Calf Mono Compressor"); a text of spaces alone is searched as it is.
    const QString text = QString::fromStdString(searchText);
    QStringList needles = text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (needles.isEmpty()) needles.push_back(text);
    std::vector<DiscoveredAudioUnit> kept;
    for (const auto& unit : units) {
        const std::string label = unit.displayTypeName();
        const bool everyWord = std::all_of(needles.begin(), needles.end(), [&](const QString& needle) {
            return containsText(unit.name, needle) || containsText(unit.manufacturerName, needle) ||
                   containsText(unit.typeName, needle) || containsText(label, needle);
        });
        if (everyWord) kept.push_back(unit);
    }
    return kept;
}

std::vector<DiscoveredAudioUnit> pickableAudioUnits(const std::vector<DiscoveredAudioUnit>& units) {
    std::vector<DiscoveredAudioUnit> kept;
    for (const auto& unit : units) {
        if (unit.validationStatus == AudioUnitValidationStatus::manuallyDisabled ||
            unit.validationStatus == AudioUnitValidationStatus::incompatibleArchitecture ||
            unit.validationStatus == AudioUnitValidationStatus::binaryMissing)
            continue;
        kept.push_back(unit);
    }
    return kept;
}

std::vector<std::pair<std::string, std::vector<DiscoveredAudioUnit>>> manufacturerSections(
    const std::vector<DiscoveredAudioUnit>& units) {
    std::vector<std::pair<std::string, std::vector<DiscoveredAudioUnit>>> sections;
    std::map<std::string, std::size_t> where;
    for (const auto& unit : units) {
        auto [it, fresh] = where.try_emplace(unit.manufacturerName, sections.size());
        if (fresh) sections.push_back({unit.manufacturerName, {}});
        sections[it->second].second.push_back(unit);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(sections.begin(), sections.end(), [&](const auto& x, const auto& y) {
        return collator.compare(QString::fromStdString(x.first), QString::fromStdString(y.first)) < 0;
    });
    return sections;
}

namespace RecentAudioUnits {

std::vector<AudioUnitID> load(const Defaults& defaults) {
    const auto data = defaults.data(key);
    if (!data) return {};
    try {
        const auto coded = nlohmann::json::parse(data->bytes.begin(), data->bytes.end());
        if (!coded.is_array()) return {};
        std::vector<AudioUnitID> ids;
        for (const auto& entry : coded) ids.push_back(decodeAudioUnitID(entry));
        return ids;
    } catch (const std::exception&) {
        return {};
    }
}

void record(Defaults& defaults, const AudioUnitID& id) {
    auto ids = load(defaults);
    std::erase(ids, id);
    ids.insert(ids.begin(), id);
    if (ids.size() > limit) ids.resize(limit);
    try {
        nlohmann::ordered_json coded = nlohmann::ordered_json::array();
        for (const auto& entry : ids) coded.push_back(encodeAudioUnitID(entry));
        const std::string bytes = coded.dump();
        defaults.set(key, DefaultsData{std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    } catch (const std::exception&) {
        // The pick goes on; the stored list keeps its former value.
    }
}

std::vector<DiscoveredAudioUnit> units(const std::vector<AudioUnitID>& recent,
                                       const std::vector<DiscoveredAudioUnit>& pickable) {
    std::vector<DiscoveredAudioUnit> found;
    for (const auto& id : recent) {
        auto it = std::find_if(pickable.begin(), pickable.end(), [&](const auto& unit) { return unit.id() == id; });
        if (it != pickable.end()) found.push_back(*it);
    }
    return found;
}

}  // namespace RecentAudioUnits

InsertsAudioUnitPicker::InsertsAudioUnitPicker(AudioUnitScanner& scanner, std::shared_ptr<Defaults> defaults,
                                               std::function<void(const DiscoveredAudioUnit&)> onPick, QWidget* parent)
    : QDialog(parent), scanner_(scanner), defaults_(defaults ? std::move(defaults) : Defaults::standard()),
      onPick_(std::move(onPick)) {
    setObjectName("inserts.picker");
    setWindowModality(Qt::WindowModal);
    setMinimumSize(420, 480);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    search_ = new QLineEdit;
    search_->setObjectName("inserts.picker.search");
    search_->setPlaceholderText(uiText("inserts.picker.search"));
    search_->setClearButtonEnabled(true);
    auto* searchBox = new QWidget;
    auto* searchLayout = new QHBoxLayout(searchBox);
    searchLayout->setContentsMargins(16, 16, 16, 16);
    searchLayout->addWidget(search_);
    root->addWidget(searchBox);
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });

    content_ = new QStackedWidget;
    auto* loading = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch();
    loadingLayout->setSpacing(12);
    loadingLayout->addWidget(new InsertsSpinner(24), 0, Qt::AlignHCenter);
    loadingLayout->addWidget(new InsertsInkLabel(uiText("inserts.scan.loading"), InsertsTextStyle::callout,
                                                 DesignSystem::secondaryInk()),
                             0, Qt::AlignHCenter);
    loadingLayout->addStretch();
    auto* empty = new QWidget;
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(24, 0, 24, 0);
    emptyLayout->setSpacing(12);
    emptyLayout->addStretch();
    auto* emptyText = new InsertsInkLabel(uiText("inserts.picker.empty"), InsertsTextStyle::callout,
                                          DesignSystem::secondaryInk());
    emptyText->setObjectName("inserts.picker.emptyText");
    emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyText);
    // An empty result under the restriction says what hides the other plug-ins.
    emptyNotice_ = new InsertsBuiltInOnlyNotice(defaults_);
    emptyNotice_->setObjectName("inserts.picker.emptyNotice");
    emptyNotice_->textLabel()->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyNotice_);
    emptyLayout->addStretch();
    list_ = new QListWidget;
    list_->setObjectName("inserts.picker.list");
    content_->addWidget(loading);
    content_->addWidget(empty);
    content_->addWidget(list_);
    root->addWidget(content_, 1);
    notice_ = new InsertsBuiltInOnlyNotice(defaults_);
    notice_->setContentsMargins(16, 8, 16, 0);
    root->addWidget(notice_);
    connect(notice_, &InsertsBuiltInOnlyNotice::restrictionChanged, this, [this] { refresh(); });
    connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { pickRow(list_->row(item)); });
    connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { pickRow(list_->row(item)); });

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    HoldToResetButton::Options hold;
    hold.titleKey = "inserts.scan.rescan";
    hold.tooltipKey = "hint.holdToRescan";
    hold.windowSecondaryStyle = true;
    rescan_ = new HoldToResetButton(hold, [this] { scanner_.rescan(); });
    footer->addWidget(rescan_);
    scanning_ = new InsertsSpinner;
    scanning_->setObjectName("inserts.picker.scanning");
    footer->addWidget(scanning_);
    count_ = new InsertsInkLabel(QString(), InsertsTextStyle::caption, DesignSystem::secondaryInk());
    count_->setObjectName("inserts.picker.count");
    footer->addWidget(count_);
    footer->addStretch();
    auto* cancel = new QPushButton(uiText("action.cancel"));
    cancel->setObjectName("action.cancel");
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    root->addLayout(footer);

    connect(&scanner_, &AudioUnitScanner::changed, this, [this] { refresh(); });
    scanner_.loadIfNeeded();
    refresh();
    search_->setFocus();
}

void InsertsAudioUnitPicker::setSearchText(const QString& value) { search_->setText(value); }

QString InsertsAudioUnitPicker::contentState() const {
    switch (content_->currentIndex()) {
    case 0: return "loading";
    case 1: return "empty";
    default: return "list";
    }
}

void InsertsAudioUnitPicker::pickRow(int row) {
    if (row < 0 || row >= static_cast<int>(rowUnits_.size()) || !rowUnits_[row]) return;
    if (scanner_.validatingUnitID() || scanner_.laufendeInstanziierungen() > 0) return;
    pick(*rowUnits_[row]);
}

void InsertsAudioUnitPicker::pick(const DiscoveredAudioUnit& unit) {
    RecentAudioUnits::record(*defaults_, unit.id());
    // The sheet may go with the pick's consequences; keep it until it closed.
    QPointer<InsertsAudioUnitPicker> self(this);
    if (onPick_) onPick_(unit);
    if (self) accept();
}

void InsertsAudioUnitPicker::refresh() {
    const bool scanning = scanner_.phase() == AudioUnitScanner::Phase::scanning;
    rescan_->setEnabled(!scanning);
    // While scanning the footer turns instead of counting.
    scanning_->setVisible(scanning);
    count_->setVisible(!scanning);
    count_->setText(QString::fromStdString(
        localizedFormat("inserts.scan.count", {static_cast<std::int64_t>(scanner_.units().size())})));
    const auto pickable = pickableAudioUnits(scanner_.units());
    const std::string searchText = search_->text().toStdString();
    const auto filtered = filterAudioUnits(pickable, searchText);
    const auto showPage = [this](int page) {
        content_->setCurrentIndex(page);
        // One notice at a time: the empty result carries its own.
        notice_->setVisible(page != 1 && notice_->isRestricting());
    };
    if (scanning && scanner_.units().empty()) {
        showPage(0);
        return;
    }
    if (filtered.empty()) {
        showPage(1);
        return;
    }
    showPage(2);
    list_->clear();
    rowUnits_.clear();
    const bool blocked = scanner_.validatingUnitID().has_value() || scanner_.laufendeInstanziierungen() > 0;
    auto addHeader = [&](const QString& title) {
        auto* item = new QListWidgetItem(title);
        item->setFlags(Qt::NoItemFlags);
        QFont font = item->font();
        font.setBold(true);
        item->setFont(font);
        list_->addItem(item);
        rowUnits_.push_back(std::nullopt);
    };
    auto addUnit = [&](const DiscoveredAudioUnit& unit) {
        // Name over maker, then the warning or progress and the type; the row
        // takes no clicks of its own, the list picks.
        auto* holder = new QWidget;
        holder->setObjectName("inserts.picker.row");
        holder->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(8, 6, 8, 6);
        line->setSpacing(8);
        auto* lines = new QVBoxLayout;
        lines->setSpacing(1);
        auto* name = new InsertsInkLabel(QString::fromStdString(unit.name), InsertsTextStyle::body, DesignSystem::ink());
        name->setObjectName("inserts.picker.name");
        name->setElided(true);
        auto* maker = new InsertsInkLabel(QString::fromStdString(unit.manufacturerName), InsertsTextStyle::caption,
                                          DesignSystem::secondaryInk());
        maker->setObjectName("inserts.picker.maker");
        maker->setElided(true);
        lines->addWidget(name);
        lines->addWidget(maker);
        line->addLayout(lines, 1);
        if (scanner_.validatingUnitID() == unit.id()) {
            auto* busy = new InsertsSpinner(14);
            busy->setObjectName("inserts.picker.validating");
            line->addWidget(busy);
        } else if (unit.validationStatus == AudioUnitValidationStatus::failed) {
            auto* warning = new InsertsInkLabel(QStringLiteral("⚠"), InsertsTextStyle::caption, Palette::criticalBadgeInk());
            warning->setObjectName("inserts.picker.warning");
            line->addWidget(warning);
        }
        auto* type = new InsertsInkLabel(QString::fromStdString(unit.displayTypeName()), InsertsTextStyle::caption2,
                                         DesignSystem::tertiaryInk());
        type->setObjectName("inserts.picker.type");
        line->addWidget(type);
        auto* item = new QListWidgetItem;
        item->setData(Qt::AccessibleTextRole,
                      QString::fromStdString(unit.name) + ", " + QString::fromStdString(unit.manufacturerName));
        if (blocked) item->setFlags(item->flags() & ~Qt::ItemIsEnabled);
        holder->setEnabled(!blocked);
        item->setSizeHint(holder->sizeHint());
        list_->addItem(item);
        list_->setItemWidget(item, holder);
        rowUnits_.push_back(unit);
        if (unit.validationStatus != AudioUnitValidationStatus::failed || !unit.validationMessage) return;
        // The failure, and the way to accept the unit anyway; this picks nothing.
        auto* failure = new QListWidgetItem;
        failure->setFlags(Qt::NoItemFlags);
        list_->addItem(failure);
        rowUnits_.push_back(std::nullopt);
        auto* failureLine = new QWidget;
        auto* row = new QHBoxLayout(failureLine);
        row->setContentsMargins(8, 0, 4, 4);
        row->setSpacing(4);
        auto* message = new QLabel(QString::fromStdString(*unit.validationMessage));
        message->setTextInteractionFlags(Qt::TextSelectableByMouse);
        message->setWordWrap(true);
        QPalette error = message->palette();
        error.setColor(QPalette::WindowText, resolve(Palette::criticalBadgeInk(), message));
        message->setPalette(error);
        row->addWidget(message, 1);
        auto* useAnyway = new QPushButton(uiText("inserts.validation.useAnyway"));
        useAnyway->setObjectName("inserts.validation.useAnyway");
        useAnyway->setFlat(true);
        connect(useAnyway, &QPushButton::clicked, this, [this, unit] { scanner_.enableManually(unit); });
        row->addWidget(useAnyway);
        failure->setSizeHint(failureLine->sizeHint());
        list_->setItemWidget(failure, failureLine);
    };
    if (searchText.empty()) {
        const auto recent = RecentAudioUnits::units(RecentAudioUnits::load(*defaults_), pickable);
        if (!recent.empty()) {
            addHeader(uiText("inserts.picker.recent"));
            for (const auto& unit : recent) addUnit(unit);
        }
    }
    for (const auto& [maker, units] : manufacturerSections(filtered)) {
        addHeader(QString::fromStdString(maker));
        for (const auto& unit : units) addUnit(unit);
    }
}

}  // namespace tarvello
