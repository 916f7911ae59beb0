// S3 files: one object of an S3 service read through the S3 library's file
// reader.  The library (vxs3) is loaded by each open and released by its
// close; the name is an S3 path, or the object key when the S3 options name
// a bucket.  Read-only: writes answer 0x803fc004, and append and update
// opens are refused.
//
// The reader's read-ahead window is kS3FileWindow, so that a sequential read
// through the record layer's 8 KiB pieces costs one ranged GET per half
// window, not one per few thousand bytes.
#include "memfile.h"
#include "vxs3.h"
#include "wbclient.h"

namespace ioe {

namespace {

struct S3Raw {
    vxs3Instance *library;
    vxs3File *file;
};

S3Raw *s3Raw(Handle *h) { return static_cast<S3Raw *>(h->raw); }

void releaseModule(vxs3Instance *library) {
    if (!library) return;
    void *m = library;
    auto *header = static_cast<vxmkModuleHeader *>(m);
    if (header->release) header->release(m);
}

vxStatus s3Open(Handle *h, vxioeCallContext *ctx) {
    h->raw = nullptr;
    if (h->mode == VXIOE_MODE_APPEND || h->mode == VXIOE_MODE_UPDATE) return VX_E_NOTAVAIL;
    auto *r = static_cast<S3Raw *>(vxmkPoolAlloc(h->pool, sizeof(S3Raw), VX_ALLOC_ZERO));
    if (!r) {
        report(h->instance, VX_E_NOMEM, ctx);
        return VX_E_NOMEM;
    }
    const std::u16string shown = maskS3Secret(std::u16string_view(h->name, h->nameLength));
    auto fail = [&](vxStatus st) {
        report(h->instance, st, ctx, shown);
        if (r->file) vxObjectRelease(r->file);
        releaseModule(r->library);
        vxmkPoolFree(h->pool, r);
        return st;
    };
    r->library = static_cast<vxs3Instance *>(vxmkLoadExtension(h->instance->kernel, u"vxs3", 4,
                                                                nullptr));
    if (!r->library) return fail(VX_E_NOMODULE);

    vxs3FileParams params{};
    auto *conn = static_cast<vxs3Connection *>(h->s3.connection);
    if (!conn) {
        params.useSSL = h->s3.ssl;
        params.tlsOptions = static_cast<tlsPipeOptions *>(h->s3.tlsOptions);
    }
    params.useCache = 1;
    params.cacheSize = kS3FileWindow;
    if (h->s3Words) {
        params.keyObject = reinterpret_cast<void *>(h->s3Words[0]);
        params.algorithm = reinterpret_cast<const char *>(h->s3Words[1]);
        params.kmsKeyId = reinterpret_cast<const char *>(h->s3Words[2]);
        params.kmsContext = reinterpret_cast<const char *>(h->s3Words[3]);
    }
    vxmkPool *pool = conn ? conn->header.pool : h->pool;
    vxStatus st = r->library->vxs3FileCreate(r->library, pool, conn, &params, &r->file);
    if (st != VX_OK) return fail(st);
    const std::string name = u8(std::u16string_view(h->name, h->nameLength));
    st = h->s3.bucket ? r->file->vxs3FileOpen(r->file, h->s3.bucket, name.c_str())
                      : r->file->vxs3FileOpenPath(r->file, name.c_str());
    if (st == WBCLIENT_HTTP_404) st = VXIOE_E_NOTFOUND;
    if (st != VX_OK) return fail(st);
    h->raw = r;
    return VX_OK;
}

vxStatus s3Close(Handle *h, vxioeCallContext *) {
    S3Raw *r = s3Raw(h);
    if (!r) return VX_OK;
    if (r->file) vxObjectRelease(r->file);
    releaseModule(r->library);
    vxmkPoolFree(h->pool, r);
    h->raw = nullptr;
    return VX_OK;
}

vxStatus s3Read(Handle *h, void *buffer, uint64_t count, uint64_t *got,
                const int64_t *position, vxioeCallContext *) {
    *got = 0;
    S3Raw *r = s3Raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    vxs3File *f = r->file;
    if (position) {
        if (*position < 0) return VXIOE_E_SEEK;
        vxStatus st = f->vxs3FileSeek(f, uint64_t(*position));
        if (st != VX_OK) return st;
    }
    if (count == 0) return VX_OK;
    // The reader may answer in pieces (a window's end); the raw layer hands
    // out all that was asked unless the object ends first.
    auto *out = static_cast<uint8_t *>(buffer);
    while (*got < count) {
        uint64_t n = count - *got;
        vxStatus st = f->vxs3FileRead(f, out + *got, &n);
        *got += n;
        if (st == VX_E_ENDOFDATA) break;
        if (st != VX_OK) return st;
        if (n == 0) break;
    }
    if (*got == count) return VX_OK;
    return *got == 0 ? VXIOE_E_EOF : VXIOE_E_SHORT;
}

vxStatus s3Seek(Handle *h, int64_t *position, uint32_t flags, vxioeCallContext *ctx) {
    S3Raw *r = s3Raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    vxs3File *f = r->file;
    const int64_t given = position ? *position : 0;
    vxStatus st;
    if (flags & VXIOE_SEEK_START) {
        st = f->vxs3FileSeek(f, 0);
    } else if (flags & VXIOE_SEEK_END) {
        // The distance counts back from the end; no position is below 0.
        st = given < 0 || uint64_t(given) > f->size ? VXIOE_E_SEEK
                                                     : f->vxs3FileSeek(f, f->size - uint64_t(given));
    } else if (flags & VXIOE_SEEK_RELATIVE) {
        const uint64_t magnitude = given < 0 ? uint64_t(0) - uint64_t(given) : uint64_t(given);
        st = f->vxs3FileSeekRelative(f, magnitude, given < 0 ? 1 : 0);
        if (st == VX_E_INVALID) st = VXIOE_E_SEEK;
    } else {
        st = given < 0 ? VXIOE_E_SEEK : f->vxs3FileSeek(f, uint64_t(given));
    }
    uint64_t now = 0;
    if (st == VX_OK) st = f->vxs3FileTell(f, &now);
    if (st == VX_OK && now > uint64_t(INT64_MAX)) st = VXIOE_E_SEEK;
    if (st != VX_OK) {
        report(h->instance, st, ctx);
        if (position) *position = -1;
        return st;
    }
    if (position) *position = int64_t(now);
    return VX_OK;
}

vxStatus s3Tell(Handle *h, int64_t *position, vxioeCallContext *) {
    S3Raw *r = s3Raw(h);
    if (!r) return VXIOE_E_NOHANDLE;
    uint64_t now = 0;
    vxStatus st = r->file->vxs3FileTell(r->file, &now);
    if (st != VX_OK) return st;
    *position = int64_t(now);
    return VX_OK;
}

}  // namespace

const RawOps kS3RawOps = {s3Open, s3Close, s3Read, rawWriteReadOnly, rawFlushNothing, s3Seek,
                          s3Tell};

}  // namespace ioe
