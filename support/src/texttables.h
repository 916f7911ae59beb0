// Built-in Unicode tables of the text helpers (generated into texttables.cpp
// by support/tools/gen_tables.py).  Internal to the support library.
#ifndef VX_SUPPORT_TEXTTABLES_H
#define VX_SUPPORT_TEXTTABLES_H

#include <stdint.h>

extern "C" {

typedef struct vxCodeRange {
    uint32_t first;
    uint32_t last;
} vxCodeRange;

typedef struct vxUnitPair {
    uint16_t from;
    uint16_t to;
} vxUnitPair;

extern const char vxUnicodeEdition[];

extern const vxCodeRange vxDigitRanges[];
extern const uint32_t vxDigitRangesCount;
extern const vxCodeRange vxLowerRanges[];
extern const uint32_t vxLowerRangesCount;
extern const vxCodeRange vxLetterRanges[];
extern const uint32_t vxLetterRangesCount;

// Simple lower-case map of 16-bit units: block index (one entry per 128
// units; negative: no mapping in the block, else the offset of the block's
// deltas in vxLowerDeltas), deltas (-128: see the pair list), and the pairs
// sorted by from, ended by {0, 0}.
extern const int16_t vxLowerBlockIndex[512];
extern const int8_t vxLowerDeltas[];
extern const vxUnitPair vxLowerPairs[];
extern const uint32_t vxLowerPairCount;

}  // extern "C"

#endif  // VX_SUPPORT_TEXTTABLES_H
