// The S3 library's module entry and instance: the pool, the logger, the eight
// modules the library works through, the instance's slots, its destroy, and
// the bucket-name check.
#include <cstring>
#include <new>

#include "vxs3internal.h"

#ifndef VXS3_BUILD_TIME
#define VXS3_BUILD_TIME 0
#define VXS3_BUILD_DATE "Thu Jan  1 00:00:00 UTC 1970"
#endif

extern "C" const vxModuleVersionTexts moduleVersionTexts = {
    "7.1.1",                   // release
    "vxs3client/vxext/src",    // build tree
    VXS3_BUILD_TIME,           // seconds since 1970, the moment of the build date
    "vx",                      // group
    "S3",                      // first build token
    "vxext",                   // kind
    "vxs3-0200-0000-000001",   // second build token
    "",                        // third build token
    "LNXX64",                  // platform
    VXS3_BUILD_DATE,
};

vxmkLogger *vxs3ModuleLogger = nullptr;

namespace {

constexpr char16_t kLoggerName[] = u"App.vx.s3";

vxStatus interfaceVersion(void *, uint64_t *major, uint64_t *minor, uint64_t *patch) {
    if (major) *major = VXS3_INTERFACE_MAJOR;
    if (minor) *minor = VXS3_INTERFACE_MINOR;
    if (patch) *patch = VXS3_INTERFACE_PATCH;
    return VX_OK;
}

void releaseModule(void *&instance) {
    if (!instance) return;
    auto *h = static_cast<vxmkModuleHeader *>(instance);
    if (h->release) h->release(instance);
    instance = nullptr;
}

// Releases the loaded modules in the order vxioe, vxarray, wbclient,
// vxdictionary, vxexml, vxeavl, vxstring, tlspipe (missing ones skipped).
void releaseModules(vxs3Instance *inst) {
    void *p;
    p = inst->vxioe, releaseModule(p), inst->vxioe = nullptr;
    p = inst->vxarray, releaseModule(p), inst->vxarray = nullptr;
    p = inst->wbclient, releaseModule(p), inst->wbclient = nullptr;
    p = inst->vxdictionary, releaseModule(p), inst->vxdictionary = nullptr;
    p = inst->vxexml, releaseModule(p), inst->vxexml = nullptr;
    p = inst->vxeavl, releaseModule(p), inst->vxeavl = nullptr;
    p = inst->vxstring, releaseModule(p), inst->vxstring = nullptr;
    p = inst->tlspipe, releaseModule(p), inst->tlspipe = nullptr;
    inst->instanceInterface = nullptr;
}

vxStatus destroyInstance(void *instance) {
    auto *inst = static_cast<vxs3Instance *>(instance);
    if (!inst) return VX_OK;
    releaseModules(inst);
    vxmkPool *pool = inst->header.pool;
    vxmkPoolFree(pool, inst);
    vxmkPoolDestroy(pool);
    return VX_OK;
}

void *load(vxmkKernel *kernel, const char16_t *name, vxmkStatus *sink) {
    return vxmkLoadExtension(kernel, name, wideStrLength(name), sink);
}

void noMemory(vxmkStatus *sink) {
    if (sink) raiseStatus(sink, VX_SEV_ERROR, VX_E_NOMEM);
}

// A number as the bucket-name rule reads it: the whole part through the
// locale's number parser (without a language service: ASCII digits only).
bool partIsNumber(const VXU8String *part) {
    if (!part || part->length == 0) return false;
    vxmkNls *nls = moduleKernel ? moduleKernel->kernelNls : nullptr;
    if (!nls) {
        for (uint64_t i = 0; i < part->length; ++i)
            if (part->chars[i] < '0' || part->chars[i] > '9') return false;
        return true;
    }
    double value = 0;
    uint64_t used = 0;
    vxStatus st = nlsParseNumber(vxmkNlsLocale(nls), part->chars, part->length, 0, &value, &used);
    return st == VX_OK && used == part->length;
}

}  // namespace

