#pragma once

#include <cstdint>
#include <functional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "Tarvello/App/State/DeduzEzuruCandidateNavigation.h"

namespace tarvello {

// The widget that takes the keys of the candidate list: the arrows move,
// Return assigns, Tab and Shift+Tab go to the neighbouring column and Escape
// hands the keyboard back. Keys with Control, Alt or Meta go on unchanged.
class CandidateKeyboardResponderView : public QWidget {
    Q_OBJECT
public:
    explicit CandidateKeyboardResponderView(QWidget* parent = nullptr);

    std::function<void(int)> onMove;
    std::function<void()> onConfirm;
    // True when it took the key.
    std::function<bool(int)> onMoveColumn;
    std::function<void()> onEscape;
    std::uint64_t lastFocusRequestID = 0;
    bool focusPending = false;

    bool isNavigationActive() const { return isNavigationActive_; }
    void setNavigationActive(bool active);
    // Makes it the focus widget of its window unless it already is.
    void takeFocus();
    bool holdsFocus() const;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    bool isNavigationActive_ = false;
};

// What the panel hands the responder on every change, and how it applies it.
struct CandidateKeyboardBridge {
    DeduzEzuruCandidateNavigation* navigation = nullptr;
    std::uint64_t focusRequestID = 0;
    bool isActive = false;
    std::function<void(int)> onMove;
    std::function<void()> onConfirm;
    std::function<bool(int)> onMoveColumn;
    std::function<void()> onEscape;

    // Serves each focus request once; gives focus up when inactive.
    // `responderView` is the panel's weak link to the view it attached last.
    void update(CandidateKeyboardResponderView& view, QPointer<CandidateKeyboardResponderView>& responderView) const;
};

}  // namespace tarvello
