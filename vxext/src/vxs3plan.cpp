// The parallel engine's arithmetic: upload sizing, the download split, the
// part plan within the service's part limits, and the completion document.
// Plain code over numbers (no kernel, no connection).
#include <algorithm>
#include <string>

#include "vxs3parallel.h"

namespace vxs3plan {

// Does the arithmetic behind parallel transfers and block merges, holding no state between calls.
// The two sizing functions turn a thread count and a length into a worker count and block size,
// while planRanges and planParts lay those bytes out as consecutive pieces without gaps. partSize
// fixes the piece length planParts cuts to, so the part limits are enforced there. checkBlocks
// sorts a listing into numbered blocks, and completionBody and copySourceText write request text.
Sizing uploadSizing(int32_t threads, uint64_t minPart, uint64_t total) {
    Sizing s;
    s.block = total;
    if (threads <= 0 || minPart == 0) return s;
    uint64_t n = uint64_t(threads);
    uint64_t block = total / n;
    if (block < minPart) {
        // With 12 MiB, 10 threads and a 5 MiB minimum, the even block of 1.2 MiB is too small, so
        // 2 workers of 5 MiB result.
        n = uint64_t(uint32_t(total / minPart));
        block = minPart;
    }
    // Tested after the shrink above: 3,000,000,000 bytes over 10 workers are 300,000,000 each,
    // which becomes 20 workers of 150,000,000.
    if (n == 10 && block > kTwentyThreadBlock) {
        n = 20;
        block = total / 20;
    }
    s.threads = int32_t(std::min<uint64_t>(n, INT32_MAX));
    s.block = block;
    return s;
}

Sizing downloadSplit(bool parallelGet, int32_t threads, uint64_t minPart, uint64_t length) {
    Sizing s;
    s.block = length;
    if (!parallelGet || threads <= 1 || length == 0 || minPart == 0 || length < minPart)
        return s;
    uint64_t n = uint64_t(threads);
    uint64_t block = length / n;
    uint64_t rem = length % n;
    if (block < minPart) {
        // For 23 MiB, 10 threads and a 5 MiB minimum this gives 4 blocks of 5 MiB and a remainder
        // of 3 MiB for the last worker.
        n = length / minPart;
        block = minPart;
        rem = n ? length % (n * minPart) : length;
    }
    // One worker keeps the initial sizing: a block of the whole length and no remainder.
    if (n <= 1) return s;
    s.threads = int32_t(std::min<uint64_t>(n, INT32_MAX));
    s.block = block;
    s.remainder = rem;
    return s;
}

std::vector<PlannedRange> planRanges(uint64_t length, int32_t threads) {
    std::vector<PlannedRange> out;
    const uint64_t share = 2 * uint64_t(threads > 0 ? threads : 1);
    uint64_t at = 0;
    while (at < length) {
        const uint64_t left = length - at;
        // Half a worker's even share of what is left, rounded down to whole steps but at least
        // one. For 100 MiB and 4 threads the first range is 12.5 rounded to 12 MiB, the next 11
        // rounded to 8 MiB.
        uint64_t n = std::max(kRangeStep, left / share / kRangeStep * kRangeStep);
        // The inner min keeps the unsigned subtraction from wrapping when less than a step is
        // left. With 7 MiB left, 4 would leave 3, so the last range takes all 7.
        if (left - std::min(n, left) < kRangeStep) n = left;  // no sliver at the end
        out.push_back({at, n});
        at += n;
    }
    return out;
}

uint64_t parseWholeNumber(std::u16string_view text, uint64_t fallback, bool *ok) {
    // Cleared first, so every early return below reports failure.
    if (ok) *ok = false;
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == u' ' || text[b] == u'\t')) ++b;
    while (e > b && (text[e - 1] == u' ' || text[e - 1] == u'\t')) --e;
    if (b == e) return fallback;
    uint64_t value = 0;
    for (size_t i = b; i < e; ++i) {
        const char16_t c = text[i];
        if (c < u'0' || c > u'9') return fallback;
        const uint64_t d = uint64_t(c - u'0');
        // Checks before multiplying, so value * 10 + d cannot wrap; 18446744073709551615 still
        // passes and one more fails.
        if (value > (UINT64_MAX - d) / 10) return fallback;
        value = value * 10 + d;
    }
    if (ok) *ok = true;
    return value;
}

// Applies no part limits: "0" reads as 0 with *ok true, and partSize raises it to 5 MiB.
uint64_t parseMaxChunk(std::u16string_view text, bool *ok) {
    return parseWholeNumber(text, kDefaultMaxChunk, ok);
}

