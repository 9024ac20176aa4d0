#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QtCore/QString>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Settings/SettingsLayout.h"

class QCheckBox;
class QLabel;

namespace tarvello {

class AppState;
class AudioUnitScanner;
class DeduzEzuruLernspeicher;
class InsertsStore;
class MetadataTags;
class OutputLocationStore;
class PresetStore;
class ProcessingSettings;
class SoftwareUpdater;

// What the preference panes work with: the shared stores of the application
// and the few desktop actions they start. Members a pane does not use may be
// empty.
struct PreferencesEnvironment {
    std::shared_ptr<Defaults> defaults;
    std::shared_ptr<ProcessingSettings> settings;
    MetadataTags* tags = nullptr;
    PresetStore* presetStore = nullptr;
    std::shared_ptr<InsertsStore> insertsStore;
    AudioUnitScanner* scanner = nullptr;
    AppState* appState = nullptr;
    SoftwareUpdater* updater = nullptr;
    OutputLocationStore* outputLocation = nullptr;
    DeduzEzuruLernspeicher* lernspeicher = nullptr;

    // Opens a window of the application by its scene identifier.
    std::function<void(const QString& sceneID)> openWindow;
    // Asks the desktop once whether finished batches may notify.
    std::function<void()> requestNotificationPermission;
    // Shows the number of active jobs on the launcher, as the setting allows.
    std::function<void(std::int64_t activeJobs)> updateDockBadge;
    // Whether the cinema package tools were found at launch.
    std::function<bool()> dcpBackendInstalled;
};

// How a text of a pane is coloured.
enum class TextTone { primary, dimmed, secondary, copper };

// A preferences pane: the settings layout with the bindings every pane uses.
// Controls write their key at once; after every change of a setting, made
// here or anywhere else in the process, the pane shows the stored values
// again. A missing key reads as the default the processing settings
// registered, else as the pane's own.
class PreferencePane : public SettingsTabLayout {
    Q_OBJECT

public:
    explicit PreferencePane(PreferencesEnvironment environment, QWidget* parent = nullptr);
    ~PreferencePane() override;

    const PreferencesEnvironment& environment() const { return environment_; }
    Defaults& defaults() const { return *environment_.defaults; }

    bool readBool(std::string_view key, bool fallback) const;
    std::int64_t readInt(std::string_view key, std::int64_t fallback) const;
    double readDouble(std::string_view key, double fallback) const;
    std::string readString(std::string_view key, const std::string& fallback) const;

    // Shows the stored values again and recolours the texts.
    void refresh();

    static QString text(std::string_view key);
    static void setTone(QLabel* label, TextTone tone);

protected:
    // Runs on every refresh, in the order added.
    void onRefresh(std::function<void()> step);

    QLabel* plainLabel(const QString& shown, TextTone tone = TextTone::primary);
    QLabel* label(std::string_view key, TextTone tone = TextTone::primary) { return plainLabel(text(key), tone); }

    // A switch bound to a Boolean key; its own text is hidden and serves
    // assistive tools only. `afterChange` runs after each change the user makes.
    // `mayChange`, when given, is asked first: false leaves the stored value
    // (and the switch showing it), and whoever said no may write it later.
    QCheckBox* boundSwitch(std::string_view labelKey, std::string key, bool fallback,
                           std::function<void(bool)> afterChange = {}, std::function<bool(bool)> mayChange = {});
    // A row of a label, a flexible space of at least 8 points and the controls.
    SettingsRow* row(QWidget* leading, std::initializer_list<QWidget*> trailing);
    // A row with its label text and a bound switch.
    SettingsRow* switchRow(std::string_view labelKey, std::string key, bool fallback,
                           std::function<void(bool)> afterChange = {}, QLabel** labelOut = nullptr,
                           QCheckBox** switchOut = nullptr, std::function<bool(bool)> mayChange = {});
    // Enables the controls and draws the label in the primary colour while
    // `condition` holds, else disables them and dims the label.
    void dependsOn(QLabel* label, std::initializer_list<QWidget*> controls, std::function<bool()> condition);
    // A group whose help text is its tooltip and its description for assistive tools.
    SettingsGroup* group(std::initializer_list<SettingsRow*> rows, std::string_view helpKey = {}, bool magicAura = false);

    bool event(QEvent* event) override;

private:
    void applyColors();

    PreferencesEnvironment environment_;
    std::vector<std::function<void()>> refreshSteps_;
    std::shared_ptr<void> observation_;
    std::shared_ptr<std::atomic<bool>> refreshQueued_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tarvello
