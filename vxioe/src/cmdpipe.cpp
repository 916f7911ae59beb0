// The command-pipe raw layer: the file's name is a command line that runs
// under /bin/sh -c, started by the process-launch service vxels; the file
// reads the command's standard output or writes its standard input.
//
// - What the command's streams are joined to follows the mode: input reads
//   its output (its input is the null device, so a command that reads
//   input ends instead of waiting for bytes that never come); output and
//   append write its input (its output is this process's own, as nobody
//   reads it here and a full pipe would stop the command); update pipes
//   both.  Standard error is always this process's.
// - The close ends the command's input and closes its output before it
//   waits for the command's end, so a command blocked on either stream ends
//   instead of holding the wait.  The wait is bounded (kCommandWait); a
//   command still running then is stopped by the release (SIGTERM, then
//   SIGKILL) and reaped, and the close answers 0x80bfe82e.
// - A command that ends with a non-zero exit status fails the close
//   (0x80bfe815, the status in the report), except the broken-pipe ending
//   (128 + SIGPIPE) that the close itself causes when the caller stops
//   reading before the command's output ended.
// - Read and write failures of the pipes are reported and returned.  The
//   close reports on the sink the open was given (kept referenced until then).
#include <errno.h>
#include <signal.h>

#include <cstring>
#include <string>

#include "internal.h"
#include "vx/vxels.h"

