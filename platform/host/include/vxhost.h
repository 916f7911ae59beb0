/*
 * vxhost.h - the procedure interface between the host program vxhost and a
 * procedure module (libbkt.so), and the records the two exchange.
 *
 * The host loads the module with dlopen and calls its export
 *
 *     const bktImageInformation *mcn_main(hostInterface *iface, void *hostValue);
 *
 * once, before any step runs.  The image-information record lists the
 * procedure descriptors; the descriptor names the handler, which the host
 * calls once per procedure step (with no arguments: it finds everything
 * through the interface it kept).
 *
 * Host operations are reached by group and slot: iface->groups[g] is the
 * function vector of group g, and before any call into group g the caller
 * sets iface->groupUsed[g] to 1.  Every entry takes the group and slot
 * numbers first, then the operation's own arguments unchanged:
 *
 *     entry(int32_t group, int32_t slot, arguments...)
 *
 * The typedefs below give each operation's entry type.  Records here are
 * plain data; every layout the interface fixes is pinned by static_assert.
 * Texts are 8-bit in the session encoding (hostSessionEncoding: UTF-8 here).
 * Nothing here throws; a step is run by one thread.
 */
#ifndef VX_HOST_H
#define VX_HOST_H

#include <stddef.h>
#include <stdint.h>

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- groups and slots ------------------------------------------------------ */
#define HOST_GROUP_COUNT 41

#define HOST_MAKE_CALLABLE_G      0
#define HOST_MAKE_CALLABLE_S      76
#define HOST_MAKE_ITEM_HANDLE_G   0
#define HOST_MAKE_ITEM_HANDLE_S   190
#define HOST_UPPER_CASE_G         0
#define HOST_UPPER_CASE_S         331
#define HOST_DESCRIPTOR_ROUTINE_G 1
#define HOST_DESCRIPTOR_ROUTINE_S 2
#define HOST_SESSION_ENCODING_G   21
#define HOST_SESSION_ENCODING_S   8
#define HOST_END_STEP_G           39
#define HOST_END_STEP_S           4
#define HOST_GET_SETTING_G        39
#define HOST_GET_SETTING_S        41
#define HOST_INTERNAL_ERROR_G     39
#define HOST_INTERNAL_ERROR_S     70
#define HOST_LOG_LINE_G           39
#define HOST_LOG_LINE_S           92
#define HOST_FORMAT_G             39
#define HOST_FORMAT_S             95
#define HOST_STEP_INIT_FLAGS_G    39
#define HOST_STEP_INIT_FLAGS_S    108
#define HOST_STEP_INIT_VALUE_B_G  39
#define HOST_STEP_INIT_VALUE_B_S  116
#define HOST_STEP_INIT_VALUE_C_G  39
#define HOST_STEP_INIT_VALUE_C_S  117
#define HOST_STEP_INIT_RECORD_G   39
#define HOST_STEP_INIT_RECORD_S   118
#define HOST_STEP_INIT_VALUE_A_G  39
#define HOST_STEP_INIT_VALUE_A_S  119
#define HOST_ISSUE_MESSAGE_G      39
#define HOST_ISSUE_MESSAGE_S      125
#define HOST_REPORT_STATUS_G      39
#define HOST_REPORT_STATUS_S      130
#define HOST_STEP_INIT_TASK_G     39
#define HOST_STEP_INIT_TASK_S     132
#define HOST_MESSAGE_TEXT_G       39
#define HOST_MESSAGE_TEXT_S       142
#define HOST_REGISTER_ITEM_G      39
#define HOST_REGISTER_ITEM_S      164
#define HOST_FIND_ITEM_G          39
#define HOST_FIND_ITEM_S          166
#define HOST_PARSER_ROUTINE_B_G   40
#define HOST_PARSER_ROUTINE_B_S   121
#define HOST_PARSER_VALUE_G       40
#define HOST_PARSER_VALUE_S       137
#define HOST_PARSER_ROUTINE_A_G   40
#define HOST_PARSER_ROUTINE_A_S   236
#define HOST_RUN_PARSER_G         40
#define HOST_RUN_PARSER_S         249

