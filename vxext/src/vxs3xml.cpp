// vxs3xml: the reply parsers.  One frame (element stack, text target,
// depth limit, piecewise feeding) and one small class per document kind.
// Texts are gathered in C++ strings while the document is read; the records
// are made only after the whole document was read, so a failure has nothing
// half-built to undo.
#include "vxs3xml.h"

#include <stdio.h>
#include <string.h>

#include <optional>

#include "vxsupport.h"

// Turns the XML replies of an S3 service into reference-counted records, arrays and strings. An
// entry point clears its outputs, builds the document object for its reply with the matching name
// table, and calls run(), which feeds the body to the XML parser. The parser's callbacks come back
// into Document, which tracks depth and ids and lets the derived class's start() choose where
// character data goes. Once run() succeeds, the entry point makes the objects under one running
// status and hands them to the caller. The last functions serve this work: they blank signing
// texts in error bodies before printing and read decimal sizes.
#define VXS3_XML_SOURCE "vxext/src/vxs3xml"

namespace vxs3xml {

namespace {

// Nesting limit checked before each start action. With 63 elements open, a further start is
// refused, even for an empty or skipped element, so the fixed stack cannot overrun.
constexpr int kMaxDepth = 63;
constexpr vxStatus kBadDate = 0x8bbff850u;  // the HTTP client's "not a date"

// Element ids.
enum : int32_t {
    // Shared by every name its table lacks. Some documents skip such an element with its whole
    // content, others ignore it or keep it by name.
    kUnknown = 0,
    kListAllMyBucketsResult = 2,
    kOwner = 3,
    kID = 4,
    kDisplayName = 5,
    kBuckets = 6,
    kBucket = 7,
    kName = 8,
    kCreationDate = 9,
    kListBucketResult = 10,
    kPrefix = 11,
    kMarker = 12,
    kMaxKeys = 13,
    kIsTruncated = 14,
    kContents = 15,
    kKey = 16,
    kLastModified = 17,
    kETag = 18,
    kSize = 19,
    kStorageClass = 20,
    kNextMarker = 21,
    kCommonPrefixes = 22,
    kDelimiter = 23,
    kEncodingType = 24,
    kInitiateMultipartUploadResult = 25,
    kUploadId = 26,
    kError = 27,
    kCode = 28,
    kMessage = 29,
    kRequestId = 30,
    kHostId = 31,
    kCopyPartResult = 32,
    kNextContinuationToken = 38,
    kKeyCount = 39,
    kContinuationToken = 40,
    kAccelerateConfiguration = 41,
    kStatus = 42,
    // Negative, so it cannot equal an element id when parent() or grandparent() is asked near the
    // top.
    kNoParent = -1,
};

struct Row {
    std::string_view name;
    int32_t id;
};

// The root and the plain containers need rows although start() does nothing with some of them.
// Without a row they would be kUnknown, and this document would skip the subtree: dropping
// "Owner", for example, would lose the ID and DisplayName below it.
const Row kBucketListTable[] = {
    {"ListAllMyBucketsResult", kListAllMyBucketsResult},
    {"Owner", kOwner},
    {"ID", kID},
    {"DisplayName", kDisplayName},
    {"Buckets", kBuckets},
    {"Bucket", kBucket},
    {"Name", kName},
    {"CreationDate", kCreationDate},
};
// As in the bucket list, a container without a row would take its children with it. Rows such as
// "KeyCount" have no action in start(); their text is simply not gathered.
const Row kListingTable[] = {
    {"ListBucketResult", kListBucketResult},
    {"Name", kName},
    {"Prefix", kPrefix},
    {"Marker", kMarker},
    {"MaxKeys", kMaxKeys},
    {"IsTruncated", kIsTruncated},
    {"NextMarker", kNextMarker},
    {"Contents", kContents},
    {"Key", kKey},
    {"LastModified", kLastModified},
    {"ETag", kETag},
    {"Size", kSize},
    {"StorageClass", kStorageClass},
    {"Owner", kOwner},
    {"ID", kID},
    {"DisplayName", kDisplayName},
    {"CommonPrefixes", kCommonPrefixes},
    {"Delimiter", kDelimiter},
    {"Encoding-Type", kEncodingType},
    {"NextContinuationToken", kNextContinuationToken},
    {"KeyCount", kKeyCount},
    {"ContinuationToken", kContinuationToken},
};
const Row kErrorTable[] = {
    {"Error", kError},         {"Code", kCode},     {"Message", kMessage},
    {"RequestId", kRequestId}, {"HostId", kHostId},
};
// This document also skips unknown elements, so the root's row is what keeps the three inner
// fields reachable.
const Row kUploadTable[] = {
    {"InitiateMultipartUploadResult", kInitiateMultipartUploadResult},
    {"UploadId", kUploadId},
    {"Bucket", kBucket},
    {"Key", kKey},
};
const Row kCopyPartTable[] = {
    {"CopyPartResult", kCopyPartResult},
    {"LastModified", kLastModified},
    {"ETag", kETag},
};
const Row kAccelerateTable[] = {
    {"AccelerateConfiguration", kAccelerateConfiguration},
    {"Status", kStatus},
};

struct Table {
    const Row *rows;
    size_t count;
    // Exact, case-sensitive search from the first row down; the tables are short enough for a
    // linear scan.
    int32_t lookup(std::string_view name) const {
        for (size_t i = 0; i < count; ++i)
            if (rows[i].name == name) return rows[i].id;
        return kUnknown;
    }
};
// Takes the row count from the array type, so adding a row to a table needs no second change. The
// result points at the rows, which must outlive it; the tables here are static.
template <size_t N>
constexpr Table table(const Row (&rows)[N]) {
    return Table{rows, N};
}

using Text = std::optional<std::string>;

// ---- records ------------------------------------------------------------------

void initHeader(const Services &svc, vxObjectHeader *h, const char *type,
                vxStatus (*destroy)(void *), vxmkPool *pool) {
    // The init call comes first and the instance interface, when there is one, then replaces
    // release and isA. In the other order the replacements could be overwritten.
    vxObjectInit(h, type, destroy, pool);
    if (svc.instanceInterface) {
        h->release = svc.instanceInterface->vxInstanceRelease;
        h->isA = svc.instanceInterface->vxInstanceIsA;
    }
}

// Accepts a null member, which lets the destroy functions run on a record that was only partly
// filled.
template <typename T>
void dropMember(T *&member) {
    if (member) vxObjectRelease(member);
    member = nullptr;
}

// Runs for a finished list and also for one given up halfway by parseBucketList. The members go
// first, since their pointers live in the memory that the last step frees.
vxStatus destroyBucketList(void *object) {
    auto *r = static_cast<vxs3BucketList *>(object);
    dropMember(r->buckets);
    dropMember(r->ownerName);
    dropMember(r->ownerId);
    // The pool is read from the record's own header, so the header must have been initialised
    // before the record can be released.
    vxmkPoolFree(r->header.pool, r);
    return VX_OK;
}

vxStatus destroyBucket(void *object) {
    auto *r = static_cast<vxs3Bucket *>(object);
    dropMember(r->name);
    dropMember(r->creationDate);
    vxmkPoolFree(r->header.pool, r);
    return VX_OK;
}

vxStatus destroyEntry(void *object) {
    auto *r = static_cast<vxs3BucketEntry *>(object);
    dropMember(r->key);
    dropMember(r->lastModified);
    dropMember(r->etag);
    dropMember(r->ownerId);
    dropMember(r->ownerName);
    vxmkPoolFree(r->header.pool, r);
    return VX_OK;
}

// Members absent from the reply are still null from the zeroed allocation, and otherElements is
// null when there were no extra children.
vxStatus destroyErrorInstance(void *object) {
    auto *r = static_cast<vxs3ErrorInstance *>(object);
    dropMember(r->code);
    dropMember(r->message);
    dropMember(r->requestId);
    dropMember(r->hostId);
    dropMember(r->otherElements);
    vxmkPoolFree(r->header.pool, r);
    return VX_OK;
}

// Makes a string of text into *out (none stays none); the status of the
// first failure is kept in st, and later calls do nothing.
void makeString(const Services &svc, vxmkPool *pool, std::string_view text, VXU8String **out,
                vxStatus &st) {
    // A null out is no error: the caller does not want the string, and st stays as it was.
    if (st || !out) return;
    st = svc.strings->vxU8StringNew(svc.strings, out, pool, text.data(),
                                    static_cast<int64_t>(text.size()));
    // Ensures that a failed call leaves null behind, so a later cleanup does not release a bad
    // pointer.
    if (st) *out = nullptr;
}
// Keeps absent and empty apart: a missing element leaves *out untouched, while an element without
// text yields an empty string. Callers start with *out null.
void makeString(const Services &svc, vxmkPool *pool, const Text &text, VXU8String **out,
                vxStatus &st) {
    if (text) makeString(svc, pool, std::string_view(*text), out, st);
}

// Zeroed memory is part of the contract, because the destroy functions test each member for null.
// A null return always comes with st set, so callers can stop on either.
template <typename T>
T *allocRecord(vxmkPool *pool, vxStatus &st) {
    if (st) return nullptr;
    T *r = static_cast<T *>(vxmkPoolAlloc(pool, sizeof(T), VX_ALLOC_ZERO));
    if (!r) st = VX_E_NOMEM;
    return r;
}

// ---- the frame ------------------------------------------------------------------

class Document {
public:
    Document(const Services &svc, vxmkPool *pool, Table t) : svc_(svc), pool_(pool), table_(t) {}
    virtual ~Document() = default;

