// The session's encryption-key store and the ENCKEY statement.
//
// The store is a dictionary of EncryptionKey objects in a pool of its own,
// registered with the host as the session item "procbkt.encKeyStore": every
// run of the session finds the same store, and the host releases it when the
// session ends.  A new store holds "_DEFAULT_", the service's default KMS
// key.  Key values never reach the log, and their bytes are wiped when the
// key goes.
#include <cstring>
#include <string>

#include "run.h"
#include "vx/vxdictionary.h"
#include "vx/vxinstance.h"
#include "vxsupport.h"

namespace {

// Session-wide name under which bktKeyStoreFind looks and bktKeyStoreRegister stores. Both must
// pass the same text and the same length, sizeof - 1 = 19, which leaves out the terminating zero.
constexpr char kItemName[] = "procbkt.encKeyStore";
constexpr char kDefaultKey[] = "_DEFAULT_";
constexpr char kKeyType[] = "EncryptionKey";

// The struct is itself allocated from the pool it points to, so the pool has to be destroyed last,
// through a copy of the pointer.
struct bktKeyStore {
    vxmkPool *pool;                      // "procbktencKeyStore"
    vxdictionaryInstance *dictionaries;  // loaded for the store
    vxDictionaryObject *dictionary;      // key name -> EncryptionKey
    vxstringInstance *strings;           // makes the store's texts; kept while they live
};

// keyData alone decides the kind of key: null means a KMS key described by id and context,
// anything else a customer key. The object holds a reference to each of its members and gives them
// up in bktEncKeyDestroy.
struct EncryptionKey {
    vxObjectHeader header;
    VXU8String *id;         // KMS key id
    VXU8String *context;    // KMS encryption context
    VXU8String *algorithm;  // customer-key algorithm; none: AES256
    void *keyData;          // none: a KMS key; else the KEY text or a VXData of HEXKEY
};

// Needs a current step with a task, because the pointers are followed unchecked.
hostSessionTable *sessionTable() { return bktHost->currentStep->task->sessionItems; }

// A handle packs two indexes: the upper 16 bits pick the block, the lower 16 the entry in it.
// Handle 0x00020005 is entry 5 of block 2. The result is a reference, so bktKeyStoreRelease can
// clear the slot through it.
void *&tableEntry(hostSessionTable *table, uint32_t handle) {
    return table->blocks[handle >> 16][handle & 0xffff];
}

// Overwrites the bytes but keeps the object and its length. The type test is needed because
// keyData may be either a VXData or a string; an object of another type is left alone.
void wipe(void *data) {
    if (!data) return;
    if (vxObjectIsA(data, VX_DATA_TYPE)) {
        auto *d = static_cast<VXData *>(data);
        if (d->bytes) std::memset(d->bytes, 0, d->length);
    } else if (vxObjectIsA(data, "VXU8String")) {
        auto *s = static_cast<VXU8String *>(data);
        // The larger of length and capacity is cleared so that key bytes beyond the current end of
        // the text go as well.
        if (s->chars) std::memset(s->chars, 0, std::max(s->length, s->capacity));
    }
}

// Destructor handed to vxObjectInit. The wipe has to come before the release of keyData, since
// afterwards the bytes may no longer be reachable; the key's own memory goes back last because its
// members are read until then.
vxStatus bktEncKeyDestroy(void *object) {
    auto *key = static_cast<EncryptionKey *>(object);
    wipe(key->keyData);
    vxObjectRelease(key->keyData);
    vxObjectRelease(key->id);
    vxObjectRelease(key->context);
    vxObjectRelease(key->algorithm);
    vxmkPoolFree(key->header.pool, key);
    return 0;
}

// Gives 0 to 15 for a digit in either case, so 'b' and 'B' are both 11, and -1 for every other
// character, which the caller must test before combining digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Makes a key holding its own references to the texts; the caller keeps and releases its own. At
// most one of keyText and hexKey may be given, because the decoded data takes the place of
// keyData; defineKey rejects the pair beforehand. On failure *out stays null.
vxStatus bktEncKeyCreate(VXInstance *iface, vxmkPool *pool, EncryptionKey **out, VXU8String *id,
                         VXU8String *context, VXU8String *keyText, VXU8String *hexKey,
                         VXU8String *algorithm) {
    *out = nullptr;
    // Two digits make one byte, so an odd count is refused before anything is allocated.
    if (hexKey && hexKey->length % 2 != 0) return VX_E_INVALID;
    auto *key =
        static_cast<EncryptionKey *>(vxmkPoolAlloc(pool, sizeof(EncryptionKey), VX_ALLOC_ZERO));
    if (!key) return VX_E_NOMEM;
    // The header comes first: the failure paths below end the key through header.release, which
    // depends on the destructor set here.
    vxObjectInit(&key->header, kKeyType, bktEncKeyDestroy, pool);
    key->id = static_cast<VXU8String *>(vxObjectRetain(id));
    key->context = static_cast<VXU8String *>(vxObjectRetain(context));
    key->algorithm = static_cast<VXU8String *>(vxObjectRetain(algorithm));
    key->keyData = vxObjectRetain(keyText);
    if (hexKey) {
        vxStatus st = 0;
        VXData *data =
            iface ? iface->vxInstanceNewDataSized(iface, pool, hexKey->length / 2, &st) : nullptr;
        // A status reported by the instance is passed on; without one, or without an interface,
        // the result is VX_E_FAIL.
        if (!data) {
            key->header.release(key);
            return st ? st : VX_E_FAIL;
        }
        // Attached before decoding, so that a bad digit halfway lets the destructor wipe the bytes
        // already written.
        key->keyData = data;
        for (uint64_t i = 0; i < data->length; ++i) {
            const int high = hexDigit(hexKey->chars[2 * i]);
            const int low = hexDigit(hexKey->chars[2 * i + 1]);
            if (high < 0 || low < 0) {
                key->header.release(key);
                return VX_E_FAIL;
            }
            // Byte i comes from characters 2i and 2i+1. For "4f" high is 4 and low is 15, giving
            // 0x4f; 64 digits fill 32 bytes.
            data->bytes[i] = uint8_t(high << 4 | low);
        }
    }
    *out = key;
    return 0;
}

// Also undoes a half-built store, which is why the two instances are tested. The dictionary goes
// first, while the pool its keys were allocated from and the instances still exist.
void bktKeyStoreDestroy(bktKeyStore *store) {
    if (!store) return;
    vxObjectRelease(store->dictionary);
    if (store->dictionaries) vxmkRelease(store->dictionaries);
    if (store->strings) vxmkRelease(store->strings);
    // The pool pointer is copied out because the next call frees the struct that holds it.
    vxmkPool *pool = store->pool;
    vxmkPoolFree(pool, store);
    vxmkPoolDestroy(pool);
}

// Callback given to the host with the item handle. The slot is emptied before the store is
// destroyed, so the table does not point at freed memory.
void bktKeyStoreRelease(hostSessionTable *table, uint32_t handle) {
    void *&entry = tableEntry(table, handle);
    auto *store = static_cast<bktKeyStore *>(entry);
    entry = nullptr;
    bktKeyStoreDestroy(store);
}

// A session without the item is no error: the status is 0 and *store stays null, which tells
// bktKeyStoreSetUp to create one. Other host statuses are returned as they are.
vxStatus bktKeyStoreFind(bktKeyStore **store) {
    *store = nullptr;
    uint32_t handle = 0;
    uint64_t second = 0;
    hostSessionTable *table = sessionTable();
    const vxStatus st = BKT_HOST(HOST_FIND_ITEM, hostFindSessionItemFn, table, 2, kItemName,
                                 sizeof kItemName - 1, &handle, &second);
    if (st == HOST_E_NO_ITEM) return 0;
    if (st) return st;
    *store = static_cast<bktKeyStore *>(tableEntry(table, handle));
    return 0;
}

// Builds a complete store or none. Once the struct exists, every failure runs on to the single
// clean-up at the end, with st stopping the remaining steps.
vxStatus bktKeyStoreCreate(bktKeyStore **out) {
    *out = nullptr;
    const uint64_t attributes[3] = {0, 0, 0};
    vxmkPool *pool = vxmkCreatePool(moduleKernel, attributes, nullptr, "procbktencKeyStore");
    if (!pool) return VX_E_NOMEM;
    auto *store =
        static_cast<bktKeyStore *>(vxmkPoolAlloc(pool, sizeof(bktKeyStore), VX_ALLOC_ZERO));
    // Without the struct there is nothing for bktKeyStoreDestroy to work from, so the pool is
    // destroyed directly.
    if (!store) {
        vxmkPoolDestroy(pool);
        return VX_E_NOMEM;
    }
    store->pool = pool;
    store->dictionaries = static_cast<vxdictionaryInstance *>(
        vxmkLoadExtension(moduleKernel, u"vxdictionary", 12, nullptr));
    store->strings =
        static_cast<vxstringInstance *>(vxmkLoadExtension(moduleKernel, u"vxstring", 8, nullptr));
    vxStatus st = store->dictionaries && store->strings ? 0 : VX_E_FAIL;
    if (st == 0)
        st = store->dictionaries->vxDictionaryCreate(store->dictionaries, pool, 0,
                                                     &store->dictionary);
    // The default key is an ordinary entry with an empty id and no keyData, so it counts as a KMS
    // key and bktFindKey hands out "" as its key id.
    if (st == 0) {
        VXU8String *emptyId = nullptr;
        st = store->strings->vxU8StringNew(store->strings, &emptyId, pool, nullptr, 0);
        EncryptionKey *key = nullptr;
        if (st == 0)
            st = bktEncKeyCreate(store->dictionaries->instanceInterface, pool, &key, emptyId,
                                 nullptr, nullptr, nullptr, nullptr);
        if (st == 0)
            st = store->dictionaries->vxDictionarySet(store->dictionaries, store->dictionary,
                                                      kDefaultKey, sizeof kDefaultKey - 1, key);
        // Drops this function's references; the entry keeps the key alive through the dictionary,
        // and the key keeps the id.
        vxObjectRelease(key);
        vxObjectRelease(emptyId);
    }
    if (st) {
        bktKeyStoreDestroy(store);
        return st;
    }
    *out = store;
    return 0;
}

// After a nonzero status the caller must neither use nor destroy the store: it has been destroyed
// here or belongs to the handle.
vxStatus bktKeyStoreRegister(bktKeyStore *store) {
    hostSessionTable *table = sessionTable();
    uint32_t handle = 0;
    vxStatus st = BKT_HOST(HOST_MAKE_ITEM_HANDLE, hostMakeItemHandleFn, table, &handle, store,
                           bktKeyStoreRelease);
    if (st) {
        bktKeyStoreDestroy(store);
        return st;
    }
    // From here the handle owns the store: the host releases it with the
    // session, also when the registration fails.
    return BKT_HOST(HOST_REGISTER_ITEM, hostRegisterSessionItemFn, table, 1, kItemName,
                    sizeof kItemName - 1, handle);
}

bktKeyStore *storeOf(bktRun &run) { return static_cast<bktKeyStore *>(run.keyStore); }

// Turns an empty text into null as well, so callers of bktFindKey see one form of "not given".
const char *chars(const VXU8String *s) { return s && s->length ? s->chars : nullptr; }

// Letter case is ignored, so "_default_" is reserved too. The name must not be null; both callers
// test it with bktHasText first.
bool isDefaultName(const VXU8String *name) {
    return equalNoCase(name->chars, name->length, kDefaultKey, sizeof kDefaultKey - 1) != 0;
}

// Lists every key, or only the one named in slot 0, compared without regard to case. Key values
// are not printed: a customer key shows just HEX or TEXT and its algorithm.
int listKeys(bktRun &run, const bktStatement &s, bktKeyStore *store) {
    vxArrayObject *names = nullptr;
    const vxStatus st =
        store->dictionaries->vxDictionaryKeyList(store->dictionaries, store->dictionary, &names);
    if (st || !names) {
        run.status = st ? st : VX_E_FAIL;
        return kResultStatus;
    }
    // Takes the longest name of the whole store, even when only one key is listed.
    uint64_t width = 0;
    for (uint64_t i = 0; i < names->count; ++i)
        if (auto *n = static_cast<const VXU8String *>(names->items[i]))
            width = std::max(width, n->length);
    if (width == 0) width = 25;
    char format[49] = {};
    // Builds the line format from the width: 25 gives "%.25s %.10s %s %s". The doubled percent
    // signs survive as single ones.
    const int64_t n = BKT_HOST(HOST_FORMAT, hostFormatFn, run.task, format, sizeof format,
                               "%%.%ds %%.10s %%s %%s", int(width));
    // Ends the format at the returned length. A length that is not positive or does not fit the 49
    // bytes yields an empty format instead of an unterminated one.
    format[n > 0 && uint64_t(n) < sizeof format ? n : 0] = 0;
    BKT_LOG(run, "Defined S3 Encryption Keys");
    BKT_LOG(run, format, "Name", "Type", "Details", "");
    const VXU8String *wanted = s.values[0];
    for (uint64_t i = 0; i < names->count; ++i) {
        auto *name = static_cast<const VXU8String *>(names->items[i]);
        if (!name) continue;
        if (bktHasText(wanted) &&
            !equalNoCase(name->chars, name->length, wanted->chars, wanted->length))
            continue;
        void *value = nullptr;
        if (!store->dictionaries->vxDictionaryGetByKey(store->dictionaries, store->dictionary, name,
                                                       &value) ||
            !value)
            continue;
        auto *key = static_cast<const EncryptionKey *>(value);
        if (!key->keyData)
            BKT_LOG(run, format, name->chars, "KMS", bktText(key->id), bktText(key->context));
        else
            BKT_LOG(run, format, name->chars, "SSE-C",
                    vxObjectIsA(key->keyData, VX_DATA_TYPE) ? "HEX" : "TEXT",
                    bktHasText(key->algorithm) ? key->algorithm->chars : "AES256");
    }
    // The name list belongs to this function; the values fetched in the loop are used without
    // being released.
    vxObjectRelease(names);
    return kResultOk;
}

// Removing an unknown name only logs a note and succeeds, so a program can be run again without
// failing here.
int removeKey(bktRun &run, const bktStatement &s, bktKeyStore *store) {
    const VXU8String *name = s.values[0];
    if (!bktHasText(name)) {
        BKT_LOG(run, HOST_LOG_ERROR " Encryption key does not have a name.");
        return kResultInvalid;
    }
    // Every later run of the session may name the default key.
    if (isDefaultName(name)) {
        BKT_LOG(run, HOST_LOG_ERROR " Cannot remove the default KMS key.");
        return kResultInvalid;
    }
    vxdictionaryInstance *d = store->dictionaries;
    if (!d->vxDictionaryHasKey(d, store->dictionary, name)) {
        BKT_LOG(run, HOST_LOG_NOTE " No S3 encryption key \"%s\" is defined; nothing was removed.",
                name->chars);
        return kResultOk;
    }
    const vxStatus st = d->vxDictionaryRemoveByKey(d, store->dictionary, name);
    if (st) {
        run.status = st;
        return kResultStatus;
    }
    return kResultOk;
}

// The attribute slots of ADD and REPLACE read into the store's pool; the
// texts of KEY and HEXKEY are wiped when released.
struct KeyAttributes {
    // Numbering starts at 1 because slot 0 of the statement is the key's name. The values index
    // node->values directly, so their order must match the grammar.
    enum { kId = 1, kContext, kKey, kHexKey, kAlgorithm, kSlots };
    VXU8String *slot[kSlots] = {};
    ~KeyAttributes() {
        for (int i = kId; i < kSlots; ++i) {
            if (!slot[i]) continue;
            // The KEY text the key keeps stays as it is.
            if ((i == kKey || i == kHexKey) && slot[i]->header.refCount == 1) wipe(slot[i]);
            vxObjectRelease(slot[i]);
        }
    }
};

// Serves ADD and REPLACE, which differ in the test for an existing name and in the closing note.
// All checks come before the dictionary is changed, so a rejected statement leaves the store as it
// was.
int defineKey(bktRun &run, const bktStatement &s, bktKeyStore *store, bool replace) {
    const VXU8String *name = s.values[0];
    if (!bktHasText(name)) {
        BKT_LOG(run, HOST_LOG_ERROR " Encryption key does not have a name.");
        return kResultInvalid;
    }
    vxdictionaryInstance *d = store->dictionaries;
    if (!replace && d->vxDictionaryHasKey(d, store->dictionary, name)) {
        BKT_LOG(run,
                HOST_LOG_ERROR
                " The encryption key \"%s\" already exists and the replace "
                "option was not specified.",
                name->chars);
        return kResultInvalid;
    }
    // ADD with the exact name "_DEFAULT_" already stops at the test above, since that key is in
    // every store; REPLACE and other spellings need this one.
    if (isDefaultName(name)) {
        BKT_LOG(run, HOST_LOG_ERROR " Cannot redefine the default KMS key.");
        return kResultInvalid;
    }
    // Its destructor runs on every return from here on, so the early exits need no clean-up. After
    // success the KEY text is also held by the key and stays, while the HEXKEY text, already
    // decoded, is wiped.
    KeyAttributes a;
    for (int i = KeyAttributes::kId; i < KeyAttributes::kSlots; ++i) {
        const vxStatus st = bktOptionValue(store->strings, store->pool, s.node->values[i],
                                           run.encoding, &a.slot[i]);
        if (st) {
            run.status = st;
            return kResultStatus;
        }
        // An empty value counts as not given: ID="" alone ends in the message that ID, KEY or
        // HEXKEY must be specified.
        if (a.slot[i] && a.slot[i]->length == 0) {
            vxObjectRelease(a.slot[i]);
            a.slot[i] = nullptr;
        }
    }
    VXU8String *id = a.slot[KeyAttributes::kId], *keyText = a.slot[KeyAttributes::kKey],
               *hexKey = a.slot[KeyAttributes::kHexKey],
               *algorithm = a.slot[KeyAttributes::kAlgorithm];
    if (id && (keyText || hexKey)) {
        BKT_LOG(run, HOST_LOG_ERROR
                " Encryption key has both an identifier and user key. "
                "Specify one or the other.");
        return kResultInvalid;
    }
    if (keyText && hexKey) {
        BKT_LOG(run, HOST_LOG_ERROR
                " The encryption key has both a text value and a hex "
                "value. Specify one or the other.");
        return kResultInvalid;
    }
    if (!id && !keyText && !hexKey) {
        BKT_LOG(run, HOST_LOG_ERROR
                " ID, KEY, or HEXKEY must be specified when creating an "
                "encryption key.");
        return kResultInvalid;
    }
    // A missing algorithm means AES256. The length rules apply only to customer keys of that
    // algorithm; other algorithms pass with any length.
    const bool aes256 = !algorithm || equalNoCase(algorithm->chars, algorithm->length, "AES256", 6);
    if (!id && aes256) {
        if (keyText && keyText->length != 32) {
            BKT_LOG(run,
                    HOST_LOG_ERROR
                    " The specified encryption key is too %s. For AES256, the "
                    "key must be 32 bytes long.",
                    keyText->length < 32 ? "short" : "long");
            return kResultInvalid;
        }
        // Counts digits, not bytes: 62 is too short and 66 too long for a 32-byte key.
        if (hexKey && hexKey->length != 64) {
            BKT_LOG(run,
                    HOST_LOG_ERROR
                    " The specified hex string for the encryption key is too "
                    "%s. For AES256, it must have 32 pairs of hex digits.",
                    hexKey->length < 64 ? "short" : "long");
            return kResultInvalid;
        }
    }
    // Reached with an odd count only for algorithms other than AES256, as 64 is even. It gives a
    // clear message before bktEncKeyCreate would return VX_E_INVALID.
    if (hexKey && hexKey->length % 2 != 0) {
        BKT_LOG(run, HOST_LOG_ERROR
                " The hex string for the encryption key has an odd number "
                "of digits.");
        return kResultInvalid;
    }
    EncryptionKey *key = nullptr;
    vxStatus st = bktEncKeyCreate(d->instanceInterface, store->pool, &key, id,
                                  a.slot[KeyAttributes::kContext], keyText, hexKey, algorithm);
    // A character outside 0-9, a-f and A-F comes back as VX_E_FAIL, which is the user's error and
    // so gets a message instead of a status.
    if (st == VX_E_FAIL) {
        BKT_LOG(run, HOST_LOG_ERROR
                " The hexadecimal value for the key contains incorrect "
                "characters.");
        return kResultInvalid;
    }
    if (st) {
        run.status = st;
        return kResultStatus;
    }
    // The same call adds and replaces. REPLACE does not ask whether the name exists, so it defines
    // a new one as well.
    st = d->vxDictionarySet(d, store->dictionary, name->chars, int64_t(name->length), key);
    vxObjectRelease(key);
    if (st) {
        run.status = st;
        return kResultStatus;
    }
    if (replace)
        BKT_LOG(run, HOST_LOG_NOTE " The value for S3 encryption key \"%s\" was redefined.",
                name->chars);
    else BKT_LOG(run, HOST_LOG_NOTE " Created the S3 encryption key \"%s\".", name->chars);
    return kResultOk;
}

}  // namespace

