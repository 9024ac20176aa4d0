#pragma once

// The decoding error lives with the platform's JSON coding.
#include "Platform/Coding/PlanDecodingError.h"
