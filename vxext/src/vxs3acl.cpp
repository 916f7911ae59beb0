// vxs3acl: the ACL record, its add slots, and the x-amz-acl and
// x-amz-grant-* header builders.
#include <string.h>

#include <string>
#include <string_view>

#include "vxs3aclheaders.h"
#include "vxs3internal.h"
#include "vxsupport.h"

namespace {

// Ties a VXS3_ACL_* code to the value sent in x-amz-acl. cannedAclText searches the rows by code,
// so their order does not matter.
struct CannedRow {
    int32_t code;
    const char *text;
};
// VXS3_ACL_GRANTS has no row, since its grants go out through setGrantHeaders instead. A code
// without a row makes cannedAclText return null.
const CannedRow kCanned[] = {
    {VXS3_ACL_PRIVATE, "private"},
    {VXS3_ACL_PUBLIC_READ, "public-read"},
    {VXS3_ACL_PUBLIC_READ_WRITE, "public-read-write"},
    {VXS3_ACL_AUTHENTICATED_READ, "authenticated-read"},
    {VXS3_ACL_BUCKET_OWNER_READ, "bucket-owner-read"},
    {VXS3_ACL_BUCKET_OWNER_FULL_CONTROL, "bucket-owner-full-control"},
    {VXS3_ACL_LOG_DELIVERY_WRITE, "log-delivery-write"},
};

// Indexed by permission number. The order here must match the order of the list fields that
// listsOf walks, or grants would go out under the wrong header.
const char *const kGrantHeaders[VXS3_PERMISSION_COUNT] = {
    "x-amz-grant-read", "x-amz-grant-write", "x-amz-grant-read-acp", "x-amz-grant-write-acp",
    "x-amz-grant-full-control",
};

// Treats the list fields of the record as an array that starts at readGrants. The fields must
// therefore lie side by side in permission order, one for each permission number below
// VXS3_PERMISSION_COUNT.
vxArrayObject *const *listsOf(const vxs3ACL *acl) { return &acl->readGrants; }
vxArrayObject **listsOf(vxs3ACL *acl) { return &acl->readGrants; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Narrows the view from both ends without copying, so the result points into the caller's text.
// Text made only of blanks comes back empty, which addSplit skips.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Appends one grant {type, value} to the permission's list.
vxStatus addGrant(vxs3ACL *acl, uint32_t permission, const char *type, std::string_view value) {
    vxs3Instance *inst = acl->instance;
    vxdictionaryInstance *d = inst->vxdictionary;
    vxDictionaryObject *grant = nullptr;
    vxStatus st = d->vxDictionaryCreate(d, acl->header.pool, VXDICTIONARY_EXACT, &grant);
    if (st) return st;
    // type is a C string and goes in with -1 as its length. value may be a piece cut from a longer
    // text with no terminator of its own, so it is passed with its exact size.
    st = d->vxDictionarySetText(d, grant, "type", 4, type, -1);
    if (!st)
        st = d->vxDictionarySetText(d, grant, "value", 5, value.data(),
                                    static_cast<int64_t>(value.size()));
    if (!st) st = inst->vxarray->vxArrayAppend(inst->vxarray, listsOf(acl)[permission], grant);
    // This function's own reference is given up whether the append worked or not, so a failed step
    // leaves no grant behind.
    vxObjectRelease(grant);
    return st;
}

// The range check must come before listsOf(acl)[permission], which would otherwise read past the
// list fields. grantHeaderText uses the same test as the add functions.
bool usable(const vxs3ACL *acl, uint32_t permission) {
    return acl && acl->instance && permission < VXS3_PERMISSION_COUNT &&
           listsOf(acl)[permission];
}

// One grant per part of text cut at ","; blank-trimmed, empty parts skipped.
vxStatus addSplit(vxs3ACL *acl, uint32_t permission, const char *type, std::string_view text) {
    if (!usable(acl, permission)) return VX_E_INVALID;
    try {
        size_t start = 0;
        // The test is <= so that the part after the last comma is handled too. "a,,b" gives start
        // 0 (part a), 2 (empty, skipped) and 3 (part b); start then becomes 5, past size 4, and
        // the loop ends. Empty text runs once, adds nothing and returns VX_OK.
        while (start <= text.size()) {
            size_t comma = text.find(',', start);
            if (comma == std::string_view::npos) comma = text.size();
            std::string_view part = trimmed(text.substr(start, comma - start));
            if (!part.empty()) {
                vxStatus st = addGrant(acl, permission, type, part);
                // A failure ends the call here, and the grants appended for earlier parts stay in
                // the list.
                if (st) return st;
            }
            start = comma + 1;
        }
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Adds one grant for each item, taken whole: unlike addSplit it neither cuts at commas nor trims
// blanks. An empty list is fine and adds nothing.
vxStatus addList(vxs3ACL *acl, uint32_t permission, const char *type,
                 const vxArrayObject *list) {
    if (!usable(acl, permission) || !list) return VX_E_INVALID;
    for (uint64_t i = 0; i < list->count; ++i) {
        auto *item = static_cast<const VXU8String *>(list->items[i]);
        // A null item or one that is not a VXU8String stops the call. Items before it have already
        // been added and remain.
        if (!item || !vxObjectIsA(item, VXU8STRING_TYPE)) return VX_E_INVALID;
        vxStatus st = addGrant(acl, permission, type, std::string_view(item->chars, item->length));
        if (st) return st;
    }
    return VX_OK;
}

std::string_view textOf(const VXU8String *s) { return std::string_view(s->chars, s->length); }

vxStatus addEmailGrants(vxs3ACL *acl, uint32_t permission, const VXU8String *text) {
    if (!text) return VX_E_INVALID;
    return addSplit(acl, permission, "emailAddress", textOf(text));
}
vxStatus addEmailGrantList(vxs3ACL *acl, uint32_t permission, const vxArrayObject *list) {
    return addList(acl, permission, "emailAddress", list);
}
vxStatus addIdGrants(vxs3ACL *acl, uint32_t permission, const VXU8String *text) {
    if (!text) return VX_E_INVALID;
    return addSplit(acl, permission, "id", textOf(text));
}
vxStatus addIdGrantsText(vxs3ACL *acl, uint32_t permission, const char *text, uint64_t length) {
    // A null text is accepted only together with length 0. It then becomes an empty view, from
    // which addSplit makes no grant.
    if (!text && length) return VX_E_INVALID;
    return addSplit(acl, permission, "id", std::string_view(text ? text : "", length));
}
vxStatus addIdGrantList(vxs3ACL *acl, uint32_t permission, const vxArrayObject *list) {
    return addList(acl, permission, "id", list);
}
// A URI is stored as one grant exactly as given, because a comma can be part of a URI. addGrant
// makes no checks of its own, so usable is called here first; the id and email variants get that
// check inside addSplit.
vxStatus addUriGrants(vxs3ACL *acl, uint32_t permission, const VXU8String *text) {
    if (!text || !usable(acl, permission)) return VX_E_INVALID;
    return addGrant(acl, permission, "uri", textOf(text));
}
vxStatus addUriGrantsText(vxs3ACL *acl, uint32_t permission, const char *text,
                          uint64_t length) {
    if ((!text && length) || !usable(acl, permission)) return VX_E_INVALID;
    return addGrant(acl, permission, "uri", std::string_view(text ? text : "", length));
}
vxStatus addUriGrantList(vxs3ACL *acl, uint32_t permission, const vxArrayObject *list) {
    return addList(acl, permission, "uri", list);
}

// Refuses what would break out of the quoted value or the header line: the quotation mark, control
// characters such as CR and LF, and DEL. The unsigned loop variable matters: with a signed char,
// UTF-8 bytes from 0x80 up would be negative and fail the c < 0x20 test.
bool grantValueAllowed(std::string_view v) {
    for (unsigned char c : v)
        if (c == '"' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// The type and value texts of a grant; false when it is not a grant.
bool grantParts(vxdictionaryInstance *d, vxDictionaryObject *grant, std::string_view &type,
                std::string_view &value) {
    void *t = nullptr, *v = nullptr;
    if (!grant || !d->vxDictionaryGet(d, grant, "type", 4, &t) ||
        !d->vxDictionaryGet(d, grant, "value", 5, &v))
        return false;
    // The entries are checked before the casts below. The views handed back point into the strings
    // of the grant, so they are good only while the grant keeps those strings.
    if (!vxObjectIsA(t, VXU8STRING_TYPE) || !vxObjectIsA(v, VXU8STRING_TYPE)) return false;
    type = textOf(static_cast<VXU8String *>(t));
    value = textOf(static_cast<VXU8String *>(v));
    return true;
}

}  // namespace

// Builds the record in steps: zeroed memory, object header, one empty array for each permission,
// then the function slots. The dictionary service is required here although it is first used when
// a grant is added. A null status pointer is replaced by a local so that the code below can write
// to it freely.
vxs3ACL *vxs3ACLCreate(vxs3Instance *inst, vxmkPool *pool, vxStatus *status) {
    vxStatus ignored;
    if (!status) status = &ignored;
    *status = VX_E_INVALID;
    if (!inst || !pool || !inst->vxarray || !inst->vxdictionary) return nullptr;
    // The zero fill is needed by the failure path below, where vxs3ACLDestroy tells lists that
    // exist from lists not yet made by their null pointers.
    auto *acl = static_cast<vxs3ACL *>(vxmkPoolAlloc(pool, sizeof(vxs3ACL), VX_ALLOC_ZERO));
    if (!acl) {
        *status = VX_E_NOMEM;
        return nullptr;
    }
    vxObjectInit(&acl->header, VXS3_ACL_TYPE, vxs3ACLDestroy, pool);
    if (inst->instanceInterface) {
        acl->header.release = inst->instanceInterface->vxInstanceRelease;
        acl->header.isA = inst->instanceInterface->vxInstanceIsA;
    }
    acl->instance = inst;
    for (uint32_t p = 0; p < VXS3_PERMISSION_COUNT; ++p) {
        vxStatus st = inst->vxarray->vxArrayCreate(inst->vxarray, pool, &listsOf(acl)[p]);
        if (st) {
            // If the array for p = 2 fails, lists 0 and 1 are released and the null ones after
            // them are skipped, then the record itself is freed.
            vxs3ACLDestroy(acl);
            *status = st;
            return nullptr;
        }
    }
    acl->vxs3ACLAddEmailGrants = addEmailGrants;
    // Both email slots lead to the same function, so text passed through either one is split at
    // commas.
    acl->vxs3ACLAddEmailGrants2 = addEmailGrants;
    acl->vxs3ACLAddEmailGrantList = addEmailGrantList;
    acl->vxs3ACLAddIdGrants = addIdGrants;
    acl->vxs3ACLAddIdGrantsText = addIdGrantsText;
    acl->vxs3ACLAddIdGrantList = addIdGrantList;
    acl->vxs3ACLAddUriGrants = addUriGrants;
    acl->vxs3ACLAddUriGrantsText = addUriGrantsText;
    acl->vxs3ACLAddUriGrantList = addUriGrantList;
    *status = VX_OK;
    return acl;
}

// Takes void * because vxObjectInit is given it as the destroy callback; vxs3ACLCreate also calls
// it directly on a half-built record. The lists must go before the record's memory, since they are
// reached through it.
vxStatus vxs3ACLDestroy(void *object) {
    auto *acl = static_cast<vxs3ACL *>(object);
    if (!acl) return VX_OK;
    for (uint32_t p = 0; p < VXS3_PERMISSION_COUNT; ++p) {
        vxArrayObject *&list = listsOf(acl)[p];
        if (list) vxObjectRelease(list);
        list = nullptr;
    }
    vxmkPoolFree(acl->header.pool, acl);
    return VX_OK;
}

const char *cannedAclText(int32_t code) {
    for (const CannedRow &r : kCanned)
        if (r.code == code) return r.text;
    return nullptr;
}

const char *grantHeaderName(uint32_t permission) {
    return permission < VXS3_PERMISSION_COUNT ? kGrantHeaders[permission] : nullptr;
}

vxStatus setCannedAcl(vxdictionaryInstance *d, vxDictionaryObject *headers, int32_t code) {
    if (!d || !headers) return VX_E_INVALID;
    // Tested before the lookup because this code has no row either. Without the test it would pass
    // as "no ACL asked for" and the caller's grants would be lost silently.
    if (code == VXS3_ACL_GRANTS) return VX_E_INVALID;
    const char *text = cannedAclText(code);
    if (!text) return VX_OK;  // no ACL asked for: no header
    return d->vxDictionarySetText(d, headers, "x-amz-acl", -1, text, -1);
}

// Joins the list in its own order, without removing duplicates. An id grant with value a followed
// by a uri grant with value u gives id="a",uri="u". After an error, out may still hold the items
// before the bad one, so callers must look at the status first.
vxStatus grantHeaderText(const vxs3ACL *acl, uint32_t permission, std::string &out) {
    out.clear();
    if (!usable(acl, permission)) return VX_E_INVALID;
    vxdictionaryInstance *d = acl->instance->vxdictionary;
    const vxArrayObject *list = listsOf(acl)[permission];
    try {
        for (uint64_t i = 0; i < list->count; ++i) {
            std::string_view type, value;
            // The type is checked as well as the value, since it is written into the header
            // outside the quotes.
            if (!grantParts(d, static_cast<vxDictionaryObject *>(list->items[i]), type, value) ||
                !grantValueAllowed(value) || !grantValueAllowed(type))
                return VX_E_INVALID;
            if (!out.empty()) out.push_back(',');
            out.append(type);
            out += "=\"";
            out.append(value);
            out.push_back('"');
        }
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

vxStatus setGrantHeaders(vxdictionaryInstance *d, vxDictionaryObject *headers,
                         const vxs3ACL *acl) {
    if (!d || !headers || !acl || !acl->instance) return VX_E_INVALID;
    try {
        std::string texts[VXS3_PERMISSION_COUNT];
        // All texts are built before the first header is set, so a bad value under the last
        // permission still leaves headers untouched. A failure while setting them in the second
        // loop can leave the earlier ones in place.
        for (uint32_t p = 0; p < VXS3_PERMISSION_COUNT; ++p) {
            vxStatus st = grantHeaderText(acl, p, texts[p]);
            if (st) return st;
        }
        for (uint32_t p = 0; p < VXS3_PERMISSION_COUNT; ++p) {
            if (texts[p].empty()) continue;
            vxStatus st = d->vxDictionarySetText(d, headers, kGrantHeaders[p], -1,
                                                 texts[p].data(),
                                                 static_cast<int64_t>(texts[p].size()));
            if (st) return st;
        }
        return VX_OK;
    } catch (...) {
        return VX_E_NOMEM;
    }
}

// Puts the constructor in the instance's slot. The add functions are not installed here; each
// record gets them in vxs3ACLCreate.
void vxs3ACLInstall(vxs3Instance *inst) {
    if (inst) inst->vxs3ACLCreate = vxs3ACLCreate;
}
