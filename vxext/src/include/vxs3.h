/*
 * vxs3.h - the S3 client library: its module instance, connections,
 * locations, endpoint rows, listing records and status codes.
 *
 * Loaded by name ("vxs3") through the kernel.  The instance begins with
 * vxmkModuleHeader (framework version 7.1.1, interface version 2.0.0; its
 * pool is the module pool "vxs3 pool") and holds the instances of the modules
 * the library works through.  Every record handed out begins with
 * vxObjectHeader (count 1, tag 3157, release and isA of the VXInstance
 * interface) and lives in the pool its creator was given; release it through
 * its header.  Records that need the library keep the owning instance as
 * their first field after the header.
 *
 * Texts are 8-bit (UTF-8) and NUL-terminated where a slot takes "const
 * char *"; string objects (VXU8String) where a slot hands text out, which the
 * caller releases.  No slot throws; every slot answers a status (0 = done).
 *
 * Secrets: a connection's or a location's secret key and session token are
 * never written to a log or to an error text; vxs3LocationFormat writes a
 * mask in place of the secret.
 *
 * Threads: the instance's slots may be called from any thread.  A connection
 * (and its HTTP connection) and a location are used by one thread at a time;
 * parallel workers each take a clone of the connection.
 */
#ifndef VXS3_H
#define VXS3_H

#include <stddef.h>
#include <stdint.h>

#include "vx/vxarray.h"
#include "vx/vxdictionary.h"
#include "vx/vxeavl.h"
#include "vx/vxexml.h"
#include "vx/vxinstance.h"
#include "vx/vxmk.h"
#include "vx/vxstring.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- statuses ------------------------------------------------------------- */
/* One status per message of the library's message table: 0x8abfc800 + n is
 * message n; the comment names the message number and identifier.  Messages 8
 * to 85 stand for the service's error codes (VXS3_E_ + the service's Code). */