    // Parses every piece; 0 on success.  line and column tell a failure.
    vxStatus run(const Pieces &pieces) {
        // Only the services used for every document are checked here. Arrays, dictionaries and the
        // date parsers matter only to some documents.
        if (!svc_.xml || !svc_.strings || !pool_) return VX_E_INVALID;
        vxExmlConfiguration cfg{};
        cfg.inputEncoding = VX_ENC_UTF8;
        cfg.textEncoding = VX_ENC_UTF8;
        cfg.nameEncoding = VX_ENC_UTF8;
        cfg.namespaceSeparator = "/";
        cfg.namespaceMode = VX_EXML_NS_LOCAL;
        // An empty element is reported through a flag on its start and is never pushed. The
        // bookkeeping therefore relies on getting no end event for it; an extra one would pop the
        // enclosing element.
        cfg.flags = VX_EXML_EMPTY_ELEMENTS;
        cfg.handler = &handler_;
        cfg.context = this;
        VXExmlParser *parser = svc_.xml->vxExmlCreateParser(svc_.xml, &cfg, pool_, "vxs3xml");
        if (!parser) return VX_E_FAIL;
        vxStatus st = VX_OK;
        if (pieces.empty()) {
            // An empty body still goes through the parser as one final, zero-length piece, so the
            // parser decides its status.
            st = svc_.xml->vxExmlParse(svc_.xml, parser, nullptr, 0, 0);
        } else {
            for (size_t i = 0; i < pieces.size(); ++i) {
                // The last argument is 1 while more pieces follow and 0 for the last. For three
                // pieces the calls carry 1, 1, 0.
                st = svc_.xml->vxExmlParse(svc_.xml, parser, pieces[i].data(), pieces[i].size(),
                                           i + 1 < pieces.size() ? 1 : 0);
                // VX_E_ENDOFDATA does not stop the feeding, since a piece may end in the middle of
                // an element. Another failure ends the loop and keeps its status.
                if (st && st != VX_E_ENDOFDATA) break;
            }
        }
        if (st == VX_E_ENDOFDATA) st = VX_OK;
        // The position is read from the parser, so this must come before the release. On success
        // line and column stay 0.
        if (st) {
            line = svc_.xml->vxExmlLine(svc_.xml, parser);
            column = svc_.xml->vxExmlColumn(svc_.xml, parser);
        }
        vxObjectRelease(parser);
        return st;
    }

