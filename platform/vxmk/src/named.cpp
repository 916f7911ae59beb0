// Named values: a mutex-protected map of integers (type 3), UTF-16 texts
// (type 4) and handles (type 5).
//
// Names beginning "OSENV." read (and set) the process environment, UTF-8
// converted to UTF-16.  "S3_MAX_CHUNK_SIZE" and "S3_TIMEOUT" without a
// stored value fall back to the environment variables of those names.
// "vxinstance.handle" loads the service module "vxinstance" on first use and
// hands out its instance.
// A text asked for as an integer is read as a decimal number; an integer
// asked for as text is written in decimal.  Sizes are in bytes; texts carry
// no terminator.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace vxmk {
namespace {

// Only the field that matches type carries the value; the others keep their defaults. A Value
// still at type 0 has not been filled in, and deliver refuses it for any requested type.
struct Value {
    int32_t type = 0;
    int64_t integer = 0;
    std::u16string text;
    // Kept and handed out as a bare pointer: replacing or deleting the entry does nothing to the
    // object behind it.
    void *handle = nullptr;
};

// The lock covers the map and the process environment alike. std::mutex is not recursive, so code
// that holds it must not call envLookup, which takes it again.
struct NamedValues {
    std::mutex lock;
    std::map<std::u16string, Value> values;
};

// The static is built on the first call, so the store is ready however early that comes. There is
// one store for the process; the kernel argument of the set and delete functions does not select
// another.
NamedValues &store() {
    static NamedValues s;
    return s;
}

const std::u16string kEnvPrefix = u"OSENV.";

// compare clips the range to the name's length, so a name shorter than the prefix is simply
// unequal. Case counts: "osenv.PATH" is an ordinary stored name.
bool isEnvName(const std::u16string &n) { return n.compare(0, kEnvPrefix.size(), kEnvPrefix) == 0; }

// The names that read the environment variable of the same name when no
// value is stored.
bool environmentFallback(const std::u16string &name) {
    return name == u"S3_MAX_CHUNK_SIZE" || name == u"S3_TIMEOUT";
}

// The environment is read and written under the store's lock: setenv may
// move the strings a getenv on another thread is still reading.
bool envLookup(const std::u16string &var, Value &v) {
    std::string name = utf16ToUtf8(var);
    // A variable name cannot contain '=', and the bare name "OSENV." arrives here as an empty
    // string. Both count as not found.
    if (name.empty() || name.find('=') != std::string::npos) return false;
    std::string text;
    {
        std::lock_guard<std::mutex> g(store().lock);
        const char *e = std::getenv(name.c_str());
        if (!e) return false;
        text = e;
    }
    v.type = VX_NV_TEXT;
    v.text = utf8ToUtf16(text);
    return true;
}

// Converts v to the requested type and copies it out. On entry *size is the buffer's capacity, on
// return the bytes needed or written, so a call without a buffer asks for the size. VX_E_INVALID
// leaves *size as it was. Handles convert to and from nothing else.
vxStatus deliver(const Value &v, int32_t type, void *buffer, uint64_t *size) {
    switch (type) {
    case VX_NV_INTEGER: {
        int64_t n;
        if (v.type == VX_NV_INTEGER) {
            n = v.integer;
        } else if (v.type == VX_NV_TEXT) {
            std::string t = utf16ToUtf8(v.text);
            const char *b = t.data(), *e = t.data() + t.size();
            // from_chars does not accept a leading plus sign.
            if (b != e && *b == '+') ++b;
            auto r = std::from_chars(b, e, n);
            // The whole text must be the number: "42" passes, while "42 " stops before e and
            // fails, as does a value outside 64 bits.
            if (r.ec != std::errc() || r.ptr != e || b == e) return VX_E_INVALID;
        } else {
            return VX_E_INVALID;
        }
        if (*size < 8 || !buffer) {
            *size = 8;
            return VX_E_BUFSMALL;
        }
        std::memcpy(buffer, &n, 8);
        *size = 8;
        return VX_OK;
    }
    case VX_NV_TEXT: {
        std::u16string t;
        if (v.type == VX_NV_TEXT) t = v.text;
        else if (v.type == VX_NV_INTEGER) t = utf8ToUtf16(std::to_string(v.integer));
        else return VX_E_INVALID;
        uint64_t need = uint64_t(t.size()) * 2;
        // An empty text needs 0 bytes and so succeeds without a buffer. Three units need 6: a
        // caller offering 4 gets 6 back in *size and nothing is copied.
        if (*size < need || (!buffer && need)) {
            *size = need;
            return VX_E_BUFSMALL;
        }
        if (need) std::memcpy(buffer, t.data(), need);
        *size = need;
        return VX_OK;
    }
    case VX_NV_HANDLE: {
        if (v.type != VX_NV_HANDLE) return VX_E_INVALID;
        if (*size < 8 || !buffer) {
            *size = 8;
            return VX_E_BUFSMALL;
        }
        std::memcpy(buffer, &v.handle, 8);
        *size = 8;
        return VX_OK;
    }
    default:
        return VX_E_INVALID;
    }
}

}  // namespace

void initNamedValues(Kernel *) {
    NamedValues &s = store();
    std::lock_guard<std::mutex> g(s.lock);
    // Values stored earlier in the process are dropped here; variables set through "OSENV." names
    // live in the environment and stay.
    s.values.clear();
    char host[HOST_NAME_MAX + 1] = {};
    // One byte less than the array is offered, so the final zero remains as terminator even if a
    // long name is cut. If the call fails, the name is just absent.
    if (gethostname(host, sizeof host - 1) == 0) {
        Value v;
        v.type = VX_NV_TEXT;
        v.text = utf8ToUtf16(host);
        s.values[u"host.hostname"] = v;
    }
    Value pid;
    pid.type = VX_NV_INTEGER;
    pid.integer = getpid();
    s.values[u"host.process_id"] = pid;
}

