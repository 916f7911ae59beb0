// boto3 as an independent peer on the same S3 server as the code under test:
// one s3peer.py process (started at the first call, kept for the object's
// life) answering requests of the form [COMMAND, ARGS...] with result lines
// and a status.  The commands and their result lines are listed in
// s3peer.py.
#pragma once

#include <string>
#include <vector>

#include "vxchild.h"

namespace vxtest {

class S3Peer {
public:
    struct Reply {
        int status = -1;  // 0 done, 2 unknown command, 3 service error, 4 other
                          // failure, -1 no answer within the time
        std::vector<std::string> lines;
        // The first line ("" without).
        std::string line() const;
        // Every line, each ended by "\n".
        std::string text() const;
    };

    S3Peer() = default;
    S3Peer(const std::string &endpoint, const std::string &key, const std::string &secret) {
        use(endpoint, key, secret);
    }
    // The server and keys of the next requests (a running peer is ended).
    void use(const std::string &endpoint, const std::string &key, const std::string &secret);

    // One request: the arguments as JSON strings, then optionsJson (a JSON
    // object) as they stand when given.
    Reply call(const std::vector<std::string> &args, const std::string &optionsJson = {});
    // The first result line of a request ("" without).
    std::string one(const std::vector<std::string> &args, const std::string &optionsJson = {}) {
        return call(args, optionsJson).line();
    }

private:
    std::string endpoint_, key_, secret_;
    Child child_;
    std::string pending_;
};

// A JSON string literal of the bytes (control characters escaped).
std::string jsonString(const std::string &s);

// Bytes as lower-case hexadecimal, and back (stops at a character that is not
// a hexadecimal digit).
std::string hex(const std::string &bytes);
std::string unhex(const std::string &text);

}  // namespace vxtest
