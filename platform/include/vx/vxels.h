/*
 * vxels.h - process launch with redirected input and output.
 *
 * A caller hands vxElsLaunch a request naming a command; the module runs it
 * as `/bin/sh -c <command>` (posix_spawn) with pipes on the streams the
 * request asks for, and a waiter thread of its own that notices the end of
 * the command, records its exit status, posts the completion event and runs
 * the completion callback.  The caller then writes the command's standard
 * input, reads its standard output (and standard error, when asked) and
 * finally releases the process object.
 *
 * Reading the launch request on this platform:
 * - `shell` (the Windows command interpreter's path, e.g. COMSPEC or
 *   "CMD.EXE") is not used: the command always runs under /bin/sh.  It may be
 *   none.
 * - The LAST argument entry is the command text, handed to `/bin/sh -c`
 *   unchanged (converted from UTF-16 to UTF-8).  The entries before it are
 *   switches of the Windows interpreter ("/C" and the like); they have no
 *   meaning here and are skipped, but each must look like a switch (begin
 *   with '/' or '-'), or the request is refused with VX_E_INVALID.  Nothing
 *   but the command text reaches the shell: no other field is interpolated.
 * - A command text that contains a NUL character or is not valid UTF-16
 *   (lone surrogate) is refused with VX_E_INVALID; it is never cut short.
 * - `streams` says what each standard stream of the command is connected to,
 *   two bits per stream s (0 input, 1 output, 2 error) at bit 2s:
 *       0 inherited from this process
 *       1 the null device
 *       2 a pipe to the caller
 *       3 (error only) the same pipe as the output (2>&1); invalid otherwise
 *   The file engine passes 10: input and output piped, error inherited.
 *   VXELS_STREAMS_ALL (42) pipes all three.
 *
 * The command starts in a process group of its own (so that a release can
 * end the shell together with whatever it started), with the default
 * disposition of SIGPIPE and SIGXFSZ, an empty signal mask, only its three
 * standard streams open, and this process's environment and working folder.
 * No descriptor of this module leaks into it or into any other child.
 *
 * Writing never raises SIGPIPE in this process: a write to a command that
 * closed its input answers VXELS_E_BROKENPIPE.  The process-wide signal
 * dispositions are left alone.
 *
 * Exit status: a command that exits gives its exit code (0-255); one ended
 * by a signal gives 128 + the signal number (143 for SIGTERM, 137 for
 * SIGKILL), as the shell reports it.  A command the shell cannot find ends
 * with 127.
 *
 * Threads: a read and a write (and reads of output and error) may run on
 * different threads at the same time; calls on one stream are serialised.
 * vxElsProcessEndInput and vxElsProcessEndOutput may be called while another
 * thread is blocked in a write or read on that stream: the blocked call
 * returns VXELS_E_CLOSED.  The release must not race with other calls on the
 * same process.
 */
#ifndef VX_VXELS_H
#define VX_VXELS_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses of this module ------------------------------------------ */
#define VXELS_E_SPAWN      0x803fd201u /* the shell could not be started */
#define VXELS_E_NOTPIPED   0x803fd202u /* the stream is not connected to the caller */
#define VXELS_E_CLOSED     0x803fd203u /* the caller already ended this stream (or is ending it) */
#define VXELS_E_BROKENPIPE 0x803fd204u /* the command no longer reads its input */
#define VXELS_E_RUNNING    0x803fd205u /* the command has not ended yet */
#define VXELS_E_SYSTEM     0x803fd206u /* another system failure on a pipe */
#define VXELS_E_NOSTATUS   0x803fd207u /* the command ended but its status was lost (reaped elsewhere) */

/* Stream numbers. */
#define VXELS_STREAM_INPUT  0
#define VXELS_STREAM_OUTPUT 1
#define VXELS_STREAM_ERROR  2

/* Connections of a stream, at bit 2 * stream of the request's `streams`. */
#define VXELS_CONNECT_INHERIT 0u
#define VXELS_CONNECT_NULL    1u
#define VXELS_CONNECT_PIPE    2u
#define VXELS_CONNECT_JOINED  3u /* error only: into the output's pipe */
#define VXELS_STREAMS(input, output, error) \
    ((uint32_t)(input) | ((uint32_t)(output) << 2) | ((uint32_t)(error) << 4))
#define VXELS_STREAMS_DEFAULT 10u /* input and output piped, error inherited */
#define VXELS_STREAMS_ALL     42u /* all three piped */

typedef struct vxelsInstance vxelsInstance;
typedef struct vxElsProcess vxElsProcess;

/* One argument entry: {0, 0, text, length in UTF-16 units}. */
typedef struct vxElsArgument {
    uint64_t reserved0;
    uint64_t reserved1;
    const char16_t *text;
    uint64_t length;
} vxElsArgument;

/* Completion callback: runs exactly once, on the module's waiter thread, after
 * the exit status is recorded and the completion event posted; never for a
 * launch that failed.  vxElsProcessCompletion and vxElsProcessExitStatus
 * answer at once from inside it.  It may release the process (the module then
 * touches nothing of it afterwards); a release on another thread waits for
 * the callback to return. */
typedef void (*vxElsCompletionFn)(vxElsProcess *process, void *context);

/* The launch request, built zero-filled by the caller.  Only the fields named
 * below are read; the reserved words are ignored. */