/* The message group of the procedure BKT. */
#define HOST_BKT_MESSAGE_GROUP 1055
/* hostFindSessionItem: no item of that name. */
#define HOST_E_NO_ITEM 0x80008026u
/* Log-line directives: an error line begins with "%1z", a note with "%3z". */
#define HOST_LOG_ERROR "%1z"
#define HOST_LOG_NOTE  "%3z"

/* ---- records --------------------------------------------------------------- */
typedef struct hostInterface hostInterface;
typedef struct hostAllocator hostAllocator;
typedef struct hostStep hostStep;
typedef struct hostTask hostTask;
typedef struct hostSessionTable hostSessionTable;
typedef struct bktParseControl bktParseControl;
typedef struct bktProcState bktProcState;

/* The host allocator: slot 0 allocates (allocator, size, flags) zero-filled
 * memory or none; slot 1 frees (allocator, memory, 0, 4).  Memory lives at
 * most until the end of the step it was taken in. */
typedef void *(*hostAllocFn)(hostAllocator *allocator, uint64_t size, uint32_t flags);
typedef void (*hostFreeFn)(hostAllocator *allocator, void *memory, uint64_t zero,
                           uint32_t four);
struct hostAllocator {
    hostAllocFn alloc;   /* slot 0 */
    hostFreeFn free;     /* slot 1 */
    void *impl;
};

/* The session-item table.  A handle's high 16 bits select a block (the block
 * pointers start at offset 48), its low 16 bits the entry in that block; the
 * entry is the item given to hostMakeItemHandle. */
#define HOST_SESSION_BLOCKS      16
#define HOST_SESSION_BLOCK_ITEMS 256
struct hostSessionTable {
    void *impl;                           /* the host's own bookkeeping */
    uint64_t reserved[5];
    void **blocks[HOST_SESSION_BLOCKS];   /* offset 48 */
};

/* A task: the session-item table at offset 24. */
struct hostTask {
    uint64_t reserved0[3];
    hostSessionTable *sessionItems;       /* offset 24 */
    void *impl;
};

/* The place where the module keeps its per-step state: step -> field 72 ->
 * field 80 -> offset 160. */
typedef struct hostStepPrivate {
    uint8_t reserved[160];
    bktProcState *state;                  /* offset 160 */
} hostStepPrivate;
typedef struct hostStepFrame {
    uint8_t reserved[80];
    hostStepPrivate *privateState;        /* offset 80 */
} hostStepFrame;

/* The current step.  A first word of 1 in an alternative task holder sends
 * the search for the task back to the current step. */
struct hostStep {
    uint64_t word0;
    uint8_t reserved0[64];
    hostStepFrame *frame;                 /* offset 72 */
    uint8_t reserved1[192];
    hostTask *task;                       /* offset 272: the task handle */
    void *impl;
};

/* The procedure-interface vector (byte offsets as pinned below). */
typedef void (*hostEntry)(void);
struct hostInterface {
    hostEntry **groups;                   /*   0: entry g is the vector of group g */
    uint8_t *groupUsed;                   /*   8: byte g set to 1 before a call into g */
    uint8_t reserved0[16];
    hostStep *currentStep;                /*  32 */
    hostAllocator *allocator;             /*  40 */
    const uint8_t *upperCaseTable;        /*  48: 256 bytes */
    uint8_t reserved1[48];
    const void *const *upperCaseService;  /* 104: field 3 (offset 24) set: use hostUpperCase */
    uint8_t reserved2[336];
    hostStep *alternativeTaskHolder;      /* 448: used in place of the current step when set */
    uint8_t reserved3[200];
    vxmkKernel *kernel;                   /* 656 */
    uint8_t reserved4[96];
    uint64_t keyStoreBusy;                /* 760: clear while a step runs */
    void *impl;                           /* 768: the host's own */
};

