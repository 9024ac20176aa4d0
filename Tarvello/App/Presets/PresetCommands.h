#pragma once

#include <memory>
#include <vector>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include "Tarvello/App/Model/ProcessingPreset.h"

class QMenu;
class QWidget;

namespace tarvello {

class MetadataTags;
class PresetStore;
class ProcessingSettings;

// The Presets menu of the menu bar: the standard and the named presets, each
// checked while the settings match it, then saving, the standard and
// deleting. The menu keeps no state: its entries are read from the store and
// the settings whenever it is shown or they change.
class PresetCommands : public QObject {
    Q_OBJECT
public:
    PresetCommands(std::shared_ptr<ProcessingSettings> settings, PresetStore& store, MetadataTags& tags,
                   QObject* parent = nullptr);
    ~PresetCommands() override;

    // A menu titled "menu.presets", owned by `parent`.
    QMenu* makeMenu(QWidget* parent);
    // Builds the entries of every menu made anew.
    void rebuild();

    // The actions of the entries.
    void applyStandard();
    void applyPreset(const ProcessingPreset& preset);
    void startNaming();
    void setCurrentAsStandard();
    void deletePreset(const ProcessingPreset& preset);

private:
    void fill(QMenu* menu);
    void scheduleRebuild();

    std::shared_ptr<ProcessingSettings> settings_;
    QPointer<PresetStore> store_;
    MetadataTags& tags_;
    std::vector<QPointer<QMenu>> menus_;
    bool rebuildQueued_ = false;
    std::shared_ptr<void> settingsObservation_;
};

}  // namespace tarvello