#define VXS3_E_UNKNOWN_ENDPOINT                      0x8abfc801u /*   1 VXS3_UNKNOWN_ENDPOINT */
#define VXS3_E_SSL_REQUIRED                          0x8abfc802u /*   2 VXS3_SSL_REQUIRED */
#define VXS3_E_WRITE_NO_RESPONSE                     0x8abfc803u /*   3 VXS3_WRITE_NO_RESPONSE */
#define VXS3_E_WRITE_PART_NO_ETAG                    0x8abfc804u /*   4 VXS3_WRITE_PART_NO_ETAG */
#define VXS3_E_RELATIVE_PATH                         0x8abfc805u /*   5 VXS3_RELATIVE_PATH */
#define VXS3_E_WRITE_THREADS_REQUIRED                0x8abfc806u /*   6 VXS3_WRITE_THREADS_REQUIRED */
#define VXS3_E_MULTIPART_WRITE_FAILED                0x8abfc807u /*   7 VXS3_MULTIPART_WRITE_FAILED */
#define VXS3_E_AccessDenied                          0x8abfc808u /*   8 VXS3_AccessDenied */
#define VXS3_E_AccountProblem                        0x8abfc809u /*   9 VXS3_AccountProblem */
#define VXS3_E_AmbiguousGrantByEmailAddress          0x8abfc80au /*  10 VXS3_AmbiguousGrantByEmailAddress */
#define VXS3_E_BadDigest                             0x8abfc80bu /*  11 VXS3_BadDigest */
#define VXS3_E_BucketAlreadyExists                   0x8abfc80cu /*  12 VXS3_BucketAlreadyExists */
#define VXS3_E_BucketAlreadyOwnedByYou               0x8abfc80du /*  13 VXS3_BucketAlreadyOwnedByYou */
#define VXS3_E_BucketNotEmpty                        0x8abfc80eu /*  14 VXS3_BucketNotEmpty */
#define VXS3_E_CredentialsNotSupported               0x8abfc80fu /*  15 VXS3_CredentialsNotSupported */
#define VXS3_E_CrossLocationLoggingProhibited        0x8abfc810u /*  16 VXS3_CrossLocationLoggingProhibited */
#define VXS3_E_EntityTooSmall                        0x8abfc811u /*  17 VXS3_EntityTooSmall */
#define VXS3_E_EntityTooLarge                        0x8abfc812u /*  18 VXS3_EntityTooLarge */
#define VXS3_E_ExpiredToken                          0x8abfc813u /*  19 VXS3_ExpiredToken */
#define VXS3_E_IllegalVersioningConfigurationException 0x8abfc814u /*  20 VXS3_IllegalVersioningConfigurationException */
#define VXS3_E_IncompleteBody                        0x8abfc815u /*  21 VXS3_IncompleteBody */
#define VXS3_E_IncorrectNumberOfFilesInPostRequest   0x8abfc816u /*  22 VXS3_IncorrectNumberOfFilesInPostRequest */
#define VXS3_E_InlineDataTooLarge                    0x8abfc817u /*  23 VXS3_InlineDataTooLarge */
#define VXS3_E_InternalError                         0x8abfc818u /*  24 VXS3_InternalError */
#define VXS3_E_InvalidAccessKeyId                    0x8abfc819u /*  25 VXS3_InvalidAccessKeyId */
#define VXS3_E_InvalidAddressingHeader               0x8abfc81au /*  26 VXS3_InvalidAddressingHeader */
#define VXS3_E_InvalidArgument                       0x8abfc81bu /*  27 VXS3_InvalidArgument */
#define VXS3_E_InvalidBucketName                     0x8abfc81cu /*  28 VXS3_InvalidBucketName */
#define VXS3_E_InvalidBucketState                    0x8abfc81du /*  29 VXS3_InvalidBucketState */
#define VXS3_E_InvalidDigest                         0x8abfc81eu /*  30 VXS3_InvalidDigest */
#define VXS3_E_InvalidEncryptionAlgorithmError       0x8abfc81fu /*  31 VXS3_InvalidEncryptionAlgorithmError */
#define VXS3_E_InvalidLocationConstraint             0x8abfc820u /*  32 VXS3_InvalidLocationConstraint */
#define VXS3_E_InvalidObjectState                    0x8abfc821u /*  33 VXS3_InvalidObjectState */
#define VXS3_E_InvalidPart                           0x8abfc822u /*  34 VXS3_InvalidPart */
#define VXS3_E_InvalidPartOrder                      0x8abfc823u /*  35 VXS3_InvalidPartOrder */
#define VXS3_E_InvalidPayer                          0x8abfc824u /*  36 VXS3_InvalidPayer */
#define VXS3_E_InvalidPolicyDocument                 0x8abfc825u /*  37 VXS3_InvalidPolicyDocument */
#define VXS3_E_InvalidRange                          0x8abfc826u /*  38 VXS3_InvalidRange */
#define VXS3_E_InvalidRequest                        0x8abfc827u /*  39 VXS3_InvalidRequest */
#define VXS3_E_InvalidSecurity                       0x8abfc828u /*  40 VXS3_InvalidSecurity */
#define VXS3_E_InvalidSOAPRequest                    0x8abfc829u /*  41 VXS3_InvalidSOAPRequest */
#define VXS3_E_InvalidStorageClass                   0x8abfc82au /*  42 VXS3_InvalidStorageClass */
#define VXS3_E_InvalidTargetBucketForLogging         0x8abfc82bu /*  43 VXS3_InvalidTargetBucketForLogging */
#define VXS3_E_InvalidToken                          0x8abfc82cu /*  44 VXS3_InvalidToken */
#define VXS3_E_InvalidURI                            0x8abfc82du /*  45 VXS3_InvalidURI */
#define VXS3_E_KeyTooLong                            0x8abfc82eu /*  46 VXS3_KeyTooLong */
#define VXS3_E_MalformedACLError                     0x8abfc82fu /*  47 VXS3_MalformedACLError */
#define VXS3_E_MalformedPOSTRequest                  0x8abfc830u /*  48 VXS3_MalformedPOSTRequest */
#define VXS3_E_MalformedXML                          0x8abfc831u /*  49 VXS3_MalformedXML */
#define VXS3_E_MaxMessageLengthExceeded              0x8abfc832u /*  50 VXS3_MaxMessageLengthExceeded */
#define VXS3_E_MaxPostPreDataLengthExceededError     0x8abfc833u /*  51 VXS3_MaxPostPreDataLengthExceededError */
#define VXS3_E_MetadataTooLarge                      0x8abfc834u /*  52 VXS3_MetadataTooLarge */
#define VXS3_E_MethodNotAllowed                      0x8abfc835u /*  53 VXS3_MethodNotAllowed */
#define VXS3_E_MissingAttachment                     0x8abfc836u /*  54 VXS3_MissingAttachment */
#define VXS3_E_MissingContentLength                  0x8abfc837u /*  55 VXS3_MissingContentLength */
#define VXS3_E_MissingRequestBodyError               0x8abfc838u /*  56 VXS3_MissingRequestBodyError */
#define VXS3_E_MissingSecurityElement                0x8abfc839u /*  57 VXS3_MissingSecurityElement */
#define VXS3_E_MissingSecurityHeader                 0x8abfc83au /*  58 VXS3_MissingSecurityHeader */
#define VXS3_E_NoLoggingStatusForKey                 0x8abfc83bu /*  59 VXS3_NoLoggingStatusForKey */
#define VXS3_E_NoSuchBucket                          0x8abfc83cu /*  60 VXS3_NoSuchBucket */
#define VXS3_E_NoSuchKey                             0x8abfc83du /*  61 VXS3_NoSuchKey */
#define VXS3_E_NoSuchLifecycleConfiguration          0x8abfc83eu /*  62 VXS3_NoSuchLifecycleConfiguration */
#define VXS3_E_NoSuchUpload                          0x8abfc83fu /*  63 VXS3_NoSuchUpload */
#define VXS3_E_NoSuchVersion                         0x8abfc840u /*  64 VXS3_NoSuchVersion */
#define VXS3_E_NotImplemented                        0x8abfc841u /*  65 VXS3_NotImplemented */
#define VXS3_E_NotSignedUp                           0x8abfc842u /*  66 VXS3_NotSignedUp */
#define VXS3_E_NoSuchBucketPolicy                    0x8abfc843u /*  67 VXS3_NoSuchBucketPolicy */
#define VXS3_E_OperationAborted                      0x8abfc844u /*  68 VXS3_OperationAborted */
#define VXS3_E_PermanentRedirect                     0x8abfc845u /*  69 VXS3_PermanentRedirect */
#define VXS3_E_PreconditionFailed                    0x8abfc846u /*  70 VXS3_PreconditionFailed */
#define VXS3_E_Redirect                              0x8abfc847u /*  71 VXS3_Redirect */
#define VXS3_E_RestoreAlreadyInProgress              0x8abfc848u /*  72 VXS3_RestoreAlreadyInProgress */
#define VXS3_E_RequestIsNotMultiPartContent          0x8abfc849u /*  73 VXS3_RequestIsNotMultiPartContent */
#define VXS3_E_RequestTimeout                        0x8abfc84au /*  74 VXS3_RequestTimeout */
#define VXS3_E_RequestTimeTooSkewed                  0x8abfc84bu /*  75 VXS3_RequestTimeTooSkewed */
#define VXS3_E_RequestTorrentOfBucketError           0x8abfc84cu /*  76 VXS3_RequestTorrentOfBucketError */
#define VXS3_E_SignatureDoesNotMatch                 0x8abfc84du /*  77 VXS3_SignatureDoesNotMatch */
#define VXS3_E_ServiceUnavailable                    0x8abfc84eu /*  78 VXS3_ServiceUnavailable */
#define VXS3_E_SlowDown                              0x8abfc84fu /*  79 VXS3_SlowDown */
#define VXS3_E_TemporaryRedirect                     0x8abfc850u /*  80 VXS3_TemporaryRedirect */
#define VXS3_E_TokenRefreshRequired                  0x8abfc851u /*  81 VXS3_TokenRefreshRequired */
#define VXS3_E_TooManyBuckets                        0x8abfc852u /*  82 VXS3_TooManyBuckets */
#define VXS3_E_UnexpectedContent                     0x8abfc853u /*  83 VXS3_UnexpectedContent */
#define VXS3_E_UnresolvableGrantByEmailAddress       0x8abfc854u /*  84 VXS3_UnresolvableGrantByEmailAddress */
#define VXS3_E_UserKeyMustBeSpecified                0x8abfc855u /*  85 VXS3_UserKeyMustBeSpecified */
#define VXS3_E_FILE_NOLENGTH                         0x8abfc856u /*  86 VXS3_FILE_NOLENGTH */
#define VXS3_E_PATH_NOBUCKET                         0x8abfc857u /*  87 VXS3_PATH_NOBUCKET */
#define VXS3_E_SRC_ISDIR                             0x8abfc858u /*  88 VXS3_SRC_ISDIR */
#define VXS3_E_USSTD_TITLE                           0x8abfc859u /*  89 VXS3_USSTD_TITLE */
#define VXS3_E_USEAST_TITLE                          0x8abfc85au /*  90 VXS3_USEAST_TITLE */
#define VXS3_E_USWEST_TITLE                          0x8abfc85bu /*  91 VXS3_USWEST_TITLE */
#define VXS3_E_USWESTCA_TITLE                        0x8abfc85cu /*  92 VXS3_USWESTCA_TITLE */
#define VXS3_E_EUIRELAND_TITLE                       0x8abfc85du /*  93 VXS3_EUIRELAND_TITLE */
#define VXS3_E_EUFRANKFURT_TITLE                     0x8abfc85eu /*  94 VXS3_EUFRANKFURT_TITLE */
#define VXS3_E_APSINGAPORE_TITLE                     0x8abfc85fu /*  95 VXS3_APSINGAPORE_TITLE */
#define VXS3_E_APSYDNEY_TITLE                        0x8abfc860u /*  96 VXS3_APSYDNEY_TITLE */
#define VXS3_E_APTOKYO_TITLE                         0x8abfc861u /*  97 VXS3_APTOKYO_TITLE */
#define VXS3_E_SA_TITLE                              0x8abfc862u /*  98 VXS3_SA_TITLE */
#define VXS3_E_USGOV_TITLE                           0x8abfc863u /*  99 VXS3_USGOV_TITLE */
#define VXS3_E_FIPS_TITLE                            0x8abfc864u /* 100 VXS3_FIPS_TITLE */
#define VXS3_E_UNKNOWN_REGION_TITLE                  0x8abfc865u /* 101 VXS3_UNKNOWN_REGION_TITLE */
#define VXS3_E_PATH_MISSING_ENTITY_PATH              0x8abfc866u /* 102 VXS3_PATH_MISSING_ENTITY_PATH */
#define VXS3_E_PATH_MISSING_OBJECT                   0x8abfc867u /* 103 VXS3_PATH_MISSING_OBJECT */
#define VXS3_E_UNKNOWN_REGION                        0x8abfc868u /* 104 VXS3_UNKNOWN_REGION */
#define VXS3_E_NO_KEY_ID                             0x8abfc869u /* 105 VXS3_NO_KEY_ID */
#define VXS3_E_NO_KEY                                0x8abfc86au /* 106 VXS3_NO_KEY */
#define VXS3_E_LOCATION_MULTIPLE_KEY_IDS             0x8abfc86bu /* 107 VXS3_LOCATION_MULTIPLE_KEY_IDS */
#define VXS3_E_LOCATION_MULTIPLE_KEYS                0x8abfc86cu /* 108 VXS3_LOCATION_MULTIPLE_KEYS */
#define VXS3_E_LOCATION_MULTIPLE_REGIONS             0x8abfc86du /* 109 VXS3_LOCATION_MULTIPLE_REGIONS */
#define VXS3_E_DIRECTORY_NOT_EMPTY                   0x8abfc86eu /* 110 VXS3_DIRECTORY_NOT_EMPTY */
#define VXS3_E_PATH_NOT_DIRECTORY                    0x8abfc86fu /* 111 VXS3_PATH_NOT_DIRECTORY */
#define VXS3_E_NAME_NOT_BLOCK                        0x8abfc870u /* 112 VXS3_NAME_NOT_BLOCK */
#define VXS3_E_NAME_NO_BLOCK_NUMBER                  0x8abfc871u /* 113 VXS3_NAME_NO_BLOCK_NUMBER */
#define VXS3_E_NO_BLOCKS                             0x8abfc872u /* 114 VXS3_NO_BLOCKS */
#define VXS3_E_BLOCK_MISSING                         0x8abfc873u /* 115 VXS3_BLOCK_MISSING */
#define VXS3_E_BLOCK_IS_DIRECTORY                    0x8abfc874u /* 116 VXS3_BLOCK_IS_DIRECTORY */
#define VXS3_E_BAD_BLOCK_NAME                        0x8abfc875u /* 117 VXS3_BAD_BLOCK_NAME */
#define VXS3_E_BLOCK_TOO_SMALL                       0x8abfc876u /* 118 VXS3_BLOCK_TOO_SMALL */
#define VXS3_E_DELETE_FAILED                         0x8abfc877u /* 119 VXS3_DELETE_FAILED */
#define VXS3_E_FILE_NOTFOUND                         0x8abfc878u /* 120 VXS3_FILE_NOTFOUND */
#define VXS3_E_FILE_NOPRIV                           0x8abfc879u /* 121 VXS3_FILE_NOPRIV */
#define VXS3_E_PATH_NOTFOUND                         0x8abfc87au /* 122 VXS3_PATH_NOTFOUND */
#define VXS3_E_AWSCONF_UNKNOWN_PROFILE               0x8abfc87bu /* 123 VXS3_AWSCONF_UNKNOWN_PROFILE */
#define VXS3_E_AWSCONF_READ_FAIL                     0x8abfc87cu /* 124 VXS3_AWSCONF_READ_FAIL */
#define VXS3_E_AWSCONF_NO_SECTION                    0x8abfc87du /* 125 VXS3_AWSCONF_NO_SECTION */
#define VXS3_E_AWSCONF_NO_VALUE                      0x8abfc87eu /* 126 VXS3_AWSCONF_NO_VALUE */
#define VXS3_E_AWSCRED_NO_SECTION                    0x8abfc87fu /* 127 VXS3_AWSCRED_NO_SECTION */
#define VXS3_E_AWSCRED_NO_VALUE                      0x8abfc880u /* 128 VXS3_AWSCRED_NO_VALUE */
#define VXS3_E_AWS_CONF_FAIL                         0x8abfc881u /* 129 VXS3_AWS_CONF_FAIL */
#define VXS3_E_CONF_FAIL                             0x8abfc882u /* 130 VXS3_CONF_FAIL */
#define VXS3_E_NO_USER_HOME                          0x8abfc883u /* 131 VXS3_NO_USER_HOME */
#define VXS3_E_AWSCONF_NOTATPATH                     0x8abfc884u /* 132 VXS3_AWSCONF_NOTATPATH */
#define VXS3_E_CACENTRAL_TITLE                       0x8abfc885u /* 133 VXS3_CACENTRAL_TITLE */
#define VXS3_E_APINDIA_TITLE                         0x8abfc886u /* 134 VXS3_APINDIA_TITLE */
#define VXS3_E_APSEOUL_TITLE                         0x8abfc887u /* 135 VXS3_APSEOUL_TITLE */
#define VXS3_E_CNBEIJING_TITLE                       0x8abfc888u /* 136 VXS3_CNBEIJING_TITLE */
#define VXS3_E_CNNINGXIA_TITLE                       0x8abfc889u /* 137 VXS3_CNNINGXIA_TITLE */
#define VXS3_E_EULONDON_TITLE                        0x8abfc88au /* 138 VXS3_EULONDON_TITLE */
#define VXS3_E_EUPARIS_TITLE                         0x8abfc88bu /* 139 VXS3_EUPARIS_TITLE */
#define VXS3_E_USEAST2_TITLE                         0x8abfc88cu /* 140 VXS3_USEAST2_TITLE */
#define VXS3_E_KMS_NotFoundException                 0x8abfc88du /* 141 VXS3_KMS_NotFoundException */
#define VXS3_E_Encryption_Changed                    0x8abfc88eu /* 142 VXS3_Encryption_Changed */
#define VXS3_E_SSE_NotSupported                      0x8abfc88fu /* 143 VXS3_SSE_NotSupported */
#define VXS3_E_BadObjectEncryptionParameters         0x8abfc890u /* 144 VXS3_BadObjectEncryptionParameters */
#define VXS3_E_Invalid_SOAP_Request                  0x8abfc891u /* 145 VXS3_Invalid_SOAP_Request */

