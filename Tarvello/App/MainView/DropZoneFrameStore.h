#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QtCore/QRectF>
#include <QtCore/QUuid>

namespace tarvello {

// Where each row and tile of the drop zone lies now, in the drop zone's own
// coordinates, so that a band tests rectangles without asking any widget.
// Rows report on every change; nothing observes the store, so reports never
// cause a repaint. Main thread only.
class DropZoneFrameStore {
public:
    using Path = std::filesystem::path;
    using Token = QUuid;

    // Registers or moves one reporter's frame for a file.
    void updateTile(const Token& token, const Path& url, const QRectF& frame);
    // Forgets the reporter's file frame, if any.
    void removeTile(const Token& token);
    // A reporter without a file: an area that never starts a band and is never selected.
    void updateInteraction(const Token& token, const QRectF& frame);
    void removeInteraction(const Token& token);
    // Makes the file's frames those of the reporters standing for it now.
    void rebuildFrames(const Path& url);

    // Every frame of each file; a file shown twice has two.
    const std::map<Path, std::vector<QRectF>>& frames() const { return frames_; }
    const std::vector<QRectF>& interactionFrames() const { return interactionFrames_; }
    const std::map<Path, std::set<Token>>& tokensByURL() const { return tokensByURL_; }

    // Whether a press at `point` lands on a row, a tile or an interaction area.
    bool covers(const QPointF& point) const;
    // The files with a frame crossing `band`.
    std::set<Path> filesCrossing(const QRectF& band) const;

private:
    struct TileFrame {
        Path url;
        QRectF frame;
    };

    std::map<Path, std::vector<QRectF>> frames_;
    std::vector<QRectF> interactionFrames_;
    std::map<Token, TileFrame> tileFrames_;
    std::map<Path, std::set<Token>> tokensByURL_;
    std::map<Token, QRectF> interaction_;
};

// One row's or tile's voice in the store, for as long as the row lives. With
// a file it reports the file's frame, without one an interaction area.
class DropZoneFrameReporter {
public:
    DropZoneFrameReporter(DropZoneFrameStore* store, std::optional<DropZoneFrameStore::Path> url);
    ~DropZoneFrameReporter();
    DropZoneFrameReporter(const DropZoneFrameReporter&) = delete;
    DropZoneFrameReporter& operator=(const DropZoneFrameReporter&) = delete;

    // The row now shows another file (or none); the next report moves the frame.
    void setURL(std::optional<DropZoneFrameStore::Path> url);
    const std::optional<DropZoneFrameStore::Path>& url() const { return url_; }
    void report(const QRectF& frame);
    void unregister();
    const DropZoneFrameStore::Token& token() const { return token_; }

private:
    DropZoneFrameStore* store_;
    std::optional<DropZoneFrameStore::Path> url_;
    DropZoneFrameStore::Token token_ = QUuid::createUuid();
};

}  // namespace tarvello
