#include "Tarvello/App/About/AboutView.h"

#include <sys/stat.h>

#include <QtGui/QDesktopServices>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/ApplicationIcon.h"
#include "Tarvello/App/Design/HoldToResetButton.h"
#include "Tarvello/App/Design/Wortmarke.h"

#ifndef TARVELLO_SHORT_VERSION
#define TARVELLO_SHORT_VERSION ""
#endif
#ifndef TARVELLO_BUILD_VERSION
#define TARVELLO_BUILD_VERSION ""
#endif
#ifndef TARVELLO_SUPPORT_EMAIL
#define TARVELLO_SUPPORT_EMAIL ""
#endif
#ifndef TARVELLO_DONATION_URL
#define TARVELLO_DONATION_URL ""
#endif

namespace tarvello {

namespace {

const QString emDash = QStringLiteral("\u2014");

QString aboutText(std::string_view key) { return QString::fromStdString(localized(key)); }

// Design sizes of the text styles, in logical pixels.
QFont textStyle(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
    QFont face = base;
    face.setPixelSize(pixels);
    face.setWeight(weight);
    return face;
}

QLabel* makeLabel(const QString& content, QWidget* parent, bool wraps) {
    auto* label = new QLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wraps);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The rounded card behind the support text.
class SupportCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 10, 10);
        painter.fillPath(shape, resolve(DesignSystem::cardFill(), this));
    }
};

}  // namespace

// MARK: build information

QDateTime AppBuildInfo::distantPast() { return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); }

AppBuildInfo AppBuildInfo::make(const std::string& version, const std::string& build, const std::string& executable) {
    AppBuildInfo info;
    info.version = version.empty() ? emDash.toStdString() : version;
    info.build = build.empty() ? emDash.toStdString() : build;
    info.buildDate = distantPast();
    struct stat status {};
    if (!executable.empty() && ::stat(executable.c_str(), &status) == 0)
        info.buildDate = QDateTime::fromSecsSinceEpoch(status.st_mtim.tv_sec, Qt::UTC);
    return info;
}

const AppBuildInfo& AppBuildInfo::current() {
    static const AppBuildInfo info = [] {
        const auto executable = Bundle::executablePath();
        return make(TARVELLO_SHORT_VERSION, TARVELLO_BUILD_VERSION, executable.string());
    }();
    return info;
}

QString AppBuildInfo::formattedBuildDate(const QLocale& locale) const {
    // The long date without its weekday.
    QString format = locale.dateFormat(QLocale::LongFormat);
    for (const QString& weekday : {QStringLiteral("dddd, "), QStringLiteral("dddd "), QStringLiteral(", dddd")})
        format.remove(weekday);
    const QString date = locale.toString(buildDate.toLocalTime().date(), format);
    const std::string language = locale.language() == QLocale::German ? "de" : "en";
    return QString::fromStdString(
        formatLocalized(localized("about.built.format", language), {FormatArgument(date.toStdString())}));
}

// MARK: links

AboutLink::AboutLink(const QString& content, bool alwaysUnderlined, QWidget* parent)
    : QLabel(content, parent), alwaysUnderlined_(alwaysUnderlined) {
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AboutLink::setColors(QColor rest, QColor hover) {
    rest_ = rest;
    hover_ = hover;
    restyle();
}

void AboutLink::restyle() {
    QFont face = font();
    face.setUnderline(alwaysUnderlined_ || hovered_);
    setFont(face);
    setTextColor(this, hovered_ ? hover_ : rest_);
}

void AboutLink::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    restyle();
    QLabel::enterEvent(event);
}

void AboutLink::leaveEvent(QEvent* event) {
    hovered_ = false;
    restyle();
    QLabel::leaveEvent(event);
}

void AboutLink::mouseReleaseEvent(QMouseEvent* event) {
    if (rect().contains(event->position().toPoint())) Q_EMIT activated();
    QLabel::mouseReleaseEvent(event);
}

void AboutLink::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        Q_EMIT activated();
        return;
    }
    QLabel::keyPressEvent(event);
}

// MARK: view