#define VXS3_STATUS_FIRST 0x8abfc801u
#define VXS3_STATUS_LAST  0x8abfc891u

/* ---- types of the modules the library works through ------------------------ */
typedef struct tlspipeInstance tlspipeInstance;   /* tlspipe.h */
typedef struct tlsPipeOptions tlsPipeOptions;     /* tlspipe.h */
typedef struct wbclientInstance wbclientInstance; /* the HTTP client */
typedef struct wbclientConnection wbclientConnection;
typedef struct vxioeInstance vxioeInstance;       /* vxioe.h */

/* ---- the library's records ------------------------------------------------ */
typedef struct vxs3Instance vxs3Instance;
typedef struct vxs3Connection vxs3Connection;
typedef struct vxs3Location vxs3Location;
typedef struct vxs3Endpoint vxs3Endpoint;
typedef struct vxs3ObjectInformation vxs3ObjectInformation;
typedef struct vxs3BucketList vxs3BucketList;
typedef struct vxs3Bucket vxs3Bucket;
typedef struct vxs3BucketEntry vxs3BucketEntry;
typedef struct vxs3ErrorInstance vxs3ErrorInstance;
typedef struct vxs3ACL vxs3ACL;
typedef struct vxs3CopyOptions vxs3CopyOptions;
typedef struct vxs3File vxs3File;
typedef struct vxs3FileParams vxs3FileParams;

