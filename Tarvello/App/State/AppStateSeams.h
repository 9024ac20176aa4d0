#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Tarvello/DudarEzedu/DudarEzeduStackRecord.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemKind.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"

// Records the state holds whose owners fill them elsewhere.
