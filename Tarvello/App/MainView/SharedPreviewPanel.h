#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <QtCore/QPointer>
#include <QtGui/QImage>
#include <QtWidgets/QWidget>

class QLabel;

namespace tarvello {

// What the preview window shows of one file: its name, a line of facts and a
// poster frame or a waveform. Made on a worker: it reads the file.
struct PreviewContent {
    std::string name;
    std::string facts;
    QImage picture;  // poster frame or waveform; null when neither could be made
    bool isWaveform = false;
};

// Reads `file` for the preview: never opens what is not a regular file, and
// never throws (an unreadable file gives its name and what could be learned).
PreviewContent makePreviewContent(const std::filesystem::path& file, std::stop_token stop = {});

// Tells those who play sound that a preview is about to open (the player stops).
class PreviewEvents : public QObject {
    Q_OBJECT
public:
    static PreviewEvents& instance();
Q_SIGNALS:
    void originalPreviewWillPlay();
};

// Whatever feeds the preview window: at most one at a time.
class PreviewPanelDataSource {
public:
    virtual ~PreviewPanelDataSource() = default;
    // The one file to show, or none.
    virtual std::optional<std::filesystem::path> previewItem() const = 0;
    // Whether this source will take over the window now.
    virtual bool acceptsPreviewPanelControl() const = 0;
    virtual void beginPreviewPanelControl() = 0;
    virtual void endPreviewPanelControl() = 0;
    // The QObject behind the source, so that the window notices when it goes.
    virtual QObject* previewPanelObject() = 0;
};

// The process's one preview window. It never takes focus: the list that
// drives it keeps the keyboard. It shows one file, made off the main thread,
// and plays nothing.
class SharedPreviewPanel : public QWidget {
    Q_OBJECT
public:
    // The window, made on first use.
    static SharedPreviewPanel& shared();
    // The window when it was made already.
    static SharedPreviewPanel* existing();

    PreviewPanelDataSource* dataSource() const;
    void setDataSource(PreviewPanelDataSource* source);

    // Asks the focused widget whether it takes over; a source that no longer
    // accepts gives the window up.
    void updateController();
    // Reads the item again from the source and remakes the content when the file changed.
    void reloadData();
    void refreshCurrentPreviewItem() { reloadData(); }
    void orderFront();
    void orderOut();

    // The file whose content is shown or being made; none when empty.
    const std::optional<std::filesystem::path>& shownFile() const { return shownFile_; }
    // The content once made for the shown file.
    const std::optional<PreviewContent>& content() const { return content_; }

Q_SIGNALS:
    void contentReady();

protected:
    bool event(QEvent* event) override;

private:
    SharedPreviewPanel();
    void present(const PreviewContent& content);

    PreviewPanelDataSource* source_ = nullptr;
    QPointer<QObject> sourceObject_;
    std::optional<std::filesystem::path> shownFile_;
    std::optional<PreviewContent> content_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<std::stop_source> loading_;
    QPointer<QWidget> keyWindow_;
    QLabel* name_;
    QLabel* facts_;
    QLabel* picture_;
};

// Lets go of the window for `source`: orders it out when it is visible and fed
// by `source`, then forgets `source`. Nothing when there is no window.
void releaseSharedPreviewPanel(PreviewPanelDataSource* source);

}  // namespace tarvello
