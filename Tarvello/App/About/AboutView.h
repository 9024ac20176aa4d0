#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QUrl>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

class HoldToResetButton;

// What the running build says of itself, read once per process.
struct AppBuildInfo {
    std::string version;  // "—" when the build has none
    std::string build;    // "—" when the build has none
    QDateTime buildDate;  // the executable's modification time, else the distant past

    static const AppBuildInfo& current();
    // From build values and an executable; empty values become "—".
    static AppBuildInfo make(const std::string& version, const std::string& build, const std::string& executable);
    static QDateTime distantPast();

    // "Built on <long date>" in `locale`, the date in that locale too.
    QString formattedBuildDate(const QLocale& locale) const;
};

// A text that acts as a link: the mail address, the licences button.
class AboutLink : public QLabel {
    Q_OBJECT

public:
    AboutLink(const QString& text, bool alwaysUnderlined, QWidget* parent = nullptr);
    bool isHovered() const { return hovered_; }
    void setColors(QColor rest, QColor hover);

Q_SIGNALS:
    void activated();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void restyle();

    bool hovered_ = false;
    bool alwaysUnderlined_;
    QColor rest_;
    QColor hover_;
};

// The content of the About window: icon, word mark, tagline, version and
// build, build date and copyright, the support address, the open-source
// notice, and a card with the support text and the hold-to-donate button.
class AboutView : public QWidget {
    Q_OBJECT

public:
    static constexpr double windowWidth = 500;
    static constexpr double outerInset = 28;
    static constexpr double markenSymbolGroesse = 84;
    static constexpr double markenAbstand = 28;

    // The tagline is the product's own and stays the same in every language.
    static constexpr const char* tagline = "Sound prepared for delivery.\nFilm, television and advertising.";

    explicit AboutView(const AppBuildInfo& buildInfo = AppBuildInfo::current(), QWidget* parent = nullptr);

    // Opens a URL with the desktop's handler; tests replace it.
    std::function<void(const QUrl&)> openURL;

    QSize sizeHint() const override;
    QString versionLine() const;
    QString builtLine() const;
    static QLocale buildLineLocale();
    static QString supportEmail();
    // The donation page, when the build names a usable https address.
    static std::optional<QUrl> donationURL();
    static std::optional<QUrl> noticesURL();

    void openNotices();
    void openDonationPage();
    void openMail();

    AboutLink* mailLink() const { return mailLink_; }
    HoldToResetButton* donateButton() const { return donateButton_; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    void fitHeightToContent();

    AppBuildInfo buildInfo_;
    bool placed_ = false;
    QLabel* icon_ = nullptr;
    QLabel* wordMark_ = nullptr;
    QLabel* taglineLabel_ = nullptr;
    QLabel* version_ = nullptr;
    QLabel* built_ = nullptr;
    AboutLink* mailLink_ = nullptr;
    QLabel* notice_ = nullptr;
    AboutLink* licences_ = nullptr;
    QWidget* card_ = nullptr;
    QLabel* story_ = nullptr;
    QLabel* climate_ = nullptr;
    QLabel* supportIntro_ = nullptr;
    HoldToResetButton* donateButton_ = nullptr;
};

}  // namespace tarvello
