#pragma once

#include <memory>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

// The settings the main view reads, or none when the store cannot be opened:
// the views then keep their defaults rather than fail.
inline std::shared_ptr<Defaults> mainViewSettings() {
    try {
        return TarvelloTestEnvironment::defaults();
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace tarvello
