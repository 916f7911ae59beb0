// Open and close of a vxioeFile: the options' validation, the file-type
// dispatch, the handle's pool, locks, copies and attributes.
//
// File types: DISK (and the unnamed type 0) are served by the disk raw layer,
// command pipes by cmdpipe.cpp and named pipes by namedpipe.cpp.
// vxioeOpenTextFile (textstream.cpp) opens through here too.
// S3 objects (s3file.cpp) and in-memory files (memfile.cpp) are read-only
// types; an open of a name registered as an in-memory file is one, whatever
// type it names.  A command pipe's name is command text,
// not a path: it is never turned into a full path or judged by the lockdown
// check as one, and while a lockdown is active command pipes are refused.
#include <cstring>

#include "internal.h"
#include "memfile.h"

namespace ioe {

namespace {

const char16_t kTypeNames[6][8] = {
    {u' ', u' ', u' ', u' ', u' ', u' ', u' ', u' '},
    {u'D', u'I', u'S', u'K', u' ', u' ', u' ', u' '},
    {u'C', u'M', u'D', u'P', u'I', u'P', u'E', u' '},
    {u'N', u'A', u'M', u'E', u'P', u'I', u'P', u'E'},
    {u'S', u'3', u' ', u' ', u' ', u' ', u' ', u' '},
    {u'I', u'N', u'-', u'M', u'E', u'M', u' ', u' '},
};

uint32_t typeOf(const char16_t *t) {
    if (t[0] == 0) return VXIOE_TYPE_DISK;
    if (std::memcmp(t, u"DISK", 8) == 0) return VXIOE_TYPE_DISK;
    bool blank = true;
    for (int i = 0; i < 8; ++i) blank = blank && t[i] == u' ';
    if (blank) return VXIOE_TYPE_DISK;
    if (std::memcmp(t, u"CMDPIPE", 14) == 0) return VXIOE_TYPE_CMDPIPE;
    if (std::memcmp(t, u"NAMEPIPE", 16) == 0) return VXIOE_TYPE_NAMEPIPE;
    if (t[0] == u'S' && t[1] == u'3') return VXIOE_TYPE_S3;
    if (std::memcmp(t, u"IN-MEM", 12) == 0) return VXIOE_TYPE_INMEM;
    return VXIOE_TYPE_UNNAMED;
}

void freeUnopened(Handle *h) {
    vxmkPool *pool = h->pool, *owner = h->poolOwner;
    if (h->reader) vxmkNlsReleaseConverter(h->reader);
    if (h->writer) vxmkNlsReleaseConverter(h->writer);
    if (h->textLock) vxObjectRelease(h->textLock);
    if (h->positionLock) vxObjectRelease(h->positionLock);
    if (pool && pool != owner) vxmkPoolDestroy(pool);
    if (owner) vxmkPoolDestroy(owner);
}

vxStatus closeHandle(vxioeFile *file) {
    if (!file || file->magic != VX_MAGIC) return VXIOE_E_NOHANDLE;
    Handle *h = H(file);
    vxStatus writeStatus = VX_OK;
    // Bytes still waiting in the record buffer are written for every handle.
    if (h->raw) writeStatus = writePending(h, nullptr);
    vxStatus st = h->streamClose ? h->streamClose(h, nullptr) : VX_OK;
    if (h->reader) vxmkNlsReleaseConverter(h->reader);
    if (h->writer) vxmkNlsReleaseConverter(h->writer);
    h->reader = h->writer = nullptr;
    if (h->conversionBuffer) vxmkPoolFree(h->pool, h->conversionBuffer);
    h->conversionBuffer = nullptr;
    // Only DISK files are deleted on close: for other types the name is a
    // command, a pipe or an object, never a local file.  The full path made
    // at the open is removed, whatever the current directory is by now.
    if ((h->flags & VXIOE_OPEN_DELETE) &&
        (h->typeIndex == VXIOE_TYPE_DISK || h->typeIndex == VXIOE_TYPE_UNNAMED) && h->fullPath) {
        try {
            st = deleteFullPath(h->instance, std::u16string(h->fullPath, h->fullPathLength), 0,
                                nullptr);
        } catch (...) {
            st = VX_E_NOMEM;
        }
    }
    file->magic = 0;
    freeUnopened(h);
    return writeStatus != VX_OK ? writeStatus : st;
}

vxStatus fail(Handle *h, vxStatus st) {
    if (h->raw) {
        closeHandle(&h->pub);
    } else {
        h->pub.magic = 0;
        freeUnopened(h);
    }
    return st;
}

}  // namespace

}  // namespace ioe

