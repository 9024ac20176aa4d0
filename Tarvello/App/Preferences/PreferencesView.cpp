#include "Tarvello/App/Preferences/PreferencesView.h"

#include <algorithm>

#include <QtCore/QDirIterator>
#include <QtCore/QEvent>
#include <QtCore/QStandardPaths>
#include <QtCore/QVariantAnimation>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtGui/QShortcut>
#include <QtGui/QWindow>
#include <QtSvg/QSvgRenderer>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStyleOptionTab>
#include <QtWidgets/QStylePainter>
#include <QtWidgets/QTabBar>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/Palette.h"
#include "Tarvello/App/Geometry/AuxiliaryWindowFrame.h"
#include "Tarvello/App/Preferences/AAFPane.h"
#include "Tarvello/App/Preferences/AutomationPane.h"
#include "Tarvello/App/Preferences/ChecksPane.h"
#include "Tarvello/App/Preferences/DisplayPane.h"
#include "Tarvello/App/Preferences/GeneralPane.h"
#include "Tarvello/App/Preferences/RoutingPane.h"
#include "Tarvello/App/Preferences/SavingPane.h"
#include "Tarvello/App/Preferences/TagsPane.h"
#include "Tarvello/App/Preferences/VadeziPane.h"

namespace tarvello {

namespace {
// The standard spring (0.3 s, critically damped) settles in about this time.
constexpr int resizeMilliseconds = 300;

// The symbolic drawing of a desktop icon, read from the icon folders and
// tinted with `ink`, so it follows light and dark. It is not looked up
// through the icon theme, whose cache outlives a torn-down application.
QIcon tintedTabIcon(const char* name, const QColor& ink) {
    const QString file = QString::fromLatin1(name) + QStringLiteral("-symbolic.svg");
    for (const QString& theme : {QStringLiteral("Adwaita"), QStringLiteral("hicolor")}) {
        const QStringList roots = QStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                            QStringLiteral("icons/") + theme + QStringLiteral("/scalable"),
                                                            QStandardPaths::LocateDirectory);
        for (const QString& root : roots) {
            QDirIterator found(root, {file}, QDir::Files, QDirIterator::Subdirectories);
            if (!found.hasNext()) continue;
            QSvgRenderer drawing(found.next());
            if (!drawing.isValid()) continue;
            QPixmap pixmap(32, 32);
            pixmap.fill(Qt::transparent);
            QPainter painter(&pixmap);
            drawing.render(&painter);
            painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
            painter.fillRect(pixmap.rect(), ink);
            painter.end();
            return QIcon(pixmap);
        }
    }
    return {};
}

// Tabs as a settings window shows them: the symbol above its label, so that
// all nine fit the window's width in either language.
class PreferencesTabBar : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    QSize tabSizeHint(int index) const override {
        const QFontMetrics metrics(font());
        const int textWidth = metrics.horizontalAdvance(tabText(index));
        return QSize(std::max(textWidth, iconSize().width()) + 2 * horizontalPadding,
                     iconSize().height() + gap + metrics.height() + 2 * verticalPadding);
    }
    QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }

    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        for (int index = 0; index < count(); ++index) {
            QStyleOptionTab option;
            initStyleOption(&option, index);
            painter.drawControl(QStyle::CE_TabBarTabShape, option);
            const QRect area = option.rect.adjusted(horizontalPadding, verticalPadding, -horizontalPadding, -verticalPadding);
            const QRect iconArea(area.center().x() - iconSize().width() / 2, area.top(), iconSize().width(),
                                 iconSize().height());
            tabIcon(index).paint(&painter, iconArea, Qt::AlignCenter,
                                 isTabEnabled(index) ? QIcon::Normal : QIcon::Disabled);
            const QRect textArea(area.left(), iconArea.bottom() + 1 + gap, area.width(),
                                 area.bottom() - iconArea.bottom() - gap);
            painter.drawItemText(textArea, Qt::AlignHCenter | Qt::AlignTop, option.palette, isTabEnabled(index),
                                 tabText(index), QPalette::WindowText);
        }
    }

private:
    static constexpr int horizontalPadding = 10;
    static constexpr int verticalPadding = 4;
    static constexpr int gap = 2;
};
}  // namespace

PreferencePane* PreferencesView::makeStandardPane(PrefsTab tab, const PreferencesEnvironment& environment) {
    switch (tab) {
        case PrefsTab::general: return new GeneralPane(environment);
        case PrefsTab::display: return new DisplayPane(environment);
        case PrefsTab::checks: return new ChecksPane(environment);
        case PrefsTab::automation: return new AutomationPane(environment);
        case PrefsTab::routing: return new RoutingPane(environment);
        case PrefsTab::saving: return new SavingPane(environment);
        case PrefsTab::tags: return new TagsPane(environment);
        case PrefsTab::aaf: return new AAFPane(environment);
        case PrefsTab::cinema: return new VadeziPane(environment);
    }
    return new GeneralPane(environment);
}

