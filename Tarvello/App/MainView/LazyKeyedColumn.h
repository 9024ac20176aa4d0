#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include "Tarvello/App/State/AppStateRecords.h"

class QAbstractScrollArea;

namespace tarvello {

// A row of a lazy column, told when it comes into the column, when it was
// placed and when it leaves (synchronously, before it is deleted later).
class LazyColumnRow : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual void rowAppeared() {}
    virtual void rowPlaced() {}
    virtual void rowDisappeared() {}
};

// A column of keyed rows of which only those near the enclosing scroll
// area's viewport exist as widgets. Heights are measured when a row is made
// and kept per key; rows never made count with an estimate. Without a scroll
// area around it every row is made.
class LazyKeyedColumn : public QWidget {
    Q_OBJECT
public:
    using Factory = std::function<LazyColumnRow*(const InspectorScrollTarget& key, std::size_t index, QWidget* parent)>;

    LazyKeyedColumn(double spacing, double estimatedRowHeight, QWidget* parent);
    ~LazyKeyedColumn() override;

    // Every live row is made anew; measured heights of surviving keys stay.
    void setRows(std::vector<InspectorScrollTarget> keys, Factory factory);
    // Makes the row anew when it is live.
    void rebuildRow(const InspectorScrollTarget& key);
    // Drops every row and key; safe while the widgets around are going.
    void clear();

    const std::vector<InspectorScrollTarget>& keys() const { return keys_; }
    // In this column's coordinates; an estimate for a row never measured.
    std::optional<QRectF> rowFrame(const InspectorScrollTarget& key) const;
    LazyColumnRow* liveRow(const InspectorScrollTarget& key) const;
    std::vector<LazyColumnRow*> liveRows() const;
    double totalHeight() const { return totalHeight_; }

    // Called with the new height whenever it changes.
    std::function<void(double)> onHeightChanged;

    // Makes and drops rows for the current viewport and places them.
    void updateRows();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void attachScrollArea();
    void retire(LazyColumnRow* row);
    double heightOf(const InspectorScrollTarget& key) const;
    double measure(QWidget* row, int width) const;
    std::vector<double> tops() const;

    double spacing_;
    double estimate_;
    std::vector<InspectorScrollTarget> keys_;
    Factory factory_;
    std::unordered_map<InspectorScrollTarget, double> heights_;
    std::map<InspectorScrollTarget, QPointer<LazyColumnRow>> live_;
    QPointer<QAbstractScrollArea> area_;
    QPointer<QWidget> viewport_;
    double totalHeight_ = 0;
    bool updating_ = false;
    bool again_ = false;
};

}  // namespace tarvello