#define VXS3_CONNECTION_TYPE  "vxs3Connection"
#define VXS3_LOCATION_TYPE    "vxs3Location"
#define VXS3_OBJECTINFO_TYPE  "vxs3ObjectInformation"
#define VXS3_BUCKETLIST_TYPE  "vxs3BucketList"
#define VXS3_BUCKET_TYPE      "vxs3Bucket"
#define VXS3_BUCKETENTRY_TYPE "vxs3BucketEntry"

/* ---- regions and endpoints -------------------------------------------------- */
/* A region code: 0 to 20 name regions (12 is the test endpoint, reached by
 * its signing name "test"); -1 unknown; -2 "no region given" (a location). */
#define VXS3_REGION_UNKNOWN (-1)
#define VXS3_REGION_NONE    (-2)
#define VXS3_REGION_TEST    12

/* The test endpoint: an S3-compatible server of the deployment, named by the
 * environment variable VXS3_TEST_ENDPOINT as "host[:port]" ("[v6]:port" for
 * an IPv6 literal), 127.0.0.1:9194 when unset.  Always path style. */
#define VXS3_TEST_ENDPOINT_VARIABLE "VXS3_TEST_ENDPOINT"
#define VXS3_TEST_ENDPOINT_DEFAULT  "127.0.0.1:9194"
#define VXS3_TEST_PORT_DEFAULT      9194

/* One endpoint row.  It begins with the HTTP client's endpoint descriptor
 * (host, port, sslRequired, sslAllowed), so a row pointer serves as one.
 * Rows are read-only and live as long as the module is loaded. */
struct vxs3Endpoint {
    const char *host;               /* NUL-terminated */
    uint16_t port;                  /* 0xffff: the scheme's default port */
    uint8_t sslRequired;            /* 1: TLS only */
    uint8_t sslAllowed;             /* 1: TLS offered (every row) */
    int32_t regionCode;
    const char *signingRegion;      /* the region of the credential scope */
    const char *locationConstraint; /* "" for the us-east-1 rows: no bucket configuration */
};

/* ---- the object information (HEAD) ------------------------------------------ */
struct vxs3ObjectInformation {
    vxObjectHeader header;          /* "vxs3ObjectInformation"; pool = the connection's */
    char *lastModified;             /* Last-Modified as sent, or none */
    char *contentType;              /* Content-Type, or none */
    char *etag;                     /* ETag as sent (quotes included), or none */
    uint8_t hasLength;              /* 1 when the reply carried Content-Length */
    uint8_t reserved0[7];
    uint64_t length;                /* Content-Length; 0 when absent */
    double lastModifiedTime;        /* framework datetime of Last-Modified; 0 when absent */
};

/* ---- listing records ------------------------------------------------------- */
/* Each begins with the object header (its last field the record's pool) and
 * releases its members when destroyed. */
struct vxs3BucketList {
    vxObjectHeader header;          /* "vxs3BucketList" */
    vxArrayObject *buckets;         /* of vxs3Bucket; none when the reply had no Buckets */
    VXU8String *ownerName;          /* Owner/DisplayName, or none */
    VXU8String *ownerId;            /* Owner/ID, or none */
};

struct vxs3Bucket {
    vxObjectHeader header;          /* "vxs3Bucket" */
    VXU8String *name;
    VXU8String *creationDate;       /* as sent */
    double creationTime;            /* framework datetime */
};

#define VXS3_STORAGE_STANDARD 0
#define VXS3_STORAGE_REDUCED  1     /* "REDUCED_REDUNDANCY" */
#define VXS3_STORAGE_GLACIER  2     /* "GLACIER" */

struct vxs3BucketEntry {
    vxObjectHeader header;          /* "vxs3BucketEntry" */
    VXU8String *key;                /* Key, or the Prefix of a common prefix (ends "/") */
    VXU8String *lastModified;       /* as sent; empty for a common prefix */
    VXU8String *etag;               /* as sent; empty for a common prefix */
    uint64_t size;
    int32_t storageClass;           /* VXS3_STORAGE_* */
    int32_t reserved0;
    VXU8String *ownerId;            /* empty for a common prefix */
    VXU8String *ownerName;          /* empty for a common prefix */
    double lastModifiedTime;        /* framework datetime; 0 for a common prefix */
};