AboutView::AboutView(const AppBuildInfo& buildInfo, QWidget* parent) : QWidget(parent), buildInfo_(buildInfo) {
    openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    setFixedWidth(static_cast<int>(windowWidth));
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 28, 0, 16);
    outer->setSpacing(22);

    // Header: icon and identity column.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(static_cast<int>(outerInset), 0, static_cast<int>(outerInset), 0);
    header->setSpacing(static_cast<int>(markenAbstand));
    icon_ = new QLabel(this);
    const int side = static_cast<int>(markenSymbolGroesse);
    icon_->setFixedSize(side, side);
    const QIcon appIcon = applicationIcon();
    if (!appIcon.isNull()) icon_->setPixmap(appIcon.pixmap(QSize(side, side), devicePixelRatioF()));
    icon_->setScaledContents(true);
    header->addWidget(icon_, 0, Qt::AlignTop);

    auto* identity = new QWidget(this);
    identity->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(identity);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    wordMark_ = new Wortmarke(20, identity);
    column->addWidget(wordMark_);
    column->addSpacing(3);
    taglineLabel_ = makeLabel(QString::fromUtf8(tagline), identity, false);
    taglineLabel_->setFont(textStyle(font(), 12));
    column->addWidget(taglineLabel_);
    column->addSpacing(16);
    version_ = makeLabel(versionLine(), identity, true);
    version_->setFont(textStyle(font(), 10));
    column->addWidget(version_);
    column->addSpacing(12);
    built_ = makeLabel(builtLine(), identity, true);
    built_->setFont(textStyle(font(), 10));
    column->addWidget(built_);
    column->addSpacing(8);
    mailLink_ = new AboutLink(supportEmail(), false, identity);
    mailLink_->setFont(textStyle(font(), 10, QFont::Medium));
    mailLink_->setObjectName(QStringLiteral("about.mail"));
    connect(mailLink_, &AboutLink::activated, this, &AboutView::openMail);
    column->addWidget(mailLink_);
    column->addSpacing(8);
    notice_ = makeLabel(aboutText("about.openSourceNotice"), identity, true);
    notice_->setFont(textStyle(font(), 10));
    column->addWidget(notice_);
    column->addSpacing(4);
    licences_ = new AboutLink(aboutText("about.openSourceLicenses"), true, identity);
    licences_->setFont(textStyle(font(), 10, QFont::Medium));
    licences_->setObjectName(QStringLiteral("about.openSourceLicenses"));
    connect(licences_, &AboutLink::activated, this, &AboutView::openNotices);
    column->addWidget(licences_);
    header->addWidget(identity, 1);
    outer->addLayout(header);

    // The support card, inset 16 on both sides.
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(16, 0, 16, 0);
    card_ = new SupportCard(this);
    auto* cardLayout = new QVBoxLayout(card_);
    cardLayout->setContentsMargins(16, 16, 16, 16);
    cardLayout->setSpacing(0);
    story_ = makeLabel(aboutText("about.story"), card_, true);
    story_->setFont(textStyle(font(), 10));
    cardLayout->addWidget(story_);
    cardLayout->addSpacing(12);
    climate_ = makeLabel(aboutText("about.climate"), card_, true);
    climate_->setFont(textStyle(font(), 10));
    cardLayout->addWidget(climate_);
    cardLayout->addSpacing(16);
    auto* supportRow = new QHBoxLayout;
    supportRow->setSpacing(12);
    supportIntro_ = makeLabel(aboutText("about.supportIntro"), card_, true);
    supportIntro_->setFont(textStyle(font(), 12, QFont::DemiBold));
    supportIntro_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    supportRow->addWidget(supportIntro_, 1, Qt::AlignVCenter);
    supportRow->addSpacing(12);
    HoldToResetButton::Options options;
    options.titleKey = "about.donate";
    options.tooltipKey = "hint.holdToDonate";
    options.holdDuration = 0.375;
    donateButton_ = new HoldToResetButton(options, [this] { openDonationPage(); }, card_);
    donateButton_->setFixedWidth(donateButton_->sizeHint().width());
    supportRow->addWidget(donateButton_, 0, Qt::AlignVCenter);
    cardLayout->addLayout(supportRow);
    cardRow->addWidget(card_);
    outer->addLayout(cardRow);

    applyColors();
    fitHeightToContent();
}

