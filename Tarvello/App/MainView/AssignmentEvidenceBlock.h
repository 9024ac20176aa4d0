#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtCore/QStringList>

#include "Tarvello/App/MainView/LazyKeyedColumn.h"
#include "Tarvello/Matching/MatchDataModel.h"

class QLabel;
class QMenu;

namespace tarvello {

class AppState;
class MatchEvidenceView;

// What a head probe reported last; a new generation alone counts as new.
struct AssignmentHeadSample {
    std::uint64_t generation = 0;
    QRectF frame;
    friend bool operator==(const AssignmentHeadSample&, const AssignmentHeadSample&) = default;
};

// One assignment of the inspector: both names and the evidence lines, with
// show, unassign and copy. The block the inspector scrolls to measures its
// head (names and the first evidence line) in the scroll content and
// reports it, tagged with the navigation's generation.
class AssignmentEvidenceBlock : public LazyColumnRow {
    Q_OBJECT
public:
    struct Fields {
        MatchPair pair;
        std::vector<MatchEvidence> evidence;
        bool isSelected = false;
        bool isPrimary = false;
        std::uint64_t measurementGeneration = 0;
        std::function<void(const QRectF&)> onHead;
        std::function<void()> onHeadGone;
    };
    // `content` is the scroll content the head is measured in.
    AssignmentEvidenceBlock(AppState& state, Fields fields, QPointer<QWidget> content, QWidget* parent);

    const Fields& fields() const { return fields_; }
    double headHeight() const { return headHeight_; }
    const std::optional<AssignmentHeadSample>& lastSample() const { return lastSample_; }

    // The navigation moved its target or generation; no rebuild needed.
    void setPrimary(bool primary, std::uint64_t generation, std::function<void(const QRectF&)> onHead,
                    std::function<void()> onHeadGone);
    void reportHead();

    // The actions assistive technology offers, in the menu's order: show the
    // audio, unassign, copy; each named by its localization key.
    static QStringList accessibleActionNames();

    void showAudio();
    void unassignPair();
    void copyEvidence();
    bool canUnassign() const;
    QMenu* makeContextMenu();

    void rowPlaced() override { reportHead(); }
    void rowDisappeared() override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void measureHeadHeight();

    AppState& state_;
    Fields fields_;
    QPointer<QWidget> content_;
    QWidget* head_ = nullptr;
    QLabel* audioName_ = nullptr;
    MatchEvidenceView* evidenceView_ = nullptr;
    double headHeight_ = 0;
    std::optional<AssignmentHeadSample> lastSample_;
};

}  // namespace tarvello
