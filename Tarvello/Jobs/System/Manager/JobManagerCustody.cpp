/*
 * Checks a path against the manager's current job list through jobsUse.
 */
#include "Tarvello/Jobs/System/Manager/JobManager.h"

namespace tarvello {

bool JobManager::isJobInput(const Path& url) const { return jobsUse(url, jobs()); }

}  // namespace tarvello