vxStatus vxs3ValidBucketName(vxs3Instance *inst, const char *name, uint8_t *valid) {
    if (valid) *valid = 0;
    if (!name || !valid || !inst) return VX_E_INVALID;
    try {
        const uint64_t n = strLength(name);
        const uint64_t chars = utf8CharCount(name, n);
        if (chars < 3 || chars > 63) return VX_OK;
        if (findSubstring(name, n, "..", 2) >= 0) return VX_OK;

        // Walk the characters: first and last a lower-case letter or a digit,
        // the others also "." or "-".  A bad byte decodes as U+FFFD, which is
        // neither.
        uint64_t at = 0;
        while (at < n) {
            uint32_t cp = 0;
            uint64_t used = 0;
            utf8Decode(name + at, n - at, &cp, &used);
            if (used == 0) used = 1;
            const bool edge = at == 0 || at + used >= n;
            const bool alnum = isLowerChar(cp) || isDigitChar(cp);
            if (!alnum && (edge || (cp != '.' && cp != '-'))) return VX_OK;
            at += used;
        }

        VXU8String view{};
        inst->vxstring->vxU8StringInitView(inst->vxstring, &view, name, int64_t(n));
        vxArrayObject *parts = nullptr;
        vxStatus st =
            inst->vxarray->vxArraySplit(inst->vxarray, inst->header.pool, &view, ".", 1, &parts);
        if (st != VX_OK) return st;
        bool dotted = parts->count >= 2;
        for (uint64_t i = 0; dotted && i < parts->count; ++i)
            dotted = partIsNumber(static_cast<const VXU8String *>(parts->items[i]));
        vxObjectRelease(parts);
        if (!dotted) *valid = 1;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

namespace vxs3lib {

void initHeader(vxs3Instance *inst, vxObjectHeader *header, const char *typeName,
                vxStatus (*destroy)(void *object), vxmkPool *pool) {
    vxObjectInit(header, typeName, destroy, pool);
    if (inst && inst->instanceInterface) {
        header->release = inst->instanceInterface->vxInstanceRelease;
        header->isA = inst->instanceInterface->vxInstanceIsA;
    }
}

void dropSecret(VXU8String *&secret) {
    if (!secret) return;
    if (atomicAdd(&secret->header.refCount, 0) == 1 && !(secret->flags & VX_STRING_VIEW) &&
        secret->chars) {
        volatile char *p = secret->chars;
        for (uint64_t i = 0; i < secret->length; ++i) p[i] = 0;
    }
    vxObjectRelease(secret);
    secret = nullptr;
}

VXU8String *newString(vxs3Instance *inst, vxmkPool *pool, const char *text, uint64_t length) {
    if (!inst || !inst->vxstring || !pool) return nullptr;
    VXU8String *out = nullptr;
    vxStatus st = inst->vxstring->vxU8StringNew(inst->vxstring, &out, pool, text ? text : "",
                                                text ? int64_t(length) : 0);
    return st == VX_OK ? out : nullptr;
}

int readEnvironment(std::u16string_view name, std::string &value, vxStatus *status) {
    value.clear();
    if (status) *status = VX_OK;
    if (!moduleKernel) return 0;
    try {
        std::u16string full = u"OSENV.";
        full.append(name);
        if (!vxmkNamedValueExists(moduleKernel, full.data(), full.size())) return 0;
        uint64_t size = 0;
        vxStatus st =
            vxmkGetNamedValue(moduleKernel, full.data(), full.size(), VX_NV_TEXT, nullptr, &size);
        if (st != VX_OK && st != VX_E_BUFSMALL) {
            if (status) *status = st;
            return 0;
        }
        std::u16string text(size / 2, u'\0');
        if (size) {
            st = vxmkGetNamedValue(moduleKernel, full.data(), full.size(), VX_NV_TEXT,
                                   text.data(), &size);
            if (st != VX_OK) {
                if (status) *status = st;
                return 0;
            }
            text.resize(size / 2);
        }
        // UTF-16 to UTF-8 (lone surrogates become U+FFFD).
        for (size_t i = 0; i < text.size(); ++i) {
            uint32_t cp = text[i];
            if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
                text[i + 1] <= 0xdfff) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00);
                ++i;
            } else if (cp >= 0xd800 && cp <= 0xdfff) {
                cp = 0xfffd;
            }
            char buffer[4];
            uint64_t used = 0;
            utf8Encode(cp, buffer, sizeof buffer, &used);
            value.append(buffer, used);
        }
        return 1;
    } catch (...) {
        if (status) *status = VX_E_NOMEM;
        return 0;
    }
}

}  // namespace vxs3lib

