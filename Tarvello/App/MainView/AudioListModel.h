#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QAbstractListModel>
#include <QtCore/QPointer>
#include <QtCore/QUuid>

#include "Tarvello/App/MainView/MediaRowView.h"
#include "Tarvello/App/MainView/StackSumRows.h"
#include "Tarvello/App/Records/PreparationRows.h"

namespace tarvello {

class AppState;
class ProgressBox;

// The rows of the audio list: multi-mono preparations, then AAF imports, then
// every audio file the search keeps, in workspace order. Rebuilt from the
// application state whenever a value it reads changes; the rows themselves
// are drawn only when scrolled into view.
class AudioListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role { IdentityRole = Qt::UserRole + 1 };
    static constexpr double rowSpacing = 7;
    enum class RowKind { multiMono, aaf, audio, additional };

    struct Row {
        RowKind kind = RowKind::audio;
        QString identity;  // "multimono-preparing-<UUID>", "aaf-preparing-<UUID>", the file path, or main and track paths
        std::optional<MediaFile> file;  // the listed file, or a loading placeholder; none for an additional track
        QUuid preparationID;
        std::string basisname;
        std::string formatName;
        std::int64_t kanalzahl = 0;
        AAFImportPhase phase = AAFImportPhase::opening;
        double listenwert = 0;
        std::shared_ptr<ProgressBox> box;
        // An additional track: its stack entry, display name and place in its group.
        std::optional<AdditionalTrackRef> ref;
        std::string name;
        int indexInGroup = 0;
        int groupSize = 0;
        // A main row whose stack's tracks follow it directly.
        bool hasStack = false;
    };

    explicit AudioListModel(AppState& state, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    const Row& row(int index) const { return rows_[static_cast<std::size_t>(index)]; }
    const std::vector<Row>& rows() const { return rows_; }
    // Nothing to list: no audio file and no preparation (the search hides no placeholder).
    bool isEmpty() const;
    int indexOfAudio(const std::filesystem::path& url) const;
    int indexOfAdditional(const AdditionalTrackRef& ref) const;
    // The selection identity of an audio or additional-track row.
    std::optional<AudioEntryIdentity> entry(int index) const;
    // The look of an additional-track row now.
    StackAdditionalTracksGroup::Look additionalLook(int index, bool hovering) const;
    // Height of a row without the list's spacing, and the spacing below it.
    double rowHeight(int index) const;
    double spacingBelow(int index) const;

    // What the row at `index` shows now.
    MediaRowView rowView(int index, bool hovering) const;
    // What assistive technology reads for an audio row.
    std::string audioRowDescription(int index) const;
    // The detail text of a preparation row at a fraction.
    std::string preparationDetail(const Row& row, double fraction) const;
    std::string preparationHelp(const Row& row) const;
    // Percent of a fraction, halves away from zero.
    static std::int64_t percent(double fraction);

    void refresh();
    // An audio row came into view: its loudness is measured once, after this paint.
    void rowAppeared(int index);
    // Reads "display.showMediaDetails" and "display.timeMode" again.
    void reloadDisplaySettings();

Q_SIGNALS:
    // After every refresh: whether there is anything to list can change
    // while the rows the search leaves stay the same (none).
    void refreshed();

private:
    std::vector<Row> buildRows() const;
    void watchBoxes();

    AppState& state_;
    std::vector<Row> rows_;
    std::vector<QMetaObject::Connection> boxConnections_;
    bool showMediaDetails_ = true;
    TimeDisplayMode timeMode_;
    std::string regionCode_;
    std::shared_ptr<void> settingsObservation_;
    std::set<std::filesystem::path> appeared_;
};

}  // namespace tarvello
