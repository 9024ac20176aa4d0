#include "Tarvello/App/Inserts/InsertsComparisonControls.h"
#include "Tarvello/App/Primitives/UiText.h"

#include <QtGui/QContextMenuEvent>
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
#include "Tarvello/App/Player/PostInsertsPlayerController.h"
#include "Tarvello/Inserts/InsertsStore.h"

namespace tarvello {

namespace {


bool busy(const InsertsStore& store) { return store.isApplyingAnyPreset && store.isApplyingAnyPreset(); }

bool comparisonReady(const InsertsStore& store) { return store.isComparisonReady && store.isComparisonReady(); }

}  // namespace

QPointer<PostInsertsPlayerController>& activePostInsertsPlayer() {
    static QPointer<PostInsertsPlayerController> player;
    return player;
}

void fillInsertsComparisonMenu(QMenu& menu, InsertsStore& store, PostInsertsPlayerController* player) {
    InsertsStore* s = &store;
    if (store.isBlind) {
        menu.addAction(uiText("inserts.compare.reveal"), [s] { s->endBlindComparison(); });
    } else {
        QAction* blind = menu.addAction(uiText("inserts.compare.blindStart"), [s] { s->startBlindComparison(); });
        blind->setEnabled(player && comparisonReady(store));
        const bool onB = store.workspace.selected == InsertsVariant::b;
        QAction* copy = menu.addAction(uiText(onB ? "inserts.compare.copyBToA" : "inserts.compare.copyAToB"),
                                       [s] { s->copySelectedToOther(); });
        copy->setEnabled(!busy(store));
        menu.addSeparator();
        menu.addAction(uiText("inserts.compare.keepA"), [s] { s->keepVariant(InsertsVariant::a); })->setEnabled(!busy(store));
        menu.addAction(uiText("inserts.compare.keepB"), [s] { s->keepVariant(InsertsVariant::b); })->setEnabled(!busy(store));
    }
    menu.addSeparator();
    if (player) {
        QPointer<PostInsertsPlayerController> p(player);
        QAction* automatic = menu.addAction(uiText("inserts.compare.auto"));
        automatic->setCheckable(true);
        automatic->setChecked(player->automaticComparison());
        automatic->setEnabled(player->isComparisonReady() && player->isPlaying());
        QObject::connect(automatic, &QAction::toggled, &menu, [p](bool on) { if (p) p->setAutomaticComparison(on); });
        QMenu* interval = menu.addMenu(uiText("inserts.compare.interval"));
        for (double seconds : automaticComparisonIntervals) {
            QAction* option = interval->addAction(QString::fromStdString(
                localized(std::to_string(static_cast<long long>(seconds)) + " s")));
            option->setCheckable(true);
            option->setChecked(player->automaticInterval() == seconds);
            QObject::connect(option, &QAction::triggered, &menu, [p, seconds] { if (p) p->automaticInterval.set(seconds); });
        }
    }
    menu.addAction(uiText("inserts.compare.shortcut"))->setEnabled(false);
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
    create_->setMinimumWidth(36);
    connect(create_, &QPushButton::clicked, this, [this] { store_->createComparison(); });
    first_ = new QPushButton;
    second_ = new QPushButton;
    for (QPushButton* segment : {first_, second_}) {
        segment->setCheckable(true);
        segment->setAutoExclusive(false);
        segment->setMinimumWidth(28);
        segment->setToolTip(uiText("inserts.compare.switchHelp"));
    }
    first_->setObjectName("inserts.compare.segment.0");
    second_->setObjectName("inserts.compare.segment.1");
    // Blind and swapped, the first segment is chain B.
    auto variantAt = [this](int index) {
        const bool swapped = store_->isBlind && store_->blindSwapped;
        return (index == 0) != swapped ? InsertsVariant::a : InsertsVariant::b;
    };
    connect(first_, &QPushButton::clicked, this, [this, variantAt] { store_->selectVariant(variantAt(0), true); refresh(); });
    connect(second_, &QPushButton::clicked, this, [this, variantAt] { store_->selectVariant(variantAt(1), true); refresh(); });
    menu_ = new QToolButton;
    menu_->setObjectName("inserts.compare.menu");
    menu_->setAccessibleName(uiText("inserts.compare.menu"));
    menu_->setText("…");
    menu_->setAutoRaise(true);
    menu_->setFixedSize(24, 22);
    connect(menu_, &QToolButton::clicked, this, [this] {
        QMenu menu;
        fillInsertsComparisonMenu(menu, *store_, activePostInsertsPlayer().data());
        menu.exec(menu_->mapToGlobal(QPoint(0, menu_->height())));
    });
    row->addWidget(create_);
    row->addWidget(first_);
    row->addWidget(second_);
    row->addWidget(menu_);
    setFixedHeight(24);
    observation_ = store_->observe([this] { refresh(); });
    refresh();
}

void InsertsComparisonSwitch::refresh() {
    const bool hasB = store_->workspace.b.has_value();
    const bool isBusy = busy(*store_);
    create_->setVisible(!hasB);
    create_->setEnabled(!isBusy);
    create_->setToolTip(uiText(isBusy ? "inserts.compare.stateBusy" : "inserts.compare.create"));
    first_->setVisible(hasB);
    second_->setVisible(hasB);
    menu_->setVisible(hasB && showsMenuButton_);
    if (!hasB) return;
    const bool swapped = store_->isBlind && store_->blindSwapped;
    const InsertsVariant firstVariant = swapped ? InsertsVariant::b : InsertsVariant::a;
    const InsertsVariant secondVariant = swapped ? InsertsVariant::a : InsertsVariant::b;
    first_->setText(QString::fromStdString(store_->displayLabel(firstVariant)));
    second_->setText(QString::fromStdString(store_->displayLabel(secondVariant)));
    first_->setChecked(store_->workspace.selected == firstVariant);
    second_->setChecked(store_->workspace.selected == secondVariant);
}

void InsertsComparisonSwitch::contextMenuEvent(QContextMenuEvent* event) {
    if (!store_->workspace.b) return;
    QMenu menu;
    fillInsertsComparisonMenu(menu, *store_, activePostInsertsPlayer().data());
    menu.exec(event->globalPos());
}

InsertsBlindPlaceholder::InsertsBlindPlaceholder(std::shared_ptr<InsertsStore> store, QWidget* parent)
    : QWidget(parent), store_(std::move(store)) {
    setObjectName("inserts.compare.blind");
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(12);
    stack->addStretch();
    auto* message = new QLabel(uiText("inserts.compare.blindActive"));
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

}  // namespace tarvello