/* ---- entry types (group and slot first) ----------------------------------- */
typedef void (*hostEndStepFn)(int32_t g, int32_t s, int32_t returnCode, int32_t second);
typedef vxStatus (*hostFindSessionItemFn)(int32_t g, int32_t s, hostSessionTable *table,
                                          int32_t two, const char *name, uint64_t length,
                                          uint32_t *handle, uint64_t *second);
typedef vxStatus (*hostRegisterSessionItemFn)(int32_t g, int32_t s, hostSessionTable *table,
                                              int32_t one, const char *name, uint64_t length,
                                              uint32_t handle);
typedef vxStatus (*hostStepInitTaskFn)(int32_t g, int32_t s, hostTask *task,
                                       hostStepPrivate *holder);
typedef vxStatus (*hostStepInitRecordFn)(int32_t g, int32_t s, hostTask *task, void *place);
typedef uint64_t (*hostStepInitValueFn)(int32_t g, int32_t s, int64_t zero);
typedef vxStatus (*hostStepInitFlagsFn)(int32_t g, int32_t s, int64_t zero, int64_t minusTwo);
typedef const char *(*hostGetSettingFn)(int32_t g, int32_t s, const char *name,
                                        uint64_t *length);
typedef void (*hostInternalErrorFn)(int32_t g, int32_t s, int32_t a, int32_t b);
typedef vxStatus (*hostRunParserFn)(int32_t g, int32_t s, bktParseControl *control,
                                    bktProcState *state, int32_t mode, int64_t argument,
                                    int64_t zero1, int64_t zero2);
typedef void *(*hostParserValueFn)(int32_t g, int32_t s);
typedef vxStatus (*hostParserRoutineFn)(int32_t g, int32_t s, void *context);
typedef void (*hostItemReleaseFn)(hostSessionTable *table, uint32_t handle);
typedef vxStatus (*hostMakeItemHandleFn)(int32_t g, int32_t s, hostSessionTable *table,
                                         uint32_t *handle, void *item,
                                         hostItemReleaseFn release);
typedef void (*hostUpperCaseFn)(int32_t g, int32_t s, char *buffer, uint64_t length,
                                char *same);
typedef vxStatus (*hostMakeCallableFn)(int32_t g, int32_t s, hostEntry routine, void **handle,
                                       hostTask *task, void *hostValue);
typedef int64_t (*hostDescriptorRoutineFn)(int32_t g, int32_t s, void *context);
typedef vxStatus (*hostSessionEncodingFn)(int32_t g, int32_t s, int32_t *encoding);
/* Inserts of a message, a format and a log line follow printf conventions:
 * texts "%s" (never none), 32-bit numbers "%d", 64-bit "%llu".  A format of
 * a log line may begin with "%1z" (error) or "%3z" (note). */
typedef void (*hostIssueMessageFn)(int32_t g, int32_t s, hostTask *task, int32_t group,
                                   int32_t number, ...);
typedef int64_t (*hostFormatFn)(int32_t g, int32_t s, hostTask *task, char *buffer,
                                uint64_t capacity, const char *format, ...);
typedef void (*hostLogLineFn)(int32_t g, int32_t s, hostTask *task, const char *format, ...);
typedef int64_t (*hostMessageTextFn)(int32_t g, int32_t s, hostTask *task, char *buffer,
                                     uint64_t capacity, int32_t group, int32_t number);
typedef void (*hostReportStatusFn)(int32_t g, int32_t s, hostTask *task, vxStatus status);

/* ---- what the module hands the host ---------------------------------------- */
typedef void (*bktProcedureFn)(void);
typedef int64_t (*bktCallbackFn)(void);