    int32_t line = 0;
    int32_t column = 0;

protected:
    // The document's action at an element's start (after the depth check,
    // before the push) and at its end (before the pop).
    virtual vxStatus start(int32_t id, std::string_view name, bool empty) = 0;
    // Not called for empty elements or for skipped ones. A document that has to finish something
    // for an empty element must do it in start().
    virtual vxStatus end(int32_t id) {
        (void)id;
        return VX_OK;
    }

    // Makes field a new empty text and, unless the element is empty, the
    // target of the element's character data.
    void target(Text &field, bool empty) {
        // Starting afresh means that a repeated element replaces the earlier text instead of
        // adding to it. An empty element leaves a present but empty text, not an absent one.
        field.emplace();
        // The pointer goes into the field itself, so the field must not move or be reset while its
        // element is open. The next start or end event clears the pointer.
        target_ = empty ? nullptr : &*field;
    }
    // Passes over the element being started and everything inside it.
    void skipSubtree(bool empty) {
        // Counts open elements within the skipped part, including its top one. For
        // <X><Y/><Z></Z></X> the count goes 1, stays 1 at Y, 2 at Z, 1 after Z and 0 after X.
        if (!empty) skipping_ = 1;
    }
    // The id of the element that encloses the one being started or ended
    // (kNoParent at the top).
    int32_t parent() const { return depth_ > 0 ? stack_[depth_ - 1] : kNoParent; }
    int32_t grandparent() const { return depth_ > 1 ? stack_[depth_ - 2] : kNoParent; }
    int depth() const { return depth_; }

    // A text that neither parser takes as a date is not an error: the time stays 0 and the text
    // itself is kept by the caller. Other failures, such as a lack of memory, are returned.
    vxStatus convertDate(const std::string &text, double &datetime) {
        datetime = 0;
        if (!svc_.parseISO8601) return VX_OK;
        double t = 0;
        vxStatus st = svc_.parseISO8601(svc_.arrays, svc_.strings, pool_, text.c_str(), &t);
        // The HTTP form is tried only when the ISO parser says the text is not a date, so a real
        // failure is not hidden by a second attempt.
        if (st == kBadDate && svc_.parseHTTPDate)
            st = svc_.parseHTTPDate(svc_.arrays, svc_.strings, pool_, text.c_str(), &t);
        if (st == kBadDate) return VX_OK;
        if (st == VX_OK) datetime = t;
        return st;
    }

    // Held by reference, so the caller's Services must outlive the document object.
    const Services &svc_;
    vxmkPool *pool_;

private:
    vxStatus onStartElement(std::string_view name, bool empty) {
        // Character data after a child element is not gathered: <Name>ab<x/>cd</Name> gives "ab".
        // Clearing here also stops a child's text from landing in its parent's field.
        target_ = nullptr;
        if (depth_ >= kMaxDepth) return VX_E_INVALID;
        int32_t id = kUnknown;
        vxStatus st = VX_OK;
        if (skipping_) {
            if (!empty) ++skipping_;
        } else {
            id = table_.lookup(name);
            st = start(id, name, empty);
        }
        // Pushed after the action, so that in start() depth() counts only the enclosing elements.
        // Skipped elements are pushed too, as kUnknown, because their end events pop the same
        // stack.
        if (!empty) stack_[depth_++] = id;
        return st;
    }

