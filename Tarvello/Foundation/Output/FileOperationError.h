#pragma once

// The file error of the whole system lives with the file helpers.
#include "Platform/Files/FileOperationError.h"
