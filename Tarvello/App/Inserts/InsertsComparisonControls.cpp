#include "Tarvello/App/Inserts/InsertsComparisonControls.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <QtCore/QSignalBlocker>
#include <QtGui/QActionGroup>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QPainterPath>
#include <QtGui/QPainter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Inserts/InsertsTextStyle.h"
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

namespace {


bool comparisonBusy(const InsertsStore& store) { return store.isApplyingAnyPreset && store.isApplyingAnyPreset(); }

bool storeComparisonReady(const InsertsStore& store) { return store.isComparisonReady && store.isComparisonReady(); }

}  // namespace

QPointer<PostInsertsPlayerController>& activePostInsertsPlayer() {
    static QPointer<PostInsertsPlayerController> player;
    return player;
}

void fillInsertsComparisonMenu(QMenu& menu, InsertsStore& store, PostInsertsPlayerController* player) {
    InsertsStore* s = &store;
    if (store.isBlind) {
        menu.addAction(uiText("inserts.compare.reveal"), [s] { s->endBlindComparison(); })
            ->setObjectName("inserts.compare.reveal");
    } else {
        QAction* blind = menu.addAction(uiText("inserts.compare.blindStart"), [s] { s->startBlindComparison(); });
        blind->setObjectName("inserts.compare.blindStart");
        blind->setEnabled(player && storeComparisonReady(store));
        const bool onB = store.workspace.selected == InsertsVariant::b;
        QAction* copy = menu.addAction(uiText(onB ? "inserts.compare.copyBToA" : "inserts.compare.copyAToB"),
                                       [s] { s->copySelectedToOther(); });
        copy->setObjectName(onB ? "inserts.compare.copyBToA" : "inserts.compare.copyAToB");
        copy->setEnabled(!comparisonBusy(store));
        menu.addSeparator();
        for (const InsertsVariant variant : {InsertsVariant::a, InsertsVariant::b}) {
            const char* key = variant == InsertsVariant::a ? "inserts.compare.keepA" : "inserts.compare.keepB";
            QAction* keep = menu.addAction(uiText(key), [s, variant] { s->keepVariant(variant); });
            keep->setObjectName(key);
            keep->setEnabled(!comparisonBusy(store));
        }
    }
    menu.addSeparator();
    if (player) {
        QPointer<PostInsertsPlayerController> p(player);
        QAction* automatic = menu.addAction(uiText("inserts.compare.auto"));
        automatic->setObjectName("inserts.compare.auto");
        automatic->setCheckable(true);
        automatic->setChecked(player->automaticComparison());
        automatic->setEnabled(player->isComparisonReady() && player->isPlaying());
        QObject::connect(automatic, &QAction::toggled, &menu, [p](bool on) { if (p) p->setAutomaticComparison(on); });
        QMenu* interval = menu.addMenu(uiText("inserts.compare.interval"));
        interval->setObjectName("inserts.compare.interval");
        auto* choices = new QActionGroup(interval);
        choices->setExclusive(true);
        for (double seconds : automaticComparisonIntervals) {
            QAction* option = interval->addAction(QString::fromStdString(
                localized(std::to_string(static_cast<long long>(seconds)) + " s")));
            option->setCheckable(true);
            option->setData(seconds);
            option->setChecked(player->automaticInterval() == seconds);
            choices->addAction(option);
            QObject::connect(option, &QAction::triggered, &menu, [p, seconds] { if (p) p->automaticInterval.set(seconds); });
        }
    }
    QAction* shortcut = menu.addAction(uiText("inserts.compare.shortcut"));
    shortcut->setObjectName("inserts.compare.shortcut");
    shortcut->setEnabled(false);
}