typedef struct bktProcedureDescriptor {
    uint16_t zero;                 /*  0: 0 */
    uint16_t ones;                 /*  2: 0xffff */
    uint32_t size1;                /*  4: 1024 */
    uint32_t size2;                /*  8: 1024 */
    char name[8];                  /* 12: "bkt" and five blanks */
    uint32_t zero2;                /* 20: 0 */
    bktProcedureFn handler;        /* 24 */
    uint32_t three;                /* 32: 3 */
    uint32_t number1;              /* 36: 9683 */
    uint32_t number2;              /* 40: 0x50a995 */
    uint32_t fifteen;              /* 44: 15 */
    bktCallbackFn callback1;       /* 48: does nothing, returns 1 */
    hostDescriptorRoutineFn hostRoutine; /* 56: the host's group 1 slot 2 */
    bktCallbackFn callback2;       /* 64: does nothing, returns 1 */
    uint32_t three2;               /* 72: 3 */
    uint32_t reserved;
} bktProcedureDescriptor;

#define BKT_IMAGE_MARKER "KIV_Image_Information="
#define BKT_IMAGE_MAGIC  0xb0bdebedu

typedef struct bktImageInformation {
    char marker[24];               /*   0: "KIV_Image_Information=" */
    uint32_t magic;                /*  24: 0xb0bdebed */
    uint32_t eight;                /*  28: 8 */
    char release[6];               /*  32 */
    char version[20];              /*  38 */
    char buildDate[30];            /*  58 */
    const bktProcedureDescriptor *const *descriptors; /* 88: ended by none */
    const char *makerText;         /*  96 */
    char level[8];                 /* 104: "001" */
} bktImageInformation;

typedef const bktImageInformation *(*mcnMainFn)(hostInterface *iface, void *hostValue);

/* ---- statement nodes and the per-step state --------------------------------- */
/* A value slot: kind 0 empty, 2 text (length bytes at text, not terminated). */
#define BKT_VALUE_EMPTY 0
#define BKT_VALUE_TEXT  2
#define BKT_VALUE_SLOTS 8
typedef struct bktValueSlot {
    uint8_t kind;
    uint8_t reserved[3];
    uint32_t length;
    const char *text;
} bktValueSlot;

/* One statement.  flags: flag k is bit 7 - k (flag 0 is 0x80). */
typedef struct bktStatementNode bktStatementNode;
struct bktStatementNode {
    bktStatementNode *next;
    char keyword[8];               /* blank-padded, cut at 8 characters */
    uint8_t flags;
    uint8_t reserved[7];
    bktValueSlot values[BKT_VALUE_SLOTS];
};
#define BKT_FLAG(node, k) (((node)->flags & (0x80u >> (k))) != 0)

/* Made by the module, filled by the host parser. */
struct bktProcState {
    bktStatementNode *statements;  /* the PROC line first, then the statements as written */
    int16_t errorCount;            /* parse errors of the step */
    uint8_t syntaxDebug;           /* DEBUG holds "SYN" */
    uint8_t semanticDebug;         /* DEBUG holds "SEM" */
    uint32_t reserved0;
    uint64_t hostValueB;
    uint64_t hostValueA;
    uint64_t hostRecord[4];        /* the place handed to hostStepInitRecord */
    uint64_t hostValueC;
};

