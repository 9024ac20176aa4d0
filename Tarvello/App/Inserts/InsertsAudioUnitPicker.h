#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QtWidgets/QDialog>

#include "Tarvello/Inserts/DiscoveredAudioUnit.h"
#include "Tarvello/Inserts/InsertsConfig.h"

class QLineEdit;
class QListWidget;
class QLabel;
class QStackedWidget;

namespace tarvello {

class AudioUnitScanner;
class Defaults;
class HoldToResetButton;
class InsertsBuiltInOnlyNotice;

// The units in which every word of `searchText` occurs in the name, maker,
// type name or type label (case ignored, accents kept, words in any order),
// in input order; an empty text keeps them all.
std::vector<DiscoveredAudioUnit> filterAudioUnits(const std::vector<DiscoveredAudioUnit>& units,
                                                  const std::string& searchText);

// The units a slot may take: all but the disabled and incompatible ones
// (failed ones stay, the user may accept them anyway).
std::vector<DiscoveredAudioUnit> pickableAudioUnits(const std::vector<DiscoveredAudioUnit>& units);

// Units grouped by exact maker name; groups ordered by name, case ignored.
std::vector<std::pair<std::string, std::vector<DiscoveredAudioUnit>>> manufacturerSections(
    const std::vector<DiscoveredAudioUnit>& units);

// The recently picked units under "insert.recentAUs": newest first, at most 8.
namespace RecentAudioUnits {
inline constexpr const char* key = "insert.recentAUs";
inline constexpr std::size_t limit = 8;
// Empty when missing or unreadable; a read never repairs the stored value.
std::vector<AudioUnitID> load(const Defaults& defaults);
void record(Defaults& defaults, const AudioUnitID& id);
// The stored identities that still name a pickable unit, in stored order.
std::vector<DiscoveredAudioUnit> units(const std::vector<AudioUnitID>& recent,
                                       const std::vector<DiscoveredAudioUnit>& pickable);
}  // namespace RecentAudioUnits

// The sheet in which the user picks the unit of one slot: a search field, the
// recent units, the units by maker, a hold-to-rescan and Cancel. A pick is
// recorded as recent, handed to `onPick`, and closes the sheet.
class InsertsAudioUnitPicker : public QDialog {
    Q_OBJECT
public:
    InsertsAudioUnitPicker(AudioUnitScanner& scanner, std::shared_ptr<Defaults> defaults,
                           std::function<void(const DiscoveredAudioUnit&)> onPick, QWidget* parent = nullptr);

    void setSearchText(const QString& text);
    // What the list shows now: "loading", "empty" or "list".
    QString contentState() const;
    QListWidget* list() const { return list_; }
    // The restriction's notice under the list, and the one in the empty result.
    InsertsBuiltInOnlyNotice* notice() const { return notice_; }
    InsertsBuiltInOnlyNotice* emptyNotice() const { return emptyNotice_; }
    // Picks the unit of a list row (a header row picks nothing).
    void pickRow(int row);
    void pick(const DiscoveredAudioUnit& unit);

private:
    void refresh();

    AudioUnitScanner& scanner_;
    std::shared_ptr<Defaults> defaults_;
    std::function<void(const DiscoveredAudioUnit&)> onPick_;
    QLineEdit* search_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* scanning_ = nullptr;
    QLabel* count_ = nullptr;
    HoldToResetButton* rescan_ = nullptr;
    InsertsBuiltInOnlyNotice* notice_ = nullptr;
    InsertsBuiltInOnlyNotice* emptyNotice_ = nullptr;
    std::vector<std::optional<DiscoveredAudioUnit>> rowUnits_;
};

}  // namespace tarvello
