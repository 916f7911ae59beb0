/*
 * vxs3accel.h - transfer acceleration as the transfers use it: the HTTP
 * connection on a bucket's accelerate endpoint, and the rule by which a
 * transfer moves to it (vxs3accel.cpp).
 */
#ifndef VXS3_ACCEL_H
#define VXS3_ACCEL_H

#include <string>

#include "vxs3comm.h"

namespace vxs3accel {

/* A new HTTP connection from pool for the bucket's accelerate endpoint: the
 * bucket name and the accelerate suffix on the port and TLS settings of the
 * connection's endpoint, with the TLS options and proxies of the connection's
 * own HTTP connection.  On the test endpoint the host and port stay those of
 * the endpoint. */
vxStatus createAccelerateConnection(vxs3Connection *conn, vxmkPool *pool, const char *bucket,
                                    wbclientConnection **out);

/* The rule of every single-request transfer: asks the bucket's acceleration
 * state; when it is Enabled, *accel = a new accelerate connection (the caller
 * releases it), else none.  A failed query counts as not enabled (its error
 * text is dropped); a failure to make the accelerate connection is returned.
 * Once the endpoint has shown it has no acceleration at all (it answered the
 * query with another document, or 501), the connection stops asking
 * (conn->accelerateUnsupported). */
vxStatus transferConnection(vxs3Connection *conn, const char *bucket, wbclientConnection **accel);

/* Bucket and path of a request sent on an accelerate connection.  The key
 * is never changed (a key that begins with the bucket's name stays whole).
 * On the test endpoint, which is always addressed path style, the bucket
 * becomes the first segment of the path and *bucketOut none; elsewhere the
 * accelerate host names the bucket. */
void acceleratedTarget(vxs3Connection *conn, const char *bucket, const char *path,
                       std::string &pathOut, const char **bucketOut);

/* Where a transfer goes: the connection's own HTTP connection (http none),
 * or the bucket's accelerate endpoint (http owned, released with the
 * target), with the bucket and path to name there. */
struct Target {
    wbclientConnection *http = nullptr;
    std::string path;
    const char *bucket = nullptr;

    Target() = default;
    Target(const Target &) = delete;
    Target &operator=(const Target &) = delete;
    ~Target() {
        if (http) vxObjectRelease(http);
    }

    /* Points a request of the connection at this target (the target
     * outlives the request). */
    void aim(vxs3Connection *conn, const char *method, vxs3comm::Request &r) const {
        r.conn = conn;
        r.http = http;
        r.method = method;
        r.bucket = bucket;
        r.path = path.c_str();
    }
};

/* transferConnection, then acceleratedTarget when it gave a connection. */
vxStatus chooseTarget(vxs3Connection *conn, const char *bucket, const char *path, Target &t);

}  // namespace vxs3accel

#endif /* VXS3_ACCEL_H */
