// Headers that every benchmark includes; compiled once per build.
#pragma once

#include "Engine.h"

#include <benchmark/benchmark.h>
