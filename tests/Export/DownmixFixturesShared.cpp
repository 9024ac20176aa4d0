// The multichannel fixtures of the media tests, built into this area's
// executable as well: the conversion tests make their sources with them.
#include "Media/DownmixFixtures.cpp"