typedef struct vxElsLaunchRequest {
    uint64_t reserved0;
    const char16_t *shell;            /* NUL-terminated or none; not used here */
    uint64_t reserved2;
    uint64_t reserved3;
    uint32_t argumentCount;           /* at least 1 */
    uint32_t reserved4;
    const vxElsArgument *arguments;   /* argumentCount entries, the command last */
    uint64_t reserved6;
    uint64_t reserved7;
    vxmkEvent *completionEvent;       /* or none: posted with the exit status
                                         (0xffffffff when it was lost) */
    void *completionContext;          /* or none: the callback then gets the owner */
    vxElsCompletionFn completion;     /* or none */
    uint32_t streams;                 /* VXELS_STREAMS(...); the file engine passes 10 */
    uint32_t reserved8;
    uint64_t reserved9[4];
} vxElsLaunchRequest;

/* The process object.  The caller holds one reference; release it through its
 * header (vxObjectRelease).  Type name "vxElsProcess". */
struct vxElsProcess {
    vxObjectHeader header;
    vxelsInstance *els;   /* the module instance that launched it */
    int64_t processId;    /* the shell's process id (also its process group) */
    void *impl;           /* the module's own state */
};

struct vxelsInstance {
    vxmkModuleHeader header;   /* framework 7.1.1, interface 1.0.0 */

    /* Starts the command of `request`.
     * name: a short 8-bit label for the process (its waiter thread's name), or
     *   none; it is copied.
     * pool: the pool the process object comes from; none: the module's pool
     *   (then the process must be released before the module instance).
     * owner: the caller's record; its first field is a `vxElsProcess *` that
     *   receives the process (none on failure).  The completion callback gets
     *   the owner as its context unless the request names a context.
     * Returns 0, VX_E_INVALID (request, owner or streams missing or wrong,
     * command text not representable), VX_E_NOMEM, or VXELS_E_SPAWN (the shell
     * could not be started: the system's reason is not kept).  Nothing is
     * raised on a sink: the caller reports the status it gets.
     * The completion event must outlive the process object. */
    vxStatus (*launch)(vxelsInstance *els, const vxElsLaunchRequest *request, const char *name,
                       vxmkPool *pool, void *owner);

    /* Reads from the command's output (stream 1) or error (stream 2) into
     * buffer, at most n bytes.  Blocks until at least one byte is there or the
     * stream ends, then returns what is available (like read(2)): a short read
     * is normal.  *got is set on every path.  0 with *got 0: end of the stream
     * (also for n 0).  Statuses: VXELS_E_NOTPIPED (stream not piped, or not 1
     * or 2), VXELS_E_CLOSED (ended with vxElsProcessEndOutput), VXELS_E_SYSTEM,
     * VX_E_INVALID; failures are raised at severity 4 on sink when given. */
    vxStatus (*processRead)(vxelsInstance *els, vxElsProcess *process, int32_t stream,
                            void *buffer, uint64_t n, uint64_t *got, vxmkStatus *sink);

    /* Writes all n bytes of data to the command's input, blocking while its
     * pipe is full.  *written is set on every path (bytes accepted so far).
     * 0 when all was written; VXELS_E_BROKENPIPE when the command closed its
     * input or ended (no signal is raised); VXELS_E_CLOSED after
     * vxElsProcessEndInput (or when it interrupts this write);
     * VXELS_E_NOTPIPED, VXELS_E_SYSTEM, VX_E_INVALID.  Failures are raised at
     * severity 4 on sink when given. */
    vxStatus (*processWrite)(vxelsInstance *els, vxElsProcess *process, const void *data,
                             uint64_t n, uint64_t *written, vxmkStatus *sink);

    /* Closes the command's input: it reads end of file.  Idempotent; 0, or
     * VXELS_E_NOTPIPED when the input is not piped.  A write blocked on
     * another thread returns VXELS_E_CLOSED. */
    vxStatus (*processEndInput)(vxelsInstance *els, vxElsProcess *process);

    /* Closes the caller's end of the output (1) or error (2) pipe without
     * reading the rest: a command still writing there gets SIGPIPE / EPIPE
     * instead of blocking, so a wait for its end cannot hang on a full pipe.
     * Idempotent; 0 or VXELS_E_NOTPIPED.  A read blocked on another thread
     * returns VXELS_E_CLOSED. */
    vxStatus (*processEndOutput)(vxelsInstance *els, vxElsProcess *process, int32_t stream);

    /* Waits up to `milliseconds` (-1: no limit, 0: just look) for the command
     * to end.  *event (when given) receives the request's completion event
     * (none when the request had none) on every path.  0 when the command has
     * ended (its status is recorded and the event posted), VX_E_TIMEOUT when
     * it has not, VX_E_INVALID. */
    vxStatus (*processCompletion)(vxelsInstance *els, vxElsProcess *process,
                                  int32_t milliseconds, vxmkEvent **event);

    /* The exit status of an ended command (see the top of this file).  0 with
     * *exitCode set; VXELS_E_RUNNING while it runs (*exitCode -1);
     * VXELS_E_NOSTATUS when the status was lost (*exitCode -1); VX_E_INVALID. */
    vxStatus (*processExitStatus)(vxelsInstance *els, vxElsProcess *process, int32_t *exitCode);
};

/* Releasing the process object (last reference):
 * 1. interrupts blocked reads and writes and closes every pipe of the caller;
 * 2. when the command still runs, sends SIGTERM to its process group, waits up
 *    to 2 seconds for it to end, then sends SIGKILL to the group;
 * 3. joins the waiter thread (so the completion callback has returned and the
 *    command is reaped: no zombie is left);
 * 4. returns the memory to its pool.
 * A release from inside the completion callback skips the join (the waiter
 * ends right after the callback). */

#define VXELS_PROCESS_TYPE "vxElsProcess"

#ifdef __cplusplus
}
#endif

#endif /* VX_VXELS_H */
