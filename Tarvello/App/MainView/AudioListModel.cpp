#include "Tarvello/App/MainView/AudioListModel.h"

#include <cmath>

#include <QtCore/QTimer>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Records/DropZoneSearch.h"
#include "Tarvello/App/Records/ProgressBox.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/MainView/SettingsStore.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

// The values the list reads; any other change leaves it alone.
const std::set<QString>& watchedProperties() {
    static const std::set<QString> names = {
        "audioFiles",        "multiMonoVorbereitungen", "aafVorbereitungen", "dropZoneSearchQuery",
        "selectedAudioURLs", "focusedAudioEntry",       "deduzEzuruVideos",  "referenceVideo",
        "dudarEzeduTiles",   "extraVideos",             "stackSum",          "selectedAdditionalTracks",
        "deduzEzuruResult",  "processedAudioURLs",
    };
    return names;
}

const char* phaseKey(AAFImportPhase phase) {
    switch (phase) {
    case AAFImportPhase::opening: return "aaf.phase.opening";
    case AAFImportPhase::reconstructing: return "aaf.phase.reconstructing";
    case AAFImportPhase::resolving: return "aaf.phase.resolving";
    case AAFImportPhase::analyzing: return "aaf.phase.analyzing";
    case AAFImportPhase::rendering: return "aaf.phase.rendering";
    case AAFImportPhase::verifying: return "aaf.phase.verifying";
    }
    return "aaf.phase.opening";
}

QString uuidText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

AudioListModel::AudioListModel(AppState& state, QObject* parent) : QAbstractListModel(parent), state_(state) {
    reloadDisplaySettings();
    rows_ = buildRows();
    watchBoxes();
    QPointer<AudioListModel> self(this);
    if (auto store = mainViewSettings()) settingsObservation_ = store->observe([self](const std::string& key) {
        if (key != "display.showMediaDetails" && key != TimeDisplayMode::defaultsKey) return;
        AsyncBridge::whileStanding(self, [](AudioListModel& model) { model.reloadDisplaySettings(); });
    });
    connect(&state, &AppState::propertyChanged, this, [this](const QString& name) {
        if (watchedProperties().contains(name)) scheduleRefresh(name);
    });
}

void AudioListModel::scheduleRefresh(const QString& name) {
    const bool files = name == QLatin1String("audioFiles");
    filesOnlyPending_ = (filesOnlyPending_ || !refreshPending_) && files;
    if (refreshPending_) return;
    refreshPending_ = true;
    QMetaObject::invokeMethod(this, [this] { settle(); }, Qt::QueuedConnection);
}

void AudioListModel::settle() const {
    // Inside the view's own work the rows must stay the ones it was told of:
    // a reset in the middle of a paint would leave it holding rows that are gone.
    if (!refreshPending_ || refreshing_ || viewDepth_ > 0) return;
    // Bringing the rows up to date is no change of what the state says.
    const_cast<AudioListModel*>(this)->refresh(filesOnlyPending_);
}

int AudioListModel::rowCount(const QModelIndex& parent) const {
    settle();
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant AudioListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& r = row(index.row());
    if (r.kind == RowKind::additional) {
        switch (role) {
        case IdentityRole: return r.identity;
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole: return QString::fromStdString(r.name);
        default: return {};
        }
    }
    switch (role) {
    case IdentityRole: return r.identity;
    case Qt::DisplayRole: return QString::fromStdString(r.file->url().filename().string());
    case Qt::AccessibleDescriptionRole:
        return r.kind == RowKind::audio ? QString::fromStdString(audioRowDescription(index.row()))
                                        : QString::fromStdString(preparationDetail(r, r.box && r.box->fraction() ? *r.box->fraction() : r.listenwert));
    case Qt::AccessibleTextRole:
        return r.kind == RowKind::audio ? QString::fromStdString(r.file->url().filename().string())
                                        : QString::fromStdString(r.basisname);
    default: return {};
    }
}

std::string AudioListModel::audioRowDescription(int index) const {
    const MediaRowView view = rowView(index, false);
    // The facts the row shows, read out as well: while the file loads they
    // say so, and a screen reader learns when the row is ready.
    std::string text = MediaRowText::showsDetails(view.facts) ? MediaRowText::technicalDetails(view.facts) : "";
    if (const std::string more = MediaRowText::accessibilityValue(view.facts); !more.empty())
        text = text.empty() ? more : text + ". " + more;
    // A separation in progress is read out with its label.
    if (const auto value = MediaRowText::progressValue(view.facts)) {
        const std::string progress =
            localized("dudarEzedu.progress.label") + " " + MediaRowText::progressAccessibilityValue(*value);
        text = text.empty() ? progress : progress + ". " + text;
    }
    return text;
}