uint64_t partSize(uint64_t total, int32_t threads, uint64_t maxChunk) {
    if (total == 0) return 0;
    const uint64_t n = threads > 0 ? uint64_t(threads) : 1;
    const uint64_t limit = std::clamp<uint64_t>(maxChunk, kMinPartSize, kMaxPartSize);
    uint64_t size = std::min(total / n, limit);
    size = std::max(size, kMinPartSize);
    // Rounded up, and applied after the configured limit, which it may exceed: 60,000,000,000
    // bytes with a 5 MiB maximum need parts of 6,000,000.
    const uint64_t fewest = total / kMaxParts + (total % kMaxParts ? 1 : 0);
    size = std::max(size, fewest);  // at most 10,000 parts (never above 5 GiB: 48.8 TiB)
    // An upload below 5 MiB becomes a single part of its own size.
    return std::min(size, total);
}

std::vector<PlannedPart> planParts(uint64_t total, int32_t threads, uint64_t maxChunk) {
    std::vector<PlannedPart> parts;
    if (total == 0) return parts;
    // The worker wrap below compares against n, so it must be at least 1.
    const int32_t n = threads > 0 ? threads : 1;
    const uint64_t size = partSize(total, n, maxChunk);
    parts.reserve(size_t(total / size + 1));
    uint64_t offset = 0;
    int32_t number = 1;
    int32_t worker = 0;
    while (offset < total) {
        PlannedPart p;
        p.offset = offset;
        p.size = std::min(size, total - offset);
        p.number = number++;
        p.worker = worker;
        // With 12 MiB, 2 threads and a 5 MiB maximum, parts 1, 2 and 3 hold 5, 5 and 2 MiB and go
        // to workers 0, 1 and 0.
        worker = worker + 1 == n ? 0 : worker + 1;
        offset += p.size;
        parts.push_back(p);
    }
    return parts;
}

std::string completionBody(const std::vector<std::string> &etags) {
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>\n";
    for (size_t i = 0; i < etags.size(); ++i) {
        body += "  <Part>\n    <PartNumber>";
        // The position alone gives the part number, so etags must be in part order, not in the
        // order the uploads finished.
        body += std::to_string(i + 1);
        body += "</PartNumber>\n    <ETag>";
        body += etags[i];
        body += "</ETag>\n  </Part>\n";
    }
    body += "</CompleteMultipartUpload>";
    return body;
}

}  // namespace vxs3plan

namespace vxs3plan {

std::string copySourceText(std::string_view bucket, std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string in = "/";
    in.append(bucket);
    in.append(path);
    std::string out;
    // Unsigned, so that bytes from 0x80 up index the hex table correctly: 0xC3 becomes %C3. A
    // hyphen is escaped too, as %2D.
    for (unsigned char c : in) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '/' || c == '~') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

vxStatus checkBlocks(const std::string &base, const std::vector<BlockEntry> &entries,
                     std::map<uint64_t, BlockEntry> &blocks) {
    blocks.clear();
    if (entries.empty()) return VXS3_E_NO_BLOCKS;
    for (const auto &e : entries) {
        const std::string_view key(e.key);
        if (!key.empty() && key.back() == '/') return VXS3_E_BLOCK_IS_DIRECTORY;
        if (key.size() <= base.size() || key.substr(0, base.size()) != base)
            return VXS3_E_BAD_BLOCK_NAME;
        // The last dot must be the one right after base: for base "f", "f.3" passes and "f.x.3"
        // fails.
        const size_t dot = key.rfind('.');
        if (dot == std::string_view::npos) return VXS3_E_NAME_NOT_BLOCK;
        if (dot + 1 == key.size()) return VXS3_E_NAME_NO_BLOCK_NUMBER;
        if (dot != base.size()) return VXS3_E_BAD_BLOCK_NAME;  // base + "." + number only
        uint64_t number = 0;
        for (char c : key.substr(dot + 1)) {
            // Stops before the next digit could overflow, whichever digit it is.
            if (c < '0' || c > '9' || number > (UINT64_MAX - 9) / 10)
                return VXS3_E_NAME_NO_BLOCK_NUMBER;
            number = number * 10 + uint64_t(c - '0');
        }
        if (number == 0 || number > kMaxParts) return VXS3_E_BAD_BLOCK_NAME;
        if (!blocks.emplace(number, e).second) return VXS3_E_BAD_BLOCK_NAME;  // f.1 and f.01
    }
    // The list was not empty and each entry was inserted, so a last element exists. Gaps in the
    // numbers are accepted.
    const uint64_t highest = blocks.rbegin()->first;
    for (const auto &[number, e] : blocks)
        if (number != highest && e.size < kMinPartSize) return VXS3_E_BLOCK_TOO_SMALL;
    return VX_OK;
}

}  // namespace vxs3plan