/* ---- server-side copy options ------------------------------------------------- */
/* Caller-owned options of vxs3CopyObject / vxs3CopyEncryptedObject. */
struct vxs3CopyOptions {
    uint8_t replaceMetadata;        /* 1: the copy gets metadata (REPLACE); else COPY */
    uint8_t reserved0[7];
    vxDictionaryObject *metadata;   /* user metadata, read only with replaceMetadata 1 */
    const char *websiteRedirect;    /* x-amz-website-redirect-location, or none */
    uint8_t reducedRedundancy;      /* non-zero: REDUCED_REDUNDANCY, else STANDARD */
    uint8_t reserved1[3];
    int32_t aclCode;                /* canned ACL 0..6, or 7 (VXS3_ACL_GRANTS) for grants */
    vxs3ACL *grants;                /* used with aclCode 7 */
};

/* ---- the S3 file reader ------------------------------------------------------ */
#define VXS3_FILE_TYPE "vxs3File"
#define VXS3_FILE_DEFAULT_CACHE 4000u

/* Filled by the caller, read once by vxs3FileCreate. */
struct vxs3FileParams {
    uint8_t useSSL;                 /* the connection an open by path makes uses TLS */
    uint8_t reserved0[7];
    tlsPipeOptions *tlsOptions;     /* cloned for that connection, or none */
    uint8_t useCache;               /* 1: the read-ahead cache */
    uint8_t reserved1[7];
    uint64_t cacheSize;             /* bytes; 0: VXS3_FILE_DEFAULT_CACHE */
    void *keyObject;                /* customer key (VXData or VXU8String), or none */
    const char *algorithm;          /* or none */
    const char *kmsKeyId;           /* or none */
    const char *kmsContext;         /* or none */
};

typedef vxStatus (*vxs3FileOpenPathFn)(vxs3File *file, const char *path);
typedef vxStatus (*vxs3FileOpenFn)(vxs3File *file, const char *bucket, const char *key);
typedef void (*vxs3FileCloseFn)(vxs3File *file);
typedef vxStatus (*vxs3FileReadFn)(vxs3File *file, void *buffer, uint64_t *count);
typedef vxStatus (*vxs3FileTellFn)(vxs3File *file, uint64_t *position);
typedef vxStatus (*vxs3FileSeekFn)(vxs3File *file, uint64_t position);
typedef vxStatus (*vxs3FileSeekRelativeFn)(vxs3File *file, uint64_t distance, uint8_t backward);

/* Read-only, file-like access to one object.  Made by the instance's
 * vxs3FileCreate; released through its header.  The open learns the
 * object's size, ETag and the bucket's acceleration state once: every range
 * read of that open is one ranged GET sent with "If-Match" (the open's
 * ETag), so a file never mixes bytes of two versions of its object; a
 * changed object answers VXS3_E_PreconditionFailed.  While cacheLength is
 * not 0, cache holds cacheLength bytes of the open object from cacheStart. */
struct vxs3File {
    vxObjectHeader header;          /* "vxs3File"; instance vxs3 */
    uint8_t cacheOn;
    uint8_t reserved0[7];
    uint64_t cacheStart;
    uint64_t cacheSize;
    uint64_t cacheLength;
    uint8_t *cache;                 /* cacheSize bytes from the file's pool */
    uint8_t connectionGiven;
    uint8_t reserved1[7];
    vxs3Connection *connection;     /* a clone of the given one, or the open's own */
    tlsPipeOptions *tlsOptions;     /* clone of the parameter's (without a given connection) */
    uint8_t useSSL;
    uint8_t reserved2[7];
    VXU8String *bucket;             /* of the open object */
    VXU8String *key;                /* path of the open object */
    uint8_t isOpen;
    uint8_t sizeKnown;              /* the HEAD reply carried a length */
    uint8_t reserved3[6];
    uint64_t size;                  /* 0 while sizeKnown is 0 */
    uint64_t position;              /* offset of the next byte to read */
    vxs3FileOpenPathFn vxs3FileOpenPath;
    vxs3FileOpenFn vxs3FileOpen;
    vxs3FileCloseFn vxs3FileClose;
    vxs3FileReadFn vxs3FileRead;
    vxs3FileTellFn vxs3FileTell;
    vxs3FileSeekFn vxs3FileSeek;
    vxs3FileSeekRelativeFn vxs3FileSeekRelative;
    void *keyObject;                /* with a reference of its own, or none */
    VXU8String *algorithm;          /* copies of the parameter texts, or none */
    VXU8String *kmsKeyId;
    VXU8String *kmsContext;
    /* What the open learned, kept for its range reads. */
    VXU8String *etag;               /* sent as If-Match; none when the HEAD gave none */
    wbclientConnection *accelerated; /* the bucket's accelerate endpoint, or none */
    VXU8String *acceleratedPath;    /* the key as named there (with accelerated) */
    uint8_t acceleratedNamesBucket; /* 1: the accelerate host names the bucket */
    uint8_t reserved4[7];
    uint64_t requests;              /* range requests sent since the open */
    vxs3Instance *instance;         /* the library instance that made the file */
};

/* ---- connection operations ---------------------------------------------------- */
/* The first argument is the connection.  Paths are object paths within the
 * bucket and begin with "/".  Key objects of the encrypted forms are a VXData
 * or a VXU8String holding the customer key's bytes (none: no customer key). */
typedef vxStatus (*vxs3ConnectionCloseFn)(vxs3Connection *conn);
typedef vxStatus (*vxs3ConnectionCloneFn)(vxmkPool *pool, vxs3Connection *source,
                                          vxs3Connection **out);
typedef vxStatus (*vxs3BuildRequestHeadersFn)(vxs3Connection *conn, const char *method,
                                              const char *path, const char *bucket,
                                              const char *query, const char *iso8601Date,
                                              const char *amzDate);
typedef vxStatus (*vxs3GetUserBucketsFn)(vxs3Connection *conn, wbclientConnection *http,
                                         vxs3BucketList **out);
typedef vxStatus (*vxs3GetBucketContentsFn)(vxs3Connection *conn, const char *bucket,
                                            const char *path, vxArrayObject **entries);
typedef vxStatus (*vxs3GetObjectInformationFn)(vxs3Connection *conn, const char *bucket,
                                               const char *path, vxs3ObjectInformation **out);
typedef vxStatus (*vxs3GetObjectFn)(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                                    const char *path, void **data, uint64_t *length);
typedef vxStatus (*vxs3PutObjectFn)(vxs3Connection *conn, const char *bucket, const char *path,
                                    int32_t acl, vxs3ACL *grants, vxDictionaryObject *metadata,
                                    const char *redirect, uint8_t reducedRedundancy,
                                    const uint8_t *data, uint64_t length);
