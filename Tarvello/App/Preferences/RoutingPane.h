#pragma once

#include <optional>
#include <string>

#include <QtCore/QPointer>

#include "Tarvello/App/Preferences/PreferencePane.h"

class QLineEdit;
class QMessageBox;
class QToolButton;

namespace tarvello {

class SettingsStringPopUp;

// How processed audio is finished and routed: shaped dither, hot loudness
// targets, stem-sum routing, the insert modes, the restriction to the
// first-party units with its purge, the host tempo and time signature, and
// whether a workspace reset keeps the insert chain.
class RoutingPane : public PreferencePane {
    Q_OBJECT

public:
    static constexpr const char* postInsertsPlayerScene = "postInsertsPlayer";

    explicit RoutingPane(PreferencesEnvironment environment, QWidget* parent = nullptr);

    void hostTempoTextChanged(const QString& typed);
    // Holds the stored tempo in range and shows it in the field.
    void commitHostTempo();

    QLineEdit* tempoField() const { return tempoField_; }
    SettingsStringPopUp* timeSignaturePopUp() const { return timeSignature_; }
    QToolButton* infoButton() const { return info_; }
    bool isLoudnessInfoShown() const;
    const std::optional<QString>& purgedNotice() const { return purgedNotice_; }
    QLabel* purgedNoticeLabel() const { return noticeLabel_; }
    // The question before the built-in restriction takes installed units out
    // of the chains, while it is open.
    QMessageBox* purgeQuestion() const;

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void appleOnlyChanged(bool appleOnly);
    // True when switching on would take units out of the chains: the user is
    // asked, and a yes switches it on.
    bool askBeforePurging();
    void timeSignatureChanged(const std::string& value);
    void setPurgedNotice(std::optional<QString> notice);
    void toggleLoudnessInfo();

    QLineEdit* tempoField_;
    SettingsStringPopUp* timeSignature_ = nullptr;
    QToolButton* info_ = nullptr;
    QWidget* infoPopover_ = nullptr;
    QLabel* noticeLabel_ = nullptr;
    QPointer<QMessageBox> purgeQuestion_;
    std::optional<QString> purgedNotice_;
    std::optional<bool> seenAppleOnly_;
    std::optional<std::string> seenTimeSignature_;
};

}  // namespace tarvello
