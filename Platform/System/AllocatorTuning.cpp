#include "Platform/System/AllocatorTuning.h"

#include <malloc.h>

namespace tarvello {

void giveBackFreedMemory() { ::malloc_trim(0); }

}  // namespace tarvello
