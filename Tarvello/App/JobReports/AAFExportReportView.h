#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QtWidgets/QDialog>

#include "Tarvello/Jobs/Manager/Job.h"

class QVBoxLayout;

namespace tarvello {

// One line of the export report, top to bottom.
struct AAFExportReportLine {
    enum class Kind { divider, heading, row, label, text, caption };
    Kind kind = Kind::text;
    std::string text;   // looked up already
    std::string value;  // rows only
    std::string symbol; // labels only: a theme icon name
    friend bool operator==(const AAFExportReportLine&, const AAFExportReportLine&) = default;
};

// The scrolled content of a job's report sheet: scope, status, the report's
// statistics (or that there are none) and the closing hint.
std::vector<AAFExportReportLine> aafExportReportLines(const Job& job);

// The read-only sheet of one AAF export job; follows the job's state.
class AAFExportReportView : public QDialog {
    Q_OBJECT
public:
    explicit AAFExportReportView(std::shared_ptr<Job> job, QWidget* parent = nullptr);

protected:
    // Follows an appearance set on the sheet or one of its parents.
    bool event(QEvent* event) override;

private:
    void rebuild();
    void applyAppearance();

    std::shared_ptr<Job> job_;
    QVBoxLayout* lines_ = nullptr;
};

}  // namespace tarvello