InsertsComparisonSwitch::InsertsComparisonSwitch(std::shared_ptr<InsertsStore> store, bool showsMenuButton,
                                                 bool borderedCreate, QWidget* parent)
    : QWidget(parent), store_(std::move(store)), showsMenuButton_(showsMenuButton) {
    setObjectName("inserts.compare.switch");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    create_ = new QPushButton("A/B");
    create_->setObjectName("inserts.compare.create");
    create_->setAccessibleName(uiText("inserts.compare.create"));
    create_->setFlat(!borderedCreate);
    if (borderedCreate) {
        create_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        create_->setMinimumSize(36, 24);
        create_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    connect(create_, &QPushButton::clicked, this, [this] { store_->createComparison(); });
    // The segmented picker: its label is read out, never drawn.
    segments_ = new QWidget;
    segments_->setObjectName("inserts.compare.variant");
    segments_->setAccessibleName(uiText("inserts.compare.variant"));
    segments_->setToolTip(uiText("inserts.compare.switchHelp"));
    segments_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* pair = new QHBoxLayout(segments_);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(0);
    first_ = new QPushButton;
    second_ = new QPushButton;
    for (QPushButton* segment : {first_, second_}) {
        segment->setCheckable(true);
        segment->setAutoExclusive(false);
        segment->setMinimumWidth(28);
        segment->setFixedHeight(22);
        segment->setToolTip(uiText("inserts.compare.switchHelp"));
        QFont small = segment->font();
        small.setPixelSize(11);
        segment->setFont(small);
        pair->addWidget(segment);
    }
    first_->setObjectName("inserts.compare.segment.0");
    second_->setObjectName("inserts.compare.segment.1");
    // Blind and swapped, the first segment is chain B.
    auto variantAt = [this](int index) {
        const bool swapped = store_->isBlind && store_->blindSwapped;
        return (index == 0) != swapped ? InsertsVariant::a : InsertsVariant::b;
    };
    // Toggled, not clicked: a screen reader's toggle action changes the check without a click.
    connect(first_, &QPushButton::toggled, this, [this, variantAt] { store_->selectVariant(variantAt(0), true); refresh(); });
    connect(second_, &QPushButton::toggled, this, [this, variantAt] { store_->selectVariant(variantAt(1), true); refresh(); });
    menu_ = new QToolButton;
    menu_->setObjectName("inserts.compare.menu");
    menu_->setAccessibleName(uiText("inserts.compare.menu"));
    menu_->setText("…");
    menu_->setAutoRaise(true);
    menu_->setFixedSize(24, 22);
    connect(menu_, &QToolButton::clicked, this, [this] { popupMenu(menu_->mapToGlobal(QPoint(0, menu_->height()))); });
    if (borderedCreate) row->addWidget(create_, 1);
    else row->addWidget(create_, 0, Qt::AlignTrailing | Qt::AlignVCenter);
    row->addWidget(segments_, 0, Qt::AlignVCenter);
    row->addWidget(menu_, 0, Qt::AlignVCenter);
    setFixedHeight(24);
    observation_ = store_->observe([this] { refresh(); });
    refresh();
}

void InsertsComparisonSwitch::refresh() {
    const bool hasB = store_->workspace.b.has_value();
    const bool isBusy = comparisonBusy(*store_);
    create_->setVisible(!hasB);
    create_->setEnabled(!isBusy);
    create_->setToolTip(uiText(isBusy ? "inserts.compare.stateBusy" : "inserts.compare.create"));
    segments_->setVisible(hasB);
    menu_->setVisible(hasB && showsMenuButton_);
    if (!hasB) return;
    const bool swapped = store_->isBlind && store_->blindSwapped;
    const InsertsVariant firstVariant = swapped ? InsertsVariant::b : InsertsVariant::a;
    const InsertsVariant secondVariant = swapped ? InsertsVariant::a : InsertsVariant::b;
    // A lone letter tells a screen reader's listener little: each reads as the chain it plays.
    for (auto [segment, variant] : {std::pair{first_, firstVariant}, std::pair{second_, secondVariant}}) {
        const std::string label = store_->displayLabel(variant);
        segment->setText(QString::fromStdString(label));
        segment->setAccessibleName(QString::fromStdString(localizedFormat("inserts.compare.variantNamed", {label})));
    }
    const QSignalBlocker quietFirst(first_), quietSecond(second_);
    first_->setChecked(store_->workspace.selected == firstVariant);
    second_->setChecked(store_->workspace.selected == secondVariant);
}

QMenu* InsertsComparisonSwitch::popupMenu(const QPoint& globalPosition) {
    if (!store_->workspace.b) return nullptr;
    // Built for the state now; it goes when it closes.
    auto* menu = new QMenu(this);
    menu->setObjectName("inserts.compare.menuContent");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillInsertsComparisonMenu(*menu, *store_, activePostInsertsPlayer().data());
    menu->popup(globalPosition);
    return menu;
}

bool InsertsComparisonSwitch::event(QEvent* event) {
    // An editor's preset load tells nobody when it ends: look again whenever
    // the switch is shown or the pointer comes to it.
    if (event->type() == QEvent::Show || event->type() == QEvent::Enter) refresh();
    return QWidget::event(event);
}

void InsertsComparisonSwitch::contextMenuEvent(QContextMenuEvent* event) {
    if (popupMenu(event->globalPos())) event->accept();
}

InsertsBlindPlaceholder::InsertsBlindPlaceholder(std::shared_ptr<InsertsStore> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
    setObjectName("inserts.compare.blind");
    setAccessibleName(uiText("inserts.compare.blindActive"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(12);
    stack->addStretch();
    auto* ear = new InsertsEarSymbol;
    stack->addWidget(ear, 0, Qt::AlignHCenter);
    auto* message = new InsertsInkLabel(uiText("inserts.compare.blindActive"), InsertsTextStyle::callout,
                                        DesignSystem::ink());
    message->setObjectName("inserts.compare.blindActive");
    message->setAlignment(Qt::AlignCenter);
    message->setWordWrap(true);
    stack->addWidget(message);
    auto* reveal = new QPushButton(uiText("inserts.compare.reveal"));
    reveal->setObjectName("inserts.compare.reveal");
    connect(reveal, &QPushButton::clicked, this, [this] { store_->endBlindComparison(); });
    stack->addWidget(reveal, 0, Qt::AlignHCenter);
    stack->addStretch();
}

void InsertsBlindPlaceholder::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(DesignSystem::paper(), this));
}

InsertsEarSymbol::InsertsEarSymbol(QWidget* parent) : QWidget(parent) {
    setObjectName("inserts.compare.ear");
    // As tall as a line of the title-2 text.
    const int size = QFontMetrics(insertsTextFont(font(), InsertsTextStyle::title2)).height();
    setFixedSize(size, size);
}

void InsertsEarSymbol::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = std::min(width(), height());
    painter.translate((width() - s) / 2, (height() - s) / 2);
    painter.scale(s / 20.0, s / 20.0);
    painter.setPen(QPen(resolve(DesignSystem::secondaryInk(), this), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    // The outer rim, then the inner fold.
    QPainterPath rim;
    rim.moveTo(6, 7.5);
    rim.cubicTo(6, 3.5, 9, 1.5, 11.5, 1.5);
    rim.cubicTo(14.5, 1.5, 16.5, 4, 16.5, 7);
    rim.cubicTo(16.5, 10.5, 13, 11.5, 12.5, 14.5);
    rim.cubicTo(12, 17.5, 10.5, 18.5, 8.5, 18.5);
    rim.cubicTo(7, 18.5, 6, 17.5, 5.5, 16.5);
    painter.drawPath(rim);
    QPainterPath fold;
    fold.moveTo(9, 8);
    fold.cubicTo(9, 5.5, 10.5, 4.5, 11.5, 4.5);
    fold.cubicTo(13, 4.5, 14, 5.5, 14, 7);
    fold.cubicTo(14, 8.5, 12.5, 9, 11.5, 10);
    painter.drawPath(fold);
}

}  // namespace tarvello
