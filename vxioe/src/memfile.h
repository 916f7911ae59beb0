// The file types without a system file behind them: in-memory files
// (memfile.cpp) and S3 objects (s3file.cpp).  Both are read-only.
#pragma once

#include "internal.h"

namespace ioe {

// The raw layers the record layer reads them through.
extern const RawOps kMemFileRawOps;
extern const RawOps kS3RawOps;

// Shared by both: writes answer 0x803fc004, a flush does nothing.
vxStatus rawWriteReadOnly(Handle *h, const void *data, uint64_t count, uint64_t *written,
                          const int64_t *position, vxioeCallContext *ctx);
vxStatus rawFlushNothing(Handle *h);
// The record write of both: refused at once, nothing is buffered.
vxStatus writeReadOnly(vxioeFile *file, const void *data, uint64_t length, void *reserved,
                       const int64_t *position, vxioeCallContext *ctx);

// The in-memory file context (instance slots 22 to 24).
vxStatus memFileRegister(vxioeInstance *inst, const char16_t *name, int64_t length,
                         const void *bytes, uint64_t size, uint8_t flag1, uint8_t flag2);
vxStatus memFileRemove(vxioeInstance *inst, const char16_t *name, int64_t length);
vxStatus memFileContextPool(vxioeInstance *inst, vxmkPool **pool);
// True when the name is registered (an open of it is an IN-MEM open).
bool isMemFile(vxioeInstance *inst, const char16_t *name, int64_t length);
// Releases the published context (vxioe's destroy).
void memFileContextDrop(vxioeInstance *inst);

// The read-ahead window of an S3 file: large enough for streaming, so a
// sequential read costs one ranged GET per half window.
constexpr uint64_t kS3FileWindow = 16u << 20;

}  // namespace ioe
