#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QtCore/QLocale>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

class QVBoxLayout;
class QHBoxLayout;

namespace tarvello {

class PlumageField;

// The tempo text of the host's routing settings, in `locale`, without grouping.
QString hostTempoText(double beatsPerMinute, const QLocale& locale);

// A settings pane: stacks section titles, groups and footnotes with an 8-point
// margin, takes its ideal height and reports it whenever it changes, so the
// settings window can size itself to the selected pane.
class SettingsTabLayout : public QWidget {
public:
    explicit SettingsTabLayout(QWidget* parent = nullptr);

    void addWidget(QWidget* widget);
    // None until the pane was first laid out.
    std::optional<int> measuredHeight() const { return measuredHeight_; }
    std::function<void(std::optional<int>)> onHeightChanged;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void measure();

    QVBoxLayout* stack_;
    std::optional<int> measuredHeight_;
};

class SettingsSectionTitle : public QLabel {
public:
    SettingsSectionTitle(std::string key, bool addsTopSpacing, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;
};

// One line of a group: its content left to right, 8 points apart.
class SettingsRow : public QWidget {
public:
    explicit SettingsRow(QWidget* parent = nullptr);

    QHBoxLayout* content() const { return content_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    QHBoxLayout* content_;
};

// The hairline between neighbouring rows, starting where the row content starts.
class SettingsRowDivider : public QWidget {
public:
    explicit SettingsRowDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A card of rows; a divider is put between neighbouring rows.
class SettingsGroup : public QWidget {
public:
    explicit SettingsGroup(bool magicAura = false, QWidget* parent = nullptr);

    void addRow(SettingsRow* row);
    bool magicAura() const { return magicAura_; }
    // The highlighted group's moving background; none for a plain group.
    PlumageField* plumage() const { return plumage_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    bool magicAura_;
    PlumageField* plumage_ = nullptr;
    QVBoxLayout* rows_;
    int rowCount_ = 0;
};

// The note under a group. With `reservedLines` the text takes exactly that
// many lines, even when shorter; without, it wraps freely.
class SettingsFootnote : public QLabel {
public:
    SettingsFootnote(std::string key, std::optional<int> reservedLines = std::nullopt, QWidget* parent = nullptr);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyReservedLines();

    std::optional<int> reservedLines_;
};

}  // namespace tarvello
