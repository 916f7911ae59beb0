// errno and resolver codes to the Winsock numbers callers know.
#include <cerrno>

#include <netdb.h>

#include "internal.h"

namespace itcp {
namespace {

// Translates errno values and getaddrinfo codes into Winsock error numbers. Errno values go
// through a table searched from the top, while resolver codes go through a switch that falls back
// to the errno path for EAI_SYSTEM. Zero stays zero in both, and unlisted codes get a general
// failure number, so an unknown error is not mistaken for success.
struct ErrnoRow {
    int error;
    uint32_t wsa;
};

// Several errno values share one number, so the mapping cannot be reversed: EPERM joins EACCES,
// ENFILE joins EMFILE, EPIPE joins ECONNRESET and ENOMEM joins ENOBUFS.
const ErrnoRow kErrnoRows[] = {
    {EINTR, VX_WSA_EINTR},
    {EBADF, VX_WSA_EBADF},
    {EACCES, VX_WSA_EACCES},
    {EPERM, VX_WSA_EACCES},
    {EFAULT, VX_WSA_EFAULT},
    {EINVAL, VX_WSA_EINVAL},
    {EMFILE, VX_WSA_EMFILE},
    {ENFILE, VX_WSA_EMFILE},
    {EAGAIN, VX_WSA_EWOULDBLOCK},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, VX_WSA_EWOULDBLOCK},
#endif
    {EINPROGRESS, VX_WSA_EINPROGRESS},
    {EALREADY, VX_WSA_EALREADY},
    {ENOTSOCK, VX_WSA_ENOTSOCK},
    {EDESTADDRREQ, VX_WSA_EDESTADDRREQ},
    {EMSGSIZE, VX_WSA_EMSGSIZE},
    {EPROTOTYPE, VX_WSA_EPROTOTYPE},
    {ENOPROTOOPT, VX_WSA_ENOPROTOOPT},
    {EPROTONOSUPPORT, VX_WSA_EPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, VX_WSA_ESOCKTNOSUPPORT},
    {EOPNOTSUPP, VX_WSA_EOPNOTSUPP},
    {EPFNOSUPPORT, VX_WSA_EPFNOSUPPORT},
    {EAFNOSUPPORT, VX_WSA_EAFNOSUPPORT},
    {EADDRINUSE, VX_WSA_EADDRINUSE},
    {EADDRNOTAVAIL, VX_WSA_EADDRNOTAVAIL},
    {ENETDOWN, VX_WSA_ENETDOWN},
    {ENETUNREACH, VX_WSA_ENETUNREACH},
    {ENETRESET, VX_WSA_ENETRESET},
    {ECONNABORTED, VX_WSA_ECONNABORTED},
    {ECONNRESET, VX_WSA_ECONNRESET},
    {EPIPE, VX_WSA_ECONNRESET},
    {ENOBUFS, VX_WSA_ENOBUFS},
    {ENOMEM, VX_WSA_ENOBUFS},
    {EISCONN, VX_WSA_EISCONN},
    {ENOTCONN, VX_WSA_ENOTCONN},
    {ESHUTDOWN, VX_WSA_ESHUTDOWN},
    {ETOOMANYREFS, VX_WSA_ETOOMANYREFS},
    {ETIMEDOUT, VX_WSA_ETIMEDOUT},
    {ECONNREFUSED, VX_WSA_ECONNREFUSED},
    {ELOOP, VX_WSA_ELOOP},
    {ENAMETOOLONG, VX_WSA_ENAMETOOLONG},
    {EHOSTDOWN, VX_WSA_EHOSTDOWN},
    {EHOSTUNREACH, VX_WSA_EHOSTUNREACH},
};

}  // namespace

uint32_t wsaFromErrno(int error) {
    if (error == 0) return 0;
    for (const ErrnoRow &row : kErrnoRows)
        if (row.error == error) return row.wsa;
    return VX_WSA_SYSCALLFAILURE;
}

// savedErrno matters only for EAI_SYSTEM. The caller must save errno right after the resolver
// call, before another call can overwrite it.
uint32_t wsaFromResolver(int eaiCode, int savedErrno) {
    switch (eaiCode) {
    case 0: return 0;
    case EAI_NONAME: return VX_WSA_HOST_NOT_FOUND;
    case EAI_AGAIN: return VX_WSA_TRY_AGAIN;
    case EAI_FAIL: return VX_WSA_NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return VX_WSA_NO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return VX_WSA_NO_DATA;
#endif
    case EAI_FAMILY: return VX_WSA_EAFNOSUPPORT;
    case EAI_SOCKTYPE: return VX_WSA_ESOCKTNOSUPPORT;
    case EAI_SERVICE: return VX_WSA_EINVAL;
    case EAI_BADFLAGS: return VX_WSA_EINVAL;
    // Differs from the errno path, where ENOMEM becomes VX_WSA_ENOBUFS.
    case EAI_MEMORY: return VX_WSA_NOT_ENOUGH_MEMORY;
    case EAI_SYSTEM: return wsaFromErrno(savedErrno);
    default: return VX_WSA_NO_RECOVERY;
    }
}

}  // namespace itcp