typedef vxStatus (*vxs3DeleteObjectFn)(vxs3Connection *conn, const char *bucket,
                                       const char *path, const char *mfa,
                                       const char *versionId, uint8_t *deleteMarker);
typedef vxStatus (*vxs3PutFileFn)(vxs3Connection *conn, const char *localPath, int32_t acl,
                                  vxs3ACL *grants, vxDictionaryObject *metadata,
                                  const char *redirect, uint8_t reducedRedundancy,
                                  const char *bucket, const char *path);
typedef vxStatus (*vxs3GetFileFn)(vxs3Connection *conn, const char *bucket, const char *path,
                                  const char *localPath);
typedef vxStatus (*vxs3PathIsDirectoryFn)(vxs3Connection *conn, const char *bucket,
                                          const char *path, uint8_t *isDirectory);
typedef vxStatus (*vxs3CreateBucketFn)(vxs3Connection *conn, const char *name, int32_t acl,
                                       vxs3ACL *grants);
typedef vxStatus (*vxs3DeleteBucketFn)(vxs3Connection *conn, const char *name);
typedef vxStatus (*vxs3CreateDirectoryFn)(vxs3Connection *conn, const char *bucket,
                                          const char *path, int32_t acl, vxs3ACL *grants,
                                          vxDictionaryObject *metadata,
                                          uint8_t reducedRedundancy);
typedef vxStatus (*vxs3DeleteDirectoryFn)(vxs3Connection *conn, const char *bucket,
                                          const char *path, const char *mfa,
                                          uint8_t *deleteMarker, uint8_t recursive,
                                          vxArrayObject **failed);
typedef vxStatus (*vxs3GetObjectRangeFn)(vxs3Connection *conn, const char *bucket,
                                         const char *path, uint8_t *buffer, uint64_t offset,
                                         uint64_t length, uint64_t *got);
typedef vxStatus (*vxs3MergeBlocksFn)(vxs3Connection *conn, const char *bucket,
                                      const char *blockDirectory, const char *destination,
                                      int32_t acl, vxs3ACL *grants,
                                      vxDictionaryObject *metadata, uint8_t reducedRedundancy);
typedef vxStatus (*vxs3CopyObjectFn)(vxs3Connection *conn, const char *sourceBucket,
                                     const char *sourcePath, const char *destinationBucket,
                                     const char *destinationPath,
                                     const vxs3CopyOptions *options);
typedef vxStatus (*vxs3GetBucketAccelerateFn)(vxs3Connection *conn, const char *bucket,
                                              int32_t *state);
typedef vxStatus (*vxs3SetBucketAccelerateFn)(vxs3Connection *conn, const char *bucket,
                                              int32_t state);
typedef vxStatus (*vxs3GetEncryptedObjectFn)(vxs3Connection *conn, vxmkPool *pool,
                                             const char *bucket, const char *path, void *key,
                                             const char *algorithm, const char *kmsKeyId,
                                             const char *kmsContext, void **data,
                                             uint64_t *length);
typedef vxStatus (*vxs3GetEncryptedObjectRangeFn)(vxs3Connection *conn, const char *bucket,
                                                  const char *path, uint8_t *buffer,
                                                  uint64_t offset, uint64_t length, void *key,
                                                  const char *algorithm, const char *kmsKeyId,
                                                  const char *kmsContext, uint64_t *got);
typedef vxStatus (*vxs3PutEncryptedObjectFn)(vxs3Connection *conn, const char *bucket,
                                             const char *path, int32_t acl, vxs3ACL *grants,
                                             vxDictionaryObject *metadata, const char *redirect,
                                             uint8_t reducedRedundancy, void *key,
                                             const char *algorithm, const char *kmsKeyId,
                                             const char *kmsContext, const uint8_t *data,
                                             uint64_t length);
typedef vxStatus (*vxs3GetEncryptedFileFn)(vxs3Connection *conn, const char *bucket,
                                           const char *path, const char *localPath, void *key,
                                           const char *algorithm, const char *kmsKeyId,
                                           const char *kmsContext);
typedef vxStatus (*vxs3PutEncryptedFileFn)(vxs3Connection *conn, const char *localPath,
                                           int32_t acl, vxs3ACL *grants,
                                           vxDictionaryObject *metadata, const char *redirect,
                                           uint8_t reducedRedundancy, const char *bucket,
                                           const char *path, void *key, const char *algorithm,
                                           const char *kmsKeyId, const char *kmsContext);
typedef vxStatus (*vxs3MergeEncryptedBlocksFn)(vxs3Connection *conn, const char *bucket,
                                               const char *blockDirectory,
                                               const char *destination, int32_t acl,
                                               vxs3ACL *grants, vxDictionaryObject *metadata,
                                               uint8_t reducedRedundancy, void *key,
                                               const char *algorithm, const char *kmsKeyId,
                                               const char *kmsContext);
typedef vxStatus (*vxs3CopyEncryptedObjectFn)(
    vxs3Connection *conn, const char *sourceBucket, const char *sourcePath, void *sourceKey,
    const char *sourceAlgorithm, const char *sourceKmsKeyId, const char *sourceKmsContext,
    const char *destinationBucket, const char *destinationPath, void *destinationKey,
    const char *destinationAlgorithm, const char *destinationKmsKeyId,
    const char *destinationKmsContext, const vxs3CopyOptions *options);
typedef vxStatus (*vxs3GetEncryptedObjectInformationFn)(vxs3Connection *conn,
                                                        const char *bucket, const char *path,
                                                        void *key, const char *algorithm,
                                                        const char *kmsKeyId,
                                                        const char *kmsContext,
                                                        vxs3ObjectInformation **out);

/* ---- the connection ---------------------------------------------------------- */
/* One authenticated channel to the endpoint of one region.  Made by the
 * instance's vxs3ConnectionCreate or by vxs3ConnectionClone; released through
 * its header (the last release destroys the HTTP connection and the texts).
 *
 * The HTTP connection opens and closes many times in a connection's life.
 * Before each try of a request it is reopened when it was never opened or
 * was closed, when it has served 90 requests since its last open, or when it
 * has been idle 18 seconds or more; the HTTP connection's own state,
 * requestCount and lastActivity carry what that rule reads. */
#define VXS3_REOPEN_AFTER_REQUESTS 90
#define VXS3_REOPEN_AFTER_IDLE     18.0  /* seconds */
#define VXS3_REQUEST_TRIES         3

#define VXS3_DEFAULT_THREADS       10
#define VXS3_DEFAULT_MIN_PART      0x500000u  /* 5 MiB */