// Must succeed before bktFindKey or bktEncKeyStatement can work, as both read run.keyStore.
// Failures of host calls are reported through the host, those of building the store through
// bktPrintStatus.
bool bktKeyStoreSetUp(bktRun &run) {
    bktKeyStore *store = nullptr;
    vxStatus st = bktKeyStoreFind(&store);
    if (st) {
        BKT_HOST(HOST_REPORT_STATUS, hostReportStatusFn, run.task, st);
        return false;
    }
    if (!store) {
        st = bktKeyStoreCreate(&store);
        if (st) {
            bktPrintStatus(run.pool, run.task, st);
            return false;
        }
        st = bktKeyStoreRegister(store);
        if (st) {
            BKT_HOST(HOST_REPORT_STATUS, hostReportStatusFn, run.task, st);
            return false;
        }
    }
    // The run only borrows the store; the session's handle keeps owning it.
    run.keyStore = store;
    return true;
}

// False means no store, no name or no such key, and out is then unchanged. No references are taken
// for out, so its pointers hold only as long as the key stays in the store.
bool bktFindKey(bktRun &run, const VXU8String *name, bktKeyArgs &out) {
    bktKeyStore *store = storeOf(run);
    if (!store || !name) return false;
    void *value = nullptr;
    if (!store->dictionaries->vxDictionaryGetByKey(store->dictionaries, store->dictionary, name,
                                                   &value) ||
        !value)
        return false;
    auto *key = static_cast<EncryptionKey *>(value);
    out.key = key->keyData;
    out.algorithm = chars(key->algorithm);
    // Null marks a customer key, while "" is a KMS key without an id, such as the default key.
    out.kmsKeyId = key->keyData ? nullptr : (key->id && key->id->chars ? key->id->chars : "");
    out.kmsContext = chars(key->context);
    return true;
}

// The first flag found decides, in the order list, remove, add, replace; a statement with none of
// them is invalid.
int bktEncKeyStatement(bktRun &run, const bktStatement &s) {
    bktKeyStore *store = storeOf(run);
    if (!store) return kResultInvalid;
    if (s.flag(4)) return listKeys(run, s, store);
    if (s.flag(6)) return removeKey(run, s, store);
    if (s.flag(5)) return defineKey(run, s, store, false);
    if (s.flag(3)) return defineKey(run, s, store, true);
    return kResultInvalid;
}
