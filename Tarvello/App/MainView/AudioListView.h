#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QtCore/QPointer>
#include <QtWidgets/QMenu>
#include <QtWidgets/QWidget>

#include "Tarvello/App/State/AppStateRecords.h"

class QListView;
class QStackedLayout;

namespace tarvello {

class AppState;
class AudioListModel;
class StackDwellDropModifier;

// The audio column of the drop zone: preparation rows, then the audio files
// the search keeps, or a placeholder when there is nothing to list. Clicks
// become selection changes of the application state; in matching mode a
// picture dragged onto a row is assigned to that row's file.
class AudioListView : public QWidget {
    Q_OBJECT
public:
    using PreviewSelect = std::function<void(const std::filesystem::path&)>;
    // Builds the context menu of an audio row (the selection's when the row is selected).
    using MenuBuilder = std::function<void(QMenu& menu, const std::filesystem::path& url)>;

    explicit AudioListView(AppState& state, QWidget* parent = nullptr);

    void setOnAudioPreviewSelect(PreviewSelect select) { onAudioPreviewSelect_ = std::move(select); }
    using AdditionalPreviewSelect = std::function<void(const AdditionalTrackRef&)>;
    void setOnAdditionalPreviewSelect(AdditionalPreviewSelect select) { onAdditionalPreviewSelect_ = std::move(select); }
    void setMenuBuilder(MenuBuilder builder) { menuBuilder_ = std::move(builder); }
    // The drop zone around the list. Once the list holds a drag, the drag's
    // events stay with it wherever the pointer goes; those over no row that
    // takes them (enter, move, leave, drop) go on here, so a drag of files that
    // crosses a row still lands on the zone.
    using OuterFileDrop = std::function<void(QEvent&)>;
    void setOuterFileDrop(OuterFileDrop outer) { outerFileDrop_ = std::move(outer); }

    // Scrolls the least that shows the row of `audioURL`, one main-loop turn
    // later; a newer request cancels an older one. None asks for nothing.
    void requestReveal(const std::optional<std::filesystem::path>& audioURL);

    bool showsPlaceholder() const;
    QString placeholderText() const;
    QListView* listView() const { return list_; }
    AudioListModel& model() const { return *model_; }
    // Where a row is drawn, in the list viewport's coordinates.
    QRect rowRect(int row) const;
    std::optional<std::filesystem::path> dropTargetAudioURL() const { return dropTargetAudioURL_; }
    // The menu of the last context click, while it is open.
    QMenu* openMenu() const { return openMenu_; }

    // The row's click and context click, as the mouse gives them.
    void clickRow(int row, Qt::KeyboardModifiers modifiers);
    void contextClickRow(int row, QPoint globalPosition);

    // A drop of match payloads on the row; true when a picture was assigned.
    bool dropPictureOnRow(int row, const std::vector<std::string>& payloads);
    bool inMatchingMode() const;
    // The drop target of the main rows' stacks.
    StackDwellDropModifier& stackDrop() const { return *stackDrop_; }
    // Where a file's main row is drawn in the list's coordinates, while it is in view.
    std::optional<QRect> mainRowRect(const std::filesystem::path& url) const;
    // The help shown at `position` (viewport coordinates) over the row.
    QString toolTipAt(int row, QPoint position) const;

private:
    friend class AudioRowList;
    void updateMode();

    AppState& state_;
    AudioListModel* model_;
    QStackedLayout* stack_;
    QWidget* placeholder_;
    QListView* list_;
    PreviewSelect onAudioPreviewSelect_;
    AdditionalPreviewSelect onAdditionalPreviewSelect_;
    StackDwellDropModifier* stackDrop_ = nullptr;
    MenuBuilder menuBuilder_;
    OuterFileDrop outerFileDrop_;
    std::optional<std::filesystem::path> dropTargetAudioURL_;
    std::uint64_t revealGeneration_ = 0;
    QPointer<QMenu> openMenu_;
};

}  // namespace tarvello