    vxStatus onEndElement() {
        vxStatus st = VX_OK;
        // Guards the index just below against an end event with nothing open.
        if (depth_ <= 0) return VX_E_INVALID;
        int32_t id = stack_[depth_ - 1];
        if (skipping_) {
            // The end of the skipped element itself also comes through here, so end() is not
            // called for it either.
            --skipping_;
        } else {
            --depth_;  // end actions see the element's parent as parent()
            st = end(id);
            // Undoes the temporary pop, leaving one common pop below for both the skipped and the
            // normal path.
            ++depth_;
        }
        --depth_;
        target_ = nullptr;
        return st;
    }

    // Exceptions must not pass through the parser that makes this call, so they become a status.
    // The context is the Document that run() put into the configuration.
    static vxStatus onStart(void *context, const char *name, uint64_t length, uint8_t empty) {
        try {
            return static_cast<Document *>(context)->onStartElement(
                std::string_view(name, length), empty != 0);
        } catch (...) {
            return VX_E_NOMEM;
        }
    }
    static vxStatus onEnd(void *context, const char *, uint64_t) {
        try {
            return static_cast<Document *>(context)->onEndElement();
        } catch (...) {
            return VX_E_NOMEM;
        }
    }
    static vxStatus onText(void *context, const char *text, uint64_t length) {
        try {
            auto *d = static_cast<Document *>(context);
            // Text is appended because one element's character data may arrive in several calls.
            // Without a target, as for blanks between elements, it is dropped.
            if (d->target_) d->target_->append(text, length);
            return VX_OK;
        } catch (...) {
            return VX_E_NOMEM;
        }
    }

