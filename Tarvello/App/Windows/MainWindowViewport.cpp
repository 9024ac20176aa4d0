#include "Tarvello/App/Windows/MainWindowViewport.h"

#include <algorithm>
#include <limits>

namespace tarvello {

void reduceViewportGeometry(MainWindowViewportGeometry& value, const MainWindowViewportGeometry& next) {
    if (next.available) value = next;
}

HauptfensterWurzelrahmen::Layout HauptfensterWurzelrahmen::layout(const MainWindowViewportGeometry& geometry,
                                                                  QSizeF offered) {
    constexpr double unbounded = std::numeric_limits<double>::max();
    const QSizeF available = geometry.available.value_or(QSizeF(unbounded, unbounded));
    const QSizeF needed(minimumWorkspaceWidth + geometry.panels.trailingWidth,
                        minimumWorkspaceHeight + geometry.panels.bottomHeight);
    Layout result;
    result.scrolls = available.height() < needed.height() || available.width() < needed.width();
    result.contentSize = result.scrolls ? QSizeF(std::max(needed.width(), offered.width()),
                                                 std::max(needed.height(), offered.height()))
                                        : offered;
    result.minimumSize = QSizeF(std::min(available.width(), minimumWorkspaceWidth),
                                std::min(available.height(), minimumWorkspaceHeight));
    return result;
}

}  // namespace tarvello
