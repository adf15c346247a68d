// The little of the C library that the PNG decoder's source names, for the firmware build, which has none.
// Memory comes from the firmware's pool through the decoder's own hooks.
#pragma once

static inline int abs(int v) { return v < 0 ? -v : v; }
