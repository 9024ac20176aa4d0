#pragma once

#include <cstdint>
#include <string>

#include "Platform/Errors/LocalizedError.h"
#include "Tarvello/AAF/Timeline/AAFClipEvent.h"
#include "Tarvello/AAF/Timeline/AAFRational.h"

namespace tarvello {

struct AAFTimeline;

// The structural check every timeline from outside passes before other code
// sees it: identities usable, references resolved, numbers finite and in the
// ranges later arithmetic relies on, labels that exist, sample positions that
// fit 64 bits. It repairs nothing and stops at the first broken rule.
namespace AAFRawTimelineValidation {

// The first broken rule: its kebab-case code and the object that broke it
// ("event[2]", "clock"). The user sees one sentence for every code.
class Failure : public LocalizedError {
public:
    Failure(std::string code, std::string object);

    const std::string& code() const { return code_; }
    const std::string& object() const { return object_; }
    // "AAF raw model: missing-essence-reference (event[2])", for logs and diagnostics.
    std::string description() const;

private:
    std::string code_;
    std::string object_;
};

// Returns when every rule holds; throws Failure at the first that does not.
void validate(const AAFTimeline& timeline);

// The sample position just past the last source sample the event needs:
// its source start plus duration × rate rounded up. Throws Failure
// "invalid-source-range" or "source-range-overflow" labelled `object`.
std::int64_t requiredSourceEnd(const AAFClipEvent& event, const AAFRational& rate, const std::string& object);

}  // namespace AAFRawTimelineValidation
}  // namespace tarvello
