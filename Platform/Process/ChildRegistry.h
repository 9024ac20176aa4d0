#pragma once

#include <memory>

#include "Platform/Process/ChildProcess.h"

namespace tarvello {

// Where the engine enters the children it starts, so that none outlives the
// application. The job system installs its registry; until it does (a tool, a
// test) children are entered nowhere and end with the objects that hold them.
class ChildRegistry {
public:
    virtual ~ChildRegistry() = default;
    virtual void registerChild(const std::shared_ptr<ChildProcess>& child) = 0;

    // The installed registry, or one that keeps nothing.
    static ChildRegistry& shared();
    static void install(ChildRegistry* registry);
};

}  // namespace tarvello