bool AudioListModel::isEmpty() const {
    return state_.audioFiles().empty() && state_.multiMonoVorbereitungen().empty() && state_.aafVorbereitungen().empty();
}

int AudioListModel::indexOfAudio(const std::filesystem::path& url) const {
    settle();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind == RowKind::audio && rows_[i].file->url() == url) return static_cast<int>(i);
    return -1;
}

int AudioListModel::indexOfAdditional(const AdditionalTrackRef& ref) const {
    settle();
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind == RowKind::additional && rows_[i].ref == ref) return static_cast<int>(i);
    return -1;
}

std::optional<AudioEntryIdentity> AudioListModel::entry(int index) const {
    if (index < 0 || index >= rowCount()) return std::nullopt;
    const Row& r = row(index);
    if (r.kind == RowKind::audio) return AudioEntryIdentity::main(r.file->url());
    if (r.kind == RowKind::additional) return AudioEntryIdentity::additional(*r.ref);
    return std::nullopt;
}

StackAdditionalTracksGroup::Look AudioListModel::additionalLook(int index, bool hovering) const {
    const Row& r = row(index);
    StackAdditionalTracksGroup::Look look;
    look.isHovering = hovering;
    look.isSelected = state_.selectedAdditionalTracks().contains(*r.ref);
    look.isFocused = state_.focusedAudioEntry() == AudioEntryIdentity::additional(*r.ref);
    return look;
}

double AudioListModel::rowHeight(int index) const {
    const Row& r = row(index);
    if (r.kind == RowKind::additional) return StackAdditionalTracksGroup::rowExtent(r.indexInGroup, r.groupSize);
    if (r.kind != RowKind::audio) return rowView(index, false).height();
    // Every layout asks every row; the texts are made again only for a row whose facts changed.
    if (!r.height) {
        r.height = rowView(index, false).height();
        ++measuredRows_;
    }
    return *r.height;
}

double AudioListModel::spacingBelow(int index) const {
    // A main row sits directly on its stack's tracks; inside a group the tracks touch.
    const Row& r = row(index);
    if (r.kind == RowKind::audio && r.hasStack) return 0;
    if (r.kind == RowKind::additional && r.indexInGroup < r.groupSize - 1) return 0;
    return rowSpacing;
}

std::int64_t AudioListModel::percent(double fraction) {
    const double value = fraction * 100;
    return std::isfinite(value) ? static_cast<std::int64_t>(std::llround(value)) : 0;
}

std::string AudioListModel::preparationDetail(const Row& row, double fraction) const {
    if (row.kind == RowKind::multiMono)
        return localizedFormat("multimono.preparingPreview", {row.formatName, percent(fraction)});
    return localizedFormat("aaf.preparingDetail", {localized(phaseKey(row.phase)), percent(fraction)});
}

std::string AudioListModel::preparationHelp(const Row& row) const {
    if (row.kind == RowKind::multiMono) return localizedFormat("multimono.preparingPreview.help", {row.kanalzahl});
    return localized("aaf.preparing.help");
}

AudioListModel::Row AudioListModel::audioRow(const MediaFile& file, const Row* before, bool matching) const {
    Row r;
    r.kind = RowKind::audio;
    r.identity = QString::fromStdString(file.url().string());
    r.file = file;
    Row::HeightFacts& facts = r.heightFacts;
    facts.isLoading = file.isLoading;
    facts.video = file.video;
    facts.audio = file.audio;
    facts.origin = ProjektHerkunft::format(file.url()).has_value();
    if (matching) {
        facts.matching = true;
        facts.assigned = state_.isAudioAssignedInDeduzEzuru(file.url());
        facts.confidence = state_.deduzEzuruConfidence(file.url());
        facts.sibling = state_.keptAudioURL(file.url()).has_value();
    }
    if (before && before->heightFacts == facts) r.height = before->height;
    // A running separation's box; the tile's fraction shows while queued or cancelling.
    r.box = state_.dudarEzeduProgressBox(file.url());
    return r;
}

