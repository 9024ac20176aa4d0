#include "Tarvello/App/Presets/PresetStore.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <QCoro/QCoroTimer>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>

#include "Platform/Coding/JSONNesting.h"
#include "Platform/Crypto/Base64.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {
namespace {

using ordered_json = nlohmann::ordered_json;

// An ordered object finds a key by looking at every key before it: an object
// of more members than any preset has would make the parse quadratic.
constexpr std::size_t presetObjectMemberLimit = 4096;

// Deeper documents are refused before parsing: copying and writing them
// back recurses once per level.
std::optional<ordered_json> parseJSON(const std::string& text) {
    if (!jsonNestingWithin(text)) return std::nullopt;
    std::vector<std::size_t> members;  // of the open object at each depth
    const ordered_json::parser_callback_t bounded = [&](int depth, ordered_json::parse_event_t event, ordered_json&) {
        const auto level = static_cast<std::size_t>(depth);
        if (event == ordered_json::parse_event_t::object_start) {
            if (members.size() <= level + 1) members.resize(level + 2);
            members[level + 1] = 0;
        } else if (event == ordered_json::parse_event_t::key && level < members.size() &&
                   ++members[level] > presetObjectMemberLimit) {
            throw std::length_error("too many members");
        }
        return true;
    };
    try {
        return ordered_json::parse(text, bounded);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const Logger& presetLog() {
    static const Logger logger("presets");
    return logger;
}

std::optional<ProcessingPreset> decodeOne(const nlohmann::json& coded, std::string* failure = nullptr) {
    try {
        return decodeProcessingPreset(coded);
    } catch (const std::exception& error) {
        if (failure) *failure = error.what();
        return std::nullopt;
    }
}

// Key order never matters to a reader, so equal entries compare with sorted keys.
std::optional<std::string> fingerprint(const ordered_json& entry) {
    try {
        return nlohmann::json(entry).dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> storedText(const std::optional<DefaultsValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* data = value->get<DefaultsData>()) return std::string(data->bytes.begin(), data->bytes.end());
    // Stored by another writer as something other than data: kept whole as text
    // so that it is archived rather than dropped.
    return encodeDefaultsValue(*value);
}

DefaultsData dataOf(const std::string& text) { return DefaultsData{{text.begin(), text.end()}}; }

ordered_json rawEntry(const std::string& data) {
    ordered_json entry = ordered_json::object();
    entry[PresetStore::rawBase64Key] = base64Encode(std::string_view(data));
    return entry;
}

}  // namespace

PresetStore::PresetStore(std::shared_ptr<Defaults> defaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), standardSaveID_(makeUUIDString()) {}

bool PresetStore::namesEqual(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

void PresetStore::setIsNamingNewPreset(bool value) {
    if (isNamingNewPreset_ == value) return;
    isNamingNewPreset_ = value;
    Q_EMIT propertyChanged(QStringLiteral("isNamingNewPreset"));
}

void PresetStore::setPendingName(std::string value) {
    if (pendingName_ == value) return;
    pendingName_ = std::move(value);
    Q_EMIT propertyChanged(QStringLiteral("pendingName"));
}

void PresetStore::load() {
    if (!defaults_) return;
    const auto stored = defaults_->storedObject(listKey);
    if (const auto text = storedText(stored)) {
        DecodedList decoded = stored->is<DefaultsData>() ? decodePresetList(*text)
                                                         : DecodedList{{}, {rawEntry(*text)}};
        presets_ = std::move(decoded.presets);
        if (!decoded.unreadable.empty()) loadUnreadable(decoded.unreadable);
        Q_EMIT propertyChanged(QStringLiteral("presets"));
    }
    if (const auto data = defaults_->data(customStandardKey)) {
        std::string failure = "no JSON";
        std::optional<ProcessingPreset> preset;
        if (const auto json = parseJSON(std::string(data->bytes.begin(), data->bytes.end())))
            preset = decodeOne(*json, &failure);
        if (preset) {
            customStandard_ = std::move(*preset);
            Q_EMIT propertyChanged(QStringLiteral("customStandard"));
        } else {
            // The factory standard applies; the stored one stays where it is
            // and a copy goes aside before a new standard can replace it.
            presetLog().error("Gespeicherter Standard nicht lesbar, beiseitegelegt unter " +
                              std::string(unreadableStandardKey) + ": " + failure);
            defaults_->set(unreadableStandardKey, *data);
        }
    }
    // A value too large to read went aside unread in the settings store.
    setAsideKeys_ = defaults_->takeSetAsideKeys({listKey, customStandardKey});
}

PresetStore::DecodedList PresetStore::decodePresetList(const std::string& data) {
    DecodedList result;
    const auto parsed = parseJSON(data);
    if (!parsed || !parsed->is_array()) {
        result.unreadable.push_back(rawEntry(data));
        return result;
    }
    for (const auto& element : *parsed) {
        if (auto preset = decodeOne(nlohmann::json(element))) {
            result.presets.push_back(std::move(*preset));
        } else {
            result.unreadable.push_back(element);
        }
    }
    return result;
}

void PresetStore::loadUnreadable(const std::vector<ordered_json>& entries) {
    ordered_json archive = ordered_json::array();
    if (const auto data = defaults_->data(unreadableKey)) {
        if (auto parsed = parseJSON(std::string(data->bytes.begin(), data->bytes.end())); parsed && parsed->is_array())
            archive = std::move(*parsed);
    }
    std::set<std::string> known;
    for (const auto& element : archive)
        if (auto print = fingerprint(element)) known.insert(*print);
    for (const auto& entry : entries) {
        const auto print = fingerprint(entry);
        if (!print || !known.insert(*print).second) continue;
        archive.push_back(entry);
    }
    try {
        defaults_->set(unreadableKey, dataOf(archive.dump()));
    } catch (const nlohmann::json::exception&) {
        // Unserializable: the archive stays as it was.
    }
}

void PresetStore::savePresets(ProcessingPreset preset) {
    const auto found = std::find_if(presets_.begin(), presets_.end(),
                                    [&](const ProcessingPreset& p) { return namesEqual(p.name, preset.name); });
    if (found != presets_.end()) {
        preset.id = found->id;
        *found = std::move(preset);
    } else {
        presets_.push_back(std::move(preset));
    }
    Q_EMIT propertyChanged(QStringLiteral("presets"));
    writePresetList();
}

void PresetStore::writePresetList() {
    ordered_json list = ordered_json::array();
    for (const auto& preset : presets_) list.push_back(encodeProcessingPreset(preset));
    try {
        defaults_->set(listKey, dataOf(list.dump()));
    } catch (const nlohmann::json::exception&) {
        // A name that is no valid UTF-8 cannot be written; the stored list stays.
    }
}

QCoro::Task<> PresetStore::saveNewPreset(std::shared_ptr<ProcessingSettings> settings) {
    const std::string name = QString::fromStdString(pendingName_).trimmed().toStdString();
    setPendingName({});
    const std::string token = makeUUIDString();
    if (!name.empty()) {
        std::erase_if(pendingNamedSaves_, [&](const auto& entry) { return namesEqual(entry.second, name); });
        pendingNamedSaves_[token] = name;
    }
    QPointer<PresetStore> self(this);
    auto capturing = makeLivePreset(name, std::move(settings));
    ProcessingPreset preset = co_await std::move(capturing);
    if (!self) co_return;
    if (!name.empty()) {
        // A later save of the name, or a delete of it, has taken this one's place.
        if (pendingNamedSaves_.erase(token) == 0) co_return;
    } else {
        preset.name = numberedName();
    }
    savePresets(std::move(preset));
}

QCoro::Task<ProcessingPreset> PresetStore::makeLivePreset(std::string name, std::shared_ptr<ProcessingSettings> settings) {
    ProcessingPreset preset = settings->makePreset(name, false);
    // Live plug-in states arrive from their editors on a later turn of the
    // loop; the store may change meanwhile, which the callers' tokens allow for.
    QTimer turn;
    turn.setSingleShot(true);
    turn.start(0);
    co_await turn;
    if (const auto store = settings->insertsStore.lock()) {
        InsertsWorkspace workspace = store->workspaceWithLiveStates();
        // A store that was never given a preset's chains has no identities
        // yet; the record must read back, so it gets some now.
        if (workspace.aID.empty()) workspace.aID = makeUUIDString();
        if (workspace.bID.empty()) workspace.bID = makeUUIDString();
        preset.inserts = workspace.selected == InsertsWorkspace::Variante::b && workspace.b ? *workspace.b : workspace.a;
        preset.insertsWorkspace = std::move(workspace);
    }
    co_return preset;
}

std::string PresetStore::numberedName() const {
    // One more candidate than there are presets always finds a free one, unless
    // the text ignores its number; then the last candidate is taken.
    std::string candidate;
    const auto last = static_cast<std::int64_t>(presets_.size()) + 1;
    for (std::int64_t n = 1; n <= last; ++n) {
        candidate = localizedFormat("preset.numberedName", {n});
        if (std::none_of(presets_.begin(), presets_.end(),
                         [&](const ProcessingPreset& p) { return namesEqual(p.name, candidate); }))
            break;
    }
    return candidate;
}

void PresetStore::deletePreset(const ProcessingPreset& preset) {
    std::erase_if(pendingNamedSaves_, [&](const auto& entry) { return namesEqual(entry.second, preset.name); });
    std::erase_if(presets_, [&](const ProcessingPreset& p) { return p.id == preset.id; });
    Q_EMIT propertyChanged(QStringLiteral("presets"));
    writePresetList();
}

QCoro::Task<> PresetStore::setCurrentAsStandard(std::shared_ptr<ProcessingSettings> settings) {
    const std::string token = makeUUIDString();
    standardSaveID_ = token;
    QPointer<PresetStore> self(this);
    auto capturing = makeLivePreset("Standard", std::move(settings));
    ProcessingPreset preset = co_await std::move(capturing);
    if (!self || standardSaveID_ != token) co_return;
    customStandard_ = std::move(preset);
    Q_EMIT propertyChanged(QStringLiteral("customStandard"));
    persistCustomStandard();
    refreshMenuTitles();
}

void PresetStore::clearCustomStandard() {
    standardSaveID_ = makeUUIDString();
    if (customStandard_) {
        customStandard_.reset();
        Q_EMIT propertyChanged(QStringLiteral("customStandard"));
    }
    persistCustomStandard();
    refreshMenuTitles();
}

void PresetStore::persistCustomStandard() {
    if (!customStandard_) {
        defaults_->remove(customStandardKey);
        return;
    }
    try {
        defaults_->set(customStandardKey, dataOf(encodeProcessingPreset(*customStandard_).dump()));
    } catch (const nlohmann::json::exception& error) {
        // Not writable (a name that is no valid UTF-8): what is stored stays.
        presetLog().error(std::string("Standard nicht gespeichert: ") + error.what());
    }
}

void PresetStore::refreshMenuTitles() {
    QMenuBar* bar = mainMenu ? mainMenu() : nullptr;
    if (!bar) return;
    const QString factory = QString::fromStdString(localized("preset.default"));
    const QString modified = QString::fromStdString(localized("preset.default.modified"));
    const QString wanted = customStandard_ ? modified : factory;
    for (QAction* top : bar->actions()) {
        if (!top->menu()) continue;
        for (QAction* item : top->menu()->actions()) {
            if (item->text() == factory || item->text() == modified) {
                item->setText(wanted);
                return;
            }
        }
    }
}

}  // namespace tarvello