struct vxs3Connection {
    vxObjectHeader header;          /* "vxs3Connection"; destroy vxs3ConnectionDestroy */
    vxs3Instance *instance;         /* the owning library instance (not a reference) */
    VXU8String *keyId;              /* access key id */
    VXU8String *secret;             /* secret access key: never logged */
    const vxs3Endpoint *endpoint;   /* the region's endpoint row */
    wbclientConnection *httpConnection; /* owned */
    uint32_t openStatus;            /* written by the HTTP client's open */
    uint8_t parallelGet;            /* 1 after creation, 0 in a clone */
    uint8_t parallelPut;            /* 1 after creation, 0 in a clone */
    uint8_t accelerateUnsupported;  /* 1: the endpoint answered an acceleration query with
                                     * something other than a configuration (it has no
                                     * acceleration): transfers stop asking */
    uint8_t reserved0[1];
    int32_t getThreads;             /* 10 after creation, copied by a clone */
    int32_t putThreads;             /* 10 after creation, 0 in a clone */
    uint64_t minPartSize;           /* 5 MiB after creation, copied by a clone */
    VXU8String *lastErrorText;      /* text of the last error reply, or none */

    vxs3ConnectionCloseFn vxs3ConnectionClose;                 /*  1 */
    vxs3ConnectionCloneFn vxs3ConnectionClone;                 /*  2 */
    vxs3BuildRequestHeadersFn vxs3BuildRequestHeaders;         /*  3 */
    vxs3GetUserBucketsFn vxs3GetUserBuckets;                   /*  4 */
    vxs3GetBucketContentsFn vxs3GetBucketContents;             /*  5 */
    vxs3GetObjectInformationFn vxs3GetObjectInformation;       /*  6 */
    vxs3GetObjectFn vxs3GetObject;                             /*  7 */
    vxs3PutObjectFn vxs3PutObject;                             /*  8 */
    vxs3DeleteObjectFn vxs3DeleteObject;                       /*  9 */
    vxs3PutFileFn vxs3PutFile;                                 /* 10 */
    vxs3GetFileFn vxs3GetFile;                                 /* 11 */
    vxs3PathIsDirectoryFn vxs3PathIsDirectory;                 /* 12 */
    vxs3CreateBucketFn vxs3CreateBucket;                       /* 13 */
    vxs3DeleteBucketFn vxs3DeleteBucket;                       /* 14 */
    vxs3CreateDirectoryFn vxs3CreateDirectory;                 /* 15 */
    vxs3DeleteDirectoryFn vxs3DeleteDirectory;                 /* 16 */
    vxs3GetObjectRangeFn vxs3GetObjectRange;                   /* 17 */
    vxs3MergeBlocksFn vxs3MergeBlocks;                         /* 18 */
    vxs3CopyObjectFn vxs3CopyObject;                           /* 19 */

    VXU8String *sessionToken;       /* sent as x-amz-security-token, or none: never logged */

    vxs3GetBucketAccelerateFn vxs3GetBucketAccelerate;         /* 20 */
    vxs3SetBucketAccelerateFn vxs3SetBucketAccelerate;         /* 21 */

    VXU8String *requestPath;        /* percent-encoded path of the last prepared request */

    vxs3GetEncryptedObjectFn vxs3GetEncryptedObject;           /* 22 */
    vxs3GetEncryptedObjectRangeFn vxs3GetEncryptedObjectRange; /* 23 */
    vxs3PutEncryptedObjectFn vxs3PutEncryptedObject;           /* 24 */
    vxs3GetEncryptedFileFn vxs3GetEncryptedFile;               /* 25 */
    vxs3PutEncryptedFileFn vxs3PutEncryptedFile;               /* 26 */
    vxs3MergeEncryptedBlocksFn vxs3MergeEncryptedBlocks;       /* 27 */
    vxs3CopyEncryptedObjectFn vxs3CopyEncryptedObject;         /* 28 */
    vxs3GetEncryptedObjectInformationFn vxs3GetEncryptedObjectInformation; /* 29 */

    /* The query of the last prepared request as it was signed (name=value
     * pairs sorted and strictly encoded), or none when it had no query: send
     * exactly this text after the "?" of the request line. */
    VXU8String *requestQuery;
};

/* ---- the location ------------------------------------------------------------- */
/* A parsed S3 path "id:secret@region:/bucketname/path/path/file": every part
 * but the bucket is optional.  Credentials are the text before the first "@"
 * only when that text neither begins with "/" nor holds ":/" (so an "@"
 * inside a bucket path or key stays there); key id and secret split at its
 * first ":".  The region ends at the first ":" after the credentials.  The
 * rest is a bucket name alone, or "/" bucket ["/" path].  Empty path
 * segments vanish; a trailing "/" stays. */
typedef vxStatus (*vxs3LocationSetDefaultsFn)(vxs3Location *loc, const char *keyId,
                                              const char *secret, const char *sessionToken,
                                              const char *region);
typedef vxStatus (*vxs3LocationConnectFn)(vxs3Location *loc, uint8_t useSSL,
                                          tlsPipeOptions *options, vxs3Connection **out);
typedef vxStatus (*vxs3LocationFormatFn)(vxs3Location *loc, vxmkPool *pool,
                                         uint8_t withCredentials, VXU8String **out);

struct vxs3Location {
    vxObjectHeader header;          /* "vxs3Location"; destroy vxs3LocationDestroy */
    vxs3Instance *instance;
    VXU8String *keyId;              /* or none */
    VXU8String *secret;             /* or none: never logged, masked by the format */
    VXU8String *regionText;         /* the region as written, or none */
    int32_t regionCode;             /* -2 none given, -1 unknown text, else the code */
    int32_t reserved0;
    VXU8String *bucket;             /* or none */
    VXU8String *path;               /* the object path, beginning "/", or none */
    /* Fills what is missing: key id, secret, region (a missing region with
     * none given makes the code -1), session token. */
    vxs3LocationSetDefaultsFn vxs3LocationSetDefaults;
    /* Creates the connection for the location's region and credentials:
     * 0x8abfc868 for an unknown region, 0x8abfc869 without key id,
     * 0x8abfc86a without secret; SSL options are passed only with useSSL. */
    vxs3LocationConnectFn vxs3LocationConnect;
    /* [keyId[":" mask]"@"]region":/"bucket[path]; the secret is never written. */
    vxs3LocationFormatFn vxs3LocationFormat;
    VXU8String *sessionToken;       /* or none: never logged */
};

/* The mask vxs3LocationFormat writes in place of a secret. */
#define VXS3_SECRET_MASK "********"

