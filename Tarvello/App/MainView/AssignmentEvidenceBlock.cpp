/*
 * Stacks the two names over the evidence lines and, while the block is primary, keeps the scroller
 * told where the top of that stack lies. Moves, resizes, row placement and the evidence view's
 * callback lead to reportHead(), which sends a frame only when it differs from the last one sent.
 * Measuring and reporting call each other, and the stored head height is what ends that round. The
 * context menu and the accessible actions run the same three commands, and unassign and copy check
 * the shared AppState again when they run.
 */
#include "Tarvello/App/MainView/AssignmentEvidenceBlock.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QAccessible>
#include <QtGui/QClipboard>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>
#include <QtWidgets/QAccessibleWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/MainView/InspectorWidgets.h"
#include "Tarvello/App/MainView/MatchEvidenceView.h"
#include "Tarvello/App/MainView/PanelFileRow.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/FocusNotifications.h"

namespace tarvello {

namespace {

// An empty appearance compares unequal to dark, so it gets the deeper blue.
QColor matchHighlightColor(std::optional<Appearance> appearance) {
    return appearance == Appearance::dark ? QColor(136, 169, 211) : QColor(40, 104, 178);
}

// The audio name, with the selection's tint behind the text alone.
class SelectableName : public InspectorLabel {
public:
    SelectableName(const QString& text, bool selected, QWidget* parent)
        : InspectorLabel(text, InspectorFont::captionSemibold, DesignSystem::ink(), true, parent), selected_(selected) {}
    bool selected_;

protected:
    void paintEvent(QPaintEvent* event) override {
        if (selected_) {
            QPainter painter(this);
            // Measures the wrapped text within the label, so a short name in a wide label is
            // tinted as far as its words reach.
            const QRectF used = QFontMetricsF(font()).boundingRect(QRectF(contentsRect()), Qt::TextWordWrap, text());
            painter.fillRect(used, withOpacity(matchHighlightColor(appearanceFor(this)), 0.26));
        }
        // The label draws after the tint; the other way round the translucent fill would lie over
        // the letters.
        InspectorLabel::paintEvent(event);
    }
};

// The block as one element holding its names and evidence lines: selected
// while its audio is, with the menu's three commands as actions of its own.
// Unassign is never withheld here; it does nothing where the menu disables it.
class AssignmentEvidenceAccessible : public QAccessibleWidget {
public:
    explicit AssignmentEvidenceAccessible(AssignmentEvidenceBlock* block)
        : QAccessibleWidget(block, QAccessible::Grouping) {}
    AssignmentEvidenceBlock* block() const { return static_cast<AssignmentEvidenceBlock*>(widget()); }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        if (block()->fields().isSelected) state.selected = true;
        return state;
    }
    QStringList actionNames() const override { return AssignmentEvidenceBlock::accessibleActionNames(); }
    // The action names double as localization keys, so the block's own names are looked up
    // directly and others go to the base class.
    QString localizedActionName(const QString& name) const override {
        if (AssignmentEvidenceBlock::accessibleActionNames().contains(name))
            return QString::fromStdString(localized(name.toStdString()));
        return QAccessibleWidget::localizedActionName(name);
    }
    QString localizedActionDescription(const QString& name) const override { return localizedActionName(name); }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    // Picks the command by position, so the order in accessibleActionNames() is a contract:
    // swapping two entries there would run the wrong command here. An unknown name does nothing.
    void doAction(const QString& name) override {
        const QStringList names = AssignmentEvidenceBlock::accessibleActionNames();
        if (name == names[0]) block()->showAudio();
        else if (name == names[1]) block()->unassignPair();
        else if (name == names[2]) block()->copyEvidence();
    }
};

// The class name is compared with its namespace. Null tells Qt that this factory has no interface
// for the object.
QAccessibleInterface* assignmentEvidenceAccessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("tarvello::AssignmentEvidenceBlock") && object->isWidgetType())
        return new AssignmentEvidenceAccessible(static_cast<AssignmentEvidenceBlock*>(object));
    return nullptr;
}

}  // namespace

QStringList AssignmentEvidenceBlock::accessibleActionNames() {
    return {QStringLiteral("match.evidence.showAudio"), QStringLiteral("match.evidence.unassignPair"),
            QStringLiteral("match.evidence.copy")};
}

