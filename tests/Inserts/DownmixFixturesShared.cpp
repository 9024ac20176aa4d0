// The multichannel fixtures of the media tests, built into this area's
// executable as well: its refusal tests make their sources with them.
#include "Media/DownmixFixtures.cpp"