std::vector<AudioListModel::Row> AudioListModel::buildRows() const {
    std::vector<Row> rows;
    for (const auto& prep : state_.multiMonoVorbereitungen()) {
        Row r;
        r.kind = RowKind::multiMono;
        r.identity = QStringLiteral("multimono-preparing-") + uuidText(prep.id);
        r.file = AppState::loadingPlaceholder(prep.ziel.datei, MediaKind::audio);
        r.preparationID = prep.id;
        r.basisname = prep.basisname;
        r.formatName = prep.formatName;
        r.kanalzahl = prep.kanalzahl;
        r.listenwert = prep.fortschritt;
        r.box = state_.vorbereitungsFortschritt.contains(prep.id) ? state_.vorbereitungsFortschritt.at(prep.id) : nullptr;
        rows.push_back(std::move(r));
    }
    for (const auto& prep : state_.aafVorbereitungen()) {
        Row r;
        r.kind = RowKind::aaf;
        r.identity = QStringLiteral("aaf-preparing-") + uuidText(prep.id);
        r.file = AppState::loadingPlaceholder(prep.quelle, MediaKind::audio);
        r.preparationID = prep.id;
        r.basisname = prep.basisname;
        r.phase = prep.phase;
        r.listenwert = prep.fortschritt;
        r.box = state_.vorbereitungsFortschritt.contains(prep.id) ? state_.vorbereitungsFortschritt.at(prep.id) : nullptr;
        rows.push_back(std::move(r));
    }
    // The heights measured before, for the rows whose facts stayed.
    std::map<QString, const Row*> measured;
    for (const Row& before : rows_)
        if (before.kind == RowKind::audio && before.height) measured.emplace(before.identity, &before);
    const bool matching = !state_.deduzEzuruVideos().empty();
    const std::string query = state_.dropZoneSearchQuery().toStdString();
    for (const auto& file : state_.audioFiles()) {
        if (!DropZoneSearch::matches(query, file.url())) continue;
        const QString identity = QString::fromStdString(file.url().string());
        const auto before = measured.find(identity);
        Row r = audioRow(file, before != measured.end() ? before->second : nullptr, matching);
        const auto tracks = state_.additionalTrackRows(file.url());
        r.hasStack = !tracks.empty();
        rows.push_back(std::move(r));
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            Row track;
            track.kind = RowKind::additional;
            track.ref = tracks[i].first;
            track.name = tracks[i].second;
            track.indexInGroup = static_cast<int>(i);
            track.groupSize = static_cast<int>(tracks.size());
            track.identity = QStringLiteral("additional|") + QString::fromStdString(file.url().string()) +
                             QLatin1Char('|') + QString::fromStdString(tracks[i].first.additionalTrack.string());
            rows.push_back(std::move(track));
        }
    }
    return rows;
}

namespace {

// Whether two rows of one place show the same, all else in the state alike.
bool showsAlike(const AudioListModel::Row& a, const AudioListModel::Row& b) {
    using Kind = AudioListModel::RowKind;
    if (a.kind != b.kind || a.identity != b.identity || a.box != b.box || a.hasStack != b.hasStack) return false;
    if (a.kind == Kind::additional)
        return a.ref == b.ref && a.name == b.name && a.indexInGroup == b.indexInGroup && a.groupSize == b.groupSize;
    // A preparation's texts follow its progress: always drawn again.
    return a.kind == Kind::audio && a.heightFacts == b.heightFacts && MediaFile::factsAlike(*a.file, *b.file);
}

// Beyond this many changed rows one redraw of the list costs less than a row each.
constexpr std::size_t rowByRowLimit = 32;

}  // namespace

void AudioListModel::refresh() { refresh(false); }

void AudioListModel::refresh(bool filesOnly) {
    refreshPending_ = false;
    filesOnlyPending_ = false;
    refreshing_ = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{refreshing_};
    if (filesOnly && refreshInPlace()) {
        Q_EMIT refreshed();
        return;
    }
    std::vector<Row> next = buildRows();
    bool sameOrder = next.size() == rows_.size();
    for (std::size_t i = 0; sameOrder && i < next.size(); ++i) sameOrder = next[i].identity == rows_[i].identity;
    if (sameOrder) {
        const std::vector<Row> before = std::exchange(rows_, std::move(next));
        watchBoxes();
        // What a row shows of matching reads other files and the result too.
        if (filesOnly && state_.deduzEzuruVideos().empty()) {
            std::vector<std::pair<std::size_t, const Row*>> changed;
            for (std::size_t i = 0; i < rows_.size(); ++i)
                if (!showsAlike(before[i], rows_[i])) changed.emplace_back(i, &before[i]);
            announceChangedRows(changed);
        } else if (!rows_.empty()) {
            Q_EMIT dataChanged(index(0), index(rowCount() - 1));
        }
        Q_EMIT refreshed();
        return;
    }
    beginResetModel();
    rows_ = std::move(next);
    // Rows that come back into view appear anew.
    appeared_.clear();
    endResetModel();
    watchBoxes();
    Q_EMIT refreshed();
}