// A stored value wins over both fallbacks, because the environment and the module are tried only
// after the map has missed. Prefixed names bypass the map altogether.
vxStatus getNamedValue(vxmkKernel *kernel, const char16_t *name, uint64_t length, int32_t type,
                       void *buffer, uint64_t *size) {
    try {
        if (!name || !length || !size) return VX_E_INVALID;
        std::u16string n(name, length);
        Value v;
        bool found = false;
        if (isEnvName(n)) {
            found = envLookup(n.substr(kEnvPrefix.size()), v);
        } else {
            {
                // The value is copied inside this block so that the lock is free again before
                // envLookup takes it and before lazyModule loads anything.
                NamedValues &s = store();
                std::lock_guard<std::mutex> g(s.lock);
                auto it = s.values.find(n);
                if (it != s.values.end()) {
                    v = it->second;
                    found = true;
                }
            }
            if (!found && environmentFallback(n)) found = envLookup(n, v);
            if (!found && n == u"vxinstance.handle") {
                Kernel *k = kernel ? K(kernel) : theKernel();
                void *inst = k ? lazyModule(k, LAZY_VXINSTANCE) : nullptr;
                if (inst) {
                    v.type = VX_NV_HANDLE;
                    v.handle = inst;
                    found = true;
                }
            }
        }
        if (!found) return VX_E_NOTFOUND;
        return deliver(v, type, buffer, size);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Follows the same order as getNamedValue, so asking about "vxinstance.handle" can itself load the
// module. An exception is answered with 0.
uint8_t namedValueExists(vxmkKernel *kernel, const char16_t *name, uint64_t length) {
    try {
        if (!name || !length) return 0;
        std::u16string n(name, length);
        Value v;
        if (isEnvName(n)) return envLookup(n.substr(kEnvPrefix.size()), v) ? 1 : 0;
        {
            NamedValues &s = store();
            std::lock_guard<std::mutex> g(s.lock);
            if (s.values.count(n)) return 1;
        }
        if (environmentFallback(n)) return envLookup(n, v) ? 1 : 0;
        if (n == u"vxinstance.handle") {
            Kernel *k = kernel ? K(kernel) : theKernel();
            return k && lazyModule(k, LAZY_VXINSTANCE) ? 1 : 0;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

vxStatus setNamedValue(vxmkKernel *, const char16_t *name, uint64_t length, int32_t type,
                       const void *value, uint64_t size) {
    try {
        // A null value is accepted with size 0 alone, which the checks below then allow just for
        // an empty text.
        if (!name || !length || (!value && size)) return VX_E_INVALID;
        std::u16string n(name, length);
        Value v;
        v.type = type;
        switch (type) {
        case VX_NV_INTEGER:
            if (size != 8) return VX_E_INVALID;
            std::memcpy(&v.integer, value, 8);
            break;
        case VX_NV_TEXT:
            if (size % 2) return VX_E_INVALID;
            v.text.resize(size / 2);
            if (size) std::memcpy(v.text.data(), value, size);
            break;
        case VX_NV_HANDLE:
            if (size != 8) return VX_E_INVALID;
            std::memcpy(&v.handle, value, 8);
            break;
        default:
            return VX_E_INVALID;
        }
        if (isEnvName(n)) {
            std::string var = utf16ToUtf8(n.substr(kEnvPrefix.size()));
            if (var.empty() || var.find('=') != std::string::npos) return VX_E_INVALID;
            std::string text = type == VX_NV_INTEGER ? std::to_string(v.integer)
                               : type == VX_NV_TEXT  ? utf16ToUtf8(v.text)
                                                     : std::string();
            // A pointer is not written to the environment; this returns before setenv could store
            // the empty placeholder text.
            if (type == VX_NV_HANDLE) return VX_E_INVALID;
            NamedValues &s = store();
            std::lock_guard<std::mutex> g(s.lock);
            // The 1 replaces an existing variable. An integer 30 is stored as "30" and reads back
            // as text, which deliver turns into an integer on request.
            return setenv(var.c_str(), text.c_str(), 1) == 0 ? VX_OK : VX_E_INVALID;
        }
        NamedValues &s = store();
        std::lock_guard<std::mutex> g(s.lock);
        s.values[n] = std::move(v);
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Deleting a stored value uncovers its fallback: once a stored "S3_TIMEOUT" is gone, getNamedValue
// reads the environment variable again.
vxStatus deleteNamedValue(vxmkKernel *, const char16_t *name, uint64_t length) {
    try {
        if (!name || !length) return VX_E_INVALID;
        std::u16string n(name, length);
        NamedValues &s = store();
        std::lock_guard<std::mutex> g(s.lock);
        if (isEnvName(n)) {
            std::string var = utf16ToUtf8(n.substr(kEnvPrefix.size()));
            if (var.empty() || var.find('=') != std::string::npos) return VX_E_INVALID;
            // unsetenv also succeeds for a variable that is not set, so this lookup is what tells
            // VX_E_NOTFOUND apart.
            if (!std::getenv(var.c_str())) return VX_E_NOTFOUND;
            unsetenv(var.c_str());
            return VX_OK;
        }
        return s.values.erase(n) ? VX_OK : VX_E_NOTFOUND;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

}  // namespace vxmk
