/*
 * vxeavl.h - the vxeavl service module: loaded by the S3 library and the HTTP client; none of its operations is called.
 *
 * Its instance is the module header alone (framework 7.1.1, interface
 * 1.0.0); release it through its release slot.
 */
#ifndef VX_VXEAVL_H
#define VX_VXEAVL_H

#include "vx/vxmk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vxeavlInstance {
    vxmkModuleHeader header;
} vxeavlInstance;

#ifdef __cplusplus
}
#endif

#endif /* VX_VXEAVL_H */
