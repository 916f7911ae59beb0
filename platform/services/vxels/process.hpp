// The operations of process objects, as the module instance's slots call them.
// Each one catches everything: no exception leaves this module.
#pragma once

#include <string>

#include "vx/vxels.h"

namespace els {

vxStatus launch(vxelsInstance *els, const vxElsLaunchRequest *request, const char *name,
                vxmkPool *pool, void *owner);
vxStatus read(vxElsProcess *process, int32_t stream, void *buffer, uint64_t n, uint64_t *got,
              vxmkStatus *sink);
vxStatus write(vxElsProcess *process, const void *data, uint64_t n, uint64_t *written,
               vxmkStatus *sink);
vxStatus endInput(vxElsProcess *process);
vxStatus endOutput(vxElsProcess *process, int32_t stream);
vxStatus completion(vxElsProcess *process, int32_t milliseconds, vxmkEvent **event);
vxStatus exitStatus(vxElsProcess *process, int32_t *exitCode);

// Joins the waiters of processes released from their own completion
// callback: those already done, or (all) every one, waiting for them.
void joinFinishedWaiters(bool all);

// The command text of a request: the last argument as UTF-8, the earlier ones
// checked to be switches.  VX_E_INVALID for anything that cannot be run as is.
vxStatus commandText(const vxElsLaunchRequest *request, std::string *out);

}  // namespace els
