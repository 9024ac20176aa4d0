#include "Tarvello/App/Presets/PresetCommands.h"

#include <QtGui/QAction>
#include <QtWidgets/QMenu>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/ActionBarView.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/Presets/PresetStore.h"
#include "Tarvello/Media/Export/MetadataTags.h"

namespace tarvello {

namespace {

QString presetMenuText(const char* key) { return QString::fromStdString(localized(key)); }

}  // namespace

PresetCommands::PresetCommands(std::shared_ptr<ProcessingSettings> settings, PresetStore& store, MetadataTags& tags,
                               QObject* parent)
    : QObject(parent), settings_(std::move(settings)), store_(&store), tags_(tags) {
    QPointer<PresetCommands> self(this);
    settingsObservation_ = settings_->observe([self](ProcessingSettings::Property) {
        if (self) self->scheduleRebuild();
    });
    connect(&store, &PresetStore::propertyChanged, this, [this](const QString& name) {
        if (name == QLatin1String("presets") || name == QLatin1String("customStandard")) scheduleRebuild();
    });
}

PresetCommands::~PresetCommands() = default;

QMenu* PresetCommands::makeMenu(QWidget* parent) {
    auto* menu = new QMenu(presetMenuText("menu.presets"), parent);
    menu->setObjectName(QStringLiteral("menu.presets"));
    // Checkmarks and names as they stand when the menu opens.
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { fill(menu); });
    std::erase_if(menus_, [](const QPointer<QMenu>& known) { return known.isNull(); });
    menus_.emplace_back(menu);
    fill(menu);
    return menu;
}

void PresetCommands::scheduleRebuild() {
    if (rebuildQueued_) return;
    rebuildQueued_ = true;
    // Queued: the change may come from one of the menu's own actions.
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
}

void PresetCommands::rebuild() {
    rebuildQueued_ = false;
    std::erase_if(menus_, [](const QPointer<QMenu>& known) { return known.isNull(); });
    for (const QPointer<QMenu>& menu : menus_) fill(menu);
}

void PresetCommands::fill(QMenu* menu) {
    if (!store_) return;
    for (QMenu* submenu : menu->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) submenu->deleteLater();
    menu->clear();
    const ProcessingSettings& settings = *settings_;
    const auto& standard = store_->customStandard();

    // Choosing a checked entry applies it again; nothing is unchecked by choosing it.
    auto* standardEntry = menu->addAction(presetMenuText(standard ? "preset.default.modified" : "preset.default"));
    standardEntry->setObjectName(QStringLiteral("preset.standard"));
    standardEntry->setCheckable(true);
    standardEntry->setChecked(settingsMatchStandard(settings, *store_));
    connect(standardEntry, &QAction::triggered, this, [this] { applyStandard(); });

    const std::vector<ProcessingPreset> presets = store_->presets();
    if (!presets.empty()) menu->addSeparator();
    for (const ProcessingPreset& preset : presets) {
        auto* entry = menu->addAction(QString::fromStdString(preset.name));
        entry->setObjectName(QStringLiteral("preset:") + QString::fromStdString(preset.id));
        entry->setCheckable(true);
        entry->setChecked(settings.matches(preset));
        connect(entry, &QAction::triggered, this, [this, preset] { applyPreset(preset); });
    }
    menu->addSeparator();
    auto* saveNew = menu->addAction(presetMenuText("preset.saveNew"));
    saveNew->setObjectName(QStringLiteral("preset.saveNew"));
    connect(saveNew, &QAction::triggered, this, [this] { startNaming(); });
    auto* makeStandard = menu->addAction(presetMenuText("preset.setAsStandard"));
    makeStandard->setObjectName(QStringLiteral("preset.setAsStandard"));
    connect(makeStandard, &QAction::triggered, this, [this] { setCurrentAsStandard(); });

    auto* deletion = new QMenu(presetMenuText("preset.delete"), menu);
    deletion->setObjectName(QStringLiteral("preset.delete"));
    for (const ProcessingPreset& preset : presets) {
        auto* entry = deletion->addAction(QString::fromStdString(preset.name));
        entry->setObjectName(QStringLiteral("preset.delete:") + QString::fromStdString(preset.id));
        connect(entry, &QAction::triggered, this, [this, preset] { deletePreset(preset); });
    }
    menu->addMenu(deletion);
    deletion->setEnabled(!presets.empty());
    deletion->menuAction()->setEnabled(!presets.empty());
}

void PresetCommands::applyStandard() {
    if (!store_) return;
    tarvello::applyStandard(*settings_, *store_);
    tags_.setEnabled(false);
    scheduleRebuild();
}

void PresetCommands::applyPreset(const ProcessingPreset& preset) {
    settings_->apply(preset);
    scheduleRebuild();
}

void PresetCommands::startNaming() {
    if (!store_) return;
    store_->setPendingName({});
    store_->setIsNamingNewPreset(true);
}

void PresetCommands::setCurrentAsStandard() {
    if (store_) store_->setCurrentAsStandard(settings_);
}

void PresetCommands::deletePreset(const ProcessingPreset& preset) {
    if (store_) store_->deletePreset(preset);
}

}  // namespace tarvello
