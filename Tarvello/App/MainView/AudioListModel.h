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
// application state once after any number of writes to a value it reads: at
// the next turn of the event loop, or at the first read before it. The rows
// themselves are drawn only when scrolled into view.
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
        // What an audio row's height is made of, and the height once measured.
        struct HeightFacts {
            bool isLoading = false;
            std::optional<VideoInfo> video;
            std::optional<AudioInfo> audio;
            bool matching = false;
            bool assigned = false;
            std::optional<MatchConfidence> confidence;
            bool sibling = false;
            bool origin = false;
            friend bool operator==(const HeightFacts&, const HeightFacts&) = default;
        };
        HeightFacts heightFacts;
        mutable std::optional<double> height;
    };

    // While the list view works on the rows it was told of (paints, lays out,
    // handles input), reads answer from those rows; a change waits for its turn.
    class ViewScope {
    public:
        explicit ViewScope(const AudioListModel& model) : model_(model) { ++model_.viewDepth_; }
        ~ViewScope() { --model_.viewDepth_; }
        ViewScope(const ViewScope&) = delete;
        ViewScope& operator=(const ViewScope&) = delete;

    private:
        const AudioListModel& model_;
    };

    explicit AudioListModel(AppState& state, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Every read below first brings the rows up to the state (see ViewScope).
    const Row& row(int index) const {
        settle();
        return rows_[static_cast<std::size_t>(index)];
    }
    const std::vector<Row>& rows() const {
        settle();
        return rows_;
    }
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

    // Rebuilds the rows now.
    void refresh();
    // Rebuilds the rows if a change waits.
    void settle() const;
    bool refreshPending() const { return refreshPending_; }
    // How many rows had their height measured since the list was made: a row
    // is measured again only when what it shows changed.
    std::uint64_t measuredRows() const { return measuredRows_; }
    // While true, the rows the model tells of changed in place: every other
    // row stays where it was laid out.
    bool changesInPlace() const { return inPlace_; }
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
    void scheduleRefresh(const QString& name);
    void refresh(bool filesOnly);
    // The row of a listed file, its height kept from `before` where its facts stayed.
    Row audioRow(const MediaFile& file, const Row* before, bool matching) const;
    // Makes again only the rows whose file changed, when the rows are the
    // files one to one; false, with nothing changed, when they are not.
    bool refreshInPlace();
    // Tells the view of the rows, each with what it showed before, that show other facts now.
    void announceChangedRows(const std::vector<std::pair<std::size_t, const Row*>>& changed);

    AppState& state_;
    std::vector<Row> rows_;
    std::vector<QMetaObject::Connection> boxConnections_;
    bool showMediaDetails_ = true;
    TimeDisplayMode timeMode_;
    std::string regionCode_;
    std::shared_ptr<void> settingsObservation_;
    std::set<std::filesystem::path> appeared_;
    bool refreshPending_ = false;
    // Only the listed files changed since the refresh was asked for.
    bool filesOnlyPending_ = false;
    bool refreshing_ = false;
    bool inPlace_ = false;
    mutable int viewDepth_ = 0;
    mutable std::uint64_t measuredRows_ = 0;
};

}  // namespace tarvello
