#pragma once

// The strict record readers live with the platform's JSON coding.
#include "Platform/Coding/RecordDecoding.h"
