#pragma once

#include <functional>
#include <string>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QLabel>

#include "Tarvello/App/Design/Palette.h"

namespace tarvello {

// The inspector's text styles, in points of this application.
enum class InspectorFont { caption, captionSemibold, caption2, subheadlineSemibold };
QFont inspectorFont(const QFont& base, InspectorFont style);

// A plain-text label in an inspector style and palette colour; wrapping ones
// grow downwards only.
class InspectorLabel : public QLabel {
    Q_OBJECT
public:
    InspectorLabel(const QString& text, InspectorFont style, const PaletteColor& color, bool wraps, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void applyColor();
    PaletteColor color_;
};

// A borderless text button in the ink colour of the current appearance.
class InspectorPlainButton : public QAbstractButton {
    Q_OBJECT
public:
    InspectorPlainButton(const QString& title, InspectorFont style, QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A small symbol drawn by name ("waveform", "film", "waveform.badge.exclamationmark",
// "square.and.arrow.up", "arrow.triangle.2.circlepath", "chain").
class InspectorSymbol : public QWidget {
    Q_OBJECT
public:
    InspectorSymbol(std::string name, QSize size, const PaletteColor& color, QWidget* parent);
    const std::string& name() const { return name_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string name_;
    PaletteColor color_;
};

// A block that assistive technology meets as one element holding its
// children, which stay reachable inside it.
class InspectorGroup : public QWidget {
    Q_OBJECT
public:
    explicit InspectorGroup(QWidget* parent);
};

// A section title with its symbol in front.
QWidget* makeInspectorSectionHeader(const QString& title, const std::string& symbol, QWidget* parent);

// The head of a disclosure: a chevron and the label; a click flips it at
// once, never animated.
class InspectorDisclosureButton : public QAbstractButton {
    Q_OBJECT
public:
    InspectorDisclosureButton(const QString& title, InspectorFont style, bool middleElided, QWidget* parent);
    std::function<void(bool)> onToggle;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override;

private:
    InspectorFont style_;
    bool middleElided_;
};

}  // namespace tarvello