void AboutView::fitHeightToContent() {
    // The width is fixed and the height is the one the wrapped texts need at
    // it: the window is of one size, which full screen and resizing leave alone.
    if (!layout()) return;
    layout()->activate();
    const int height = layout()->totalHeightForWidth(static_cast<int>(windowWidth));
    if (height > 0 && (minimumHeight() != height || maximumHeight() != height)) setFixedHeight(height);
}

void AboutView::showEvent(QShowEvent* event) {
    fitHeightToContent();
    // The window opens centred on its screen; later the user's place stays.
    if (isWindow() && !placed_) {
        placed_ = true;
        if (QScreen* shownOn = screen()) {
            const QRect area = shownOn->availableGeometry();
            const QSize frame = frameGeometry().size().expandedTo(size());
            move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
        }
    }
    QWidget::showEvent(event);
}

void AboutView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Another font, style or language wraps the texts anew.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::LanguageChange)
        fitHeightToContent();
}

QSize AboutView::sizeHint() const {
    // The width is fixed; the height follows the wrapped texts.
    const int width = static_cast<int>(windowWidth);
    return {width, layout() ? layout()->totalHeightForWidth(width) : 0};
}

QString AboutView::versionLine() const {
    return QString::fromStdString(
        localizedFormat("about.version", {FormatArgument(buildInfo_.version), FormatArgument(buildInfo_.build)}));
}

QLocale AboutView::buildLineLocale() {
    const std::string language = currentLanguage();
    return language.empty() ? QLocale::system() : QLocale(QString::fromStdString(language));
}

QString AboutView::builtLine() const {
    const QLocale locale = buildLineLocale();
    const std::string language = locale.language() == QLocale::German ? "de" : "en";
    return buildInfo_.formattedBuildDate(locale) + QStringLiteral("\u00A0\u00B7\u00A0") +
           QString::fromStdString(localized("about.copyright", language));
}

QString AboutView::supportEmail() { return QString::fromUtf8(TARVELLO_SUPPORT_EMAIL); }

std::optional<QUrl> AboutView::donationURL() {
    const QUrl url(QString::fromUtf8(TARVELLO_DONATION_URL), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty()) return std::nullopt;
    return url;
}

std::optional<QUrl> AboutView::noticesURL() {
    const auto file = Bundle::resource("ThirdPartyNotices.txt");
    if (!file) return std::nullopt;
    return QUrl::fromLocalFile(QString::fromStdString(file->string()));
}

void AboutView::openNotices() {
    if (const auto url = noticesURL(); url && openURL) openURL(*url);
}

void AboutView::openDonationPage() {
    if (const auto url = donationURL(); url && openURL) openURL(*url);
}

void AboutView::openMail() {
    const QString address = supportEmail();
    if (address.isEmpty() || !openURL) return;
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(address);
    openURL(url);
}

void AboutView::applyColors() {
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, resolve(DesignSystem::surface(), this));
    setPalette(palette);
    const QColor secondary = resolve(DesignSystem::secondaryInk(), this);
    setTextColor(wordMark_, resolve(DesignSystem::strongInk(), this));
    for (QLabel* label : {taglineLabel_, version_, built_, story_}) setTextColor(label, secondary);
    setTextColor(notice_, withOpacity(secondary, 0.86));
    setTextColor(climate_, withOpacity(secondary, 0.92));
    setTextColor(supportIntro_, resolve(DesignSystem::ink(), this));
    mailLink_->setColors(secondary, resolve(DesignSystem::accent(), this));
    licences_->setColors(secondary, secondary);
    update();
}

bool AboutView::event(QEvent* event) {
    // The appearance is a property of the window: follow its changes.
    if (event->type() == QEvent::DynamicPropertyChange) applyColors();
    return QWidget::event(event);
}

}  // namespace tarvello
