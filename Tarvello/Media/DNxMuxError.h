#pragma once
#include "Tarvello/Media/Mux/MuxError.h"
