// The job list against reference pictures, light and dark, at pixel ratios 1
// and 2: empty, and with running, waiting, failed and selected rows.
#include <QtGui/QFont>

#include "Tarvello/App/Design/Appearance.h"
#include "UI/JobListFixture.h"

namespace tarvello {
namespace {

using testing::JobListFixture;

QImage renderJobList(QWidget& widget, int ratio) {
    testing::useReferenceStyle();
    widget.setFont(QFont(QStringLiteral("DejaVu Sans")));
    widget.ensurePolished();
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(20));
    QImage image(widget.size() * ratio, QImage::Format_ARGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget.render(&image);
    image.setDevicePixelRatio(1);
    return image;
}

using JobListLook = JobListFixture;

TEST_F(JobListLook, EmptyAndWithRunningFailedAndSelectedRows) {
    // Taller than the panel, so every state shows without scrolling.
    view->resize(560, 420);
    view->setWorkspaceContentWidth(560);
    for (const auto& [appearance, shade] : {std::pair{Appearance::light, "light"}, std::pair{Appearance::dark, "dark"}}) {
        setAppearance(view.get(), appearance);
        for (int ratio : {1, 2}) {
            const std::string suffix = std::string("-") + shade + "-" + std::to_string(ratio * 100);
            manager().setJobs({});
            testing::expectMatchesReference(renderJobList(*view, ratio), "job-list-empty" + suffix);

            auto noted = done("Spot 30 Mix", 3);
            noted->setNotes({"Loudness corrected by 1.5 dB"});
            manager().setJobs({done("Spot 20 Mix", 1), job("Trailer Stems", JobState::failed("The disk is full."), 2),
                               noted, job("Spot 10 Mix", JobState::waiting()), job("Spot 15 Mix", JobState::running(0.4))});
            view->keyboardFocusChanged(true);
            // Down walks every row: the third is the first finished job's.
            for (int row = 0; row < 3; ++row) view->moveSelection(1, false);
            view->moveSelection(1, true);
            testing::expectMatchesReference(renderJobList(*view, ratio), "job-list-rows" + suffix);
            view->keyboardFocusChanged(false);
        }
    }
}

}  // namespace
}  // namespace tarvello