namespace {

vxStatus validBucketNameSlot(vxs3Instance *inst, const char *name, uint8_t *valid) {
    return vxs3ValidBucketName(inst, name, valid);
}

void *entry(vxmkKernel *kernel, vxmkStatus *sink) {
    vxmkKernel *k = kernel ? kernel : moduleKernel;
    if (!k) return nullptr;

    // 1-3: logger and pool.
    vxmkLogger *logger = k->kernelLogService
                             ? vxmkGetLogger(k->kernelLogService, kLoggerName,
                                             wideStrLength(kLoggerName))
                             : nullptr;
    vxs3ModuleLogger = logger;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = vxmkCreatePool(k, attributes, nullptr, "vxs3 pool");
    if (!logger || !pool) {
        if (pool) vxmkPoolDestroy(pool);
        noMemory(sink);
        return nullptr;
    }

    // 4-5: the instance.
    auto *inst =
        static_cast<vxs3Instance *>(vxmkPoolAlloc(pool, sizeof(vxs3Instance), VX_ALLOC_ZERO));
    if (!inst) {
        noMemory(sink);
        vxmkPoolDestroy(pool);
        return nullptr;
    }
    inst->header.magic = VX_MAGIC;
    inst->header.frameworkVersion = vxFrameworkVersion711;
    inst->header.interfaceVersion = interfaceVersion;
    inst->header.destroy = destroyInstance;
    inst->header.pool = pool;
    inst->logger = logger;
    inst->showAuth = 0;
    inst->showParallel = 0;

    // 6-7: the modules, in this order; the first that fails undoes the rest.
    bool loaded = (inst->tlspipe = static_cast<tlspipeInstance *>(load(k, u"tlspipe", sink))) &&
                  (inst->vxstring = static_cast<vxstringInstance *>(load(k, u"vxstring", sink))) &&
                  (inst->vxeavl = static_cast<vxeavlInstance *>(load(k, u"vxeavl", sink))) &&
                  (inst->vxexml = static_cast<vxexmlInstance *>(load(k, u"vxexml", sink))) &&
                  (inst->wbclient = static_cast<wbclientInstance *>(load(k, u"wbclient", sink))) &&
                  (inst->vxdictionary =
                       static_cast<vxdictionaryInstance *>(load(k, u"vxdictionary", sink))) &&
                  (inst->vxarray = static_cast<vxarrayInstance *>(load(k, u"vxarray", sink))) &&
                  (inst->vxioe = static_cast<vxioeInstance *>(load(k, u"vxioe", sink)));
    if (!loaded) {
        releaseModules(inst);
        vxmkPoolFree(pool, inst);
        vxmkPoolDestroy(pool);
        return nullptr;
    }

    // 8: the slots.
    inst->instanceInterface = inst->vxstring->instanceInterface;
    inst->vxs3ConnectionCreate = vxs3ConnectionCreate;
    vxs3ACLInstall(inst);
    inst->vxs3ValidBucketName = validBucketNameSlot;
    vxs3LocationInstall(inst);
    inst->vxs3ReadConfig = vxs3ReadConfig;
    vxs3FileInstall(inst);
    return inst;
}

}  // namespace

extern "C" VX_EXPORT void *vxs3(vxmkKernel *kernel, vxmkStatus *sink) {
    try {
        return entry(kernel, sink);
    } catch (...) {
        noMemory(sink);
        return nullptr;
    }
}