/* ---- the parse control: grammar tables ------------------------------------- */
/*
 * Symbols: 0 the empty symbol, 1..79 tokens, 80 + k nonterminal k (80 is the
 * start symbol).  Tokens 1 to 19 are scanner classes (1 ";" ends a statement,
 * 2 a name, 3 a quoted string, 4 a number), 20 the empty-text token, 21 "=",
 * 22 to 78 keywords, 79 the end of the input.
 *
 * Tables (each an array; "texts" are a length byte followed by the bytes):
 *   bodies            int16: per production its length L, then its L symbols
 *                     last first; a negative number -a is semantic action a
 *   bodyIndex         uint16 per production: where its body starts in bodies
 *   leftSide          uint16 per production: its nonterminal symbol
 *   predictRow        uint16, nonterminalCount + 1: row k of the predict
 *                     table is entries predictRow[k] .. predictRow[k+1]-1
 *   predictToken      uint16 per entry: the lookahead token of the entry
 *   predictProduction uint16 per entry: the production chosen on it
 *   nonterminalNames  texts per nonterminal: what it stands for, in messages
 *   actionKinds       uint8 per action (index 0 unused): 1 start the
 *                     procedure, 3 start a statement (the next token is its
 *                     keyword), 4 end it (link it), 5 set a flag, 6 store the
 *                     next token's text in a slot
 *   actionArgIndex    uint16 per action: where its arguments start
 *   actionArgs        int16: kind 5 (1, flag), kind 6 (2 = text, slot, 3 =
 *                     a quoted string or a name)
 *   tokenTexts        texts per symbol 0..79 (0 the empty symbol)
 *   tokenTextIndex    uint16 per symbol 0..79: where its text starts
 *   tokenCodes        uint16 per symbol 0..79: the code the scanner delivers
 *   tokenFlags        uint8 per symbol 0..79: 1 a keyword (matched to a name
 *                     without case; stands for a name where no keyword is
 *                     expected), 2 the value after this option is secret
 *                     (never shown in echoed text or traces)
 *   nonterminalDescribe uint8 per nonterminal: 1 an error names what the
 *                     nonterminal stands for instead of listing its tokens
 *
 * The parser runs the predict table from the start symbol over one
 * statement's tokens followed by ";" and the end token: a nonterminal on the
 * stack is replaced by the body of the production its row gives for the
 * lookahead, a terminal must match it, an action does what its kind says.
 */
#define BKT_TOKEN_ENDJB 1
#define BKT_TOKEN_NAMEX 2
#define BKT_TOKEN_QS    3
#define BKT_TOKEN_INT   4
#define BKT_TOKEN_EMPTY 20
#define BKT_TOKEN_EQUALS 21
#define BKT_TOKEN_END   79
#define BKT_FIRST_NONTERMINAL 80

#define BKT_ACTION_PROCEDURE 1
#define BKT_ACTION_START     3
#define BKT_ACTION_END       4
#define BKT_ACTION_FLAG      5
#define BKT_ACTION_SLOT      6

#define BKT_TOKEN_KEYWORD 1
#define BKT_TOKEN_SECRET  2