AssignmentEvidenceBlock::AssignmentEvidenceBlock(AppState& state, Fields fields, QPointer<QWidget> content,
                                                 QWidget* parent)
    : LazyColumnRow(parent), state_(state), fields_(std::move(fields)), content_(std::move(content)) {
    // The static's initialiser runs for the first block built and not again, so the factory is
    // installed once however many blocks follow.
    static const bool accessibleInstalled = [] {
        QAccessible::installFactory(assignmentEvidenceAccessibleFactory);
        return true;
    }();
    (void)accessibleInstalled;
    setObjectName(QStringLiteral("match.assignment.evidence"));
    setAccessibleName(shownFileName(fields_.pair.audioURL) + QStringLiteral(", ") + shownFileName(fields_.pair.videoURL));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    // The names get a widget of their own, so measureHeadHeight() can ask for their joint height
    // without the evidence lines.
    head_ = new QWidget(this);
    auto* names = new QVBoxLayout(head_);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(4);
    audioName_ = new SelectableName(shownFileName(fields_.pair.audioURL), fields_.isSelected, head_);
    names->addWidget(audioName_);
    names->addWidget(new InspectorLabel(shownFileName(fields_.pair.videoURL), InspectorFont::caption,
                                        DesignSystem::ink(), true, head_));
    column->addWidget(head_);
    // The first evidence line is part of the head, so the view's callback measures again. The weak
    // pointer turns a call after the block's end into nothing.
    QPointer<AssignmentEvidenceBlock> self(this);
    evidenceView_ = new MatchEvidenceView(fields_.evidence, QPointer<QWidget>(this),
                                          [self](const QRectF&) {
                                              if (self) self->measureHeadHeight();
                                          },
                                          this);
    column->addWidget(evidenceView_);
}

// Finds how far the head reaches down from the block's top and reports when that changed. A block
// that is not primary skips this; setPrimary() measures once it becomes so.
void AssignmentEvidenceBlock::measureHeadHeight() {
    if (!fields_.isPrimary) return;
    double height = 0;
    if (fields_.evidence.empty() || evidenceView_->rows().empty()) {
        // Both names, at the block's width, whether laid out yet or not.
        height = head_->hasHeightForWidth() ? head_->heightForWidth(width()) : head_->sizeHint().height();
    } else {
        MatchEvidenceRow* first = evidenceView_->rows().front();
        // The row gives the frame in its own coordinates; adding the row's position makes top()
        // count from the block's top edge.
        const QRectF detail = first->detailFrame().translated(first->mapTo(this, QPoint(0, 0)));
        const QFontMetricsF metrics(inspectorFont(font(), InspectorFont::caption2));
        // One text line, rounded up: ascent 9.2, descent 2.6 and leading 0 give 12. A detail at
        // top 40 and 30 high ends the head at 40 + 12 = 52; one only 8 high ends it at 48.
        const double line = std::ceil(metrics.ascent() + metrics.descent() + metrics.leading());
        height = detail.top() + std::min(line, detail.height());
    }
    if (height != headHeight_) {
        // Stored before reporting, because reportHead() measures again while the height is zero;
        // the other order would send the two calls round in circles.
        headHeight_ = height;
        reportHead();
    }
}

void AssignmentEvidenceBlock::reportHead() {
    if (!fields_.isPrimary || !content_ || !isVisible()) return;
    if (layout()) layout()->activate();
    if (headHeight_ <= 0) {
        const double before = headHeight_;
        measureHeadHeight();
        if (headHeight_ != before) return;  // measuring reported already
    }
    const QPoint origin = mapTo(content_.data(), QPoint(0, 0));
    // The head is cut to the block's own height: 52 in a block 48 high is reported as 48.
    const AssignmentHeadSample sample{fields_.measurementGeneration,
                                      QRectF(origin.x(), origin.y(), width(), std::min<double>(headHeight_, height()))};
    // The same frame sent twice under generation 4 is dropped the second time, but goes out again
    // under generation 5. An empty head is not recorded either, so a later call can still report.
    if (lastSample_ == sample || !(sample.frame.height() > 0)) return;
    // Recorded before the callback, so a reportHead() set off from inside onHead does not send the
    // same sample again.
    lastSample_ = sample;
    if (fields_.onHead) fields_.onHead(sample.frame);
}

