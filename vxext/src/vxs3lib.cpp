// Small helpers every source file of the S3 library shares: the module-wide
// logger, object headers, strings (secret ones wiped on release) and the
// kernel's environment values.
#include "vxs3internal.h"

vxmkLogger *vxs3ModuleLogger = nullptr;

namespace vxs3lib {

// The instance's own release and isA replace the ones from vxObjectInit, so that call must come
// first; without an instance interface the defaults stay.
void initHeader(vxs3Instance *inst, vxObjectHeader *header, const char *typeName,
                vxStatus (*destroy)(void *object), vxmkPool *pool) {
    vxObjectInit(header, typeName, destroy, pool);
    if (inst && inst->instanceInterface) {
        header->release = inst->instanceInterface->vxInstanceRelease;
        header->isA = inst->instanceInterface->vxInstanceIsA;
    }
}

// The characters are wiped only when this is the last reference and the string owns its text:
// other holders may still read them, and a view's characters belong to someone else. The caller's
// pointer becomes null, so a second call does nothing.
void dropSecret(VXU8String *&secret) {
    if (!secret) return;
    if (atomicAdd(&secret->header.refCount, 0) == 1 && !(secret->flags & VX_STRING_VIEW) &&
        secret->chars) {
        // The volatile pointer keeps the compiler from removing stores to memory that is about to
        // be released.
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

// The bytes point into the key object, so they last no longer than it does. An object of neither
// type gives false with both outputs cleared.
bool keyBytes(const void *key, const uint8_t **bytes, uint64_t *length) {
    *bytes = nullptr;
    *length = 0;
    if (!key) return false;
    if (vxObjectIsA(key, VX_DATA_TYPE)) {
        auto *d = static_cast<const VXData *>(key);
        *bytes = d->bytes;
        *length = d->length;
        return true;
    }
    if (vxObjectIsA(key, VXU8STRING_TYPE)) {
        auto *s = static_cast<const VXU8String *>(key);
        *bytes = reinterpret_cast<const uint8_t *>(s->chars);
        *length = s->length;
        return true;
    }
    return false;
}

bool valueText(const void *value, std::string &out) {
    if (!value) return false;
    if (vxObjectIsA(value, VXU8STRING_TYPE)) {
        auto *s = static_cast<const VXU8String *>(value);
        out.assign(s->chars ? s->chars : "", s->length);
        return true;
    }
    if (vxObjectIsA(value, VXSTRING_TYPE)) {
        auto *s = static_cast<const VXString *>(value);
        out = utf16ToUtf8String(std::u16string_view(s->chars, s->length));
        return true;
    }
    return false;
}

// Returns 1 only when value was filled. A 0 with status VX_OK means that the name is absent or
// there is no kernel; a 0 with another status means that the read failed.
int readEnvironment(std::u16string_view name, std::string &value, vxStatus *status) {
    value.clear();
    if (status) *status = VX_OK;
    if (!moduleKernel) return 0;
    try {
        std::u16string full = u"OSENV.";
        full.append(name);
        if (!vxmkNamedValueExists(moduleKernel, full.data(), full.size())) return 0;
        uint64_t size = 0;
        // The first call passes no buffer and learns the size in bytes, so VX_E_BUFSMALL counts as
        // success here. A size of 10 gives a text of 5 UTF-16 units.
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
        value = utf16ToUtf8String(text);  // lone surrogates become U+FFFD
        return 1;
    } catch (...) {
        if (status) *status = VX_E_NOMEM;
        return 0;
    }
}

}  // namespace vxs3lib
