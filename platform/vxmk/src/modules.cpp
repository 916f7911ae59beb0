// Loading modules by name.
//
// Rule: one instance per load.  Each loadExtension opens lib<name>.so with
// dlopen (which counts references to the file), calls vxextver (or
// vxextent) and the entry named after the module, and hands out the fresh
// instance.  The kernel fills the instance's release slot with moduleRelease,
// which calls the instance's destroy and then closes that load's handle, so
// a module's code stays mapped until the last of its instances is gone.
// Loads are never serialised behind a global lock: an entry (or an operation)
// may load another module that loads the first one again, which just yields
// another instance of it.
//
// Search order for lib<name>.so: the boot record's ':' list, then
// $VX_MODULE_PATH, then the folder that holds libvxmk.so itself.
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"

namespace vxmk {
namespace {

struct LoadRecord {
    void *handle;
    std::string name;
    uint64_t sequence;  // taken when the load started: outer loads sort first
};

struct Registry {
    std::mutex lock;
    std::map<void *, LoadRecord> loads;  // instance -> its load
    uint64_t sequence = 0;
};

Registry &registry() {
    static Registry r;
    return r;
}

struct Lazy {
    std::mutex lock;
    std::condition_variable changed;
    int state = 0;  // 0 not tried, 1 loading, 2 settled
    std::thread::id loader;
    void *instance = nullptr;
};

Lazy gLazy[LAZY_COUNT];
const char16_t *const kLazyNames[LAZY_COUNT] = {u"vxinstance", u"k5r8en"};

void moduleRelease(void *instance) {
    if (!instance) return;
    LoadRecord rec;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = r.loads.find(instance);
        if (it == r.loads.end()) return;  // not ours, or released already
        rec = it->second;
        r.loads.erase(it);
    }
    auto *h = static_cast<vxmkModuleHeader *>(instance);
    if (h->destroy) h->destroy(instance);
    if (rec.handle) dlclose(rec.handle);
}

bool validName(const char16_t *name, uint64_t length) {
    if (!name || length < 1 || length > 64) return false;
    for (uint64_t i = 0; i < length; ++i) {
        char16_t c = name[i];
        bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                  (c >= u'0' && c <= u'9') || c == u'_';
        if (!ok) return false;
    }
    return true;
}

void splitInto(std::vector<std::string> &dirs, const std::string &list) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) dirs.push_back(list.substr(start, end - start));
        start = end + 1;
    }
}

std::string findModuleFile(Kernel *k, const std::string &name) {
    std::vector<std::string> dirs;
    splitInto(dirs, k->modulePath);
    if (const char *env = std::getenv("VX_MODULE_PATH")) splitInto(dirs, env);
    std::string own = kernelLibraryFolder();
    if (!own.empty()) dirs.push_back(own);
    for (const std::string &d : dirs) {
        std::string path = d + "/lib" + name + ".so";
        if (access(path.c_str(), F_OK) == 0) return path;
    }
    return std::string();
}

void *fail(vxmkStatus *sink, vxStatus code, const std::u16string &name) {
    if (sink) raise(sink, VX_SEV_ERROR, code, name.c_str());
    return nullptr;
}

}  // namespace

