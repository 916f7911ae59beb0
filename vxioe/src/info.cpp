// Information items of a path or an open file, file-system items of the
// volume that holds a path, directory lists, and open-directory handles.
//
// - CREATETIME is the birth time (statx STATX_BTIME) where the file system
//   records one, and the time of the last status change (ctime) otherwise.
// - Times are framework datetimes: seconds (with milliseconds) since
//   1960-01-01 00:00:00 local time, a double; earlier times are negative.
// - FILESYSID is the device number of the file system (folded to 32 bits);
//   FREESPACE the bytes an unprivileged caller may still write (f_bavail).
//   The volume of a path that does not exist is that of its nearest
//   existing ancestor.
// - The "logical drives" list has one root, "/".  Hidden entries of an
//   open directory are those whose names begin with ".".
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "internal.h"

namespace ioe {

namespace {

// Ten years from 1960 to 1970 with three leap days (1960, 1964, 1968) are 3653 days, and 3653 *
// 86400 = 315619200.
constexpr double kSeconds1960To1970 = 315619200.0;

const char16_t kFileSize[] = u"FILESIZE";
const char16_t kModTime[] = u"MODTIME";
const char16_t kCreateTime[] = u"CREATETIME";
const char16_t kIsDir[] = u"ISDIR";
const char16_t kFreeSpace[] = u"FREESPACE";
const char16_t kFileSysId[] = u"FILESYSID";

struct FileFacts {
    int64_t size;
    struct timespec modified;
    struct timespec created;
    bool directory;
};

// Adds the zone offset that held at the time itself, so summer and winter times in one zone shift
// differently. For tv_sec 0 in a zone one hour east of UTC the result is 0 + 3600 + 315619200 =
// 315622800.0. If localtime_r fails, the offset stays 0 and the result is in UTC.
double datetimeOf(const struct timespec &ts) {
    time_t t = ts.tv_sec;
    struct tm local;
    long offset = 0;
    if (localtime_r(&t, &local)) offset = local.tm_gmtoff;
    // The integer division cuts to whole milliseconds before the conversion to double: 123456789
    // ns gives 123 and then 0.123.
    double ms = double(ts.tv_nsec / 1000000) / 1000.0;
    return double(int64_t(t) + offset) + kSeconds1960To1970 + ms;
}

// One lookup serves three kinds of callers: a path (AT_FDCWD), an entry relative to an open
// directory, and a descriptor itself (empty path with AT_EMPTY_PATH). On failure only *errnum is
// written and f stays as it was; on success *errnum is left alone.
bool factsAt(int dirFd, const char *path, int flags, FileFacts &f, int *errnum) {
    struct statx sx;
    if (::statx(dirFd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        *errnum = errno;
        return false;
    }
    f.size = int64_t(sx.stx_size);
    f.modified = {time_t(sx.stx_mtime.tv_sec), long(sx.stx_mtime.tv_nsec)};
    // statx can succeed without a birth time, so the returned mask decides, not the requested one.
    if (sx.stx_mask & STATX_BTIME)
        f.created = {time_t(sx.stx_btime.tv_sec), long(sx.stx_btime.tv_nsec)};
    else
        f.created = {time_t(sx.stx_ctime.tv_sec), long(sx.stx_ctime.tv_nsec)};
    f.directory = S_ISDIR(sx.stx_mode);
    return true;
}

// Has the signature of a collection's item-free routine and is also called directly for items that
// no collection has taken. The extra block goes first, because its address and pool are read from
// the item.
void freeItem(void *item, void *) {
    auto *it = static_cast<vxioeInfoItem *>(item);
    if (!it) return;
    if (it->extra) vxmkPoolFree(it->pool, it->extra);
    vxmkPoolFree(it->pool, it);
}

void freeEntry(void *item, void *) {
    auto *e = static_cast<vxioeDirEntry *>(item);
    if (!e) return;
    if (e->name) vxmkPoolFree(e->pool, e->name);
    vxmkPoolFree(e->pool, e);
}

// The key is stored as a pointer, not copied, so it must outlive the item; the callers pass the
// static arrays above. keyLength counts char16_t units without the terminator.
vxioeInfoItem *newItem(vxmkPool *pool, uint32_t kind, const char16_t *key, uint32_t id) {
    auto *it = static_cast<vxioeInfoItem *>(vxmkPoolAlloc(pool, sizeof(vxioeInfoItem), VX_ALLOC_ZERO));
    if (!it) return nullptr;
    it->kind = kind;
    it->key = key;
    it->keyLength = std::char_traits<char16_t>::length(key);
    it->pool = pool;
    it->id = id;
    return it;
}

// Puts the items into a new keyed collection; frees them on every failure.
vxmkCollection *collect(vxioeInstance *inst, vxmkPool *pool, const char *name,
                        std::vector<vxioeInfoItem *> &items, vxStatus *status,
                        const vxioeCallContext *ctx) {
    // From here on the items belong to this function: whatever the outcome, the caller must not
    // free them.
    vxmkCollectionAttributes attr{};
    attr.kind = 0;
    attr.w2 = 1;
    attr.w3 = 0x20000001;
    vxmkCollection *c = inst->kernel ? vxmkCreateCollection(inst->kernel, pool, &attr,
                                                            ctx ? ctx->sink : nullptr, name)
                                     : nullptr;
    if (!c) {
        // No collection exists yet to own the items, so they are freed by hand.
        for (auto *it : items) freeItem(it, nullptr);
        report(inst, VXIOE_E_NOHANDLE, ctx);
        *status = VXIOE_E_NOHANDLE;
        return nullptr;
    }
    // Set before the first insertion, so that a release after a partial fill can free the items
    // already taken.
    vxmkCollectionSetItemFree(c, freeItem, nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
        if (vxmkCollectionInsert(c, items[i], items[i]->key, items[i]->keyLength) != VX_OK) {
            // Frees only the items the collection did not take; the earlier ones are left to its
            // free routine. If the insertion at i = 2 of 4 fails, this loop frees items 2 and 3,
            // and the release below covers 0 and 1. Starting at 0 would free the first two twice.
            for (size_t j = i; j < items.size(); ++j) freeItem(items[j], nullptr);
            vxObjectRelease(c);
            report(inst, VXIOE_E_RESOURCE, ctx);
            *status = VXIOE_E_RESOURCE;
            return nullptr;
        }
    }
    *status = VX_OK;
    return c;
}

vxmkCollection *infoCollection(vxioeInstance *inst, vxmkPool *pool, const FileFacts &f,
                               vxStatus *status, const vxioeCallContext *ctx) {
    std::vector<vxioeInfoItem *> items;
    vxioeInfoItem *size = newItem(pool, VXIOE_ITEM_INT64, kFileSize, VXIOE_ID_FILESIZE);
    vxioeInfoItem *mod = newItem(pool, VXIOE_ITEM_DATETIME, kModTime, VXIOE_ID_MODTIME);
    vxioeInfoItem *cre = newItem(pool, VXIOE_ITEM_DATETIME, kCreateTime, VXIOE_ID_CREATETIME);
    vxioeInfoItem *dir = newItem(pool, VXIOE_ITEM_BOOLEAN, kIsDir, VXIOE_ID_ISDIR);
    // Allocation failures are collected rather than tested one by one: null items are left out,
    // and a count other than 4 means at least one failed. The values may be set only after that
    // test.
    for (auto *it : {size, mod, cre, dir})
        if (it) items.push_back(it);
    if (items.size() != 4) {
        for (auto *it : items) freeItem(it, nullptr);
        report(inst, VX_E_NOMEM, ctx);
        *status = VX_E_NOMEM;
        return nullptr;
    }
    size->value.i64 = f.size;
    mod->value.datetime = datetimeOf(f.modified);
    cre->value.datetime = datetimeOf(f.created);
    dir->value.bits = f.directory ? 1 : 0;
    dir->real = 0.0;
    return collect(inst, pool, "VXIOE Info", items, status, ctx);
}

// Maps the errno of a failed lookup to a status and reports it once. text names the path in the
// report and is null when the caller has only a descriptor. Classes without a case of their own,
// Sharing among them, end as VXIOE_E_SYSTEM with the system's text.
vxStatus factsFailure(vxioeInstance *inst, int e, const vxioeCallContext *ctx,
                      const std::u16string *text) {
    vxStatus st;
    switch (errClass(e)) {
    case Err::NotFound: st = VXIOE_E_NOTFOUND; break;
    case Err::Access: st = VXIOE_E_ACCESS; break;
    case Err::NotReady: report(inst, VXIOE_E_NOTREADY, ctx); return VXIOE_E_NOTREADY;
    case Err::BadName:
    case Err::TooLong: st = VXIOE_E_BADNAME; break;
    default: reportSystemError(inst, e, ctx); return VXIOE_E_SYSTEM;
    }
    if (text) report(inst, st, ctx, *text);
    else report(inst, st, ctx);
    return st;
}

// Makes an entry that owns a terminated copy of name, both from the instance's pool; freeEntry is
// the counterpart. Returns null without a report when memory runs out, so the callers report
// VX_E_NOMEM.
vxioeDirEntry *newEntry(vxioeInstance *inst, const std::u16string &name) {
    auto *e = static_cast<vxioeDirEntry *>(vxmkPoolAlloc(inst->pool, sizeof(vxioeDirEntry), 0));
    if (!e) return nullptr;
    std::memset(e, 0, sizeof *e);
    e->pool = inst->pool;
    e->name = static_cast<char16_t *>(vxmkPoolAlloc(inst->pool, (name.size() + 1) * sizeof(char16_t), 0));
    if (!e->name) {
        // The entry is not yet known to anyone else, so it has to be released here when its name
        // cannot be allocated.
        vxmkPoolFree(inst->pool, e);
        return nullptr;
    }
    std::memcpy(e->name, name.data(), name.size() * sizeof(char16_t));
    e->name[name.size()] = 0;
    e->nameLength = name.size();
    // Size and times of -1 mark details that were not looked up. The memset above leaves
    // isDirectory, isLink and next at zero.
    e->size = -1;
    e->modTime = -1.0;
    e->createTime = -1.0;
    return e;
}

// Closes the stream on every way out of buildList, exceptions included. closedir also closes the
// descriptor that fdopendir took over.
struct DirStream {
    DIR *d = nullptr;
    ~DirStream() {
        if (d) ::closedir(d);
    }
};

// Builds the list of one directory.
vxStatus buildList(vxioeInstance *inst, const std::u16string &dir, uint32_t flags,
                   std::vector<vxioeDirEntry *> &nodes, const vxioeCallContext *ctx) {
    // Entries gathered before a failure stay in nodes on each error return of this function; the
    // caller has to free them. The limit here is three characters lower than the VXIOE_MAX_PATH
    // test the callers apply to a given path.
    if (dir.size() > VXIOE_MAX_PATH - 3) {
        report(inst, VXIOE_E_TOOLONG, ctx, dir);
        return VXIOE_E_TOOLONG;
    }
    std::string bytes;
    vxStatus st = pathBytes(inst, dir, bytes, ctx);
    if (st != VX_OK) return st;
    vxmkKernelFileHook(inst->kernel, dir.data(), dir.size());
    DirStream ds;
    int fd = ::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open skips fdopendir. Once fdopendir succeeds the stream owns fd, so the explicit
    // close below is needed only when fdopendir itself failed.
    if (fd < 0 || !(ds.d = ::fdopendir(fd))) {
        // Saved before close, which may change errno.
        int e = errno;
        if (fd >= 0) ::close(fd);
        switch (errClass(e)) {
        case Err::NotFound: st = VXIOE_E_NOTFOUND; break;
        case Err::Access: st = VXIOE_E_ACCESS; break;
        case Err::Sharing: st = VXIOE_E_SHARING; break;
        // An unclassified error returns VXIOE_E_RESOURCE here, while factsFailure returns
        // VXIOE_E_SYSTEM for such errors.
        default: reportSystemError(inst, e, ctx); return VXIOE_E_RESOURCE;
        }
        report(inst, st, ctx, dir);
        return st;
    }
    // Borrowed from the stream for lookups relative to the directory; it must not be closed
    // separately.
    int dfd = ::dirfd(ds.d);
    for (;;) {
        // readdir returns null both at the end and on an error and leaves errno alone at the end,
        // so errno must be cleared before each call to tell the two apart.
        errno = 0;
        struct dirent *de = ::readdir(ds.d);
        if (!de) {
            if (errno != 0) {
                reportSystemError(inst, errno, ctx);
                return VXIOE_E_RESOURCE;
            }
            break;
        }
        const char *n = de->d_name;
        // Skips exactly "." and "..". Other names with a leading dot, such as ".profile" or "..a",
        // stay in the list, unlike in directoryNext without VXIOE_DIR_ALL_ENTRIES.
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        // The directory's own entry comes first in the list, but is made only when a real entry
        // turns up. An empty directory therefore leaves nodes empty, which vxioeDirectoryList
        // turns into VXIOE_E_EMPTYDIR. This entry keeps size and times at -1 even when details are
        // asked for.
        if (nodes.empty()) {
            vxioeDirEntry *self = newEntry(inst, dir);
            if (!self) {
                report(inst, VX_E_NOMEM, ctx);
                return VX_E_NOMEM;
            }
            self->isDirectory = 1;
            nodes.push_back(self);
        }
        std::u16string name = bytesToName(n, std::strlen(n));
        std::u16string shown = name;
        // With VXIOE_LIST_DETAILS alone the full path is built but not shown; a failure to build
        // it still ends the whole list.
        if (flags & (VXIOE_LIST_FULLPATHS | VXIOE_LIST_DETAILS)) {
            std::u16string full;
            st = fullPathString(inst, dir.data(), int64_t(dir.size()), name.data(),
                                int64_t(name.size()), nullptr, 0, full, ctx);
            if (st != VX_OK) return st;
            if (flags & VXIOE_LIST_FULLPATHS) shown = full;
        }
        FileFacts facts{};
        bool haveFacts = false;
        if (flags & VXIOE_LIST_DETAILS) {
            int e = 0;
            // Looks up the raw bytes of the entry relative to the open directory, so neither the
            // conversion to UTF-16 nor a rename of the directory matters. Flags 0 follow a link,
            // so the facts are those of its target.
            haveFacts = factsAt(dfd, n, 0, facts, &e);
            // ENOENT can mean a link without a target or an entry removed meanwhile. The second
            // lookup, on the entry itself, separates them: it succeeds for the link and then
            // supplies the link's own facts, or fails with ENOENT again for a removed entry. ELOOP
            // covers links that lead in a circle. e holds the error of the last failed lookup.
            if (!haveFacts && (e == ENOENT || e == ELOOP))
                haveFacts = factsAt(dfd, n, AT_SYMLINK_NOFOLLOW, facts, &e);  // a dangling link
            if (!haveFacts) {
                if (e == ENOENT) continue;  // gone since the directory was read
                // Built only for the report; apart from a vanished entry, one failed lookup gives
                // up the list rather than leaving the entry out.
                std::u16string child = joinPath(dir, name);
                return factsFailure(inst, e, ctx, &child);
            }
        }
        vxioeDirEntry *node = newEntry(inst, shown);
        if (!node) {
            report(inst, VX_E_NOMEM, ctx);
            return VX_E_NOMEM;
        }
        // Without VXIOE_LIST_DETAILS nothing is filled in, so isDirectory is 0 even for a
        // subdirectory.
        if (haveFacts) {
            node->size = facts.size;
            node->modTime = datetimeOf(facts.modified);
            node->createTime = datetimeOf(facts.created);
            node->isDirectory = facts.directory ? 1 : 0;
            struct stat own;
            // Describes the entry itself while the fields above describe the link's target: a link
            // to a directory has both isDirectory and isLink set. Some file systems report
            // DT_UNKNOWN, and only then is the extra fstatat spent.
            node->isLink = de->d_type == DT_LNK ||
                                   (de->d_type == DT_UNKNOWN &&
                                    ::fstatat(dfd, n, &own, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    S_ISLNK(own.st_mode))
                               ? 1
                               : 0;
        }
        nodes.push_back(node);
    }
    return VX_OK;
}

}  // namespace

extern "C" {

vxmkCollection *vxioeInfo(vxioeInstance *inst, vxmkPool *pool, const char16_t *path,
                          int64_t length, vxStatus *status, vxioeCallContext *ctx) {
    vxStatus dummy;
    if (!status) status = &dummy;
    try {
        if (!inst) return *status = VXIOE_E_NOHANDLE, nullptr;
        if (!pool) {
            report(inst, VXIOE_E_RESOURCE, ctx);
            return *status = VXIOE_E_RESOURCE, nullptr;
        }
        if (!path || length <= 0) {
            report(inst, VXIOE_E_NONAME, ctx);
            return *status = VXIOE_E_NONAME, nullptr;
        }
        if (length > int64_t(VXIOE_MAX_PATH)) {
            // Passes VXIOE_MAX_PATH as the text length, so the report shows only the start of an
            // overlong path.
            report(inst, VXIOE_E_TOOLONG, ctx, path, VXIOE_MAX_PATH);
            return *status = VXIOE_E_TOOLONG, nullptr;
        }
        std::u16string full;
        vxStatus st = fullPathOf(inst, path, length, full, ctx);
        if (st != VX_OK) return *status = st, nullptr;
        std::string bytes;
        st = pathBytes(inst, full, bytes, ctx);
        if (st != VX_OK) return *status = st, nullptr;
        vxmkKernelFileHook(inst->kernel, full.data(), full.size());
        FileFacts f{};
        int e = 0;
        // Flags 0 follow symbolic links, so a link reports its target's facts and a dangling link
        // fails as not found.
        if (!factsAt(AT_FDCWD, bytes.c_str(), 0, f, &e))
            return *status = factsFailure(inst, e, ctx, &full), nullptr;
        return infoCollection(inst, pool, f, status, ctx);
    } catch (...) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
}

vxmkCollection *vxioeFileInfo(vxioeFile *file, vxmkPool *pool, vxStatus *status,
                              vxioeCallContext *ctx) {
    vxStatus dummy;
    if (!status) status = &dummy;
    try {
        // A null handle or one without the magic number is refused without a report, since there
        // is no instance to report through.
        if (!file || file->magic != VX_MAGIC) return *status = VXIOE_E_NOHANDLE, nullptr;
        Handle *h = H(file);
        vxioeInstance *inst = h->instance;
        if (!pool) {
            report(inst, VXIOE_E_RESOURCE, ctx);
            return *status = VXIOE_E_RESOURCE, nullptr;
        }
        int fd = diskDescriptor(h);
        if (fd < 0) {
            // Only disk files have a system file behind the handle.
            report(inst, VXIOE_E_NOTAVAIL, ctx, h->name, int64_t(h->nameLength));
            return *status = VXIOE_E_NOTAVAIL, nullptr;
        }
        FileFacts f{};
        int e = 0;
        // An empty path with AT_EMPTY_PATH asks about the descriptor itself, so the answer holds
        // even after the file was renamed or removed.
        if (!factsAt(fd, "", AT_EMPTY_PATH, f, &e)) return *status = factsFailure(inst, e, ctx, nullptr), nullptr;
        // Bytes still in the record buffer belong to the file already.
        if (h->bufferState == BUFFER_WRITING && h->kept > f.size) f.size = h->kept;
        return infoCollection(inst, pool, f, status, ctx);
    } catch (...) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
}

vxmkCollection *vxioeFSInfo(vxioeInstance *inst, const char16_t *path, int64_t length,
                            vxStatus *status, vxioeCallContext *ctx) {
    vxStatus dummy;
    if (!status) status = &dummy;
    try {
        if (!inst) return *status = VXIOE_E_NOHANDLE, nullptr;
        // A null path is refused even with length 0; the current form for no name is a non-null
        // path with a length of zero or less, which goes to fullPathString without any part.
        if (!path) {
            report(inst, VXIOE_E_NONAME, ctx);
            return *status = VXIOE_E_NONAME, nullptr;
        }
        if (length > int64_t(VXIOE_MAX_PATH)) {
            report(inst, VXIOE_E_TOOLONG, ctx, path, VXIOE_MAX_PATH);
            return *status = VXIOE_E_TOOLONG, nullptr;
        }
        std::u16string full;
        vxStatus st = length > 0 ? fullPathOf(inst, path, length, full, ctx)
                                 : fullPathString(inst, nullptr, 0, nullptr, 0, nullptr, 0, full, ctx);
        if (st != VX_OK) return *status = st, nullptr;
        std::string root;
        st = pathBytes(inst, full, root, ctx);
        if (st != VX_OK) return *status = st, nullptr;
        struct stat sb;
        struct statvfs vs;
        // Climbs towards the root until stat succeeds. For "/data/a/b" where only "/data" exists,
        // it tries the full path, then "/data/a", then "/data". ENOTDIR climbs too, because a file
        // used as a directory ("/f/x") still lies on a volume. Each pass shortens root, and "/"
        // itself ends the climb.
        for (;;) {
            if (::stat(root.c_str(), &sb) == 0) break;
            int e = errno;
            size_t slash = root.find_last_of('/');
            if ((e != ENOENT && e != ENOTDIR) || slash == std::string::npos || root == "/") {
                std::u16string text = bytesToName(root);
                vxStatus fs;
                switch (errClass(e)) {
                case Err::NotFound: fs = VXIOE_E_NOTFOUND; break;
                case Err::Access: fs = VXIOE_E_ACCESS; break;
                case Err::Sharing: fs = VXIOE_E_SHARING; break;
                default: reportSystemError(inst, e, ctx); return *status = VXIOE_E_SYSTEM, nullptr;
                }
                report(inst, fs, ctx, text);
                return *status = fs, nullptr;
            }
            // Keeps one character when the only slash is the first, so "/x" becomes "/" and not an
            // empty path.
            root.resize(slash == 0 ? 1 : slash);
        }
        // Uses the same path that stat just accepted, so free space and device number describe one
        // volume.
        if (::statvfs(root.c_str(), &vs) != 0) {
            int e = errno;
            if (errClass(e) == Err::Access) {
                report(inst, VXIOE_E_ACCESS, ctx, bytesToName(root));
                return *status = VXIOE_E_ACCESS, nullptr;
            }
            reportSystemError(inst, e, ctx);
            return *status = VXIOE_E_SYSTEM, nullptr;
        }
        std::vector<vxioeInfoItem *> items;
        // The caller gives no pool, so the items and the collection come from the instance's pool.
        vxioeInfoItem *fr = newItem(inst->pool, VXIOE_ITEM_UINT64, kFreeSpace, 0);
        vxioeInfoItem *id = newItem(inst->pool, VXIOE_ITEM_UINT32, kFileSysId, 0);
        if (fr) items.push_back(fr);
        if (id) items.push_back(id);
        if (items.size() != 2) {
            for (auto *it : items) freeItem(it, nullptr);
            report(inst, VX_E_NOMEM, ctx);
            return *status = VX_E_NOMEM, nullptr;
        }
        // f_bavail counts units of f_frsize bytes: 1000 units of 4096 give 4096000. Both are
        // widened first so the product is formed in 64 bits.
        fr->value.u64 = uint64_t(vs.f_bavail) * uint64_t(vs.f_frsize);
        uint64_t dev = uint64_t(sb.st_dev);
        id->value.bits = 0;
        // Device 0x100000803 folds to 0x803 ^ 0x1 = 0x802. Distinct devices can fold to the same
        // number, so equal values do not prove the same file system.
        id->value.u32 = uint32_t(dev ^ (dev >> 32));
        return collect(inst, inst->pool, "VXIOE FSInfo", items, status, ctx);
    } catch (...) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
}

vxmkCollection *vxioeDirectoryList(vxioeInstance *inst, const char16_t *path, int64_t length,
                                   uint32_t listType, uint32_t flags, uint64_t *count,
                                   vxStatus *status, vxioeCallContext *ctx) {
    vxStatus dummy;
    if (!status) status = &dummy;
    // Cleared first, so a failure at any later point leaves a count of 0.
    if (count) *count = 0;
    std::vector<vxioeDirEntry *> nodes;
    // Frees the entries that are still owned here. Once the collection has taken entries, nodes
    // must be cleared instead, or they would be freed twice.
    auto freeNodes = [&] {
        for (auto *n : nodes) freeEntry(n, nullptr);
        nodes.clear();
    };
    try {
        if (!inst || !inst->kernel) {
            if (inst) report(inst, VXIOE_E_NOHANDLE, ctx);
            return *status = VXIOE_E_NOHANDLE, nullptr;
        }
        std::u16string dir;
        vxStatus st = VX_OK;
        switch (listType) {
        case VXIOE_LIST_DIRECTORY:
        case VXIOE_LIST_CONTAINER: {
            if (length > int64_t(VXIOE_MAX_PATH)) {
                report(inst, VXIOE_E_TOOLONG, ctx, path, VXIOE_MAX_PATH);
                return *status = VXIOE_E_TOOLONG, nullptr;
            }
            std::u16string full;
            st = path && length > 0 ? fullPathOf(inst, path, length, full, ctx)
                                    : fullPathString(inst, nullptr, 0, nullptr, 0, nullptr, 0, full, ctx);
            if (st != VX_OK) return *status = st, nullptr;
            if (listType == VXIOE_LIST_CONTAINER) {
                // The test for a missing file part looks at the name as given, where a final slash
                // is still visible. "/a/b/" has no file part and is refused; "/a/b" lists "/a",
                // and "/b" lists "/". This refusal is returned without a report.
                uint64_t trimmed = path ? wideTrimmedLength(path, uint64_t(length > 0 ? length : 0)) : 0;
                bool noName = trimmed == 0 || path[trimmed - 1] == u'/' || full == u"/";
                if (noName) return *status = VXIOE_E_NOFILEPART, nullptr;
                size_t slash = full.find_last_of(u'/');
                if (slash == std::u16string::npos) return *status = VXIOE_E_NOFILEPART, nullptr;
                dir = slash == 0 ? u"/" : full.substr(0, slash);
            } else {
                dir = full;
            }
            break;
        }
        case VXIOE_LIST_DRIVES: {
            vxioeDirEntry *root = newEntry(inst, u"/");
            if (!root) {
                report(inst, VX_E_NOMEM, ctx);
                return *status = VX_E_NOMEM, nullptr;
            }
            // Set only with details, matching buildList, which also leaves isDirectory at 0
            // without them.
            root->isDirectory = (flags & VXIOE_LIST_DETAILS) ? 1 : 0;
            nodes.push_back(root);
            break;
        }
        case VXIOE_LIST_DOCUMENTS: {
            char16_t folder[VXIOE_MAX_PATH + 1];
            int64_t fl = -1;
            // 18 is the length of the folder name without its terminator. The path is taken by the
            // returned length, so a negative length counts as not found.
            if (!nqoscsidl(inst, u"FOLDERID_Documents", 18, folder, VXIOE_MAX_PATH, &fl) || fl < 0) {
                report(inst, VXIOE_E_NOTFOUND, ctx);
                return *status = VXIOE_E_NOTFOUND, nullptr;
            }
            dir.assign(folder, uint64_t(fl));
            break;
        }
        default:
            report(inst, VX_E_INVALID, ctx);
            return *status = VX_E_INVALID, nullptr;
        }
        if (listType != VXIOE_LIST_DRIVES) {
            // Checks the directory that will really be read: the parent for VXIOE_LIST_CONTAINER,
            // the resolved folder for VXIOE_LIST_DOCUMENTS. It must stay ahead of buildList, which
            // does no such check itself.
            if (lockdownRefuses(inst, dir, ctx ? ctx->sink : nullptr))
                return *status = VXIOE_E_ACCESS, nullptr;
            st = buildList(inst, dir, flags, nodes, ctx);
            if (st != VX_OK) {
                freeNodes();
                return *status = st, nullptr;
            }
        }
        if (nodes.empty()) {
            report(inst, VXIOE_E_EMPTYDIR, ctx, dir);
            return *status = VXIOE_E_EMPTYDIR, nullptr;
        }
        vxmkCollectionAttributes attr{};
        attr.kind = 2;
        attr.w2 = 1;
        vxmkCollection *c = vxmkCreateCollection(inst->kernel, inst->pool, &attr,
                                                 ctx ? ctx->sink : nullptr, "VXIOE DirectoryList");
        if (!c) {
            freeNodes();
            report(inst, VXIOE_E_NOHANDLE, ctx);
            return *status = VXIOE_E_NOHANDLE, nullptr;
        }
        vxmkCollectionSetItemFree(c, freeEntry, nullptr);
        for (size_t i = 0; i < nodes.size(); ++i) {
            // The entries are also chained in list order, the last one ending in null. They go
            // into the collection without a key.
            nodes[i]->next = i + 1 < nodes.size() ? nodes[i + 1] : nullptr;
            if (vxmkCollectionInsert(c, nodes[i], nullptr, 0) != VX_OK) {
                // As in collect, only entries from i on are freed here; clearing nodes then keeps
                // a later freeNodes from touching any of them.
                for (size_t j = i; j < nodes.size(); ++j) freeEntry(nodes[j], nullptr);
                nodes.clear();
                vxObjectRelease(c);
                report(inst, VXIOE_E_RESOURCE, ctx);
                return *status = VXIOE_E_RESOURCE, nullptr;
            }
        }
        // Counts the directory's own entry as well: a directory with two files gives 3.
        if (count) *count = nodes.size();
        nodes.clear();
        *status = VX_OK;
        return c;
    } catch (...) {
        freeNodes();
        *status = VX_E_NOMEM;
        return nullptr;
    }
}

}  // extern "C"

// ---- open directories ---------------------------------------------------------------
namespace {

// Serves as the handle's close slot. Afterwards d is invalid, because it lives in the pool
// destroyed here.
vxStatus closeDirectory(vxioeDirectory *d) {
    if (!d || d->magic != VX_MAGIC) return VXIOE_E_NOHANDLE;
    if (d->find.handle) ::closedir(static_cast<DIR *>(d->find.handle));
    d->find.handle = nullptr;
    d->magic = 0;
    // Copied to locals because destroying a pool may take d with it. vxioeOpenDirectory sets both
    // to the same pool, and the comparison keeps that one from being destroyed twice.
    vxmkPool *pool = d->pool, *owner = d->poolOwner;
    if (pool && pool != owner) vxmkPoolDestroy(pool);
    if (owner) vxmkPoolDestroy(owner);
    return VX_OK;
}

// The next entry of the stream into the find state.
vxStatus readNext(vxioeDirectory *d, const vxioeCallContext *ctx) {
    errno = 0;
    struct dirent *de = ::readdir(static_cast<DIR *>(d->find.handle));
    if (!de) {
        // The end is an ordinary result and is returned without a report; a real read error is
        // reported first.
        if (errno == 0) return VXIOE_E_EOF;
        reportSystemError(d->instance, errno, ctx);
        return VXIOE_E_SYSTEM;
    }
    std::u16string name = bytesToName(de->d_name, std::strlen(de->d_name));
    // Cuts a longer name to VXIOE_MAX_PATH units. The stored name has no terminator, so
    // pendingLength must be used with it.
    uint64_t n = name.size() < VXIOE_MAX_PATH ? name.size() : VXIOE_MAX_PATH;
    std::memcpy(d->find.pendingName, name.data(), n * sizeof(char16_t));
    d->find.pendingLength = n;
    // 0x2 marks a name with a leading dot, 0x10 a directory: a subdirectory ".git" gets 0x12. The
    // type comes from d_type alone, so links and entries of unknown type do not get 0x10.
    d->find.pendingAttributes = (de->d_name[0] == '.' ? 0x2u : 0u) | (de->d_type == DT_DIR ? 0x10u : 0u);
    d->find.pending = 1;
    return VX_OK;
}

vxStatus directoryNext(vxioeDirectory *d, char16_t *buffer, uint64_t *length, void *,
                       vxioeCallContext *ctx) {
    if (!d || d->magic != VX_MAGIC || !d->find.handle) return VXIOE_E_NOHANDLE;
    // *length is the buffer's capacity in char16_t units on entry and the name's length on return.
    // Without length the capacity is 0, so no name fits.
    uint64_t capacity = length ? *length : 0;
    if (length) *length = 0;
    try {
        for (;;) {
            // vxioeOpenDirectory has already read the first entry, and a name that did not fit is
            // still pending; only otherwise is the stream advanced.
            if (!d->find.pending) {
                vxStatus st = readNext(d, ctx);
                if (st != VX_OK) return st;
            }
            bool all = (d->options & VXIOE_DIR_ALL_ENTRIES) != 0;
            std::u16string_view name(d->find.pendingName, d->find.pendingLength);
            if (!all && (name == u"." || name == u".." || (d->find.pendingAttributes & 0x6u))) {
                // Consumes the skipped entry; without this the loop would meet the same one
                // forever.
                d->find.pending = 0;
                continue;
            }
            if (!buffer || name.size() > capacity) {
                // The entry stays and is offered again on the next call.
                report(d->instance, VXIOE_E_NAMEBUF, ctx);
                // Tells the caller what is needed: a 12-unit name with a capacity of 8 returns
                // VXIOE_E_NAMEBUF and 12, and a retry with 12 units gets that name.
                if (length) *length = name.size();
                return VXIOE_E_NAMEBUF;
            }
            // Writes no terminator; the caller goes by *length.
            std::memcpy(buffer, name.data(), name.size() * sizeof(char16_t));
            if (length) *length = name.size();
            d->find.pending = 0;
            return VX_OK;
        }
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus directoryMemberExists(vxioeDirectory *d, const char16_t *name, int64_t length,
                               vxioeCallContext *ctx) {
    if (!d || d->magic != VX_MAGIC) return VXIOE_E_NOHANDLE;
    try {
        if (!name || length < 1) {
            report(d->instance, VXIOE_E_BADNAME, ctx);
            return VXIOE_E_BADNAME;
        }
        std::u16string full;
        // The base is the directory's name as it was given at open, so the member's path is worked
        // out anew on each call.
        vxStatus st = fullPathString(d->instance, d->name, int64_t(d->nameLength), name, length,
                                     nullptr, 0, full, ctx);
        if (st != VX_OK) return st;
        // Checked before the existence test, so a refused path gives the same answer whether or
        // not it exists.
        if (lockdownRefuses(d->instance, full, ctx ? ctx->sink : nullptr)) return VXIOE_E_ACCESS;
        return opExists(d->instance, full.data(), int64_t(full.size()), ctx);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

}  // namespace

extern "C" vxioeDirectory *vxioeOpenDirectory(vxioeInstance *inst, const char16_t *name,
                                              int64_t length, uint32_t options, void *,
                                              vxmkStatus *sink, const char *typeName,
                                              vxStatus *status, vxioeCallContext *context) {
    // Unlike in the list and info functions, status is required here: without it nothing is
    // opened.
    if (!status) return nullptr;
    try {
        vxioeCallContext own{};
        const vxioeCallContext *ctx = context;
        // A context without a sink is replaced by a local one that takes the sink argument and
        // keeps the caller's flags; the caller's context is not changed. The local one lives only
        // for this call and must not be stored in the handle.
        if (!ctx || !ctx->sink) {
            own.sink = sink;
            own.flags = context ? context->flags : 0;
            ctx = &own;
        }
        if (!inst) return *status = VXIOE_E_NOHANDLE, nullptr;
        if (!name || length < 1) {
            report(inst, VXIOE_E_NONAME, ctx);
            return *status = VXIOE_E_NONAME, nullptr;
        }
        std::u16string full;
        vxStatus st = fullPathOf(inst, name, length, full, ctx);
        if (st != VX_OK) return *status = st, nullptr;
        if (lockdownRefuses(inst, full, ctx->sink)) return *status = VXIOE_E_ACCESS, nullptr;

        const uint64_t zero[3] = {0, 0, 0};
        // Each handle has its own pool, which holds the handle and its strings, so destroying the
        // pool is enough to release them together.
        vxmkPool *pool = vxmkCreatePool(inst->kernel, zero, ctx->sink, "vxioed%d");
        if (!pool) return *status = VX_E_NOMEM, nullptr;
        auto *d = static_cast<vxioeDirectory *>(vxmkPoolAlloc(pool, sizeof(vxioeDirectory), VX_ALLOC_ZERO));
        if (!d) {
            vxmkPoolDestroy(pool);
            return *status = VX_E_NOMEM, nullptr;
        }
        d->poolOwner = d->pool = pool;
        d->instance = d->instance2 = inst;
        // Common exit for failures once d exists. It closes the stream if one is attached and
        // destroys the pool, after which d must not be used.
        auto failDir = [&](vxStatus s) {
            if (d->find.handle) ::closedir(static_cast<DIR *>(d->find.handle));
            vxmkPoolDestroy(pool);
            *status = s;
            return nullptr;
        };
        if (typeName) {
            size_t n = std::strlen(typeName) + 1;
            auto *copy = static_cast<char *>(vxmkPoolAlloc(pool, n, 0));
            if (!copy) return failDir(VX_E_NOMEM);
            std::memcpy(copy, typeName, n);
            d->typeName = copy;
        }
        d->name = poolCopy(inst, pool, name, uint64_t(length));
        if (!d->name) return failDir(VX_E_NOMEM);
        d->nameLength = uint64_t(length);
        d->options = options;
        d->close = closeDirectory;
        d->memberExists = directoryMemberExists;
        d->next = directoryNext;

        st = isDirectory(inst, name, length, ctx);
        if (st != VX_OK) {
            // Only VXIOE_E_NOTDIR is reported here, with the full path; other failures are passed
            // on as they are.
            if (st == VXIOE_E_NOTDIR) report(inst, st, ctx, full);
            return failDir(st);
        }
        std::string bytes;
        st = pathBytes(inst, full, bytes, ctx);
        if (st != VX_OK) return failDir(st);
        int fd = ::open(bytes.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!stream) {
            // Taken before close and the string work below, either of which may change errno.
            int e = errno;
            if (fd >= 0) ::close(fd);
            std::u16string pattern = joinPath(full, u"*");
            switch (errClass(e)) {
            case Err::NotFound: st = VXIOE_E_NOTFOUND; break;
            case Err::Access: st = VXIOE_E_ACCESS; break;
            case Err::NotReady: report(inst, VXIOE_E_NOTREADY, ctx); return failDir(VXIOE_E_NOTREADY);
            case Err::BadName: st = VXIOE_E_NONAME; break;
            default: reportSystemError(inst, e, ctx); return failDir(VXIOE_E_SYSTEM);
            }
            report(inst, st, ctx, pattern);
            return failDir(st);
        }
        // Attached before the first read, so that failDir closes the stream if that read fails.
        d->find.handle = stream;
        d->magic = VX_MAGIC;
        // Reads one entry ahead, so a directory that cannot be read fails at open and not at the
        // first next call. A stream that is already at its end still opens, and directoryNext then
        // returns VXIOE_E_EOF.
        st = readNext(d, ctx);
        if (st == VXIOE_E_EOF) {
            d->find.pending = 0;
        } else if (st != VX_OK) {
            return failDir(st);
        }
        *status = VX_OK;
        return d;
    } catch (...) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
}

}  // namespace ioe
