// How many demux slots there are: the demux table's size, and that of the
// tables kept per slot beside it (the rings, the continuity counts, the
// broadcast's names), which need no more of the demux.
#pragma once

constexpr int DEMUX_MAX = 16;