/* ---- the instance ---------------------------------------------------------------- */
typedef vxs3Connection *(*vxs3ConnectionCreateFn)(vxs3Instance *inst, vxmkPool *pool,
                                                  uint8_t useSSL, tlsPipeOptions *options,
                                                  int32_t regionCode, const char *keyId,
                                                  const char *secret,
                                                  const char *sessionToken,
                                                  vxStatus *status);
typedef vxs3ACL *(*vxs3ACLCreateFn)(vxs3Instance *inst, vxmkPool *pool, vxStatus *status);
typedef vxStatus (*vxs3ValidBucketNameFn)(vxs3Instance *inst, const char *name,
                                          uint8_t *valid);
typedef int32_t (*vxs3RegionCodeFn)(const VXU8String *region);
typedef int32_t (*vxs3RegionCodeFromTextFn)(vxstringInstance *strings, const char *text,
                                            uint64_t length);
typedef const char *(*vxs3RegionIdFn)(int32_t regionCode, uint64_t *length);
typedef vxStatus (*vxs3RegionTitleFn)(vxstringInstance *strings, vxmkPool *pool,
                                      vxmkLocale *locale, int32_t regionCode,
                                      VXU8String **title);
typedef vxStatus (*vxs3LocationCreateFn)(vxs3Instance *inst, vxmkPool *pool, const char *path,
                                         vxs3Location **out);
typedef vxStatus (*vxs3LocationCreateFromPartsFn)(vxs3Instance *inst, vxmkPool *pool,
                                                  const char *keyId, const char *secret,
                                                  const char *ignored, int32_t regionCode,
                                                  const char *path, vxs3Location **out);
typedef vxStatus (*vxs3ReadConfigFn)(vxs3Instance *inst, vxmkPool *pool, const char *confPath,
                                     const char *awsConfigPath, const char *profile,
                                     uint8_t *ssl, VXU8String **keyId, VXU8String **secret,
                                     VXU8String **sessionToken, VXU8String **region,
                                     vxStatus *detail, int32_t *line);
typedef const char *(*vxs3RegionEndpointNameFn)(int32_t regionCode, uint64_t *length);
typedef vxStatus (*vxs3ConfigPathFn)(vxs3Instance *inst, vxmkPool *pool, VXU8String **path);
typedef vxStatus (*vxs3FileCreateFn)(vxs3Instance *inst, vxmkPool *pool, vxs3Connection *conn,
                                     const vxs3FileParams *params, vxs3File **out);

struct vxs3Instance {
    vxmkModuleHeader header;        /* magic, release (kernel's), versions, destroy, pool */

    /* The modules loaded at start (owned; released by destroy). */
    tlspipeInstance *tlspipe;
    vxstringInstance *vxstring;
    vxeavlInstance *vxeavl;
    vxexmlInstance *vxexml;
    wbclientInstance *wbclient;
    vxarrayInstance *vxarray;
    vxdictionaryInstance *vxdictionary;
    VXInstance *instanceInterface;  /* from vxstring; not owned */
    vxioeInstance *vxioe;           /* owned */

    vxmkLogger *logger;             /* "App.vx.s3" */
    uint8_t showAuth;               /* set by a front end; changes nothing written */
    uint8_t showParallel;           /* set by a front end: parallel progress lines */
    uint8_t reserved0[6];

    vxs3ConnectionCreateFn vxs3ConnectionCreate;               /*  1 */
    vxs3ACLCreateFn vxs3ACLCreate;                             /*  2 */
    vxs3ValidBucketNameFn vxs3ValidBucketName;                 /*  3 */
    vxs3RegionCodeFn vxs3RegionCode;                           /*  4 */
    vxs3RegionCodeFromTextFn vxs3RegionCodeFromText;           /*  5 */
    vxs3RegionIdFn vxs3RegionId;                               /*  6 */
    vxs3RegionTitleFn vxs3RegionTitle;                         /*  7 */
    vxs3LocationCreateFn vxs3LocationCreate;                   /*  8 */
    vxs3LocationCreateFromPartsFn vxs3LocationCreateFromParts; /*  9 */
    vxs3ReadConfigFn vxs3ReadConfig;                           /* 10 */
    vxs3RegionEndpointNameFn vxs3RegionEndpointName;           /* 11 */
    vxs3ConfigPathFn vxs3ConfigPath;                           /* 12 */
    vxs3FileCreateFn vxs3FileCreate;                           /* 13 */
};

#define VXS3_INTERFACE_MAJOR 2
#define VXS3_INTERFACE_MINOR 0
#define VXS3_INTERFACE_PATCH 0

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(offsetof(vxs3Endpoint, port) == 8, "endpoint: port after the host");
static_assert(offsetof(vxs3Endpoint, sslRequired) == 10, "endpoint: ssl bytes after the port");
static_assert(offsetof(vxs3Endpoint, regionCode) == 12, "endpoint: code after the ssl bytes");
static_assert(offsetof(vxs3Connection, instance) == sizeof(vxObjectHeader),
              "connection: instance after the header");
static_assert(offsetof(vxs3Connection, vxs3ConnectionClose) ==
                  offsetof(vxs3Connection, lastErrorText) + 8,
              "connection: first slots after the last error text");
static_assert(offsetof(vxs3Connection, sessionToken) ==
                  offsetof(vxs3Connection, vxs3ConnectionClose) + 19 * 8,
              "connection: session token after slot 19");
static_assert(offsetof(vxs3Connection, requestPath) ==
                  offsetof(vxs3Connection, sessionToken) + 3 * 8,
              "connection: request path after slot 21");
static_assert(offsetof(vxs3Connection, requestQuery) ==
                  offsetof(vxs3Connection, requestPath) + 9 * 8,
              "connection: eight slots after the request path");
static_assert(sizeof(vxs3Connection) == offsetof(vxs3Connection, requestQuery) + 8,
              "connection: the signed query last");
static_assert(offsetof(vxs3Location, instance) == sizeof(vxObjectHeader),
              "location: instance after the header");
static_assert(offsetof(vxs3Instance, tlspipe) == sizeof(vxmkModuleHeader),
              "instance: loaded modules after the header");
static_assert(offsetof(vxs3Instance, vxs3ConnectionCreate) ==
                  offsetof(vxs3Instance, logger) + 16,
              "instance: slots after the flags");
static_assert(sizeof(vxs3Instance) == offsetof(vxs3Instance, vxs3ConnectionCreate) + 13 * 8,
              "instance: thirteen slots");
#endif

/* The ACL record (vxs3ACL) and the canned ACL codes. */
#include "vxs3acl.h"

#endif /* VXS3_H */
