#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <sys/types.h>

#include "Platform/Process/ChildProcess.h"
#include "Platform/Process/ChildRegistry.h"

namespace tarvello {

// Every helper tool the application starts is entered here right after its
// launch, so that none outlives the application: on quit each still running
// child gets SIGTERM, a short grace period, then SIGKILL.
class Kindprozessregister final : public ChildRegistry {
public:
    struct Bilanz {
        std::int64_t benachrichtigt = 0;  // still running, sent SIGTERM
        std::int64_t bereitsBeendet = 0;  // had ended already
        std::int64_t erzwungen = 0;       // outlived the grace period, killed
        friend bool operator==(const Bilanz&, const Bilanz&) = default;
    };

    Kindprozessregister();
    ~Kindprozessregister() override;
    Kindprozessregister(const Kindprozessregister&) = delete;
    Kindprozessregister& operator=(const Kindprozessregister&) = delete;

    // The application's registry; also installed as the engine's ChildRegistry.
    static Kindprozessregister& shared();

    // Enters a launched child under the identity of its object (once, however
    // often it is given) and its process group when it leads one of its own. A
    // child that is reaped leaves the registry at once and is counted as ended
    // by the next terminateAll, so short-lived children hold no entry and no
    // descriptor. Never fails.
    void registerChild(const std::shared_ptr<ChildProcess>& task) override;

    // Ends every registered child: SIGTERM (to its group when it leads one),
    // polling every 20 ms for up to `timeout` seconds, then SIGKILL to the
    // survivors and to groups that still have members. Logs the tally when it
    // is not all zero. Blocks at most the timeout plus one polling step.
    Bilanz terminateAll(double timeout);

    // Children registered now (for tests and diagnostics).
    std::size_t count() const;

private:
    struct State;
    void sweepEnded();

    std::shared_ptr<State> state_;
};

}  // namespace tarvello
