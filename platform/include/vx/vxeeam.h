/*
 * vxeeam.h - the vxeeam service module: loaded by the HTTP client and the S3 library; its instance is only handed on to the digest operations, which never call through it.
 *
 * Its instance is the module header alone (framework 7.1.1, interface
 * 1.0.0); release it through its release slot.
 */
#ifndef VX_VXEEAM_H
#define VX_VXEEAM_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxeeamInstance {
    vxmkModuleHeader header;
} vxeeamInstance;

#ifdef __cplusplus
}
#endif

#endif /* VX_VXEEAM_H */
