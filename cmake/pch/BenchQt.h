// Headers that every benchmark of the Qt layers includes; compiled once per build.
#pragma once

#include "Qt.h"

#include <benchmark/benchmark.h>