bool AudioListModel::refreshInPlace() {
    // Rows one to one with the listed files, nothing else between them.
    const auto& files = state_.audioFiles();
    if (rows_.size() != files.size() || !state_.multiMonoVorbereitungen().empty() ||
        !state_.aafVorbereitungen().empty() || !state_.deduzEzuruVideos().empty() ||
        !state_.dropZoneSearchQuery().isEmpty())
        return false;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const Row& r = rows_[i];
        if (r.kind != RowKind::audio || r.hasStack || r.file->id() != files[i].id() ||
            r.file->url().native() != files[i].url().native())
            return false;
    }
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (!MediaFile::factsAlike(*rows_[i].file, files[i])) {
            if (!state_.additionalTrackRows(files[i].url()).empty()) return false;  // its tracks come to be listed
            at.push_back(i);
        }
    if (at.empty()) return true;
    std::vector<Row> before;
    for (const std::size_t i : at) before.push_back(std::exchange(rows_[i], audioRow(files[i], &rows_[i], false)));
    watchBoxes();
    std::vector<std::pair<std::size_t, const Row*>> changed;
    for (std::size_t k = 0; k < at.size(); ++k) changed.emplace_back(at[k], &before[k]);
    announceChangedRows(changed);
    return true;
}

void AudioListModel::announceChangedRows(const std::vector<std::pair<std::size_t, const Row*>>& changed) {
    if (changed.empty()) return;
    if (changed.size() > rowByRowLimit) {
        Q_EMIT dataChanged(index(0), index(rowCount() - 1));
        return;
    }
    for (const auto& [i, before] : changed) {
        // A row that grows or shrinks moves the ones below it: all are laid out and drawn again.
        const auto was = before->height;
        if (!was || rowHeight(static_cast<int>(i)) != *was) {
            Q_EMIT dataChanged(index(0), index(rowCount() - 1));
            return;
        }
    }
    // A row out of sight is not drawn at all.
    inPlace_ = true;
    for (const auto& [i, before] : changed) Q_EMIT dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
    inPlace_ = false;
}

void AudioListModel::watchBoxes() {
    for (const auto& connection : boxConnections_) disconnect(connection);
    boxConnections_.clear();
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (!rows_[i].box) continue;
        // A tick redraws its own row only; the rows change only together with these connections.
        boxConnections_.push_back(connect(rows_[i].box.get(), &ProgressBox::fractionChanged, this, [this, i] {
            const QModelIndex changed = index(static_cast<int>(i));
            Q_EMIT dataChanged(changed, changed);
        }));
    }
}

void AudioListModel::rowAppeared(int index) {
    if (index < 0 || index >= rowCount()) return;
    const Row& r = row(index);
    if (r.kind != RowKind::audio || r.file->isLoading || !appeared_.insert(r.file->url()).second) return;
    // Never from inside a paint: the measurement may change the list it paints.
    QPointer<AppState> state(&state_);
    QTimer::singleShot(0, this, [state, url = r.file->url()] {
        if (state) state->measureDisplayLoudness(url);
    });
}

void AudioListModel::reloadDisplaySettings() {
    auto defaults = mainViewSettings();
    // Shown unless the user switched it off.
    showMediaDetails_ = !defaults || !defaults->object("display.showMediaDetails") ||
                        defaults->boolean("display.showMediaDetails");
    timeMode_ = defaults ? TimeDisplayMode::current(*defaults) : TimeDisplayMode::adaptive();
    regionCode_ = currentRegionCode();
    // What a row says follows the settings: every row is measured anew.
    for (const Row& r : rows_) r.height.reset();
    if (!rows_.empty()) Q_EMIT dataChanged(index(0), index(rowCount() - 1));
}

MediaRowView AudioListModel::rowView(int index, bool hovering) const {
    const Row& r = row(index);
    MediaRowView view;
    view.isHovering = hovering;
    MediaRowFacts& facts = view.facts;
    facts.file = &*r.file;
    facts.commonRate = state_.commonVideoFrameRate();
    facts.timeMode = timeMode_;
    facts.regionCode = regionCode_;
    if (r.kind != RowKind::audio) {
        const double value = r.box && r.box->fraction() ? *r.box->fraction() : r.listenwert;
        facts.loadingDetail = preparationDetail(r, value);
        facts.loadingProgress = value;
        facts.showMediaDetails = true;
        return view;
    }
    facts.showMediaDetails = showMediaDetails_;
    if (r.box) facts.boxFraction = r.box->fraction();
    const auto& url = r.file->url();
    facts.loadingProgress = state_.dudarEzeduFraction(url);
    facts.isSelected = state_.selectedAudioURLs().contains(url);
    facts.isFocused = state_.focusedAudioEntry() == AudioEntryIdentity::main(url);
    facts.projectOrigin = ProjektHerkunft::format(url);
    // Matching's facts count only while there are pictures to match against.
    if (!state_.deduzEzuruVideos().empty()) {
        facts.isAssignedInDeduzEzuru = state_.isAudioAssignedInDeduzEzuru(url);
        facts.deduzEzuruConfidence = state_.deduzEzuruConfidence(url);
        facts.programAudioStartOffset = state_.programAudioStartOffset(url);
        facts.preferredTechnicalSibling = state_.keptAudioURL(url);
    }
    return view;
}

}  // namespace tarvello
