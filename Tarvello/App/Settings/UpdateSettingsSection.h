#pragma once

#include <QtWidgets/QWidget>

class QCheckBox;

namespace tarvello {

class SoftwareUpdater;

// The switch of the automatic update checks with its footnote. It reads the
// updater's setting once and writes it on every change the user makes. An
// updater that was never started (as in a package build, which its package
// manager updates) leaves the switch shown but disabled.
class TarvelloUpdateSettingsSection : public QWidget {
public:
    explicit TarvelloUpdateSettingsSection(SoftwareUpdater& updater, QWidget* parent = nullptr);

    QCheckBox* autoCheckSwitch() const { return toggle_; }
    bool automaticallyChecksForUpdates() const;

private:
    SoftwareUpdater& updater_;
    QCheckBox* toggle_;
};

}  // namespace tarvello