    vxExmlHandler handler_{onText, onEnd, onStart};
    Table table_;
    std::string *target_ = nullptr;
    int depth_ = 0;
    int skipping_ = 0;
    int32_t stack_[kMaxDepth + 1] = {};
};

// Prints only if the services ask for it. The body is passed just for error replies; the other
// callers pass null and get the status and position alone.
void reportFailure(const Services &svc, vxStatus st, const Document &d, const Pieces *body) {
    if (!svc.reportToStderr) return;
    if (body) {
        std::string whole;
        // The pieces are joined before redaction, since a tag or its text may be split across two
        // pieces and would not be found in either one.
        for (auto piece : *body) whole.append(piece);
        if (!whole.empty()) {
            std::string shown = redactErrorBody(whole);
            // Written by length, so a zero byte in the body does not cut the output short.
            fwrite(shown.data(), 1, shown.size(), stderr);
            fputc('\n', stderr);
        }
    }
    fprintf(stderr, "Parse failed: %x\nLine: %d\nColumn: %d\n", st, d.line, d.column);
}

// ---- bucket list ------------------------------------------------------------------

struct BucketData {
    Text name;
    Text creationDate;
    double creationTime = 0;
};

class BucketListDocument : public Document {
public:
    using Document::Document;
    // Tells a reply with an empty Buckets element, which yields an empty array, from one without
    // it, which yields a null array.
    bool haveBuckets = false;
    std::vector<BucketData> buckets;
    Text ownerId, ownerName;

protected:
    vxStatus start(int32_t id, std::string_view, bool empty) override {
        switch (id) {
        case kUnknown: skipSubtree(empty); break;
        case kID: target(ownerId, empty); break;
        case kDisplayName: target(ownerName, empty); break;
        case kBuckets: haveBuckets = true; break;
        case kBucket:
            haveBuckets = true;
            current_.emplace();
            // An empty Bucket gets no end event, so it is stored at once, with neither name nor
            // date.
            if (empty) finishBucket();
            break;
        case kName:
            // A Name outside a Bucket has no record to go to and is ignored.
            if (current_) target(current_->name, empty);
            break;
        case kCreationDate:
            if (current_) target(current_->creationDate, empty);
            break;
        default: break;
        }
        return VX_OK;
    }
    vxStatus end(int32_t id) override {
        if (id == kBucket) {
            finishBucket();
        } else if (id == kCreationDate && current_ && current_->creationDate) {
            // The date is converted at the end event, when its text is complete. An empty
            // CreationDate has no such event and keeps time 0.
            return convertDate(*current_->creationDate, current_->creationTime);
        }
        return VX_OK;
    }

private:
    void finishBucket() {
        if (current_) buckets.push_back(std::move(*current_));
        // The reset matters after the move: a moved-from optional still counts as set, and a later
        // Name outside a Bucket would be stored in it.
        current_.reset();
    }
    std::optional<BucketData> current_;
};

// ---- bucket listing -------------------------------------------------------------

struct EntryData {
    Text key, lastModified, etag, size, storageClass, ownerId, ownerName;
    double lastModifiedTime = 0;
};

class ListingDocument : public Document {
public:
    using Document::Document;
    std::vector<EntryData> entries;
    std::vector<std::string> prefixes;
    // NextMarker and NextContinuationToken both fill nextToken, so callers page through either
    // listing form alike. If both occur, the later one wins.
    Text listingPrefix, marker, maxKeys, isTruncated, nextToken;

protected:
    vxStatus start(int32_t id, std::string_view, bool empty) override {
        switch (id) {
        case kUnknown: skipSubtree(empty); break;
        case kPrefix:
            // The same element name has two meanings: inside CommonPrefixes it is one result,
            // elsewhere it echoes the prefix of the request.
            if (parent() == kCommonPrefixes)
                target(commonPrefix_, empty);
            else
                target(listingPrefix, empty);
            break;
        case kMarker:
        case kContinuationToken: target(marker, empty); break;
        case kMaxKeys: target(maxKeys, empty); break;
        case kIsTruncated: target(isTruncated, empty); break;
        case kNextMarker:
        case kNextContinuationToken: target(nextToken, empty); break;
        case kContents:
            // Clears whatever was gathered since the last entry, so an entry lacking a field does
            // not inherit it from its neighbour.
            entry_ = EntryData{};
            break;
        case kKey: target(entry_.key, empty); break;
        case kLastModified: target(entry_.lastModified, empty); break;
        case kETag: target(entry_.etag, empty); break;
        case kSize: target(entry_.size, empty); break;
        case kStorageClass: target(entry_.storageClass, empty); break;
        case kID: target(entry_.ownerId, empty); break;
        case kDisplayName: target(entry_.ownerName, empty); break;
        default: break;
        }
        return VX_OK;
    }
    vxStatus end(int32_t id) override {
        switch (id) {
        case kPrefix:
            // Each Prefix is stored at its own end, so a CommonPrefixes element holding several
            // gives several results. An empty one has no end event and adds nothing.
            if (parent() == kCommonPrefixes && commonPrefix_) {
                prefixes.push_back(std::move(*commonPrefix_));
                commonPrefix_.reset();
            }
            break;
        case kLastModified:
            if (entry_.lastModified) return convertDate(*entry_.lastModified, entry_.lastModifiedTime);
            break;
        case kContents:
            entries.push_back(std::move(entry_));
            entry_ = EntryData{};
            break;
        default: break;
        }
        return VX_OK;
    }

private:
    EntryData entry_;
    Text commonPrefix_;
};

// The comparison is exact. A missing class and a name not listed here both count as standard.
int32_t storageClassOf(const Text &text) {
    if (!text) return VXS3_STORAGE_STANDARD;
    if (*text == "REDUCED_REDUNDANCY") return VXS3_STORAGE_REDUCED;
    if (*text == "GLACIER") return VXS3_STORAGE_GLACIER;
    return VXS3_STORAGE_STANDARD;
}

// Returns a complete record that the caller owns, or null with st set. Unlike the owner fields of
// a bucket list, absent texts become empty strings here, so readers of an entry find no null
// members.
vxs3BucketEntry *makeEntry(const Services &svc, vxmkPool *pool, const EntryData &e,
                           vxStatus &st) {
    auto *r = allocRecord<vxs3BucketEntry>(pool, st);
    if (!r) return nullptr;
    initHeader(svc, &r->header, VXS3_BUCKETENTRY_TYPE, destroyEntry, pool);
    auto text = [](const Text &t) { return t ? std::string_view(*t) : std::string_view(); };
    makeString(svc, pool, text(e.key), &r->key, st);
    makeString(svc, pool, text(e.lastModified), &r->lastModified, st);
    makeString(svc, pool, text(e.etag), &r->etag, st);
    makeString(svc, pool, text(e.ownerId), &r->ownerId, st);
    makeString(svc, pool, text(e.ownerName), &r->ownerName, st);
    uint64_t size = 0;
    // A missing, non-numeric or overflowing size becomes 0 and does not fail the listing.
    if (e.size && parseDecimalText(*e.size, size)) size = 0;
    r->size = size;
    r->storageClass = storageClassOf(e.storageClass);
    r->lastModifiedTime = e.lastModifiedTime;
    // One check covers all the strings, because makeString does nothing after the first failure.
    // Releasing the record frees those already made.
    if (st) {
        vxObjectRelease(r);
        return nullptr;
    }
    return r;
}

// Index of the first entry whose key is not smaller than key.
uint64_t insertionPoint(const vxArrayObject *array, std::string_view key) {
    uint64_t lo = 0, hi = array->count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        auto *e = static_cast<const vxs3BucketEntry *>(array->items[mid]);
        const char *k = e && e->key ? e->key->chars : "";
        uint64_t n = e && e->key ? e->key->length : 0;
        if (compareBytes(k, n, key.data(), key.size()) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// ---- the other documents ----------------------------------------------------------

class CopyPartDocument : public Document {
public:
    using Document::Document;
    Text etag, lastModified;

protected:
    // Matches by name at whatever depth and does not skip unknown elements, so a wrapper around
    // the fields does no harm.
    vxStatus start(int32_t id, std::string_view, bool empty) override {
        if (id == kETag) target(etag, empty);
        if (id == kLastModified) target(lastModified, empty);
        return VX_OK;
    }
};

class AccelerateDocument : public Document {
public:
    using Document::Document;
    Text status;

protected:
    vxStatus start(int32_t id, std::string_view, bool empty) override {
        if (id == kStatus) target(status, empty);
        return VX_OK;
    }
};

class ErrorDocument : public Document {
public:
    using Document::Document;
    bool haveError = false;
    Text code, message, requestId, hostId;
    // Children of Error without a field of their own, in order of first appearance, with one slot
    // for each name.
    std::vector<std::pair<std::string, Text>> others;

protected:
    vxStatus start(int32_t id, std::string_view name, bool empty) override {
        // With Error as the root, errorDepth_ is 0; Code starts at depth 1 and is a child, while
        // an element inside Code starts at depth 2 and is refused. The test for -1 is needed
        // because depth() is always greater than that.
        bool inError = errorDepth_ >= 0 && depth() > errorDepth_;
        bool child = inError && depth() == errorDepth_ + 1;
        if (id == kError && !inError) {
            haveError = true;
            // An empty Error has no children and no end event, so marking it as open would treat
            // its later siblings as its content.
            if (!empty) errorDepth_ = depth();
            return VX_OK;
        }
        if (child) {
            switch (id) {
            case kCode: target(code, empty); return VX_OK;
            case kMessage: target(message, empty); return VX_OK;
            case kRequestId: target(requestId, empty); return VX_OK;
            case kHostId: target(hostId, empty); return VX_OK;
            default: break;
            }
            // Tested before the general case, so these texts never reach the others list or the
            // record. Skipping also permits nested elements, which would otherwise be refused.
            if (isSigningEcho(name)) {
                skipSubtree(empty);
                return VX_OK;
            }
            for (auto &o : others)
                if (o.first == name) {
                    // A repeated child replaces its earlier value, which keeps names in the list
                    // unique.
                    target(o.second, empty);
                    return VX_OK;
                }
            // The name is copied because the view belongs to the parser's event. Growing the
            // vector may move earlier texts, but no target points at them: the frame cleared it
            // before this call.
            others.emplace_back(std::string(name), Text());
            target(others.back().second, empty);
            return VX_OK;
        }
        if (inError) return VX_E_INVALID;  // deeper than the Error's children
        return VX_OK;                      // outside any Error: ignored
    }
    vxStatus end(int32_t id) override {
        // In end() the element is already off the depth count, so its own depth equals the one
        // seen at its start. A child that is also named Error is one deeper and does not close the
        // outer one.
        if (id == kError && depth() == errorDepth_) errorDepth_ = -1;
        return VX_OK;
    }

private:
    int errorDepth_ = -1;  // depth of the open Error element's children - 1
};

class UploadDocument : public Document {
public:
    using Document::Document;
    Text uploadId, bucket, key;

protected:
    vxStatus start(int32_t id, std::string_view, bool empty) override {
        switch (id) {
        case kUnknown: skipSubtree(empty); break;  // a newer service's element
        case kUploadId: target(uploadId, empty); break;
        case kBucket: target(bucket, empty); break;
        case kKey: target(key, empty); break;
        default: break;
        }
        return VX_OK;
    }
};

}  // namespace

// ---- entry points ---------------------------------------------------------------------

vxStatus parseBucketList(const Services &svc, vxmkPool *pool, const Pieces &body,
                         vxs3BucketList **out) {
    // Cleared before the check and the parse, so a caller that ignores the status still finds null
    // on failure.
    if (out) *out = nullptr;
    if (!out) return VX_E_INVALID;
    try {
        BucketListDocument d(svc, pool, table(kBucketListTable));
        vxStatus st = d.run(body);
        if (st) return st;
        auto *list = allocRecord<vxs3BucketList>(pool, st);
        if (!list) return st;
        initHeader(svc, &list->header, VXS3_BUCKETLIST_TYPE, destroyBucketList, pool);
        makeString(svc, pool, d.ownerName, &list->ownerName, st);
        makeString(svc, pool, d.ownerId, &list->ownerId, st);
        // A bucket in the data implies haveBuckets, so the array exists whenever the loop has
        // something to append.
        if (!st && d.haveBuckets) st = svc.arrays->vxArrayCreate(svc.arrays, pool, &list->buckets);
        for (const BucketData &b : d.buckets) {
            if (st) break;
            auto *r = allocRecord<vxs3Bucket>(pool, st);
            if (!r) break;
            initHeader(svc, &r->header, VXS3_BUCKET_TYPE, destroyBucket, pool);
            // A bucket without a name gets an empty string, whereas a missing owner stays null.
            makeString(svc, pool, b.name ? std::string_view(*b.name) : "", &r->name, st);
            makeString(svc, pool, b.creationDate ? std::string_view(*b.creationDate) : "",
                       &r->creationDate, st);
            r->creationTime = b.creationTime;
            if (!st) st = svc.arrays->vxArrayAppend(svc.arrays, list->buckets, r);
            // Gives up this loop's own reference whether or not the append worked. After success
            // the array keeps the record alive; after failure this frees it.
            vxObjectRelease(r);
        }
        if (st) {
            vxObjectRelease(list);
            return st;
        }
        *out = list;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Keys and common prefixes come back in one array. Each output may be null, and each is set only
// after the whole listing was built. An empty listing succeeds with a null array.
vxStatus parseBucketEntries(const Services &svc, vxmkPool *pool, const Pieces &body,
                            vxArrayObject **entriesOut, VXU8String **nextTokenOut,
                            uint8_t *truncatedOut) {
    if (entriesOut) *entriesOut = nullptr;
    if (nextTokenOut) *nextTokenOut = nullptr;
    if (truncatedOut) *truncatedOut = 0;
    vxStatus st = VX_OK;
    int32_t line = 0, column = 0;
    vxArrayObject *array = nullptr;
    VXU8String *token = nullptr;
    try {
        ListingDocument d(svc, pool, table(kListingTable));
        st = d.run(body);
        // Copied out because the document object is gone by the time the failure is logged. If the
        // failure came after parsing, both are 0.
        line = d.line;
        column = d.column;
        // Room is made for both kinds at once, so the inserts below need not enlarge the array.
        if (!st && (!d.entries.empty() || !d.prefixes.empty()))
            st = svc.arrays->vxArrayCreateWithRoom(svc.arrays, pool,
                                                   d.entries.size() + d.prefixes.size(), &array);
        // Entries keep the order of the reply. The search for prefix positions depends on that
        // order being ascending by bytes.
        for (const EntryData &e : d.entries) {
            if (st) break;
            vxs3BucketEntry *r = makeEntry(svc, pool, e, st);
            if (!r) break;
            st = svc.arrays->vxArrayAppend(svc.arrays, array, r);
            vxObjectRelease(r);
        }
        for (const std::string &p : d.prefixes) {
            if (st) break;
            // A prefix becomes an entry with just a key: size 0, time 0, standard storage and
            // empty texts.
            EntryData e;
            e.key = p;
            vxs3BucketEntry *r = makeEntry(svc, pool, e, st);
            if (!r) break;
            // Each insert puts the prefix in its sorted place, so the array remains fit for the
            // next search. Keys a and z with prefix m/ give a, m/, z.
            st = svc.arrays->vxArrayInsertAt(svc.arrays, array, insertionPoint(array, p), r);
            vxObjectRelease(r);
        }
        makeString(svc, pool, d.nextToken, &token, st);
        if (!st) {
            if (entriesOut) {
                *entriesOut = array;
                // Clearing the local marks the reference as handed over; otherwise the cleanup
                // below would release it under the caller.
                array = nullptr;
            }
            if (nextTokenOut) {
                *nextTokenOut = token;
                token = nullptr;
            }
            // A missing element means not truncated. A present one means truncated unless it reads
            // "false" in either case.
            if (truncatedOut)
                *truncatedOut = d.isTruncated && !equalNoCase(d.isTruncated->data(),
                                                              d.isTruncated->size(), "false", 5)
                                    ? 1
                                    : 0;
        }
    } catch (...) {
        st = VX_E_NOMEM;
    }
    // Reached on success and failure alike: it releases what was built but not handed over,
    // including results whose output pointer was null.
    if (array) vxObjectRelease(array);
    if (token) vxObjectRelease(token);
    if (st) {
        VX_LOG(svc.logger, 6, VXS3_XML_SOURCE, u"Parse failed: %x", st);
        VX_LOG(svc.logger, 6, VXS3_XML_SOURCE, u"Line: %d", line);
        VX_LOG(svc.logger, 6, VXS3_XML_SOURCE, u"Column: %d", column);
    }
    return st;
}

// A reply without an ETag succeeds and leaves *etag null, so the caller must test the pointer as
// well as the status.
vxStatus parseCopyPartResult(const Services &svc, vxmkPool *pool, const Pieces &body,
                             VXU8String **etag) {
    if (etag) *etag = nullptr;
    try {
        CopyPartDocument d(svc, pool, table(kCopyPartTable));
        vxStatus st = d.run(body);
        if (st) {
            reportFailure(svc, st, d, nullptr);
            return st;
        }
        makeString(svc, pool, d.etag, etag, st);
        return st;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Success does not mean a known state: a missing Status, or one that differs even in case such as
// "enabled", leaves VXS3_ACCELERATE_UNKNOWN.
vxStatus parseAccelerateStatus(const Services &svc, vxmkPool *pool, const Pieces &body,
                               int32_t *state) {
    if (state) *state = VXS3_ACCELERATE_UNKNOWN;
    try {
        AccelerateDocument d(svc, pool, table(kAccelerateTable));
        vxStatus st = d.run(body);
        if (st) {
            reportFailure(svc, st, d, nullptr);
            return st;
        }
        if (state && d.status) {
            if (*d.status == "Enabled") *state = VXS3_ACCELERATE_ENABLED;
            if (*d.status == "Suspended") *state = VXS3_ACCELERATE_SUSPENDED;
        }
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus parseErrorInstance(const Services &svc, vxmkPool *pool, const Pieces &body,
                            vxs3ErrorInstance **out) {
    if (out) *out = nullptr;
    if (!out) return VX_E_INVALID;
    try {
        ErrorDocument d(svc, pool, table(kErrorTable));
        vxStatus st = d.run(body);
        if (st) {
            reportFailure(svc, st, d, &body);
            return st;
        }
        // A well-formed document without an Error element is a success with *out null, so callers
        // must check both.
        if (!d.haveError) return VX_OK;
        auto *r = allocRecord<vxs3ErrorInstance>(pool, st);
        if (!r) return st;
        initHeader(svc, &r->header, VXS3_ERRORINSTANCE_TYPE, destroyErrorInstance, pool);
        makeString(svc, pool, d.code, &r->code, st);
        makeString(svc, pool, d.message, &r->message, st);
        makeString(svc, pool, d.requestId, &r->requestId, st);
        makeString(svc, pool, d.hostId, &r->hostId, st);
        // The dictionary is made only if there is something to put in it; readers must expect a
        // null otherElements.
        if (!st && !d.others.empty())
            st = svc.dictionaries->vxDictionaryCreate(svc.dictionaries, pool, VXDICTIONARY_EXACT,
                                                      &r->otherElements);
        for (const auto &[name, value] : d.others) {
            if (st) break;
            VXU8String *s = nullptr;
            makeString(svc, pool, value ? std::string_view(*value) : "", &s, st);
            if (!st)
                st = svc.dictionaries->vxDictionarySet(svc.dictionaries, r->otherElements,
                                                       name.data(),
                                                       static_cast<int64_t>(name.size()), s);
            // The local reference is dropped on both paths; after a successful set the dictionary
            // holds the value.
            if (s) vxObjectRelease(s);
        }
        if (st) {
            vxObjectRelease(r);
            return st;
        }
        *out = r;
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus parseInitiateUploadResult(const Services &svc, vxmkPool *pool, const Pieces &body,
                                   VXU8String **bucket, VXU8String **key,
                                   VXU8String **uploadId) {
    if (bucket) *bucket = nullptr;
    if (key) *key = nullptr;
    if (uploadId) *uploadId = nullptr;
    try {
        UploadDocument d(svc, pool, table(kUploadTable));
        vxStatus st = d.run(body);
        if (st) {
            reportFailure(svc, st, d, nullptr);
            return st;
        }
        // The strings are gathered in locals first, so a failure on the last one leaves the
        // caller's outputs null instead of partly filled.
        VXU8String *b = nullptr, *k = nullptr, *u = nullptr;
        makeString(svc, pool, d.bucket, &b, st);
        makeString(svc, pool, d.key, &k, st);
        makeString(svc, pool, d.uploadId, &u, st);
        if (st) {
            for (VXU8String *s : {b, k, u})
                if (s) vxObjectRelease(s);
            return st;
        }
        // Passes ownership to the caller, or releases the string when the caller gave no place for
        // it.
        auto hand = [](VXU8String *s, VXU8String **o) {
            if (o)
                *o = s;
            else if (s)
                vxObjectRelease(s);
        };
        hand(b, bucket);
        hand(k, key);
        hand(u, uploadId);
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// The same five names stand in redactErrorBody. A change to one list needs the same change in the
// other, or a text kept out of the record would still be printed.
bool isSigningEcho(std::string_view name) {
    return name == "CanonicalRequest" || name == "CanonicalRequestBytes" ||
           name == "StringToSign" || name == "StringToSignBytes" ||
           name == "SignatureProvided";
}

// Works on plain text rather than on parsed elements, because it is used for bodies that failed to
// parse. The tags stay visible and only the content between them goes.
std::string redactErrorBody(std::string_view body) {
    static constexpr std::string_view kNames[] = {"CanonicalRequestBytes", "CanonicalRequest",
                                                  "StringToSignBytes", "StringToSign",
                                                  "SignatureProvided"};
    // A tag name ends at ">", "/" or a blank (attributes may follow it).
    auto endsName = [](const std::string &text, size_t at) {
        if (at >= text.size()) return true;
        const char c = text[at];
        return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    };
    std::string out(body);
    for (std::string_view name : kNames) {
        const std::string open = "<" + std::string(name);
        const std::string close = "</" + std::string(name);
        size_t from = 0;
        while ((from = out.find(open, from)) != std::string::npos) {
            const size_t afterName = from + open.size();
            // Searching for StringToSign also hits <StringToSignBytes; the next character is B, so
            // the match is passed over and left to the pass for the longer name.
            if (!endsName(out, afterName)) {  // a longer name
                from = afterName;
                continue;
            }
            const size_t startEnd = out.find('>', afterName);
            if (startEnd == std::string::npos) {  // a start tag cut short
                // With no closing bracket, the rest of the body may be attribute text, so it is
                // cut right after the name and this name is finished.
                out.erase(afterName);
                break;
            }
            if (out[startEnd - 1] == '/') {  // an empty element
                from = startEnd + 1;
                continue;
            }
            // For <StringToSign>abc</StringToSign> the text starts at 14 and the end tag at 17, so
            // three characters go and both tags remain.
            const size_t textStart = startEnd + 1;
            size_t closeAt = textStart;
            while ((closeAt = out.find(close, closeAt)) != std::string::npos &&
                   !endsName(out, closeAt + close.size()))
                closeAt += close.size();
            // An element without its end tag loses everything after it.
            out.erase(textStart, closeAt == std::string::npos ? std::string::npos
                                                              : closeAt - textStart);
            // The search resumes at the end tag now standing here, so later elements of the same
            // name are handled too.
            from = textStart;
        }
    }
    return out;
}

// Reads leading digits and stops at the first other character: "120 bytes" gives 120. Empty text,
// a sign or a leading blank fails, and value is 0 on every failure.
vxStatus parseDecimalText(std::string_view text, uint64_t &value) {
    value = 0;
    if (text.empty() || text[0] < '0' || text[0] > '9') return VX_E_FAIL;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap silently. With v at
        // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers
        // the limit to 1844674407370955160 and fails.
        if (v > (UINT64_MAX - digit) / 10) return VX_E_FAIL;
        v = v * 10 + digit;
    }
    value = v;
    return VX_OK;
}

}  // namespace vxs3xml