void AssignmentEvidenceBlock::setPrimary(bool primary, std::uint64_t generation,
                                         std::function<void(const QRectF&)> onHead, std::function<void()> onHeadGone) {
    const bool was = fields_.isPrimary;
    // The old callback runs while fields_ still holds it; the moves below replace it.
    if (was && !primary && fields_.onHeadGone) fields_.onHeadGone();
    fields_.isPrimary = primary;
    fields_.measurementGeneration = generation;
    fields_.onHead = std::move(onHead);
    fields_.onHeadGone = std::move(onHeadGone);
    if (!primary) {
        // With sample and height forgotten, a block made primary again reports afresh, even for
        // the same generation and place.
        lastSample_.reset();
        headHeight_ = 0;
        return;
    }
    // Measuring reports only a changed height. The second call covers a new generation at the old
    // height, and drops a sample just sent as equal.
    measureHeadHeight();
    reportHead();
}

void AssignmentEvidenceBlock::rowDisappeared() {
    // The flag is cleared after the callback, so a later setPrimary(false, ...) does not announce
    // the same loss twice.
    if (fields_.isPrimary && fields_.onHeadGone) fields_.onHeadGone();
    fields_.isPrimary = false;
}

void AssignmentEvidenceBlock::moveEvent(QMoveEvent* event) {
    LazyColumnRow::moveEvent(event);
    reportHead();
}

void AssignmentEvidenceBlock::resizeEvent(QResizeEvent* event) {
    LazyColumnRow::resizeEvent(event);
    // A new width can wrap the names differently, so the height comes first. The width is part of
    // the frame too, hence the report even when the height stayed.
    measureHeadHeight();
    reportHead();
}

void AssignmentEvidenceBlock::paintEvent(QPaintEvent* event) { LazyColumnRow::paintEvent(event); }

void AssignmentEvidenceBlock::showAudio() {
    FocusNotifications::center().post(focusDropZoneAudioLaneNotification, fields_.pair.audioURL);
}

bool AssignmentEvidenceBlock::canUnassign() const {
    return state_.isDeduzEzuruPairEditable(fields_.pair.audioURL, fields_.pair.videoURL);
}

void AssignmentEvidenceBlock::unassignPair() {
    // Asked again because the menu's enabled state dates from when it was built. The closure below
    // holds the state and a copy of the pair, so it does not depend on this block.
    if (!canUnassign()) return;
    AppState* state = &state_;
    const MatchPair pair = fields_.pair;
    state->performUndoable([state, pair] { state->unassignDeduzEzuruPair(pair.audioURL, pair.videoURL); });
}

void AssignmentEvidenceBlock::copyEvidence() {
    // If the pair is no longer assigned, or has no evidence in the current result, the clipboard
    // keeps what it had.
    if (!state_.assignmentEvidenceIndex().allPairs.contains(fields_.pair)) return;
    const auto& result = state_.deduzEzuruResult();
    if (!result) return;
    const auto found = result->pairEvidence.find(fields_.pair);
    if (found == result->pairEvidence.end()) return;
    // Built from the current result, not from what this block was made with.
    QGuiApplication::clipboard()->setText(QString::fromStdString(assignmentEvidenceText(fields_.pair, found->second)));
}

QMenu* AssignmentEvidenceBlock::makeContextMenu() {
    auto* menu = new QMenu(this);
    QPointer<AssignmentEvidenceBlock> self(this);
    menu->addAction(QString::fromStdString(localized("match.evidence.showAudio")), [self] {
        if (self) self->showAudio();
    });
    QAction* unassign = menu->addAction(QString::fromStdString(localized("match.evidence.unassignPair")), [self] {
        if (self) self->unassignPair();
    });
    unassign->setEnabled(canUnassign());
    menu->addSeparator();
    menu->addAction(QString::fromStdString(localized("match.evidence.copy")), [self] {
        if (self) self->copyEvidence();
    });
    return menu;
}

void AssignmentEvidenceBlock::contextMenuEvent(QContextMenuEvent* event) {
    // popup() returns at once, so the menu has to outlive this method. It deletes itself on
    // closing; without that, each right click would leave one more menu attached to the block.
    QMenu* menu = makeContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

}  // namespace tarvello
