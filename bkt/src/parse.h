// Parse set-up of a step: the per-step state, the parse control and the run
// of the host parser, and the small text helpers of the statement readers.
#pragma once

#include <cstdint>

#include "vx/vxstring.h"
#include "vxhost.h"

// The per-step state, made from the host allocator and stored in the step's
// private place, with the DEBUG switches read; none when memory runs out.
bktProcState *bktInitProcState();

// A parse control with the grammar tables; none when memory runs out.
bktParseControl *bktBuildParseControl();

// Runs the host parser over the step.  False when a callable handle could not
// be made (the step is ended then with 1012).
bool bktParse(bktParseControl *control, bktProcState *state, int64_t argument);

// The keyword of a node as an 8-bit string converted from the session
// encoding; none (status 0) for no characters or length 0.
vxStatus bktStatementKeyword(vxstringInstance *strings, vxmkPool *pool, const char *keyword,
                             uint64_t length, int32_t encoding, VXU8String **out);

// True when every byte of the text equals byte.
bool bktIsBlank(uint8_t byte, const char *text, uint64_t length);
// Index of the first occurrence of pattern in text, or -1.
int64_t bktFindSubstring(const char *text, uint64_t length, const char *pattern,
                         uint64_t patternLength);
