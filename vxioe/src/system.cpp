// The system-call table of the engine, and the classes of the system's
// error numbers.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

namespace ioe {

namespace {

// These thin wrappers only adapt argument types. They return the call's own result and leave errno
// as it was set, so short transfers and EINTR reach the caller unretried.
int sysOpen(const char *path, int flags, uint32_t mode) { return ::open(path, flags, mode_t(mode)); }
int sysClose(int fd) { return ::close(fd); }
int64_t sysPread(int fd, void *b, uint64_t n, int64_t off) { return ::pread(fd, b, size_t(n), off_t(off)); }
int64_t sysPwrite(int fd, const void *d, uint64_t n, int64_t off) {
    return ::pwrite(fd, d, size_t(n), off_t(off));
}
int64_t sysRead(int fd, void *b, uint64_t n) { return ::read(fd, b, size_t(n)); }
int64_t sysWrite(int fd, const void *d, uint64_t n) { return ::write(fd, d, size_t(n)); }
int sysFsync(int fd) { return ::fsync(fd); }
int sysFtruncate(int fd, int64_t length) { return ::ftruncate(fd, off_t(length)); }
int sysFlock(int fd, int op) { return ::flock(fd, op); }
// The offsets go through off_t copies and are written back even after a failure. A null offset
// makes the kernel use and advance that descriptor's own file position instead.
int64_t sysCopyFileRange(int in, int64_t *inOff, int out, int64_t *outOff, uint64_t n) {
    off_t a = inOff ? off_t(*inOff) : 0, b = outOff ? off_t(*outOff) : 0;
    ssize_t r = ::copy_file_range(in, inOff ? &a : nullptr, out, outOff ? &b : nullptr, size_t(n), 0);
    if (inOff) *inOff = a;
    if (outOff) *outOff = b;
    return r;
}
int sysRename(const char *from, const char *to) { return ::rename(from, to); }
void sysSleep(uint32_t ms) {
    // 2500 ms becomes 2 s and 500000000 ns. An interrupted nanosleep stores the time left in ts,
    // so the loop sleeps only the remainder.
    struct timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}
// syslog() without openlog(): the record carries the process's own identity,
// and the source names itself at the front of the text.
int sysWriteEvent(const char *source, int32_t type, const char *text, uint64_t length) {
    int priority = type == 1 ? LOG_ERR : type == 2 ? LOG_WARNING : LOG_INFO;
    // The precision bounds how much of the text is read, so it needs no terminator; anything past
    // 4096 bytes is dropped.
    int n = length > 4096 ? 4096 : int(length);
    syslog(LOG_USER | priority, "%s: %.*s", source ? source : "", n, text ? text : "");
    return 1;
}

// The initialisers are positional, so their order must follow the member order of
// vxioeSystemCalls.
vxioeSystemCalls gSystem = {sysOpen,  sysClose,     sysPread,  sysPwrite,        sysRead,
                            sysWrite, sysFsync,     sysFtruncate, sysFlock,      sysCopyFileRange,
                            sysRename, sysSleep,    sysWriteEvent};

}  // namespace

// Callers share this one mutable table, so a replaced entry takes effect for the whole process.
vxioeSystemCalls *systemCalls() { return &gSystem; }

// Several error numbers fold into one class: ENOTDIR, a path component that is no directory,
// counts as NotFound just like ENOENT.
Err errClass(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return Err::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return Err::Access;
    case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
    // Where both names have the same value, a second label would be a duplicate case and fail to
    // compile.
    case EAGAIN:
#endif
        // flock answers EWOULDBLOCK; for reads and writes a shortage.
        return Err::Resource;
    case ETXTBSY:
    case EBUSY:
        return Err::Sharing;
    case EEXIST:
        return Err::Exists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return Err::DiskFull;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return Err::NotReady;
    case ENOMEM:
    case ENOBUFS:
        return Err::Resource;
    case EISDIR:
        return Err::IsDir;
    case ENOTEMPTY:
        return Err::NotEmpty;
    case EXDEV:
        return Err::CrossDevice;
    case ENAMETOOLONG:
        return Err::TooLong;
    case ELOOP:
    case EILSEQ:
        return Err::BadName;
    default:
        return Err::Other;
    }
}

}  // namespace ioe
