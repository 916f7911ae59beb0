// Parse set-up of a step.
#include "parse.h"

#include <cstring>

#include "grammar.h"
#include "host.h"

namespace {

void *hostAllocate(uint64_t size, uint32_t flags) {
    hostAllocator *a = bktHost->allocator;
    return a->alloc(a, size, flags);
}
void hostFree(void *memory) {
    hostAllocator *a = bktHost->allocator;
    a->free(a, memory, 0, 4);
}

// Null when no step or no frame is active, which bktInitProcState passes on as its own failure.
hostStepPrivate *privatePlace() {
    hostStep *step = bktHost->currentStep;
    if (!step || !step->frame) return nullptr;
    return step->frame->privateState;
}

// Sets the two switches from the DEBUG setting: its upper-cased copy holds
// "SYN" (syntax) and "SEM" (semantics) anywhere.
void readDebug(bktProcState *state) {
    uint64_t length = 0;
    const char *setting = BKT_HOST(HOST_GET_SETTING, hostGetSettingFn, "DEBUG", &length);
    // Returning early leaves both switches as they are; the caller has zeroed them, so they stay
    // off.
    if (!setting || length == 0 || bktIsBlank(' ', setting, length)) return;
    char local[200];
    // Up to 200 bytes fit on the stack; a longer setting takes host memory, freed below. The copy
    // keeps the upper-casing away from the host's own text.
    char *copy = length <= sizeof local ? local : static_cast<char *>(hostAllocate(length, 0x2004));
    if (!copy) return;
    std::memcpy(copy, setting, length);
    // The host's service is used only when its entry 3 is filled; otherwise each byte goes through
    // the host's table.
    const void *const *service = bktHost->upperCaseService;
    if (service && service[3]) {
        BKT_HOST(HOST_UPPER_CASE, hostUpperCaseFn, copy, length, copy);
    } else {
        for (uint64_t i = 0; i < length; ++i)
            copy[i] = char(bktHost->upperCaseTable[uint8_t(copy[i])]);
    }
    // Plain substring tests, so "resyn" turns on syntax and "syn,sem" turns on both.
    state->syntaxDebug = bktFindSubstring(copy, length, "SYN", 3) >= 0;
    state->semanticDebug = bktFindSubstring(copy, length, "SEM", 3) >= 0;
    if (copy != local) hostFree(copy);
}

}  // namespace

// An empty text counts as blank, since no byte differs.
bool bktIsBlank(uint8_t byte, const char *text, uint64_t length) {
    for (uint64_t i = 0; i < length; ++i)
        if (uint8_t(text[i]) != byte) return false;
    return true;
}

int64_t bktFindSubstring(const char *text, uint64_t length, const char *pattern,
                         uint64_t patternLength) {
    if (patternLength == 0) return 0;
    // Adding on the left avoids an unsigned underflow when the pattern is longer than the text;
    // the loop then does not run and the result is -1. "SEM" in "XSEM" is found at 1.
    for (uint64_t i = 0; i + patternLength <= length; ++i)
        if (std::memcmp(text + i, pattern, patternLength) == 0) return int64_t(i);
    return -1;
}

// The state is zeroed and stored in the step's private place before the host's set-up calls, which
// receive that place. DEBUG is read last.
bktProcState *bktInitProcState() {
    hostStepPrivate *place = privatePlace();
    if (!place) return nullptr;
    auto *state = static_cast<bktProcState *>(hostAllocate(sizeof(bktProcState), 0x3006));
    if (!state) return nullptr;
    std::memset(state, 0, sizeof *state);
    place->state = state;
    hostTask *task = bktTask();
    BKT_HOST(HOST_STEP_INIT_TASK, hostStepInitTaskFn, task, place);
    BKT_HOST(HOST_STEP_INIT_RECORD, hostStepInitRecordFn, task, state->hostRecord);
    state->hostValueA = BKT_HOST(HOST_STEP_INIT_VALUE_A, hostStepInitValueFn, 0);
    state->hostValueB = BKT_HOST(HOST_STEP_INIT_VALUE_B, hostStepInitValueFn, 0);
    state->hostValueC = BKT_HOST(HOST_STEP_INIT_VALUE_C, hostStepInitValueFn, 0);
    BKT_HOST(HOST_STEP_INIT_FLAGS, hostStepInitFlagsFn, 0, -2);
    readDebug(state);
    return state;
}

bktParseControl *bktBuildParseControl() {
    auto *control = static_cast<bktParseControl *>(hostAllocate(sizeof(bktParseControl), 0x2004));
    if (!control) return nullptr;
    // The zeroed handles and parser value tell bktParse that they still have to be made.
    std::memset(control, 0, sizeof *control);
    bktGrammarFill(control);
    return control;
}

// Prepares what the control lacks, then starts the parser. Handles are kept in the control, so a
// second call with it reuses them.
bool bktParse(bktParseControl *control, bktProcState *state, int64_t argument) {
    hostTask *task = bktTask();
    struct Routine {
        void **handle;
        int32_t group, slot;
    } routines[] = {{&control->routineB, HOST_PARSER_ROUTINE_B_G, HOST_PARSER_ROUTINE_B_S},
                    {&control->routineA, HOST_PARSER_ROUTINE_A_G, HOST_PARSER_ROUTINE_A_S}};
    for (const Routine &r : routines) {
        if (*r.handle) continue;
        hostEntry routine = bktHostEntry<hostEntry>(r.group, r.slot);
        // Success needs both a zero status and a filled handle.
        if (BKT_HOST(HOST_MAKE_CALLABLE, hostMakeCallableFn, routine, r.handle, task,
                     bktHostValue) != 0 ||
            !*r.handle) {
            BKT_HOST(HOST_INTERNAL_ERROR, hostInternalErrorFn, 0x81, 0x36);
            bktEndStep(1012, 0);
            // Needed because bktEndStep may return; the parser must not start without its
            // routines.
            return false;
        }
    }
    if (!control->parserValue) control->parserValue = BKT_HOST(HOST_PARSER_VALUE, hostParserValueFn);
    // Semantics adds 1 and syntax adds 2, so both switches give 3.
    const int32_t mode = (state->semanticDebug ? 1 : 0) + (state->syntaxDebug ? 2 : 0);
    BKT_HOST(HOST_RUN_PARSER, hostRunParserFn, control, state, mode, argument, 0, 0);
    return true;
}

vxStatus bktStatementKeyword(vxstringInstance *strings, vxmkPool *pool, const char *keyword,
                             uint64_t length, int32_t encoding, VXU8String **out) {
    *out = nullptr;
    if (!keyword || length == 0) return 0;
    VXU8String *s = nullptr;
    // Starts from an empty string because the append is the step that takes the encoding. If it
    // fails, the string is released and *out stays null.
    vxStatus st = strings->vxU8StringNew(strings, &s, pool, nullptr, 0);
    if (st != 0 || !s) return st ? st : VX_E_NOMEM;
    st = strings->vxU8StringAppendText(strings, s, keyword, int64_t(length), encoding);
    if (st != 0) {
        s->header.release(s);
        return st;
    }
    *out = s;
    return 0;
}
