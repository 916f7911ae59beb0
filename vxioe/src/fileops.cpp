// File operations by name: exists, copy, delete, rename, make directory.
//
// Recursive copy and delete walk the tree through directory descriptors
// (openat, fstatat, unlinkat with AT_SYMLINK_NOFOLLOW / O_NOFOLLOW), so a
// symbolic link inside the tree is never followed: a copy recreates the link
// itself (its target text unchanged) and a delete removes the link, and
// nothing outside the named tree is read, written or removed.  Only the top
// source of a copy is followed when it is a link, as the caller named it.
// A copy of a directory into itself or into its own subtree is refused
// (0x80bfe813) before anything is made.
//
// Replacing copies write a fresh file beside the target and rename it over
// the target, so a failed copy leaves the old target as it was and a link
// standing at the target is replaced, not written through.  A rename is
// rename(2), which replaces an existing file or empty directory atomically;
// across devices a file (or link) is copied beside the target under a name
// made exclusively for it and renamed over it, then the source is removed.
// Directories do not move across devices (0x80bfe822).  Only regular files,
// links and directories are copied: a device, pipe or socket named as the
// source of a copy is refused (0x80bfe805), and inside a tree it is skipped.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "internal.h"

namespace ioe {

namespace {

// A descriptor closed on every path.
struct Fd {
    // A negative value means no descriptor is held, so the result of a failed open can be wrapped
    // at once and tested through this field. Copying is deleted so that two owners never close the
    // same number.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    // Hands the descriptor to the caller and leaves -1 behind, so the destructor does nothing.
    // copyFileAt uses this to close the file itself and look at the result.
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

// Owns a directory stream. closedir also closes the descriptor that fdopendir took over, which is
// why the tree walkers give it a duplicate and not the descriptor they still need.
struct Dir {
    DIR *d = nullptr;
    ~Dir() {
        if (d) ::closedir(d);
    }
};

// Shared by all threads of the process. The atomic increment gives each call of scratchName its
// own number, and the process id in the name separates processes.
std::atomic<uint64_t> gScratchCounter{0};

// A name beside the target that nobody else uses ("." + name + ".vxioe-" ...).
std::string scratchName(const std::string &base) {
    // The tail takes at most 39 characters: 7 for the fixed text, up to 11 for the process id, a
    // dash and up to 20 digits for the counter. It therefore fits the array with room to spare.
    char tail[64];
    std::snprintf(tail, sizeof tail, ".vxioe-%d-%llu", int(::getpid()),
                  (unsigned long long)gScratchCounter.fetch_add(1));
    // Cutting a long name at 180 bytes keeps the result at 220 bytes or less, below the usual
    // limit of 255 for one name. For "a.txt", process 120 and counter 3 the result is
    // ".a.txt.vxioe-120-3".
    std::string b = base.size() > 180 ? base.substr(0, 180) : base;
    return "." + b + tail;
}

// Full path, lockdown check (0x80bfe803 without a report) and the bytes.
vxStatus prepare(vxioeInstance *inst, const char16_t *path, int64_t length,
                 const vxioeCallContext *ctx, std::u16string &full, std::string &bytes,
                 bool followLast = true) {
    // The lockdown check needs the full path, so the name is expanded first and turned into bytes
    // last. Callers that act on a link itself, such as delete and rename, pass followLast as
    // false; copy and make directory keep the default.
    vxStatus st = fullPathOf(inst, path, length, full, ctx);
    if (st != VX_OK) return st;
    if (lockdownRefuses(inst, full, ctx ? ctx->sink : nullptr, followLast)) return VXIOE_E_ACCESS;
    return pathBytes(inst, full, bytes, ctx);
}

// Maps a failure of a named file to a status, reporting it (with text when given).
vxStatus fileFailure(vxioeInstance *inst, int e, const vxioeCallContext *ctx,
                     const std::u16string &text) {
    // The error number comes in as a parameter because reporting may change errno. Callers that do
    // other work between the failing call and this one must save errno first.
    vxStatus st;
    switch (errClass(e)) {
    case Err::NotFound: st = VXIOE_E_NOTFOUND; break;
    case Err::Access: st = VXIOE_E_ACCESS; break;
    // This case returns early because its report carries no file name, unlike the cases that fall
    // out of the switch and share the report with text below.
    case Err::NotReady: st = VXIOE_E_NOTREADY; report(inst, st, ctx); return st;
    case Err::Sharing: st = VXIOE_E_SHARING; break;
    case Err::DiskFull: st = VXIOE_E_DISKFULL; break;
    case Err::BadName:
    case Err::TooLong: st = VXIOE_E_BADNAME; break;
    default:
        reportSystemError(inst, e, ctx);
        return VXIOE_E_SYSTEM;
    }
    report(inst, st, ctx, text);
    return st;
}

// Splits at the last slash so that the parent can be opened and the name used relative to it.
// "/a/b" gives "/a" and "b", "/x" gives "/" and "x", and "x" without a slash gives "." and "x".
void splitBytes(const std::string &path, std::string &dir, std::string &base) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        dir.assign(1, '.');
        base = path;
    } else {
        dir.assign(path, 0, slash == 0 ? 1 : slash);
        base = path.substr(slash + 1);
    }
}

// Matches exactly "." and "..", not names such as ".a" or "..a". Both tree walkers must skip these
// two entries, or they would descend into the same directory again or climb out of the tree.
bool isDotName(const char *n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

// ---- copying one file ------------------------------------------------------------
vxStatus copyData(vxioeInstance *inst, int in, int out, const vxioeCallContext *ctx,
                  const std::u16string &targetText) {
    vxioeSystemCalls &s = sys(inst);
    // The in-kernel copy is optional in the call table. Without it the loop goes straight to
    // reading and writing.
    bool useRange = s.copyFileRange != nullptr;
    std::vector<uint8_t> buffer;
    for (;;) {
        if (useRange) {
            // Null offsets make the call use and advance the positions of both descriptors. After
            // a partial copy the next round, or the read and write fallback, therefore continues
            // exactly where this one stopped. Each call asks for at most 1 GiB, and zero means the
            // end of the source.
            int64_t n = s.copyFileRange(in, nullptr, out, nullptr, 1u << 30);
            if (n > 0) continue;
            if (n == 0) return VX_OK;
            int e = errno;
            if (e == EINTR) continue;
            // These errors are taken to mean that this pair of files or this system does not
            // support the call, not that the copy has failed. If a real fault lies behind one of
            // them, the read or write that follows meets it and reports it.
            if (e == EXDEV || e == ENOSYS || e == EINVAL || e == EOPNOTSUPP || e == EBADF ||
                e == EPERM || e == ETXTBSY) {
                useRange = false;  // fall back to reading and writing
                continue;
            }
            if (errClass(e) == Err::DiskFull) {
                report(inst, VXIOE_E_DISKFULL, ctx, targetText);
                return VXIOE_E_DISKFULL;
            }
            reportSystemError(inst, e, ctx);
            return VXIOE_E_SYSTEM;
        }
        // The 1 MiB buffer is allocated only when the fallback is reached, and then reused for
        // later rounds.
        if (buffer.empty()) buffer.resize(1u << 20);
        int64_t n = s.read(in, buffer.data(), buffer.size());
        if (n == 0) return VX_OK;
        if (n < 0) {
            if (errno == EINTR) continue;
            reportSystemError(inst, errno, ctx);
            return VXIOE_E_SYSTEM;
        }
        // A write may take less than was asked. If 1048576 bytes were read and the first write
        // takes 400000, the next one starts at offset 400000 and asks for the remaining 648576.
        // Nothing more is read until the whole block is out.
        uint64_t done = 0;
        while (done < uint64_t(n)) {
            int64_t w = s.write(out, buffer.data() + done, uint64_t(n) - done);
            if (w > 0) {
                done += uint64_t(w);
                continue;
            }
            // A write that returns zero sets no errno, so it is treated as a full disk. Retrying
            // it like a short write could loop without end.
            int e = w == 0 ? ENOSPC : errno;
            if (e == EINTR) continue;
            if (errClass(e) == Err::DiskFull) {
                report(inst, VXIOE_E_DISKFULL, ctx, targetText);
                return VXIOE_E_DISKFULL;
            }
            reportSystemError(inst, e, ctx);
            return VXIOE_E_SYSTEM;
        }
    }
}

// Copies the file srcName (in srcDir) to tgtName (in tgtDir).  follow: the
// source may be a symbolic link (the top of a copy).
vxStatus copyFileAt(vxioeInstance *inst, int srcDir, const std::string &srcName, int tgtDir,
                    const std::string &tgtName, bool replace, bool follow,
                    const vxioeCallContext *ctx, const std::u16string &srcText,
                    const std::u16string &tgtText) {
    // Without waiting: a pipe must not block the copy; only regular files
    // are copied (a device could be endless).
    Fd in(::openat(srcDir, srcName.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW)));
    // Without follow, a symbolic link as the last part of the name makes the open fail here. This
    // covers an entry that was a regular file when copyEntry looked at it and has since been
    // replaced by a link.
    if (in.fd < 0) return fileFailure(inst, errno, ctx, srcText);
    struct stat sb;
    // The type is checked on the open descriptor and not by name, so the answer belongs to the
    // very file whose data will be read.
    if (::fstat(in.fd, &sb) != 0) return fileFailure(inst, errno, ctx, srcText);
    if (S_ISDIR(sb.st_mode)) {
        report(inst, VXIOE_E_NOTDIR, ctx, srcText);
        return VXIOE_E_NOTDIR;
    }
    if (!S_ISREG(sb.st_mode)) {
        report(inst, VXIOE_E_BADNAME, ctx, srcText);
        return VXIOE_E_BADNAME;
    }
    ::fcntl(in.fd, F_SETFL, ::fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);
    struct stat tb;
    // The target is examined without following a link, so a link counts as an existing target even
    // when it points nowhere. Any failure here is treated as no target; a real problem then shows
    // up at the exclusive create below.
    bool targetExists = ::fstatat(tgtDir, tgtName.c_str(), &tb, AT_SYMLINK_NOFOLLOW) == 0;
    if (targetExists && !replace) {
        report(inst, VXIOE_E_EXISTS, ctx, tgtText);
        return VXIOE_E_EXISTS;
    }
    // A file never replaces a directory, even when replacing is allowed.
    if (targetExists && S_ISDIR(tb.st_mode)) {
        report(inst, VXIOE_E_NOTDIR, ctx, tgtText);
        return VXIOE_E_NOTDIR;
    }
    // A replacing copy goes to a scratch name first and is renamed over the
    // target at the end; a new target is created exclusively.
    std::string writeName = targetExists ? scratchName(tgtName) : tgtName;
    // O_EXCL guarantees that the file is one this call made, which the cleanup at the end relies
    // on when it unlinks writeName. Mode 0600 keeps other users from opening the copy while it is
    // being filled; the final permissions follow after the data.
    Fd out(::openat(tgtDir, writeName.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (out.fd < 0) {
        int e = errno;
        // With a new target this means that something took the name after the check above. The
        // function returns before the cleanup, so the other file is not removed.
        if (e == EEXIST) {
            report(inst, VXIOE_E_EXISTS, ctx, tgtText);
            return VXIOE_E_EXISTS;
        }
        return fileFailure(inst, e, ctx, tgtText);
    }
    vxStatus st = copyData(inst, in.fd, out.fd, ctx, tgtText);
    if (st == VX_OK) {
        // The copy keeps the source's permission bits and modification time,
        // and is always writable by its owner.
        ::fchmod(out.fd, (sb.st_mode & 0777) | S_IWUSR);
        // The times are set after the last write, since writing would change the modification time
        // again. The mode set just before drops the set-id and sticky bits: 0444 at the source
        // becomes 0644 here, without regard to the umask.
        struct timespec times[2] = {sb.st_atim, sb.st_mtim};
        ::futimens(out.fd, times);
        // Some file systems report a failed write only at close, so the result is checked before
        // the old target is replaced. Releasing first prevents a second close by the destructor.
        // An interrupted close counts as success and is not repeated, because the number may
        // already belong to another file.
        int fd = out.release();
        if (::close(fd) != 0 && errno != EINTR) {
            int e = errno;
            st = errClass(e) == Err::DiskFull ? VXIOE_E_DISKFULL : VXIOE_E_SYSTEM;
            if (st == VXIOE_E_DISKFULL) report(inst, st, ctx, tgtText);
            else reportSystemError(inst, e, ctx);
        }
    }
    // The rename comes only after data, mode and close have succeeded. Source and target of the
    // rename share one directory, so it stays within one file system and swaps the entry in one
    // step.
    if (st == VX_OK && targetExists) {
        if (::renameat(tgtDir, writeName.c_str(), tgtDir, tgtName.c_str()) != 0) {
            st = fileFailure(inst, errno, ctx, tgtText);
        }
    }
    // Reached only when this call created writeName, so it removes the partial copy and never a
    // target that existed before.
    if (st != VX_OK) ::unlinkat(tgtDir, writeName.c_str(), 0);
    return st;
}

// Recreates the symbolic link srcName (in srcDir) as tgtName (in tgtDir).
vxStatus copyLinkAt(vxioeInstance *inst, int srcDir, const std::string &srcName, int tgtDir,
                    const std::string &tgtName, bool replace, const vxioeCallContext *ctx,
                    const std::u16string &srcText, const std::u16string &tgtText) {
    // readlinkat does not write a terminating zero. One byte of the buffer is held back for it, so
    // the store at index n stays in range even when the result fills the space offered.
    std::vector<char> text(4096);
    ssize_t n = ::readlinkat(srcDir, srcName.c_str(), text.data(), text.size() - 1);
    if (n < 0) return fileFailure(inst, errno, ctx, srcText);
    text[size_t(n)] = 0;
    struct stat tb;
    bool targetExists = ::fstatat(tgtDir, tgtName.c_str(), &tb, AT_SYMLINK_NOFOLLOW) == 0;
    if (targetExists && !replace) {
        report(inst, VXIOE_E_EXISTS, ctx, tgtText);
        return VXIOE_E_EXISTS;
    }
    if (targetExists && S_ISDIR(tb.st_mode)) {
        report(inst, VXIOE_E_NOTDIR, ctx, tgtText);
        return VXIOE_E_NOTDIR;
    }
    // symlinkat cannot replace an existing name. As in copyFileAt, an existing target is therefore
    // replaced by making the link under a scratch name and renaming it.
    std::string writeName = targetExists ? scratchName(tgtName) : tgtName;
    if (::symlinkat(text.data(), tgtDir, writeName.c_str()) != 0) {
        int e = errno;
        if (e == EEXIST) {
            report(inst, VXIOE_E_EXISTS, ctx, tgtText);
            return VXIOE_E_EXISTS;
        }
        return fileFailure(inst, e, ctx, tgtText);
    }
    if (targetExists && ::renameat(tgtDir, writeName.c_str(), tgtDir, tgtName.c_str()) != 0) {
        vxStatus st = fileFailure(inst, errno, ctx, tgtText);
        ::unlinkat(tgtDir, writeName.c_str(), 0);
        return st;
    }
    return VX_OK;
}

// Declared ahead because copyEntry and copyTree call each other, once for each level of the tree.
vxStatus copyTree(vxioeInstance *inst, int srcFd, int tgtFd, const std::u16string &srcText,
                  const std::u16string &tgtText, bool replace, const vxioeCallContext *ctx);

vxStatus copyEntry(vxioeInstance *inst, int srcFd, int tgtFd, const char *name,
                   const std::u16string &srcText, const std::u16string &tgtText, bool replace,
                   const vxioeCallContext *ctx) {
    // The converted name serves the lockdown check and the reports only. The system calls use the
    // raw bytes from the directory, so a name that does not convert cleanly still reaches the
    // right entry.
    std::u16string uname = bytesToName(name, std::strlen(name));
    std::u16string childSrc = joinPath(srcText, uname), childTgt = joinPath(tgtText, uname);
    // Both sides are checked for every entry, since a path deeper in the tree may be refused
    // although its top was allowed. A refusal ends the whole copy.
    if (lockdownRefuses(inst, childSrc, ctx ? ctx->sink : nullptr, false) ||
        lockdownRefuses(inst, childTgt, ctx ? ctx->sink : nullptr, false))
        return VXIOE_E_ACCESS;
    struct stat sb;
    if (::fstatat(srcFd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return VX_OK;  // gone since the directory was read
        return fileFailure(inst, errno, ctx, childSrc);
    }
    if (S_ISLNK(sb.st_mode))
        return copyLinkAt(inst, srcFd, name, tgtFd, name, replace, ctx, childSrc, childTgt);
    if (S_ISREG(sb.st_mode))
        return copyFileAt(inst, srcFd, name, tgtFd, name, replace, false, ctx, childSrc, childTgt);
    if (!S_ISDIR(sb.st_mode)) return VX_OK;  // devices, pipes and sockets are not copied
    struct stat tb;
    // An existing target directory is merged into, whether or not replace is set; replace matters
    // only for the files and links inside. Anything else under that name stops the copy.
    if (::fstatat(tgtFd, name, &tb, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(tb.st_mode)) {
            report(inst, VXIOE_E_NOTDIR, ctx, childTgt);
            return VXIOE_E_NOTDIR;
        }
    } else if (errno != ENOENT) {
        // The owner always gets full access to a new directory, otherwise a source directory of
        // mode 0555 would produce a target that cannot be filled. It is asked for as 0755, from
        // which the umask still takes its bits.
        return fileFailure(inst, errno, ctx, childTgt);
    } else if (::mkdirat(tgtFd, name, (sb.st_mode & 0777) | S_IRWXU) != 0) {
        return fileFailure(inst, errno, ctx, childTgt);
    }
    // Both directories are opened without following links, so an entry exchanged for a link after
    // the check above makes the open fail instead of leading the walk elsewhere.
    Fd s(::openat(srcFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (s.fd < 0) return fileFailure(inst, errno, ctx, childSrc);
    Fd t(::openat(tgtFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (t.fd < 0) return fileFailure(inst, errno, ctx, childTgt);
    return copyTree(inst, s.fd, t.fd, childSrc, childTgt, replace, ctx);
}

vxStatus copyTree(vxioeInstance *inst, int srcFd, int tgtFd, const std::u16string &srcText,
                  const std::u16string &tgtText, bool replace, const vxioeCallContext *ctx) {
    // The stream owns a duplicate, because srcFd belongs to the caller and is still needed for the
    // calls on each entry. Each level of depth keeps three descriptors open: source, target and
    // this duplicate.
    Dir dir;
    int dupFd = ::fcntl(srcFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0 || !(dir.d = ::fdopendir(dupFd))) {
        int e = errno;
        // If fdopendir fails it has not taken over the duplicate, so it is closed by hand. The
        // error number was saved first because close may change it.
        if (dupFd >= 0 && !dir.d) ::close(dupFd);
        return fileFailure(inst, e, ctx, srcText);
    }
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Clearing it before each call is the only way to tell the two apart.
        errno = 0;
        struct dirent *de = ::readdir(dir.d);
        if (!de) {
            if (errno != 0) return fileFailure(inst, errno, ctx, srcText);
            return VX_OK;
        }
        if (isDotName(de->d_name)) continue;
        vxStatus st = copyEntry(inst, srcFd, tgtFd, de->d_name, srcText, tgtText, replace, ctx);
        // The first failure ends the walk. Entries copied up to then stay in the target; nothing
        // is rolled back.
        if (st != VX_OK) return st;
    }
}

// True when the target lies in the source directory's own subtree.
bool insideTree(const std::string &source, const std::string &target) {
    char resolved[PATH_MAX];
    // A source that cannot be resolved gives false, and the open that follows in vxioeCopy then
    // reports the error.
    if (!::realpath(source.c_str(), resolved)) return false;
    std::string src = resolved;
    // The target may not exist yet: resolve its longest existing prefix.
    std::string t = target, rest;
    // Each round moves the last part of the path from t to rest. With only "/a/b" existing,
    // "/a/b/c/d" leaves "/d", then "/c/d" in rest, and "/a/b" resolves. For an absolute path the
    // loop ends at "/" at the latest.
    for (;;) {
        if (::realpath(t.c_str(), resolved)) break;
        size_t slash = t.find_last_of('/');
        if (slash == std::string::npos) return false;
        rest.insert(0, t, slash, std::string::npos);
        t.resize(slash == 0 ? 1 : slash);
    }
    std::string tgt = resolved;
    // The root is emptied because rest already starts with a slash; "/" and "/x" would otherwise
    // join to "//x" and spoil the comparison.
    if (tgt == "/") tgt.clear();
    tgt += rest;
    if (tgt.empty()) tgt.assign(1, '/');
    if (src == "/") return true;
    // The character after the prefix must be a slash. For the source "/a/b", the target "/a/b/c"
    // is inside, while "/a/bc" shares the four characters but is a sibling.
    return tgt == src || (tgt.size() > src.size() && tgt.compare(0, src.size(), src) == 0 &&
                          tgt[src.size()] == '/');
}

// ---- removing ----------------------------------------------------------------------
vxStatus removeTree(vxioeInstance *inst, int dirFd, const std::u16string &dirText,
                    const vxioeCallContext *ctx) {
    // As in copyTree, the stream works on a duplicate so that dirFd stays usable for the unlink
    // calls. A level of depth holds two descriptors here.
    Dir dir;
    int dupFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0 || !(dir.d = ::fdopendir(dupFd))) {
        int e = errno;
        if (dupFd >= 0 && !dir.d) ::close(dupFd);
        return fileFailure(inst, e, ctx, dirText);
    }
    for (;;) {
        errno = 0;
        struct dirent *de = ::readdir(dir.d);
        if (!de) {
            if (errno != 0) return fileFailure(inst, errno, ctx, dirText);
            return VX_OK;
        }
        if (isDotName(de->d_name)) continue;
        std::u16string child = joinPath(dirText, bytesToName(de->d_name, std::strlen(de->d_name)));
        // The check comes before the entry is touched. Entries removed earlier in the walk stay
        // removed when a later one is refused.
        if (lockdownRefuses(inst, child, ctx ? ctx->sink : nullptr, false)) return VXIOE_E_ACCESS;
        struct stat sb;
        if (::fstatat(dirFd, de->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return fileFailure(inst, errno, ctx, child);
        }
        if (S_ISDIR(sb.st_mode)) {
            Fd sub(::openat(dirFd, de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) return fileFailure(inst, errno, ctx, child);
            // A directory can only be removed when empty, so its contents go first and the entry
            // itself is then removed through the parent's descriptor.
            vxStatus st = removeTree(inst, sub.fd, child, ctx);
            if (st != VX_OK) return st;
            if (::unlinkat(dirFd, de->d_name, AT_REMOVEDIR) != 0) {
                int e = errno;
                // Something was added to the subdirectory after the walk had emptied it. This is
                // reported as not empty and is not tried again.
                if (errClass(e) == Err::NotEmpty || e == EEXIST) {
                    report(inst, VXIOE_E_NOTEMPTY, ctx, child);
                    return VXIOE_E_NOTEMPTY;
                }
                return fileFailure(inst, e, ctx, child);
            }
        } else if (::unlinkat(dirFd, de->d_name, 0) != 0) {
            if (errno == ENOENT) continue;
            return fileFailure(inst, errno, ctx, child);
        }
    }
}

}  // namespace

// Expects a full path that the caller has already put through the lockdown check, as opDelete does
// with prepare; only the entries below it are checked here, by removeTree.
vxStatus deleteFullPath(vxioeInstance *inst, const std::u16string &full, uint32_t flags,
                        const vxioeCallContext *ctx) {
    std::string path;
    vxStatus st = pathBytes(inst, full, path, ctx);
    if (st != VX_OK) return st;
    vxmkKernelFileHook(inst->kernel, full.data(), full.size());
    struct stat sb;
    if (::lstat(path.c_str(), &sb) != 0) return fileFailure(inst, errno, ctx, full);
    if (!S_ISDIR(sb.st_mode)) {
        // Files and symbolic links (to directories too) go themselves.
        if (::unlink(path.c_str()) != 0) return fileFailure(inst, errno, ctx, full);
        return VX_OK;
    }
    // An empty directory goes at once, with or without the recursive flag. Only the two errors
    // that mean "not empty" lead on to the recursive part; every other one is final.
    if (::rmdir(path.c_str()) == 0) return VX_OK;
    int e = errno;
    if (e != ENOTEMPTY && e != EEXIST) {
        if (errClass(e) == Err::Sharing) {
            report(inst, VXIOE_E_SHARING, ctx, full);
            return VXIOE_E_SHARING;
        }
        return fileFailure(inst, e, ctx, full);
    }
    if (!(flags & VXIOE_DELETE_RECURSIVE)) {
        report(inst, VXIOE_E_NOTEMPTY, ctx, full);
        return VXIOE_E_NOTEMPTY;
    }
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return fileFailure(inst, errno, ctx, full);
    st = removeTree(inst, dir.fd, full, ctx);
    if (st != VX_OK) return st;
    // removeTree empties the directory but leaves the directory itself, so a second rmdir is
    // needed. It fails as not empty if entries were added in the meantime.
    if (::rmdir(path.c_str()) != 0) {
        e = errno;
        if (e == ENOTEMPTY || e == EEXIST) {
            report(inst, VXIOE_E_NOTEMPTY, ctx, full);
            return VXIOE_E_NOTEMPTY;
        }
        return fileFailure(inst, e, ctx, full);
    }
    return VX_OK;
}

// Answers through the status: VX_OK for a directory, VXIOE_E_NOTDIR for anything else that exists.
// The latter is not reported, so a caller that treats it as an error must report it itself, as
// vxioeCopy does for its target.
vxStatus isDirectory(vxioeInstance *inst, const char16_t *path, int64_t length,
                     const vxioeCallContext *ctx) {
    std::u16string full;
    vxStatus st = fullPathOf(inst, path, length, full, ctx);
    if (st != VX_OK) return st;
    std::string bytes;
    st = pathBytes(inst, full, bytes, ctx);
    if (st != VX_OK) return st;
    vxmkKernelFileHook(inst->kernel, full.data(), full.size());
    struct stat sb;
    // stat follows links, so a link to a directory counts as a directory and a link that points
    // nowhere as not found.
    if (::stat(bytes.c_str(), &sb) != 0) {
        int e = errno;
        switch (errClass(e)) {
        case Err::NotFound: st = VXIOE_E_NOTFOUND; break;
        case Err::Access: st = VXIOE_E_ACCESS; break;
        case Err::NotReady: report(inst, VXIOE_E_NOTREADY, ctx); return VXIOE_E_NOTREADY;
        case Err::BadName:
        case Err::TooLong: st = VXIOE_E_NONAME; break;
        default: reportSystemError(inst, e, ctx); return VXIOE_E_SYSTEM;
        }
        report(inst, st, ctx, full);
        return st;
    }
    return S_ISDIR(sb.st_mode) ? VX_OK : VXIOE_E_NOTDIR;
}

vxStatus opExists(vxioeInstance *inst, const char16_t *path, int64_t length,
                  vxioeCallContext *ctx) {
    if (!inst) return VXIOE_E_NOHANDLE;
    if (length > int64_t(VXIOE_MAX_PATH)) {
        report(inst, VXIOE_E_TOOLONG, ctx, path, VXIOE_MAX_PATH);
        return VXIOE_E_TOOLONG;
    }
    std::u16string full;
    // A null path or a length that is not positive is not refused here, unlike in the other
    // operations; it takes the route through fullPathString.
    vxStatus st = path && length > 0 ? fullPathOf(inst, path, length, full, ctx)
                                     : fullPathString(inst, nullptr, 0, nullptr, 0, nullptr, 0, full, ctx);
    if (st != VX_OK) return st;
    std::string bytes;
    st = pathBytes(inst, full, bytes, ctx);
    if (st != VX_OK) return st;
    vxmkKernelFileHook(inst->kernel, full.data(), full.size());
    struct stat sb;
    // lstat looks at the name itself, so a link exists even when its target does not.
    if (::lstat(bytes.c_str(), &sb) == 0) return VX_OK;
    int e = errno;
    switch (errClass(e)) {
    case Err::NotFound: st = VXIOE_E_NOTFOUND; break;
    case Err::Access: st = VXIOE_E_ACCESS; break;
    case Err::NotReady: report(inst, VXIOE_E_NOTREADY, ctx); return VXIOE_E_NOTREADY;
    case Err::BadName:
    case Err::TooLong: st = VXIOE_E_BADNAME; break;
    default: reportSystemError(inst, e, ctx); return VXIOE_E_SYSTEM;
    }
    report(inst, st, ctx, full);
    return st;
}

vxStatus opDelete(vxioeInstance *inst, const char16_t *path, int64_t length, uint32_t flags,
                  vxioeCallContext *ctx) {
    if (!inst) return VXIOE_E_NOHANDLE;
    if (!path || length <= 0) {
        report(inst, VXIOE_E_NONAME, ctx);
        return VXIOE_E_NONAME;
    }
    std::u16string full;
    std::string bytes;
    // The last part is not followed because the delete removes a link and not what it points to.
    vxStatus st = prepare(inst, path, length, ctx, full, bytes, false);
    if (st != VX_OK) return st;
    return deleteFullPath(inst, full, flags, ctx);
}

extern "C" {

vxStatus vxioeExists(vxioeInstance *inst, const char16_t *path, int64_t length,
                     vxioeCallContext *ctx) {
    try {
        return opExists(inst, path, length, ctx);
    } catch (...) {
        // No exception may leave a function with C linkage that C callers use. The strings and
        // vectors used below can throw when memory runs out, and that becomes a status here.
        return VX_E_NOMEM;
    }
}

vxStatus vxioeDelete(vxioeInstance *inst, const char16_t *path, int64_t length, uint32_t flags,
                     vxioeCallContext *ctx) {
    try {
        return opDelete(inst, path, length, flags, ctx);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxioeMakeDirectory(vxioeInstance *inst, const char16_t *path, int64_t length,
                            vxioeCallContext *ctx) {
    try {
        if (!inst) return VXIOE_E_NOHANDLE;
        if (!path || length <= 0) {
            report(inst, VXIOE_E_NONAME, ctx);
            return VXIOE_E_NONAME;
        }
        std::u16string full;
        std::string bytes;
        vxStatus st = prepare(inst, path, length, ctx, full, bytes);
        if (st != VX_OK) return st;
        if (::mkdir(bytes.c_str(), 0777) == 0) return VX_OK;
        int e = errno;
        switch (errClass(e)) {
        // For mkdir, a missing path means a missing parent, since the last part is not expected to
        // exist. Names that are bad or too long get the same status.
        case Err::NotFound:
        case Err::BadName:
        case Err::TooLong: st = VXIOE_E_NOPARENT; break;
        case Err::Access: st = VXIOE_E_ACCESS; break;
        case Err::NotReady: report(inst, VXIOE_E_NOTREADY, ctx); return VXIOE_E_NOTREADY;
        case Err::DiskFull: report(inst, VXIOE_E_DISKFULL, ctx, full); return VXIOE_E_DISKFULL;
        // An existing directory, or a link to one, counts as success, so the call can be repeated.
        // Any other existing entry gives VXIOE_E_EXISTS, which is returned without a report.
        case Err::Exists: {
            struct stat sb;
            return ::stat(bytes.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) ? VX_OK : VXIOE_E_EXISTS;
        }
        default: reportSystemError(inst, e, ctx); return VXIOE_E_SYSTEM;
        }
        report(inst, st, ctx, full);
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxioeCopy(vxioeInstance *inst, const char16_t *source, int64_t sourceLength,
                   const char16_t *target, int64_t targetLength, vxioeCallContext *ctx) {
    try {
        if (!inst) return VXIOE_E_NOHANDLE;
        if (!source || sourceLength <= 0 || !target || targetLength <= 0) {
            report(inst, VXIOE_E_NONAME, ctx);
            return VXIOE_E_NONAME;
        }
        std::u16string srcFull, tgtFull;
        std::string src, tgt;
        vxStatus st = prepare(inst, source, sourceLength, ctx, srcFull, src);
        if (st != VX_OK) return st;
        st = prepare(inst, target, targetLength, ctx, tgtFull, tgt);
        if (st != VX_OK) return st;
        // Without a context nothing is replaced, and an existing target file is an error.
        bool replace = ctx && (ctx->flags & VXIOE_CTX_REPLACE);
        // Used for questions whose negative answer is normal, so that the caller's context does
        // not receive a report for them.
        vxioeCallContext silent{};
        vxmkKernelFileHook(inst->kernel, srcFull.data(), srcFull.size());
        // A source that is missing or unreadable also takes this branch. copyFileAt then meets the
        // error again and reports it to the caller's context.
        if (isDirectory(inst, srcFull.data(), int64_t(srcFull.size()), &silent) != VX_OK) {
            std::string srcDir, srcBase, tgtDir, tgtBase;
            splitBytes(tgt, tgtDir, tgtBase);
            Fd parent(::open(tgtDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (parent.fd < 0) {
                // The source's own failure comes first when it is missing too.
                int e = errno;
                struct stat sb;
                if (::stat(src.c_str(), &sb) != 0) return fileFailure(inst, errno, ctx, srcFull);
                return fileFailure(inst, e, ctx, tgtFull);
            }
            return copyFileAt(inst, AT_FDCWD, src, parent.fd, tgtBase, replace, true, ctx, srcFull,
                              tgtFull);
        }
        // A directory tree.
        if (insideTree(src, tgt)) {
            report(inst, VXIOE_E_NONAME, ctx, tgtFull);
            return VXIOE_E_NONAME;
        }
        st = isDirectory(inst, tgtFull.data(), int64_t(tgtFull.size()), &silent);
        if (st == VXIOE_E_NOTFOUND) {
            // Only the last directory is made. When its parent is missing too, the status is
            // VXIOE_E_NOPARENT and nothing has been created.
            st = vxioeMakeDirectory(inst, tgtFull.data(), int64_t(tgtFull.size()), ctx);
            if (st != VX_OK) return st;
        } else if (st != VX_OK) {
            if (st == VXIOE_E_NOTDIR) report(inst, st, ctx, tgtFull);
            else isDirectory(inst, tgtFull.data(), int64_t(tgtFull.size()), ctx);  // reports it
            return st;
        }
        Fd s(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (s.fd < 0) return fileFailure(inst, errno, ctx, srcFull);
        Fd t(::open(tgt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (t.fd < 0) return fileFailure(inst, errno, ctx, tgtFull);
        return copyTree(inst, s.fd, t.fd, srcFull, tgtFull, replace, ctx);
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus vxioeRename(vxioeInstance *inst, const char16_t *source, int64_t sourceLength,
                     const char16_t *target, int64_t targetLength, vxioeCallContext *ctx) {
    try {
        if (!inst) return VXIOE_E_NOHANDLE;
        if (!source || sourceLength <= 0 || !target || targetLength <= 0) {
            report(inst, VXIOE_E_NONAME, ctx);
            return VXIOE_E_NONAME;
        }
        std::u16string srcFull, tgtFull;
        std::string src, tgt;
        vxStatus st = prepare(inst, source, sourceLength, ctx, srcFull, src, false);
        if (st != VX_OK) return st;
        st = prepare(inst, target, targetLength, ctx, tgtFull, tgt, false);
        if (st != VX_OK) return st;
        vxmkKernelFileHook(inst->kernel, srcFull.data(), srcFull.size());
        struct stat sb;
        if (::lstat(src.c_str(), &sb) != 0) return fileFailure(inst, errno, ctx, srcFull);
        vxmkKernelFileHook(inst->kernel, tgtFull.data(), tgtFull.size());
        struct stat tb;
        // Both names are examined without following links, so a link counts as a file here even
        // when it points to a directory.
        bool targetExists = ::lstat(tgt.c_str(), &tb) == 0;
        if (targetExists && S_ISDIR(sb.st_mode) != S_ISDIR(tb.st_mode)) {
            report(inst, VXIOE_E_FILEDIR, ctx, tgtFull);
            return VXIOE_E_FILEDIR;
        }
        if (sys(inst).rename(src.c_str(), tgt.c_str()) == 0) return VX_OK;
        int e = errno;
        switch (errClass(e)) {
        // The only case that goes on below the switch; every other one returns.
        case Err::CrossDevice: break;
        case Err::NotEmpty:
        case Err::Exists: report(inst, VXIOE_E_NOTEMPTY, ctx, tgtFull); return VXIOE_E_NOTEMPTY;
        case Err::Access: report(inst, VXIOE_E_ACCESS, ctx, srcFull); return VXIOE_E_ACCESS;
        case Err::Sharing: report(inst, VXIOE_E_SHARING, ctx, srcFull); return VXIOE_E_SHARING;
        case Err::NotReady: report(inst, VXIOE_E_NOTREADY, ctx); return VXIOE_E_NOTREADY;
        case Err::IsDir: report(inst, VXIOE_E_FILEDIR, ctx, tgtFull); return VXIOE_E_FILEDIR;
        case Err::NotFound:
            // errClass puts ENOTDIR in the same class as a missing file. For a rename it is told
            // apart here and reported as a clash between file and directory.
            if (e == ENOTDIR) {
                report(inst, VXIOE_E_FILEDIR, ctx, tgtFull);
                return VXIOE_E_FILEDIR;
            }
            return fileFailure(inst, e, ctx, srcFull);
        default: reportSystemError(inst, e, ctx); return VXIOE_E_SYSTEM;
        }
        // Across devices: a directory stays where it is.
        if (S_ISDIR(sb.st_mode)) {
            report(inst, VXIOE_E_XDEVICE, ctx, tgtFull);
            return VXIOE_E_XDEVICE;
        }
        // The copy functions work on a name relative to an open directory. Holding both parents
        // open also means that the final unlink uses the same source directory the copy read from.
        std::string srcDir, srcBase, tgtDir, tgtBase;
        splitBytes(src, srcDir, srcBase);
        splitBytes(tgt, tgtDir, tgtBase);
        Fd sp(::open(srcDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (sp.fd < 0) return fileFailure(inst, errno, ctx, srcFull);
        Fd tp(::open(tgtDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (tp.fd < 0) return fileFailure(inst, errno, ctx, tgtFull);
        // The copy replaces the target only once it is complete.
        st = S_ISLNK(sb.st_mode)
                 ? copyLinkAt(inst, sp.fd, srcBase, tp.fd, tgtBase, true, ctx, srcFull, tgtFull)
                 : copyFileAt(inst, sp.fd, srcBase, tp.fd, tgtBase, true, false, ctx, srcFull,
                              tgtFull);
        // The source is removed only after a complete copy. When the copy fails, the source is
        // still in place and the old target, if there was one, is unchanged.
        if (st != VX_OK) return st;
        if (::unlinkat(sp.fd, srcBase.c_str(), 0) != 0) {
            // The target holds the data now; the source could not go.
            return fileFailure(inst, errno, ctx, srcFull);
        }
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

}  // extern "C"

}  // namespace ioe