using namespace ioe;

extern "C" vxioeFile *vxioeOpen(vxioeInstance *inst, const char16_t *name, int64_t length,
                                const vxioeOpenOptions *options, void *, vxmkStatus *sink,
                                const char *typeNameText, vxStatus *status,
                                vxioeCallContext *context) {
    if (!status) return nullptr;
    *status = VX_OK;
    try {
        vxioeCallContext own{};
        vxioeCallContext *ctx = context;
        if (!ctx || !ctx->sink) {
            own.sink = sink ? sink : options ? options->fallbackSink : nullptr;
            ctx = &own;
        }
        if (!inst) return *status = VXIOE_E_NOHANDLE, nullptr;
        if (!name || length < 1 || !options) {
            report(inst, VXIOE_E_NONAME, ctx);
            *status = VXIOE_E_NONAME;
            return nullptr;
        }
        uint32_t type = typeOf(options->typeName);
        // Any open of a registered in-memory name reads those bytes.
        if (type != VXIOE_TYPE_S3 && isMemFile(inst, name, length)) type = VXIOE_TYPE_INMEM;
        std::u16string full;
        if (type <= VXIOE_TYPE_NAMEPIPE) {
            if (uint64_t(length) > VXIOE_MAX_PATH) {
                report(inst, VXIOE_E_TOOLONG, ctx, name, VXIOE_MAX_PATH);
                *status = VXIOE_E_TOOLONG;
                return nullptr;
            }
            if (type == VXIOE_TYPE_CMDPIPE) {
                if (lockdownActive(inst)) {
                    *status = VXIOE_E_ACCESS;
                    return nullptr;
                }
            } else {
                vxStatus st = fullPathOf(inst, name, length, full, ctx);
                if (st != VX_OK) {
                    *status = st;
                    return nullptr;
                }
                if (lockdownRefuses(inst, full, ctx->sink)) {
                    *status = VXIOE_E_ACCESS;
                    return nullptr;
                }
            }
        }

        const uint64_t zero[3] = {0, 0, 0};
        vxmkPool *pool = vxmkCreatePool(inst->kernel, zero, ctx->sink, "vxioe%d");
        if (!pool) {
            *status = VX_E_NOMEM;
            return nullptr;
        }
        auto *h = static_cast<Handle *>(vxmkPoolAlloc(pool, sizeof(Handle), VX_ALLOC_ZERO));
        if (!h) {
            vxmkPoolDestroy(pool);
            *status = VX_E_NOMEM;
            return nullptr;
        }
        h->poolOwner = pool;
        h->pool = pool;
        h->instance = inst;
        h->pub.magic = VX_MAGIC;
        h->pub.close = closeHandle;
        auto nomem = [&] {
            report(inst, VX_E_NOMEM, ctx);
            *status = fail(h, VX_E_NOMEM);
            return nullptr;
        };
        if (typeNameText) {
            size_t n = std::strlen(typeNameText) + 1;
            auto *copy = static_cast<char *>(vxmkPoolAlloc(pool, n, 0));
            if (!copy) return nomem();
            std::memcpy(copy, typeNameText, n);
            h->pub.typeName = copy;
        }
        h->name = poolCopy(inst, pool, name, uint64_t(length));
        if (!h->name) return nomem();
        h->nameLength = uint64_t(length);
        if (!full.empty()) {
            h->fullPath = poolCopy(inst, pool, full.data(), full.size());
            if (!h->fullPath) return nomem();
            h->fullPathLength = full.size();
        }
        h->textLock = vxmkCreateLock(inst->kernel, nullptr, "VXIOE Open lock");
        h->positionLock = vxmkCreateLock(inst->kernel, nullptr, "VXIOE Open lock");
        if (!h->textLock || !h->positionLock) {
            report(inst, VXIOE_E_RESOURCE, ctx);
            *status = fail(h, VXIOE_E_RESOURCE);
            return nullptr;
        }

        // The options, in this order.
        vxStatus bad = VX_OK;
        if (options->mode > 3) bad = VXIOE_E_MODE;
        else if (options->sequential > 1) bad = VXIOE_E_SEQUENTIAL;
        else if (options->recordFormat > 4) bad = VXIOE_E_RECFM;
        else if (options->optionFlag > 1) bad = VXIOE_E_OPTFLAG;
        else if (options->shareMode > 4) bad = VXIOE_E_SHAREMODE;
        if (bad != VX_OK) {
            report(inst, bad, ctx);
            *status = fail(h, bad);
            return nullptr;
        }
        h->mode = options->mode;
        h->sequential = options->mode == VXIOE_MODE_UPDATE ? 0 : options->sequential;
        h->recordLength = options->recordLength;
        h->recordFormat = options->recordFormat;
        h->optionFlag = options->optionFlag;
        h->shareMode = options->shareMode;
        h->encoder = inst->encoder;
        h->decoder = inst->decoder;
        h->nls = inst->nls;
        int32_t sn = options->secondNameLength < 0 ? 0 : options->secondNameLength > 32 ? 32 : options->secondNameLength;
        std::memcpy(h->secondName, options->secondName, sizeof h->secondName);
        h->secondNameLength = sn;
        h->flags = options->flags;
        h->typeIndex = type;
        std::memcpy(h->typeName, kTypeNames[type], sizeof h->typeName);
        if (type == VXIOE_TYPE_CMDPIPE || type == VXIOE_TYPE_NAMEPIPE) h->sequential = 1;
        h->s3 = options->s3;
        h->s3Words = options->s3Words;

        std::u16string shown(name, uint64_t(length));
        if (type == VXIOE_TYPE_S3) shown = maskS3Secret(shown);
        if (options->recordFormat == 2) {
            report(inst, VXIOE_E_RECFM, ctx);
            *status = fail(h, VXIOE_E_RECFM);
            return nullptr;
        }
        // Text records need room for at least one byte: with a record length
        // of 0 every read would hand out an empty piece of the same line.
        if (options->recordFormat != VXIOE_RECFM_BINARY && options->recordLength == 0) {
            report(inst, VXIOE_E_RECLEN, ctx);
            *status = fail(h, VXIOE_E_RECLEN);
            return nullptr;
        }
        // The encodings are known before the stream open builds the line
        // ends for them (a byte-order mark may still name the file's).
        resolveEncodings(h, options->fileEncoding, options->sessionEncoding);
        vxStatus st = setRawLayer(h, ctx);
        if (st != VX_OK) {
            *status = fail(h, st);
            return nullptr;
        }
        installTextInterface(h);
        installPositioned(h);
        st = h->streamOpen(h, ctx);
        if (st != VX_OK) {
            *status = fail(h, st);
            return nullptr;
        }

        vxioeFileAttributes &a = h->pub.attributes;
        uint64_t shownCopy = shown.size() < VXIOE_MAX_PATH ? shown.size() : VXIOE_MAX_PATH;
        std::memcpy(a.name, shown.data(), shownCopy * sizeof(char16_t));
        a.nameLength = shown.size();
        a.mode = h->mode;
        a.sequential = h->sequential;
        a.recordLength = h->recordLength;
        a.recordFormat = h->recordFormat;
        a.optionFlag = h->optionFlag;
        a.shareMode = h->shareMode;
        std::memcpy(a.secondName, h->secondName, sizeof a.secondName);
        a.secondNameLength = h->secondNameLength;
        a.instance = inst;

        st = setupConversion(h, ctx);
        if (st != VX_OK) {
            *status = fail(h, st);
            return nullptr;
        }
        return &h->pub;
    } catch (...) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
}
