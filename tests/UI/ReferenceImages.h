#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLayout>
#include <QtWidgets/QStyle>
#include <QtWidgets/QWidget>

namespace tarvello::testing {

inline std::filesystem::path referenceFolder() {
    const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
    return std::filesystem::path(root ? root : ".") / "tests" / "UI" / "references";
}

// One style for every reference picture, whatever the desktop's is.
inline void useReferenceStyle() {
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStringLiteral("Fusion"));
}

// Renders at one pixel per point with the packaged face, so the picture
// depends on neither the screen nor the desktop's fonts. `fitToContent`
// first sizes the widget to its hint.
inline QImage renderForReference(QWidget& widget, bool fitToContent = true) {
    useReferenceStyle();
    widget.setFont(QFont(QStringLiteral("DejaVu Sans")));
    widget.ensurePolished();
    if (fitToContent) {
        if (QLayout* layout = widget.layout()) layout->activate();
        widget.adjustSize();
    }
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.setDevicePixelRatio(1);
    image.fill(Qt::transparent);
    widget.render(&image);
    return image;
}

// Same size, and at most 0.5 % of pixels differ by more than a little in any
// channel. TARVELLO_UPDATE_REFERENCES=1 writes the image as the new reference.
inline void expectMatchesReference(const QImage& image, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path reference = referenceFolder() / (name + ".png");
    if (std::getenv("TARVELLO_UPDATE_REFERENCES")) {
        fs::create_directories(reference.parent_path());
        ASSERT_TRUE(image.save(QString::fromStdString(reference.string()), "PNG", 0));
    }
    QImage expected(QString::fromStdString(reference.string()));
    ASSERT_FALSE(expected.isNull()) << reference;
    expected = expected.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(expected.size(), image.size()) << name;
    long differing = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb a = image.pixel(x, y);
            const QRgb b = expected.pixel(x, y);
            const int delta = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                        std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            if (delta > 24) ++differing;
        }
    }
    const double fraction = static_cast<double>(differing) / (image.width() * image.height());
    EXPECT_LE(fraction, 0.005) << name << ": " << differing << " pixels differ";
    if (fraction > 0.005) image.save(QString::fromStdString((fs::temp_directory_path() / (name + "-actual.png")).string()));
}

}  // namespace tarvello::testing