PreferencesView::PreferencesView(PreferencesEnvironment environment, QWidget* parent)
    : QWidget(parent),
      environment_(std::move(environment)),
      reduceMotion_(prefersReducedMotion()),
      tabs_(new PreferencesTabBar),
      frame_(new QWidget) {
    makePane = makeStandardPane;
    setWindowTitle(QString::fromStdString(localized("prefs.window.title")));
    setAttribute(Qt::WA_NoSystemBackground);

    tabs_->setDocumentMode(true);
    tabs_->setExpanding(false);
    tabs_->setDrawBase(false);
    tabs_->setFocusPolicy(Qt::TabFocus);
    // Every tab stays in view: scroll arrows would hide some.
    tabs_->setUsesScrollButtons(false);
    tabs_->setIconSize(QSize(20, 20));
    tabs_->setElideMode(Qt::ElideNone);
    for (PrefsTab tab : PrefsTabs::all()) {
        const int index = tabs_->addTab(QIcon(),
                                        QString::fromStdString(localized(PrefsTabs::labelKey(tab))));
        tabs_->setTabData(index, QString::fromUtf8(PrefsTabs::rawValue(tab).data(), static_cast<qsizetype>(PrefsTabs::rawValue(tab).size())));
    }
    auto* tabRow = new QWidget;
    auto* tabLayout = new QHBoxLayout(tabRow);
    tabLayout->setContentsMargins(0, 6, 0, 0);
    tabLayout->addStretch(1);
    tabLayout->addWidget(tabs_);
    tabLayout->addStretch(1);

    auto* frameLayout = new QVBoxLayout(frame_);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    stack->addWidget(tabRow);
    stack->addWidget(frame_);
    stack->setSizeConstraint(QLayout::SetNoConstraint);

    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(PrefsTabs::all().size())) select(PrefsTabs::all()[index]);
    });
    for (auto [keys, step] : {std::pair{QKeySequence(Qt::CTRL | Qt::Key_PageDown), 1}, std::pair{QKeySequence(Qt::CTRL | Qt::Key_Tab), 1},
                              std::pair{QKeySequence(Qt::CTRL | Qt::Key_PageUp), -1},
                              std::pair{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1}}) {
        auto* shortcut = new QShortcut(keys, this);
        connect(shortcut, &QShortcut::activated, this, [this, step = step] { selectNeighbour(step); });
    }
    // A settings window closes with Escape, as any panel does.
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (isWindow()) close();
    });
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen*) { updateAvailablePaneHeight(); });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this](QScreen*) { updateAvailablePaneHeight(); });

    tintTabIcons();
    buildPane();
    applyFrameHeight(frameHeight());
}

PreferencesView::~PreferencesView() {
    if (pane_) pane_->onHeightChanged = nullptr;
}

void PreferencesView::select(PrefsTab tab) {
    const int index = static_cast<int>(tab);
    if (tabs_->currentIndex() != index) {
        const QSignalBlocker quiet(tabs_);
        tabs_->setCurrentIndex(index);
    }
    if (tab == selection_ && pane_) return;
    selection_ = tab;
    buildPane();
    updateAvailablePaneHeight();
    followFrameHeight();
}

void PreferencesView::selectNeighbour(int step) {
    const int count = static_cast<int>(PrefsTabs::all().size());
    const int next = ((static_cast<int>(selection_) + step) % count + count) % count;
    select(PrefsTabs::all()[next]);
}

int PreferencesView::currentPaneHeight() const {
    const auto found = measuredHeights_.find(selection_);
    return found != measuredHeights_.end() ? found->second : PrefsTabs::defaultPaneHeight(selection_);
}

int PreferencesView::frameHeight() const {
    const auto found = measuredHeights_.find(selection_);
    return PrefsTabs::frameHeight(selection_, found != measuredHeights_.end() ? std::optional<int>(found->second) : std::nullopt,
                                  availablePaneHeight_);
}

