/*
 * k5r8en.h - the instance of the message table module "k5r8en".
 *
 * The kernel's message service loads the module by name on first need and
 * asks it for the text of a client status code 0x8abfc800 + n (message
 * number n, 1 to 145; 0 is the information entry).  Every text and
 * identifier handed out is NUL-terminated 16-bit text in the module's
 * static data, valid while the module is loaded.
 */
#ifndef VX_K5R8EN_H
#define VX_K5R8EN_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define K5R8EN_STATUS_BASE   0x8abfc800u /* status of message n: base + n */
#define K5R8EN_FIRST_MESSAGE 1
#define K5R8EN_LAST_MESSAGE  145
#define K5R8EN_GROUP_NUMBER  337

typedef struct k5r8enInstance k5r8enInstance;

/* 0 with *text (and *extra, the empty text, when asked); 0x803fc0dd with
 * *text none when no message has the number; 0x803fc009 without an instance. */
typedef vxStatus (*k5r8enMessageTextFn)(k5r8enInstance *instance, int64_t number,
                                        const char16_t **text, const char16_t **extra);
/* The next message number (0 after the last of the table). */
typedef int64_t (*k5r8enNextMessageFn)(k5r8enInstance *instance, int64_t number);
/* Always 0x803fc004 (no third table), *out none. */
typedef vxStatus (*k5r8enMessageExtraFn)(k5r8enInstance *instance, int64_t number,
                                         const char16_t **out, const char16_t **extra);
/* 0 with *identifier ("VXS3_NoSuchKey"); 0x803fc0dd when there is none. */
typedef vxStatus (*k5r8enMessageIdFn)(k5r8enInstance *instance, int64_t number,
                                      const char16_t **identifier);

struct k5r8enInstance {
    vxmkModuleHeader header;          /* interface version 1.1.1; kernel filled */
    k5r8enMessageTextFn messageText;
    k5r8enNextMessageFn nextMessage;
    k5r8enMessageExtraFn messageExtra;
    k5r8enMessageIdFn messageId;
    int32_t groupNumber;              /* 337 */
    int32_t reserved0;
    const char16_t *messageSetName;   /* "vxms3" */
    const char16_t *language;         /* "en" */
};

typedef k5r8enInstance *(*k5r8enEntryFn)(vxmkKernel *kernel, vxmkStatus *sink);

#ifdef __cplusplus
}
#endif

#endif /* VX_K5R8EN_H */
