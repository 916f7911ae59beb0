// vxs3error: the error-code table, the mapping of Error documents to
// statuses, error replies and the connection's last error text.
#include "vxs3error.h"

#include <string>

#include "vxsupport.h"

// Turns the service's error replies into library statuses. A reply enters through
// errorResponseStatusFor, which looks up its Content-Type, and goes on to errorReplyStatus, which
// decides between parsing the body as an Error document and keeping it as plain text. A parsed
// document passes through errorInstanceStatus to statusOfCode, where exact message texts are tried
// before the code table. Besides the returned status, the lasting effect is the connection's
// lastErrorText, a counted reference that is released before it is replaced.
#define VXS3_ERROR_SOURCE "vxext/src/vxs3error"

namespace vxs3error {

namespace {

// In search order; every code maps to the status named after it, except
// AllAccessDisabled (AccessDenied's).
const CodeRow kCodes[] = {
    {"AccessDenied", VXS3_E_AccessDenied},
    {"AccountProblem", VXS3_E_AccountProblem},
    {"AllAccessDisabled", VXS3_E_AccessDenied},
    {"AmbiguousGrantByEmailAddress", VXS3_E_AmbiguousGrantByEmailAddress},
    {"BadDigest", VXS3_E_BadDigest},
    {"BucketAlreadyExists", VXS3_E_BucketAlreadyExists},
    {"BucketAlreadyOwnedByYou", VXS3_E_BucketAlreadyOwnedByYou},
    {"BucketNotEmpty", VXS3_E_BucketNotEmpty},
    {"CredentialsNotSupported", VXS3_E_CredentialsNotSupported},
    {"CrossLocationLoggingProhibited", VXS3_E_CrossLocationLoggingProhibited},
    {"EntityTooSmall", VXS3_E_EntityTooSmall},
    {"EntityTooLarge", VXS3_E_EntityTooLarge},
    {"ExpiredToken", VXS3_E_ExpiredToken},
    {"IllegalVersioningConfigurationException",
     VXS3_E_IllegalVersioningConfigurationException},
    {"IncompleteBody", VXS3_E_IncompleteBody},
    {"IncorrectNumberOfFilesInPostRequest", VXS3_E_IncorrectNumberOfFilesInPostRequest},
    {"InlineDataTooLarge", VXS3_E_InlineDataTooLarge},
    {"InternalError", VXS3_E_InternalError},
    {"InvalidAccessKeyId", VXS3_E_InvalidAccessKeyId},
    {"InvalidAddressingHeader", VXS3_E_InvalidAddressingHeader},
    {"InvalidArgument", VXS3_E_InvalidArgument},
    {"InvalidBucketName", VXS3_E_InvalidBucketName},
    {"InvalidBucketState", VXS3_E_InvalidBucketState},
    {"InvalidDigest", VXS3_E_InvalidDigest},
    {"InvalidEncryptionAlgorithmError", VXS3_E_InvalidEncryptionAlgorithmError},
    {"InvalidLocationConstraint", VXS3_E_InvalidLocationConstraint},
    {"InvalidObjectState", VXS3_E_InvalidObjectState},
    {"InvalidPart", VXS3_E_InvalidPart},
    {"InvalidPartOrder", VXS3_E_InvalidPartOrder},
    {"InvalidPayer", VXS3_E_InvalidPayer},
    {"InvalidPolicyDocument", VXS3_E_InvalidPolicyDocument},
    {"InvalidRange", VXS3_E_InvalidRange},
    {"InvalidRequest", VXS3_E_InvalidRequest},
    {"InvalidSecurity", VXS3_E_InvalidSecurity},
    {"InvalidSOAPRequest", VXS3_E_InvalidSOAPRequest},
    {"InvalidStorageClass", VXS3_E_InvalidStorageClass},
    {"InvalidTargetBucketForLogging", VXS3_E_InvalidTargetBucketForLogging},
    {"InvalidToken", VXS3_E_InvalidToken},
    {"InvalidURI", VXS3_E_InvalidURI},
    {"KeyTooLong", VXS3_E_KeyTooLong},
    {"MalformedACLError", VXS3_E_MalformedACLError},
    {"MalformedPOSTRequest", VXS3_E_MalformedPOSTRequest},
    {"MalformedXML", VXS3_E_MalformedXML},
    {"MaxMessageLengthExceeded", VXS3_E_MaxMessageLengthExceeded},
    {"MaxPostPreDataLengthExceededError", VXS3_E_MaxPostPreDataLengthExceededError},
    {"MetadataTooLarge", VXS3_E_MetadataTooLarge},
    {"MethodNotAllowed", VXS3_E_MethodNotAllowed},
    {"MissingAttachment", VXS3_E_MissingAttachment},
    {"MissingContentLength", VXS3_E_MissingContentLength},
    {"MissingRequestBodyError", VXS3_E_MissingRequestBodyError},
    {"MissingSecurityElement", VXS3_E_MissingSecurityElement},
    {"MissingSecurityHeader", VXS3_E_MissingSecurityHeader},
    {"NoLoggingStatusForKey", VXS3_E_NoLoggingStatusForKey},
    {"NoSuchBucket", VXS3_E_NoSuchBucket},
    {"NoSuchKey", VXS3_E_NoSuchKey},
    {"NoSuchLifecycleConfiguration", VXS3_E_NoSuchLifecycleConfiguration},
    {"NoSuchUpload", VXS3_E_NoSuchUpload},
    {"NoSuchVersion", VXS3_E_NoSuchVersion},
    {"NotImplemented", VXS3_E_NotImplemented},
    {"NotSignedUp", VXS3_E_NotSignedUp},
    {"NoSuchBucketPolicy", VXS3_E_NoSuchBucketPolicy},
    {"OperationAborted", VXS3_E_OperationAborted},
    {"PermanentRedirect", VXS3_E_PermanentRedirect},
    {"PreconditionFailed", VXS3_E_PreconditionFailed},
    {"Redirect", VXS3_E_Redirect},
    {"RestoreAlreadyInProgress", VXS3_E_RestoreAlreadyInProgress},
    {"RequestIsNotMultiPartContent", VXS3_E_RequestIsNotMultiPartContent},
    {"RequestTimeout", VXS3_E_RequestTimeout},
    {"RequestTimeTooSkewed", VXS3_E_RequestTimeTooSkewed},
    {"RequestTorrentOfBucketError", VXS3_E_RequestTorrentOfBucketError},
    {"SignatureDoesNotMatch", VXS3_E_SignatureDoesNotMatch},
    {"ServiceUnavailable", VXS3_E_ServiceUnavailable},
    {"SlowDown", VXS3_E_SlowDown},
    {"TemporaryRedirect", VXS3_E_TemporaryRedirect},
    {"TokenRefreshRequired", VXS3_E_TokenRefreshRequired},
    {"TooManyBuckets", VXS3_E_TooManyBuckets},
    {"UnexpectedContent", VXS3_E_UnexpectedContent},
    {"UnresolvableGrantByEmailAddress", VXS3_E_UnresolvableGrantByEmailAddress},
    {"UserKeyMustBeSpecified", VXS3_E_UserKeyMustBeSpecified},
    {"KMS.NotFoundException", VXS3_E_KMS_NotFoundException},
};
// Adding or removing a row stops the build until this count is changed too.
static_assert(sizeof kCodes / sizeof kCodes[0] == 80, "80 service error codes");

// Texts are compared byte for byte, so a different wording or a missing full stop makes the code
// fall back to its general row in kCodes.
const MessageRow kInvalidRequest[] = {
    {"The provided encryption parameters did not match the ones used originally.",
     VXS3_E_Encryption_Changed},
    {"The encryption parameters are not applicable to this object.",
     VXS3_E_BadObjectEncryptionParameters},
    {"SOAP requests must be made over an HTTPS connection.", VXS3_E_Invalid_SOAP_Request},
};
const MessageRow kInvalidArgument[] = {
    {"x-amz-server-side-encryption header is not supported for this operation.",
     VXS3_E_SSE_NotSupported},
};

// N is deduced from the array itself, so a new message row is searched without any length to
// update.
template <size_t N>
vxStatus findMessage(const MessageRow (&rows)[N], std::string_view message) {
    for (const MessageRow &r : rows)
        if (r.message == message) return r.status;
    // VX_E_FAIL stands for "no row matched" and statusOfCode relies on that, so a message row must
    // not carry this status itself.
    return VX_E_FAIL;
}

// "application/xml", in any case, with or without parameters.
bool isXmlContentType(std::string_view type) {
    // Without a semicolon find gives npos, and substr then takes the whole value. "Application/XML
    // ; charset=utf-8" is cut to "Application/XML ", loses its trailing blank below and matches;
    // "text/xml" does not.
    size_t semicolon = type.find(';');
    std::string_view media = type.substr(0, semicolon);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    // 15 is the length of "application/xml"; passing both lengths keeps longer types that merely
    // begin with it from matching.
    return equalNoCase(media.data(), media.size(), "application/xml", 15) != 0;
}

// A null string and an empty one both give an empty view, so callers that must tell them apart
// pass a separate flag, as errorInstanceStatus does for the message. The view borrows the
// characters and is valid only while the string lives.
std::string_view textOf(const VXU8String *s) {
    return s ? std::string_view(s->chars, s->length) : std::string_view();
}

}  // namespace

// The table is static storage that the caller must not free; count may be null when the number of
// rows is not needed.
const CodeRow *codeTable(size_t *count) {
    if (count) *count = sizeof kCodes / sizeof kCodes[0];
    return kCodes;
}
const MessageRow *invalidRequestMessages(size_t *count) {
    if (count) *count = sizeof kInvalidRequest / sizeof kInvalidRequest[0];
    return kInvalidRequest;
}
const MessageRow *invalidArgumentMessages(size_t *count) {
    if (count) *count = sizeof kInvalidArgument / sizeof kInvalidArgument[0];
    return kInvalidArgument;
}

// Looks for a more specific status first, then for the general one. InvalidRequest with the text
// about SOAP over HTTPS gives VXS3_E_Invalid_SOAP_Request, while the same code with another text,
// or with none, gives VXS3_E_InvalidRequest.
vxStatus statusOfCode(std::string_view code, bool hasMessage, std::string_view message) {
    if (hasMessage) {
        vxStatus st = VX_E_FAIL;
        if (code == "InvalidRequest") st = findMessage(kInvalidRequest, message);
        if (code == "InvalidArgument") st = findMessage(kInvalidArgument, message);
        // No special text matched, so the search goes on in the code table instead of returning
        // the failure.
        if (st != VX_E_FAIL) return st;
    }
    // The comparison is case-sensitive and the first matching row wins.
    for (const CodeRow &r : kCodes)
        if (r.code == code) return r.status;
    return VX_E_FAIL;
}

// Copies pointers only, so the result must not outlive the instance. A null instance gives the
// default-constructed Services.
vxs3xml::Services xmlServices(vxs3Instance *inst) {
    vxs3xml::Services svc;
    if (!inst) return svc;
    svc.strings = inst->vxstring;
    svc.arrays = inst->vxarray;
    svc.dictionaries = inst->vxdictionary;
    svc.xml = inst->vxexml;
    svc.instanceInterface = inst->instanceInterface;
    svc.logger = inst->logger;
    return svc;
}

// The result is not always replyStatus or a table status: a parsed document without a Code gives
// VX_E_INVALID, and one with an unknown Code gives VX_E_FAIL. Only a body that cannot be parsed
// leaves replyStatus in force.
vxStatus errorReplyStatus(vxs3Connection *conn, vxStatus replyStatus, const char *contentType,
                          uint64_t contentTypeLength, const void *body, uint64_t length) {
    if (!conn) return replyStatus;
    vxs3Instance *inst = conn->instance;
    vxmkLogger *logger = inst ? inst->logger : nullptr;
    try {
        // A null body counts as empty whatever length says, so the view never spans a null
        // pointer.
        std::string_view bodyText(static_cast<const char *>(body), body ? length : 0);
        bool xml = contentType &&
                   isXmlContentType(std::string_view(contentType, contentTypeLength));
        // An empty body takes the lower path even when it is declared as XML, since there is no
        // document to parse.
        if (!bodyText.empty() && xml) {
            std::string shown = vxs3xml::redactErrorBody(bodyText);
            VX_LOG(logger, 2, VXS3_ERROR_SOURCE, u"%.*hs", static_cast<int>(shown.size()),
                   shown.data());
            // Parsing uses the original body; the redacted copy serves the log only.
            vxs3xml::Services svc = xmlServices(inst);
            vxs3ErrorInstance *error = nullptr;
            vxStatus parsed =
                vxs3xml::parseErrorInstance(svc, conn->header.pool, vxs3xml::Pieces{bodyText}, &error);
            if (parsed || !error) {
                // The parser may report a failure and still have handed over an object, which
                // would leak without this release.
                if (error) vxObjectRelease(error);
                return replyStatus;
            }
            vxStatus result = errorInstanceStatus(error);
            if (conn->lastErrorText) vxObjectRelease(conn->lastErrorText);
            conn->lastErrorText = error->message;
            // The connection needs a reference of its own, taken before the error object is
            // released, because that release may drop the last other reference to the message.
            if (error->message) vxObjectRetain(error->message);
            vxObjectRelease(error);
            VX_LOG_STATUS(logger, 3, VXS3_ERROR_SOURCE, result);
            VX_LOG(logger, 2, VXS3_ERROR_SOURCE, u"%.*hs", static_cast<int>(shown.size()),
                   shown.data());
            return result;
        }
        std::string shown = vxs3xml::redactErrorBody(bodyText);
        VX_LOG(logger, 3, VXS3_ERROR_SOURCE, u"%.*hs", static_cast<int>(shown.size()),
               shown.data());
        // With nothing to show, the size is 0 and the call just clears the previous text.
        vxs3SetErrorText(conn, shown.data(), shown.size());
        return replyStatus;
    } catch (...) {
        // Building the strings can throw, for example when memory runs out; the caller then still
        // gets the status of the reply.
        return replyStatus;
    }
}

}  // namespace vxs3error