void PreferencesView::buildPane() {
    // The old pane goes with its view state; only its measured height stays.
    if (pane_) {
        pane_->onHeightChanged = nullptr;
        pane_->hide();
        pane_->deleteLater();
    }
    if (scroller_) {
        scroller_->takeWidget();
        scroller_->deleteLater();
        scroller_ = nullptr;
    }
    PreferencePane* made = makePane ? makePane(selection_, environment_) : makeStandardPane(selection_, environment_);
    pane_ = made;
    made->onHeightChanged = [this](std::optional<int> height) { recordMeasuredHeight(height); };
    if (selection_ == PrefsTab::aaf) {
        scroller_ = new QScrollArea;
        // A frame for the pane, never a stop of its own: Tab goes to its controls.
        scroller_->setFocusPolicy(Qt::NoFocus);
        scroller_->setFrameShape(QFrame::NoFrame);
        scroller_->setWidgetResizable(true);
        scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroller_->setWidget(made);
        frame_->layout()->addWidget(scroller_);
    } else {
        frame_->layout()->addWidget(made);
        static_cast<QVBoxLayout*>(frame_->layout())->setAlignment(made, Qt::AlignTop);
    }
    made->show();
    if (made->measuredHeight()) recordMeasuredHeight(made->measuredHeight());
}

void PreferencesView::recordMeasuredHeight(std::optional<int> height) {
    if (!height) return;
    measuredHeights_[selection_] = *height;
    followFrameHeight();
}

void PreferencesView::followFrameHeight() {
    const int target = frameHeight();
    if (animation_) {
        if (animation_->endValue().toInt() == target) return;
        animation_->stop();
        animation_->deleteLater();
    }
    if (target == shownHeight_) return;
    if (reduceMotion_ || !isVisible()) {
        applyFrameHeight(target);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(shownHeight_);
    animation->setEndValue(target);
    animation->setDuration(resizeMilliseconds);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { applyFrameHeight(value.toInt()); });
    animation_ = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void PreferencesView::applyFrameHeight(int height) {
    shownHeight_ = height;
    frame_->setFixedHeight(height);
    const QSize tabArea = layout()->itemAt(0)->widget()->sizeHint();
    setFixedSize(std::max(paneWidth, tabArea.width()), tabArea.height() + height);
    keepFrameOnScreen();
}

void PreferencesView::keepFrameOnScreen() {
    if (!isWindow() || !isVisible() || !windowHandle()) return;
    QScreen* screen = windowHandle()->screen();
    fittedMargins_ = expectedFrameMargins(this);
    const QRect outer = windowFrame(this).toAlignedRect();
    if (!screen || !screen->geometry().intersects(outer)) return;
    const QRect usable = screen->availableGeometry();
    // A frame taller or wider than the area keeps its top and leading edge on it.
    const int x = std::max(usable.left(), std::min(outer.left(), usable.left() + usable.width() - outer.width()));
    const int y = std::max(usable.top(), std::min(outer.top(), usable.top() + usable.height() - outer.height()));
    if (x != outer.left() || y != outer.top()) move(pos() + QPoint(x - outer.left(), y - outer.top()));
}

void PreferencesView::updateAvailablePaneHeight() {
    if (!isWindow() || !isVisible() || !windowHandle()) return;
    const QRect outer = windowFrame(this).toAlignedRect();
    // A window off every screen keeps the limit it had.
    QScreen* screen = windowHandle()->screen();
    if (!screen || !screen->geometry().intersects(outer)) return;
    watchScreen(screen);
    const QRect usable = screen->availableGeometry();
    const int available = PrefsTabs::availablePaneHeight(outer.top(), outer.height(), frame_->height(), usable.top(),
                                                         usable.top() + usable.height());
    if (availablePaneHeight_ != available) {
        availablePaneHeight_ = available;
        followFrameHeight();
    }
    keepFrameOnScreen();
}

void PreferencesView::watchScreen(QScreen* screen) {
    if (watchedScreen_ == screen) return;
    if (watchedScreen_) disconnect(watchedScreen_, nullptr, this, nullptr);
    watchedScreen_ = screen;
    connect(screen, &QScreen::availableGeometryChanged, this, [this](const QRect&) { updateAvailablePaneHeight(); });
}

void PreferencesView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (QWindow* handle = windowHandle(); handle && handle != watchedWindow_) {
        watchedWindow_ = handle;
        connect(handle, &QWindow::screenChanged, this, [this](QScreen*) { updateAvailablePaneHeight(); });
    }
    updateAvailablePaneHeight();
}

void PreferencesView::tintTabIcons() {
    const QColor ink = resolve(DesignSystem::secondaryInk(), this);
    for (PrefsTab tab : PrefsTabs::all()) tabs_->setTabIcon(static_cast<int>(tab), tintedTabIcon(PrefsTabs::iconName(tab), ink));
}

bool PreferencesView::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) updateAvailablePaneHeight();
    // The window manager frames a new window after it is shown: fit again with the real decoration.
    if (event->type() == QEvent::Move && isVisible() && expectedFrameMargins(this) != fittedMargins_)
        updateAvailablePaneHeight();
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) tintTabIcons();
    return QWidget::event(event);
}

void PreferencesView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), resolve(DesignSystem::surface(), this));
}

}  // namespace tarvello
