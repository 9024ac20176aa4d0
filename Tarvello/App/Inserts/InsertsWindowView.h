#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Inserts/InsertsAudioUnitPicker.h"
#include "Tarvello/Inserts/DiscoveredAudioUnit.h"
#include "Tarvello/Inserts/InsertsConfig.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Inserts/InsertsWorkspace.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tarvello {

class AudioEffectsRowsCard;
class AudioUnitScanner;
class Defaults;
class HoldToResetButton;
class InsertsAudioUnitPicker;
class InsertsBlindPlaceholder;
class InsertsBuiltInOnlyNotice;
class InsertsComparisonSwitch;
class InsertsEditorWindowHost;
class InsertsStore;
class SettingsFootnote;

// The heights the slot area is fitted from.
struct InsertsWindowHeights {
    double rows = 0;
    double content = 0;
    double slotsViewport = 0;
    std::optional<double> available;

    // As tall as the card when the screen allows it, else what fits, never
    // below 60 points (or the card, when it is lower).
    double fittedViewportHeight() const;
    // A new card height counts when finite and more than half a point away.
    bool takeRowsHeight(double reported);
};

// Whether the unit is among the usable installed units the scanner lists (the
// last scan's, while another runs).
bool insertsUnitListed(const AudioUnitScanner& scanner, const AudioUnitID& id);
// Whether the slot's unit is missing from the usable installed units; never
// before the scan is ready, never for an empty slot.
bool insertsSlotUnavailable(const AudioUnitScanner& scanner, const AudioEffectSlotConfig& slot);

// The content of the inserts window: the chain switch (and A/B switch), the
// card of the six slots, the scan status with the way into the manager, and a
// hold-to-rescan. Every edit goes to the store, the scanner or the editor host.
class InsertsWindowView : public QWidget {
    Q_OBJECT
public:
    struct PickTarget {
        std::string id;
        int index = 0;
        InsertsVariant variant = InsertsVariant::a;
    };

    // `editors` may be absent (no editor windows then); `defaults` holds the
    // settings, the standard ones when absent.
    InsertsWindowView(std::shared_ptr<InsertsStore> store, AudioUnitScanner& scanner, InsertsEditorWindowHost* editors,
                      std::shared_ptr<Defaults> defaults = nullptr, QWidget* parent = nullptr);
    ~InsertsWindowView() override;

    void applyPick(const DiscoveredAudioUnit& unit, const PickTarget& target);
    // Opens the picker for a slot of the chain shown now.
    void choose(int index);
    bool moveSlot(const std::string& slotID, int offset, bool registerUndo);
    // The files listed for delivery changed: a slot whose unit cannot take
    // their channels shows its mark at once, as Start's hint points to it.
    void listedMaterialChanged();

    AudioEffectsRowsCard* card() const { return card_; }
    QScrollArea* slotsScroll() const { return scroll_; }
    QCheckBox* chainToggle() const { return toggle_; }
    InsertsComparisonSwitch* comparisonSwitch() const { return switch_; }
    InsertsBlindPlaceholder* blindPlaceholder() const { return placeholder_; }
    QPushButton* manageButton() const { return manage_; }
    HoldToResetButton* rescanButton() const { return rescan_; }
    InsertsBuiltInOnlyNotice* builtInOnlyNotice() const { return builtInOnly_; }
    InsertsAudioUnitPicker* picker() const { return picker_; }
    const std::optional<PickTarget>& pickTarget() const { return pickTarget_; }
    const InsertsWindowHeights& heights() const { return heights_; }
    QLabel* footnote() const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void refitSlotArea();
    void closeEditorFor(const std::string& slotID);
    void openManager();

    std::shared_ptr<InsertsStore> store_;
    AudioUnitScanner& scanner_;
    QPointer<InsertsEditorWindowHost> editors_;
    std::shared_ptr<Defaults> defaults_;
    std::shared_ptr<void> storeObservation_;
    std::shared_ptr<void> defaultsObservation_;
    std::string cardIdentity_;
    std::vector<InsertsStore::ChannelLayoutProblem> shownProblems_;
    QWidget* header_ = nullptr;
    QLabel* enableLabel_ = nullptr;
    QCheckBox* toggle_ = nullptr;
    InsertsComparisonSwitch* switch_ = nullptr;
    SettingsFootnote* footnoteOn_ = nullptr;
    SettingsFootnote* footnoteOff_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* slotsHolder_ = nullptr;
    AudioEffectsRowsCard* card_ = nullptr;
    InsertsBlindPlaceholder* placeholder_ = nullptr;
    QPushButton* manage_ = nullptr;
    HoldToResetButton* rescan_ = nullptr;
    InsertsBuiltInOnlyNotice* builtInOnly_ = nullptr;
    QPointer<InsertsAudioUnitPicker> picker_;
    std::optional<PickTarget> pickTarget_;
    InsertsWindowHeights heights_;
};

}  // namespace tarvello