namespace ioe {

namespace {

// The longest wait of a close for the command's end.
constexpr int32_t kCommandWaitMilliseconds = 60000;
constexpr int32_t kBrokenPipeExit = 128 + SIGPIPE;
constexpr int32_t kShellNotFoundExit = 127;

// The raw state of a command-pipe file.  The launch stores the process in
// the first field.
struct CmdPipe {
    vxElsProcess *process;
    vxelsInstance *els;
    vxmkEvent *done;           // posted by vxels with the exit status
    vxmkStatus *sink;          // the open's sink (a reference), for the close's reports
    uint32_t outputEnded;      // a read saw the end of the command's output
    uint32_t reserved;
};

CmdPipe *pipeOf(Handle *h) { return static_cast<CmdPipe *>(h->raw); }

bool readsOutput(const Handle *h) {
    return h->mode == VXIOE_MODE_INPUT || h->mode == VXIOE_MODE_UPDATE;
}
bool writesInput(const Handle *h) { return h->mode != VXIOE_MODE_INPUT; }

uint32_t streamsOf(const Handle *h) {
    switch (h->mode) {
    case VXIOE_MODE_INPUT:
        return VXELS_STREAMS(VXELS_CONNECT_NULL, VXELS_CONNECT_PIPE, VXELS_CONNECT_INHERIT);
    case VXIOE_MODE_UPDATE:
        return VXELS_STREAMS_DEFAULT;
    default:
        return VXELS_STREAMS(VXELS_CONNECT_PIPE, VXELS_CONNECT_INHERIT, VXELS_CONNECT_INHERIT);
    }
}

std::u16string command(const Handle *h) { return std::u16string(h->name, h->nameLength); }

// "<what>: <command>" as the insert of a report.
vxStatus reportCommand(Handle *h, vxStatus status, const std::u16string &what,
                       const vxioeCallContext *ctx) {
    report(h->instance, status, ctx, what + u": " + command(h));
    return status;
}

// Releases the process (ending and reaping a command that still runs), the
// completion event and the vxels instance, then the raw state.
void releasePipe(Handle *h, CmdPipe *p) {
    if (p->process) vxObjectRelease(p->process);
    p->process = nullptr;
    if (p->done) vxObjectRelease(p->done);
    if (p->els) vxmkRelease(p->els);
    if (p->sink) vxObjectRelease(p->sink);
    vxmkPoolFree(h->pool, p);
    h->raw = nullptr;
}

vxStatus launchFailure(Handle *h, vxStatus launch, const vxioeCallContext *ctx) {
    switch (launch) {
    case VX_E_NOMEM:
        report(h->instance, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    case VX_E_INVALID:
        // A NUL character or a lone surrogate: the command cannot be given to the shell.
        return reportCommand(h, VXIOE_E_BADNAME, u"the command cannot be handed to the shell", ctx);
    default:
        return reportCommand(h, VXIOE_E_SYSTEM, u"the shell /bin/sh could not be started", ctx);
    }
}

vxStatus cmdPipeOpen(Handle *h, vxioeCallContext *ctx) {
    vxioeInstance *inst = h->instance;
    auto *p = static_cast<CmdPipe *>(vxmkPoolAlloc(h->pool, sizeof(CmdPipe), VX_ALLOC_ZERO));
    if (!p) {
        report(inst, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    }
    h->raw = p;
    if (ctx && ctx->sink) p->sink = static_cast<vxmkStatus *>(vxObjectRetain(ctx->sink));
    p->els = static_cast<vxelsInstance *>(
        vxmkLoadExtension(inst->kernel, u"vxels", 5, ctx ? ctx->sink : nullptr));
    if (!p->els) {
        releasePipe(h, p);
        return VX_E_NOMEM;
    }
    const uint64_t noAttributes[3] = {0, 0, 0};
    p->done = vxmkCreateEvent(inst->kernel, noAttributes, nullptr, "pipeCmdLaunch");
    if (!p->done) {
        report(inst, VXIOE_E_RESOURCE, ctx);
        releasePipe(h, p);
        return VXIOE_E_RESOURCE;
    }
    // The switch is the command interpreter's; the shell here takes the
    // command text after -c, so only the last entry reaches it.
    const vxElsArgument arguments[2] = {{0, 0, u"/C", 2}, {0, 0, h->name, h->nameLength}};
    vxElsLaunchRequest request{};
    request.shell = u"/bin/sh";
    request.argumentCount = 2;
    request.arguments = arguments;
    request.completionEvent = p->done;
    request.streams = streamsOf(h);
    vxStatus st = p->els->launch(p->els, &request, "launch", h->pool, p);
    if (st != VX_OK) {
        st = launchFailure(h, st, ctx);
        releasePipe(h, p);
        return st;
    }
    return VX_OK;
}

vxStatus cmdPipeRead(Handle *h, void *buffer, uint64_t count, uint64_t *got, const int64_t *,
                     vxioeCallContext *ctx) {
    if (got) *got = 0;
    CmdPipe *p = pipeOf(h);
    if (!p || !p->process) return VXIOE_E_NOHANDLE;
    if (count == 0) return VX_OK;
    if (!readsOutput(h)) {
        reportSystemError(h->instance, EBADF, ctx);
        return VXIOE_E_SYSTEM;
    }
    uint64_t n = 0;
    vxStatus st = p->els->processRead(p->els, p->process, VXELS_STREAM_OUTPUT, buffer, count, &n,
                                      nullptr);
    if (got) *got = n;
    if (st != VX_OK)
        return reportCommand(h, VXIOE_E_SYSTEM, u"reading the output of the command failed", ctx);
    if (n == 0) {
        p->outputEnded = 1;
        return VXIOE_E_EOF;
    }
    return n < count ? VXIOE_E_SHORT : VX_OK;
}

vxStatus cmdPipeWrite(Handle *h, const void *data, uint64_t count, uint64_t *written,
                      const int64_t *, vxioeCallContext *ctx) {
    if (written) *written = 0;
    CmdPipe *p = pipeOf(h);
    if (!p || !p->process) return VXIOE_E_NOHANDLE;
    if (count == 0) return VX_OK;
    if (!writesInput(h)) {
        reportSystemError(h->instance, EBADF, ctx);
        return VXIOE_E_SYSTEM;
    }
    uint64_t n = 0;
    vxStatus st = p->els->processWrite(p->els, p->process, data, count, &n, nullptr);
    if (written) *written = n;
    if (st == VX_OK) return VX_OK;
    if (st == VXELS_E_BROKENPIPE)
        return reportCommand(h, VXIOE_E_SYSTEM, u"the command no longer reads its input", ctx);
    return reportCommand(h, VXIOE_E_SYSTEM, u"writing the input of the command failed", ctx);
}

// The command's exit status as the close's status.
vxStatus exitStatus(Handle *h, CmdPipe *p, vxioeCallContext *ctx) {
    int32_t code = -1;
    if (p->els->processExitStatus(p->els, p->process, &code) != VX_OK)
        return reportCommand(h, VXIOE_E_CMDWAIT, u"the exit status of the command was lost", ctx);
    if (code == 0) return VX_OK;
    // Ended by the close itself: the caller stopped reading early.
    if (code == kBrokenPipeExit && readsOutput(h) && !p->outputEnded) return VX_OK;
    std::u16string what = u"the command ended with exit status " + u16(std::to_string(code));
    if (code == kShellNotFoundExit) what += u" (command not found)";
    return reportCommand(h, VXIOE_E_SYSTEM, what, ctx);
}

vxStatus cmdPipeClose(Handle *h, vxioeCallContext *given) {
    CmdPipe *p = pipeOf(h);
    if (!p) return VXIOE_E_NOHANDLE;
    // The close has no context of its own: its reports (the command's exit
    // status above all) go to the sink the open reported on.
    vxioeCallContext own{};
    own.sink = p->sink;
    vxioeCallContext *ctx = given && given->sink ? given : &own;
    vxStatus st = VX_OK;
    if (p->process) {
        // Both streams end first (each answers "not piped" when the mode has none).
        p->els->processEndInput(p->els, p->process);
        p->els->processEndOutput(p->els, p->process, VXELS_STREAM_OUTPUT);
        vxmkKernel *kernel = h->instance->kernel;
        vxmkTask *task = vxmkCurrentTask(kernel);
        if (!task) task = kernel->kernelMainTask;
        uint64_t index = 0;
        vxStatus wait = vxmkWaitEvents(task, 1, &p->done, &index, 1, kCommandWaitMilliseconds);
        if (wait == VX_OK)
            st = exitStatus(h, p, ctx);
        else if (wait == VX_E_TIMEOUT)
            st = reportCommand(h, VXIOE_E_CMDWAIT,
                               u"the command did not end within 60 seconds and was stopped", ctx);
        else
            st = reportCommand(h, VXIOE_E_CMDWAIT, u"waiting for the end of the command failed", ctx);
    }
    releasePipe(h, p);
    return st;
}

}  // namespace

// A pipe holds no bytes of its own to flush.
vxStatus pipeFlush(Handle *h) { return h->raw ? VX_OK : VXIOE_E_NOHANDLE; }

vxStatus pipeSeek(Handle *, int64_t *position, uint32_t, vxioeCallContext *) {
    if (position) *position = -1;
    return VXIOE_E_NOTAVAIL;
}

vxStatus pipeTell(Handle *, int64_t *position, vxioeCallContext *) {
    if (position) *position = -1;
    return VXIOE_E_NOTAVAIL;
}

const RawOps kCmdPipeRawOps = {cmdPipeOpen, cmdPipeClose, cmdPipeRead, cmdPipeWrite,
                               pipeFlush,   pipeSeek,     pipeTell};

}  // namespace ioe