// The message's presence is passed separately from its text, because textOf would make a missing
// message look empty.
vxStatus errorInstanceStatus(const vxs3ErrorInstance *error) {
    if (!error || !error->code) return VX_E_INVALID;
    return vxs3error::statusOfCode(vxs3error::textOf(error->code), error->message != nullptr,
                                   vxs3error::textOf(error->message));
}

// The old text is released before the new one is made, so text must not point into the
// connection's current lastErrorText.
void vxs3SetErrorText(vxs3Connection *conn, const char *text, uint64_t length) {
    if (!conn) return;
    if (conn->lastErrorText) vxObjectRelease(conn->lastErrorText);
    // Cleared at once, so that the early return or a failed allocation below cannot leave a
    // pointer to the released string.
    conn->lastErrorText = nullptr;
    if (!length || !text || !conn->instance || !conn->instance->vxstring) return;
    vxstringInstance *strings = conn->instance->vxstring;
    VXU8String *s = nullptr;
    if (strings->vxU8StringNew(strings, &s, conn->header.pool, text,
                               static_cast<int64_t>(length)) == VX_OK)
        conn->lastErrorText = s;
}

// When the header, the dictionary service or the connection is absent, type stays null and the
// body is treated as not XML.
vxStatus errorResponseStatusFor(vxs3Connection *conn, vxDictionaryObject *replyHeaders,
                                vxStatus replyStatus, const void *body, uint64_t length) {
    const char *type = nullptr;
    uint64_t typeLength = 0;
    if (conn && conn->instance && conn->instance->vxdictionary && replyHeaders) {
        vxdictionaryInstance *d = conn->instance->vxdictionary;
        void *value = nullptr;
        // The lookup's result is tested as a truth value, nonzero meaning found, and not compared
        // with VX_OK like a status.
        if (d->vxDictionaryGet(d, replyHeaders, "Content-Type", -1, &value) && value) {
            // Dictionary values are untyped pointers, so the type is checked before the cast; a
            // value of another type counts as no Content-Type.
            if (vxObjectIsA(value, VXU8STRING_TYPE)) {
                // The characters are borrowed from the dictionary's string, so replyHeaders must
                // stay unchanged until errorReplyStatus has returned.
                type = static_cast<VXU8String *>(value)->chars;
                typeLength = static_cast<VXU8String *>(value)->length;
            }
        }
    }
    return vxs3error::errorReplyStatus(conn, replyStatus, type, typeLength, body, length);
}
