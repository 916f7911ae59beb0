// Message group 1055.  Numbers 1 to 25 are also the texts of the statement
// results (result n is message n + 1).  The inserts each text takes are the
// ones the procedure passes with that number.
#include "messages.h"

namespace vxhost {
namespace {

// Short names to keep the table readable. The level picks the word that writeLog puts before the
// text, so the texts themselves carry no "ERROR: " or "NOTE: ".
constexpr Level E = Level::Error, W = Level::Warning, N = Level::Note;

// The texts are printf formats for issueMessage, so a change to a conversion needs the same change
// where the procedure passes the insert: %s takes a C string, %d an int and %llu an unsigned long
// long. A literal percent sign has to be written as %%. The numbers have gaps, so a position says
// nothing about a number: message 40 stands at index 25, right after 1 to 25. Statement result 11,
// for example, has the text of message 12.
const Message kMessages[] = {
    {1, N, "The statement succeeded."},
    {2, E, "The statement failed."},
    {3, E, "The statement failed."},
    {4, E, "Out of memory or system resources."},
    {5, E, "The statement failed: see the message above."},
    {6, E, "The statement failed."},
    {7, E, "The statement failed."},
    {8, E, "The statement failed."},
    {9, E, "The statement failed."},
    {10, E, "The statement failed."},
    {11, E, "The statement failed."},
    {12, E, "The S3 request failed."},
    {13, E, "The statement failed."},
    {14, E, "The statement failed."},
    {15, E, "The S3 path names a directory. Use GETDIR instead."},
    {16, E, "A local directory could not be created."},
    {17, E, "The statement failed."},
    {18, E, "The statement failed."},
    {19, E, "The statement failed."},
    {20, E, "The statement failed."},
    {21, E, "The statement failed."},
    {22, E, "The statement failed."},
    {23, E, "The statement failed."},
    {24, E, "The statement failed."},
    {25, E, "The statement failed for a reason that has no text."},
    {40, N, "Owner: %s (ID %s)"},
    {41, N, "%s  created %s"},
    {42, E, "Could not list the buckets."},
    {43, E, "Could not list the directory."},
    {44, N, "The directory is empty."},
    {50, E, "The S3 path gives no file name for the local file."},
    {51, E, "The S3 path names a directory. Use GETDIR instead."},
    {52, E, "Could not get the object."},
    {53, E, "Could not list a directory of the transfer."},
    {54, E, "Could not create the local directory %s."},
    {55, E, "Could not get the object %s."},
    {56, N, "Copying the S3 directory %s to %s."},
    {57, E, "The S3 path does not name an object."},
    {58, E, "The S3 path does not name a bucket."},
    {59, E, "GETDIR needs a bucket; the root of the service holds only buckets."},
    {71, E, "The local path is a directory. Use PUTDIR instead."},
    {72, E, "Could not put the object."},
    {73, N, "Uploading %s to /%s%s."},
    {74, E, "Could not upload %s to /%s%s."},
    {75, N, "Copying the local directory %s to /%s%s."},
    {80, E, "The bucket name %s is not valid."},
    {91, N, "Information for %s:"},
    {92, N, "    Location:      %s:/%s%s"},
    {93, N, "    Region:        %s"},
    {94, N, "    Region:        %s (%s)"},
    {95, N, "    Last modified: %s"},
    {96, N, "    ETag:          %s"},
    {97, N, "    Size:          %llu"},
    {100, E, "The S3 path does not name a directory."},
    {101, N, "Created the directory /%s%s."},
    {102, E, "Could not create the directory marker /%s%s."},
    {110, E, "Could not delete the directory /%s%s."},
    {111, N, "Deleted the directory /%s%s."},
    {120, E, "The S3 path does not name an object to delete."},
    {121, E, "Could not delete /%s%s."},
    {122, N, "Deleted /%s%s."},
    {130, E, "The source of COPY does not name an object."},
    {131, E, "The destination of COPY does not name an object."},
    {132, E, "Could not copy the object."},
    {142, E, "No key id: give KEYID= on the PROC BKT line or keyId in the configuration."},
    {143, E, "No secret key: give SECRET= on the PROC BKT line or secret in the configuration."},
    {144, E, "No region: give REGION= on the PROC BKT line or region in the configuration."},
    {145, W, "%s is not a statement of PROC BKT; it is ignored."},
    {146, E, "The statement lacks a value it requires (or the value is empty)."},
    {147, E, "Could not read the configuration."},
    {148, E, "Could not read the configuration file: line %d is not valid."},
    {149, E, "The AWS configuration file has no section for the profile (line %d)."},
    {150, E, "The AWS configuration file lacks a value (line %d)."},
    {151, E, "The AWS credentials file has no section for the profile (line %d)."},
    {152, E, "The AWS credentials file lacks a value (line %d)."},
    {153, E, "Could not read the AWS configuration."},
    {160, N, "Transfer acceleration is enabled for %s."},
    {161, N, "Transfer acceleration is not enabled for %s."},
    {162, N, "Transfer acceleration was enabled for %s."},
    {163, N, "Transfer acceleration was suspended for %s."},
};

}  // namespace

// Searches from the top, so a number entered twice would give the first text, and new entries may
// go anywhere in the table. The result points into the constant table: it stays valid for the
// whole run and must not be freed.
const Message *bktMessage(int32_t number) {
    for (const Message &m : kMessages)
        if (m.number == number) return &m;
    // A number in one of the gaps, such as 30, ends here. Callers have to test for null:
    // issueMessage then logs that the number has no text, and messageText returns 0 and leaves the
    // buffer alone.
    return nullptr;
}

}  // namespace vxhost
