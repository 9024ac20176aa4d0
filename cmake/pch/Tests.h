// Headers that every test includes; compiled once per build.
#pragma once

#include "Engine.h"

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