struct bktParseControl {
    uint16_t version;              /*   0: 1 */
    uint16_t symbolCount;          /*   2: 80 (the tokens and the empty symbol) */
    uint16_t tokenCount;           /*   4: 79 */
    uint16_t productionCount;      /*   6 */
    const int16_t *bodies;         /*   8: the fifteen tables */
    const uint16_t *bodyIndex;
    const uint16_t *leftSide;
    const uint16_t *predictRow;
    const uint16_t *predictToken;
    const uint16_t *predictProduction;
    const uint8_t *nonterminalNames;
    const uint8_t *actionKinds;
    const uint16_t *actionArgIndex;
    const int16_t *actionArgs;
    const uint8_t *tokenTexts;
    const uint16_t *tokenTextIndex;
    const uint16_t *tokenCodes;
    const uint8_t *tokenFlags;
    const uint8_t *nonterminalDescribe;
    uint16_t nonterminalCount;     /* 128 */
    uint16_t actionCount;          /* 130 */
    uint16_t predictCount;         /* 132 */
    uint16_t reserved0;
    void *routineB;                /* 136: callable handle of parser routine B */
    void *routineA;                /* 144: callable handle of parser routine A */
    uint8_t reserved1[40];
    uint16_t scannerClasses;       /* 192: 19 */
    uint8_t reserved2[54];
    void *parserValue;             /* 248 */
    uint8_t reserved3[72];
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(hostInterface, groupUsed) == 8, "interface: used bytes");
static_assert(offsetof(hostInterface, currentStep) == 32, "interface: current step");
static_assert(offsetof(hostInterface, allocator) == 40, "interface: allocator");
static_assert(offsetof(hostInterface, upperCaseTable) == 48, "interface: upper-case table");
static_assert(offsetof(hostInterface, upperCaseService) == 104, "interface: upper-case service");
static_assert(offsetof(hostInterface, alternativeTaskHolder) == 448, "interface: task holder");
static_assert(offsetof(hostInterface, kernel) == 656, "interface: kernel");
static_assert(offsetof(hostInterface, keyStoreBusy) == 760, "interface: key-store field");
static_assert(offsetof(hostStep, frame) == 72, "step: frame");
static_assert(offsetof(hostStep, task) == 272, "step: task");
static_assert(offsetof(hostStepFrame, privateState) == 80, "frame: private state");
static_assert(offsetof(hostStepPrivate, state) == 160, "private state: module's state");
static_assert(offsetof(hostTask, sessionItems) == 24, "task: session items");
static_assert(offsetof(hostSessionTable, blocks) == 48, "session table: blocks");
static_assert(offsetof(hostAllocator, free) == 8, "allocator: slot 1");
static_assert(offsetof(bktProcedureDescriptor, name) == 12, "descriptor: name");
static_assert(offsetof(bktProcedureDescriptor, handler) == 24, "descriptor: handler");
static_assert(offsetof(bktProcedureDescriptor, three) == 32, "descriptor: 3");
static_assert(offsetof(bktProcedureDescriptor, fifteen) == 44, "descriptor: 15");
static_assert(offsetof(bktProcedureDescriptor, callback1) == 48, "descriptor: callback");
static_assert(offsetof(bktProcedureDescriptor, hostRoutine) == 56, "descriptor: host routine");
static_assert(offsetof(bktProcedureDescriptor, callback2) == 64, "descriptor: callback");
static_assert(offsetof(bktProcedureDescriptor, three2) == 72, "descriptor: last 3");
static_assert(offsetof(bktImageInformation, magic) == 24, "image: magic");
static_assert(offsetof(bktImageInformation, eight) == 28, "image: 8");
static_assert(offsetof(bktImageInformation, release) == 32, "image: release");
static_assert(offsetof(bktImageInformation, version) == 38, "image: version");
static_assert(offsetof(bktImageInformation, buildDate) == 58, "image: build date");
static_assert(offsetof(bktImageInformation, descriptors) == 88, "image: descriptors");
static_assert(offsetof(bktImageInformation, makerText) == 96, "image: maker text");
static_assert(offsetof(bktImageInformation, level) == 104, "image: level");
static_assert(sizeof(bktImageInformation) == 112, "image: size");
static_assert(offsetof(bktParseControl, bodies) == 8, "parse control: tables");
static_assert(offsetof(bktParseControl, nonterminalCount) == 128, "parse control: 15 tables");
static_assert(offsetof(bktParseControl, actionCount) == 130, "parse control: actions");
static_assert(offsetof(bktParseControl, predictCount) == 132, "parse control: entries");
static_assert(offsetof(bktParseControl, routineB) == 136, "parse control: routine B");
static_assert(offsetof(bktParseControl, routineA) == 144, "parse control: routine A");
static_assert(offsetof(bktParseControl, scannerClasses) == 192, "parse control: classes");
static_assert(offsetof(bktParseControl, parserValue) == 248, "parse control: parser value");
static_assert(sizeof(bktParseControl) == 328, "parse control: size");
static_assert(sizeof(bktValueSlot) == 16, "value slot");
static_assert(offsetof(bktStatementNode, flags) == 16, "node: flags");
static_assert(offsetof(bktStatementNode, values) == 24, "node: values");
#endif

#endif /* VX_HOST_H */
