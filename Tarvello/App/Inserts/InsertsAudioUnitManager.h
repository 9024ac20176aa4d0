#pragma once

#include <QtWidgets/QDialog>

class QLineEdit;
class QVBoxLayout;
class QLabel;

namespace tarvello {

class AudioUnitScanner;
class HoldToResetButton;
struct DiscoveredAudioUnit;

// The key of the status text a manager row shows; empty for statuses shown otherwise.
const char* audioUnitManagerStatusKey(const DiscoveredAudioUnit& unit);

// The sheet in which the user looks after the installed units: usable and
// disabled ones, each with the action its status allows, and a hold-to-check-all.
class InsertsAudioUnitManager : public QDialog {
    Q_OBJECT
public:
    explicit InsertsAudioUnitManager(AudioUnitScanner& scanner, QWidget* parent = nullptr);

    void setSearchText(const QString& text);
    // The group titles and unit names shown now, top to bottom.
    QStringList shownLines() const;

private:
    void refresh();

    AudioUnitScanner& scanner_;
    QLineEdit* search_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* rows_ = nullptr;
    QLabel* status_ = nullptr;
    HoldToResetButton* checkAll_ = nullptr;
    QStringList shown_;
};

}  // namespace tarvello
