/*
 * Sends each request as one JSON array line to a Python child and gathers the lines it prints
 * until an end marker brings the status. The child starts at the first call and is reused, with
 * pending_ holding bytes read but not yet split into lines. A change of server, a failed write or
 * an empty read ends it and drops the conversation.
 */
#include "vxs3peer.h"

#include <cstdio>
#include <cstdlib>

namespace vxtest {

std::string S3Peer::Reply::line() const {
    return lines.empty() ? std::string() : lines.front();
}

std::string S3Peer::Reply::text() const {
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    return all;
}

void S3Peer::use(const std::string &endpoint, const std::string &key, const std::string &secret) {
    child_.finish();
    pending_.clear();
    endpoint_ = endpoint;
    key_ = key;
    secret_ = secret;
}

S3Peer::Reply S3Peer::call(const std::vector<std::string> &args, const std::string &optionsJson) {
    Reply reply;
    if (child_.pid <= 0) {
        pending_.clear();
        if (!child_.start({"python3", VX_TEST_SOURCE_DIR "/tests/testkit/s3peer.py", endpoint_,
                           key_, secret_}))
            return reply;
    }
    std::string request = "[";
    // optionsJson goes in raw, so it must already be valid JSON: {"get", "k"} with {"a":1} gives
    // ["get","k",{"a":1}] and a newline.
    for (size_t i = 0; i < args.size(); ++i) request += (i ? "," : "") + jsonString(args[i]);
    if (!optionsJson.empty()) request += "," + optionsJson;
    request += "]\n";
    if (!child_.write(request)) {
        child_.finish();
        return reply;
    }
    while (true) {
        size_t nl;
        // One read may bring half a line or several, so reading goes on only while pending_ holds
        // no newline.
        while ((nl = pending_.find('\n')) == std::string::npos) {
            std::string more = child_.read(180000, true);
            if (more.empty()) {  // no answer in time: start afresh at the next call
                child_.finish();
                pending_.clear();
                return reply;
            }
            pending_ += more;
        }
        std::string got = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        // The marker is 8 characters long, so "__END__ 3" gives status 3. Without it the status
        // stays -1, even when some lines have arrived.
        if (got.rfind("__END__ ", 0) == 0) {
            reply.status = std::atoi(got.c_str() + 8);
            return reply;
        }
        reply.lines.push_back(got);
    }
}

std::string jsonString(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string &text) {
    auto value = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    // Takes whole pairs only: "4a6" gives the single byte 0x4a, and the odd last digit is dropped.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(char(hi * 16 + lo));
    }
    return out;
}

}  // namespace vxtest
