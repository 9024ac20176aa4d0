/*
 * Answers whether a path is among the manager's jobs' inputs.
 */
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {

bool JobManager::isJobInput(const Path& url) const { return jobsUse(url, jobs()); }

}  // namespace tarvello