std::string kernelLibraryFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&kernelLibraryFolder), &info) || !info.dli_fname)
        return std::string();
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void *loadExtension(vxmkKernel *kernel, const char16_t *name, uint64_t length,
                    vxmkStatus *sink) {
    try {
        Kernel *k = kernel ? K(kernel) : theKernel();
        if (!validName(name, length)) {
            std::u16string shown;
            if (name) shown.assign(name, length > 64 ? 64 : length);
            return fail(sink, VX_E_INVALID, shown);
        }
        if (!k) return nullptr;
        std::u16string u16name(name, length);
        std::string utf8 = utf16ToUtf8(u16name);

        uint64_t sequence;
        {
            Registry &r = registry();
            std::lock_guard<std::mutex> g(r.lock);
            sequence = ++r.sequence;
        }

        std::string path = findModuleFile(k, utf8);
        if (path.empty()) return fail(sink, VX_E_NOMODULE, u16name);
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            // Most often a symbol the library needs and nobody provides.
            const char *why = dlerror();
            kernelLog(k, u"vxmk.modules", 5, "platform/vxmk/src/modules", __LINE__,
                      "cannot open " + path + ": " + (why ? why : "unknown reason"));
            return fail(sink, VX_E_BADMODULE, u16name);
        }
        kernelLog(k, u"vxmk.modules", 2, "platform/vxmk/src/modules", __LINE__,
                  "loading " + path);

        auto closeAndFail = [&](vxStatus code) {
            dlclose(handle);
            return fail(sink, code, u16name);
        };
        if (auto ver = reinterpret_cast<vxextverFn>(dlsym(handle, "vxextver"))) {
            uint64_t major = 0, minor = 0;
            vxStatus st = ver(&k->pub, &major, &minor);
            if (st != VX_OK) return closeAndFail(VX_E_BADMODULE);
            if (major != 7) return closeAndFail(VX_E_BADVERSION);
        } else if (auto ent = reinterpret_cast<vxextentFn>(dlsym(handle, "vxextent"))) {
            if (ent(&k->pub) != VX_OK) return closeAndFail(VX_E_BADMODULE);
        } else {
            return closeAndFail(VX_E_BADMODULE);
        }
        auto entry = reinterpret_cast<vxmkModuleEntryFn>(dlsym(handle, utf8.c_str()));
        if (!entry) return closeAndFail(VX_E_BADMODULE);

        void *instance = entry(&k->pub, sink);
        if (!instance) return closeAndFail(VX_E_MODULEFAILED);
        auto *h = static_cast<vxmkModuleHeader *>(instance);
        if (h->magic != VX_MAGIC) return closeAndFail(VX_E_BADMODULE);
        {
            Registry &r = registry();
            std::lock_guard<std::mutex> g(r.lock);
            r.loads[instance] = LoadRecord{handle, utf8, sequence};
        }
        h->release = moduleRelease;
        return instance;
    } catch (...) {
        if (sink) raise(sink, VX_SEV_ERROR, VX_E_NOMEM);
        return nullptr;
    }
}

void releaseSlot(void *object) {
    if (!object) return;
    auto *h = static_cast<vxObjectHeader *>(object);
    if (h->magic != VX_MAGIC || !h->release) return;
    h->release(object);
}

void *lazyModule(Kernel *k, int which) {
    if (which < 0 || which >= LAZY_COUNT) return nullptr;
    Lazy &l = gLazy[which];
    std::unique_lock<std::mutex> g(l.lock);
    if (l.state == 1) {
        // Asked again by the module being loaded (its entry wants itself):
        // not there yet.
        if (l.loader == std::this_thread::get_id()) return nullptr;
        l.changed.wait(g, [&] { return l.state != 1; });
    }
    if (l.state == 2) return l.instance;
    l.state = 1;
    l.loader = std::this_thread::get_id();
    g.unlock();
    const char16_t *name = kLazyNames[which];
    void *instance = loadExtension(&k->pub, name, u16len(name), nullptr);
    g.lock();
    l.instance = instance;
    l.state = 2;
    l.changed.notify_all();
    return instance;
}

void releaseAllModules(Kernel *) {
    // The kernel's own lazy loads first, then whatever callers still hold,
    // outermost load first (its destroy releases what it loaded itself).
    for (Lazy &l : gLazy) {
        void *instance;
        {
            std::lock_guard<std::mutex> g(l.lock);
            instance = l.state == 2 ? l.instance : nullptr;
            l.instance = nullptr;
            l.state = 0;
        }
        if (instance) moduleRelease(instance);
    }
    for (;;) {
        void *instance = nullptr;
        {
            Registry &r = registry();
            std::lock_guard<std::mutex> g(r.lock);
            uint64_t best = UINT64_MAX;
            for (auto &kv : r.loads) {
                if (kv.second.sequence < best) {
                    best = kv.second.sequence;
                    instance = kv.first;
                }
            }
        }
        if (!instance) break;
        moduleRelease(instance);
    }
}

}  // namespace vxmk
