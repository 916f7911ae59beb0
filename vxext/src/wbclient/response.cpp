// Reading replies: the head (status line, headers, interim replies), the body
// decision, the two body readers, draining and closing.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "internal.h"

namespace wbc {

namespace {

// The reply ends its body: the connection is idle again, or closed when
// the reply cannot be followed on it.
void endOfBody(wbclientConnection *conn) {
    // The idle state is set first because dropSocket then overwrites it with its own; in the other
    // order a closed connection would look idle. Clearing bodyDone keeps this body's end mark from
    // being taken for the end of a later one.
    conn->state = 1;
    conn->bodyDone = 0;
    if (conn->connectionClose) {
        WBLOG(conn->logger, 3, u"wbClientClose");
        dropSocket(conn);  // state 0, or 7 without a socket
    }
}

// Reads one size line and parses it. On a parse failure *size is 0, the same value the last chunk
// gives, so callers must test the status before they look at the size.
vxStatus readChunkSize(wbclientConnection *conn, uint64_t *size) {
    WBLOG(conn->logger, 2, u"readChunkSize");
    std::string line;
    vxStatus st = readLine(conn, line);
    if (st != VX_OK) {
        WBLOG(conn->logger, 2, u"readChunkSize: Could not get chunk header.");
        VX_LOG_STATUS(conn->logger, 2, kSourcePath, st);
        return st;
    }
    st = wbwire::parseChunkSize(line, size);
    if (st != VX_OK) {
        *size = 0;
        return st;
    }
    // The cut at the first blank serves the log only and comes after parsing, which needs the
    // whole line.
    size_t blank = line.find(' ');
    if (blank != std::string::npos) line.resize(blank);
    WBLOG(conn->logger, 2, u"Chunk header: %.*hs", int(line.size()), line.data());
    WBLOG(conn->logger, 2, u"Chunk size: %lld", static_cast<long long>(*size));
    return VX_OK;
}

// The CR LF after a chunk's data.
vxStatus readChunkEnd(wbclientConnection *conn) {
    // These two bytes are not part of the body and are counted in neither bodyBytesRead nor
    // chunkBytesLeft. Anything but CR LF here means the announced size and the data disagree, so
    // no further size line can be found reliably.
    uint8_t end[2];
    vxStatus st = readExact(conn, end, 2);
    if (st != VX_OK) return st;
    return (end[0] == '\r' && end[1] == '\n') ? VX_OK : VX_E_FAIL;
}

// The trailer section after the last chunk, read and dropped (bounded like
// a head).
vxStatus readTrailers(wbclientConnection *conn) {
    // One parser lives across the whole loop, so it sees the section as a unit and can tell when
    // it ends or grows past its bounds.
    wbwire::HeadParser trailers(true);
    while (true) {
        std::string line;
        vxStatus st = readLine(conn, line);
        if (st != VX_OK) return st;
        bool done = false;
        st = trailers.addLine(line, 2, &done);
        if (st != VX_OK) return st;
        if (done) return VX_OK;
        // Reached only for a line that does not end the section; the closing line returns above
        // and is not logged.
        std::string logged = wbwire::loggableHeadLine(line);
        WBLOG(conn->logger, 2, u"readChunkedResponse: trailer %.*hs", int(logged.size()),
              logged.data());
    }
}

// The next chunk's size; at the last chunk its trailers are read and the
// body marked done (*size 0).
vxStatus nextChunk(wbclientConnection *conn, uint64_t *size) {
    // Must be called only with chunkBytesLeft at 0, when the stream stands at a size line. Storing
    // a non-zero size in chunkBytesLeft is left to the caller.
    vxStatus st = readChunkSize(conn, size);
    if (st != VX_OK) return st;
    if (*size == 0) {
        st = readTrailers(conn);
        if (st != VX_OK) return st;
        // Set only after the trailers are consumed: until then their bytes are still in the stream
        // and would be read as the start of the next reply.
        conn->bodyDone = 1;
    }
    return VX_OK;
}

// Collects body bytes in pieces that are made as the bytes arrive (never
// from a length the peer announced alone); a pool copy of the whole at the
// end.
class BodyCollector {
public:
    // With keep false the bytes land in one scratch buffer that later pieces overwrite, so only
    // the total survives; handOut is meant for a collector that keeps. Callers pair the calls:
    // room, fill at most *granted bytes, commit the number really filled, then room again.
    explicit BodyCollector(bool keep) : keep_(keep) {}
    // Room for the next piece of at most want bytes.
    uint8_t *room(uint64_t want, uint64_t *granted) {
        if (!keep_) {
            if (!scratch_) scratch_.reset(new uint8_t[kScratchSize]);
            *granted = std::min<uint64_t>(want, kScratchSize);
            return scratch_.get();
        }
        // A new piece is made only when the last one is full, so a short commit is continued in
        // the same piece. Bytes already collected are not moved when the body grows.
        if (pieces_.empty() || pieces_.back().used == pieces_.back().size) {
            // Pieces double from 64 KiB to 1 MiB, each at most what is wanted.
            const uint64_t next = pieces_.empty() ? kFirstPiece
                                                  : std::min(pieces_.back().size * 2, kPiece);
            // With 100 KiB wanted, the first piece is 64 KiB; the second is min(36, 128) = 36 KiB,
            // so the last piece fits exactly. The lower bound of 1 keeps a piece from having size
            // 0, which would count as full from the start.
            const uint64_t size = std::max<uint64_t>(std::min(want, next), 1);
            pieces_.push_back(Piece{std::unique_ptr<uint8_t[]>(new uint8_t[size]), size, 0});
        }
        Piece &p = pieces_.back();
        *granted = std::min<uint64_t>(want, p.size - p.used);
        return p.bytes.get() + p.used;
    }
    void commit(uint64_t n) {
        total_ += n;
        // pieces_ is not empty here because room made or found a piece before; a commit without a
        // room call would touch an empty vector.
        if (keep_) pieces_.back().used += n;
    }
    uint64_t total() const { return total_; }
    // One buffer of the total length from pool (none for an empty body).
    vxStatus handOut(vxmkPool *pool, uint8_t **data, uint64_t *length) {
        *data = nullptr;
        *length = 0;
        if (!total_) return VX_OK;
        // The total is known only now, so the pool is asked once for the final size. The pieces
        // stay alive until the collector goes, which means that for a while the body is held
        // twice.
        auto *out = static_cast<uint8_t *>(vxmkPoolAlloc(pool, total_, 0));
        if (!out) return VX_E_NOMEM;
        uint64_t at = 0;
        // Copies used, not size, since the last piece may be only partly filled; the used counts
        // add up to total_, so the copy fills out exactly.
        for (const Piece &p : pieces_) {
            std::memcpy(out + at, p.bytes.get(), size_t(p.used));
            at += p.used;
        }
        *data = out;
        *length = total_;
        return VX_OK;
    }

private:
    static constexpr uint64_t kFirstPiece = 64u << 10;
    static constexpr uint64_t kPiece = 1u << 20;
    struct Piece {
        std::unique_ptr<uint8_t[]> bytes;
        uint64_t size;
        uint64_t used;
    };
    bool keep_;
    std::vector<Piece> pieces_;
    uint64_t total_ = 0;
    std::unique_ptr<uint8_t[]> scratch_;
};

// Reads a chunked body to its end (limit: stop with *over once more than
// that many bytes would be read; 0 for none).
vxStatus readChunkedBody(wbclientConnection *conn, BodyCollector &body, uint64_t limit,
                         bool *over) {
    WBLOG(conn->logger, 2, u"readChunkedResponse");
    *over = false;
    // Works from whatever position the connection is in: chunkBytesLeft above 0 means that a chunk
    // is partly read, and its rest is taken before another size line. bodyDone is set by
    // nextChunk, together with the size 0 that leaves the loop.
    while (!conn->bodyDone) {
        if (conn->chunkBytesLeft == 0) {
            uint64_t size = 0;
            vxStatus st = nextChunk(conn, &size);
            if (st != VX_OK) return st;
            if (size == 0) break;
            conn->chunkBytesLeft = size;
        }
        // Decided before the chunk's data is read. With limit 100 and total 90, a chunk of 10
        // still fits and one of 20 stops the read. Subtracting from limit, after total is known
        // not to exceed it, avoids the overflow that adding a huge announced size could cause.
        // After *over the stream stands inside a chunk, so the caller has to drop the connection.
        if (limit && (body.total() > limit || conn->chunkBytesLeft > limit - body.total())) {
            *over = true;
            return VX_OK;
        }
        while (conn->chunkBytesLeft) {
            uint64_t granted = 0;
            uint8_t *at = body.room(conn->chunkBytesLeft, &granted);
            vxStatus st = readExact(conn, at, granted);
            if (st != VX_OK) return st;
            body.commit(granted);
            conn->chunkBytesLeft -= granted;
            conn->bodyBytesRead += granted;
        }
        vxStatus st = readChunkEnd(conn);
        if (st != VX_OK) return st;
    }
    return VX_OK;
}

// Reads a close-delimited body to the end of the stream.
vxStatus readUntilClose(wbclientConnection *conn, BodyCollector &body) {
    // The length is unknown, so a fixed amount is asked for on each pass. A read shorter than
    // granted is taken as the end of the stream; if the body ends exactly on a granted boundary,
    // one more pass gets 0 bytes and marks the end.
    while (!conn->bodyDone) {
        uint64_t granted = 0;
        uint8_t *at = body.room(kScratchSize, &granted);
        uint64_t got = 0;
        vxStatus st = readUpTo(conn, at, granted, &got);
        if (st != VX_OK) return st;
        body.commit(got);
        conn->bodyBytesRead += got;
        if (got < granted) conn->bodyDone = 1;
    }
    return VX_OK;
}

// Reads (or drops) the rest of a Content-Length body.
vxStatus readLengthBody(wbclientConnection *conn, BodyCollector &body, uint64_t remaining) {
    // remaining is a local copy; the lasting progress is bodyBytesRead, which moves on with each
    // finished piece and from which readData, readInto and drainBody work out what is left.
    while (remaining) {
        uint64_t granted = 0;
        uint8_t *at = body.room(remaining, &granted);
        vxStatus st = readExact(conn, at, granted);
        if (st != VX_OK) return st;
        body.commit(granted);
        conn->bodyBytesRead += granted;
        remaining -= granted;
    }
    return VX_OK;
}

void logHeaders(wbclientConnection *conn, const wbwire::HeadParser &parser) {
    // Tested once up front so that no loggable text is built for the fields when the log site is
    // off.
    if (!conn->logger || !logSiteEnabled(conn->logger, 2)) return;
    for (const wbwire::HeaderField &f : parser.fields()) {
        std::string line = wbwire::loggableHeader(f.name, f.value);
        WBLOG(conn->logger, 2, u"wbClientReadResponse: header %.*hs", int(line.size()),
              line.data());
    }
}

// A new reply dictionary (names matched ignoring case) from the fields.
vxStatus buildDictionary(wbclientConnection *conn, const wbwire::HeadParser &parser,
                         vxDictionaryObject **out) {
    vxDictionaryObject *dict = nullptr;
    // On success the caller owns the dictionary and must release it. On failure a half-filled one
    // is released here and *out is left as it was.
    vxStatus st = dictCreate(conn->vxdictionary, conn->header.pool, VXDICTIONARY_NAMES, &dict);
    if (st != VX_OK) return st;
    for (const wbwire::HeaderField &f : parser.fields()) {
        st = dictSetText(conn->vxdictionary, dict, f.name.data(), int64_t(f.name.size()),
                         f.value.data(), int64_t(f.value.size()));
        if (st != VX_OK) {
            vxObjectRelease(dict);
            return st;
        }
    }
    *out = dict;
    return VX_OK;
}

// Reads heads until one counts for the caller, then sets the state and the framing fields
// (chunked, contentLength, connectionClose) by which readData, readInto and drainBody find the
// body's end.
vxStatus readResponseHead(wbclientConnection *conn, vxDictionaryObject **headers,
                          const httpStatusRow **row) {
    for (int interim = 0;; ++interim) {
        // Made anew on each pass, so fields of an interim reply do not end up in the dictionary of
        // the final one.
        ReplyHead head;
        vxStatus st = readReplyHead(conn, head);
        if (st != VX_OK) return st;
        conn->replyCode = head.status.code;
        const int code = head.status.code;
        // Interim replies: the 100 a request with Expect waits for ends the
        // read; any other 1xx but 101 stands before the final reply and is
        // skipped.
        if (code >= 100 && code < 200 && code != 101 && !(code == 100 && conn->state == 3)) {
            // interim counts the replies skipped so far, so exactly kMaxInterimReplies of them are
            // accepted and the next one ends the read. Without the bound a peer could keep this
            // loop going with endless 1xx replies.
            if (interim >= kMaxInterimReplies) return WBCLIENT_E_HEAD_LIMIT;
            logHeaders(conn, head.parser);
            continue;
        }
        vxDictionaryObject *dict = nullptr;
        st = buildDictionary(conn, head.parser, &dict);
        if (st != VX_OK) return st;
        logHeaders(conn, head.parser);
        *row = head.row;
        *headers = dict;

        if (code == 100) {  // state 3: the body may go now
            // Not the final reply: the framing fields stay untouched, and state 2 lets
            // readResponse be called again for the final one.
            conn->state = 2;
            return VX_OK;
        }
        const bool isHead = conn->methodId == WBCLIENT_METHOD_HEAD;
        wbwire::BodyPlan plan;
        // Runs while state still has its old value: state 3 here means that a final reply came
        // although the request was still waiting for its 100, and the plan takes this into
        // account.
        st = wbwire::planBody(code, isHead, head.status.http10, conn->state == 3,
                              head.parser.info(), &plan);
        conn->connectionClose = plan.close ? 1 : 0;
        // Progress starts again with each final reply. A count of 500 left from the body before
        // would make a new body of 800 bytes look as if only 300 were left.
        conn->bodyBytesRead = 0;
        conn->chunkBytesLeft = 0;
        conn->bodyDone = 0;
        conn->chunked = 0;
        conn->contentLength = 0;
        if (st != VX_OK) {  // an unusable Content-Length: the stream cannot be followed
            WBLOG(conn->logger, 3, u"wbClientClose");
            dropSocket(conn);
            vxObjectRelease(dict);
            *headers = nullptr;
            return st;
        }
        // The caller gets the row of 200 for a 204, while conn->replyCode keeps 204.
        if (code == 204) *row = wbwire::statusRowForCode(200);
        switch (plan.kind) {
        case wbwire::BodyKind::Chunked:
            conn->chunked = 1;
            conn->state = 5;
            break;
        case wbwire::BodyKind::Length:
            conn->contentLength = plan.length;
            conn->state = 5;
            break;
        case wbwire::BodyKind::UntilClose:
            conn->contentLength = WBCLIENT_LENGTH_UNTIL_CLOSE;
            conn->state = 5;
            break;
        case wbwire::BodyKind::None:
            // A 204 and a HEAD answered 200 wait for the (empty) body read to
            // act on a close; other replies without body close at once.
            if (conn->connectionClose && code != 204 && !(isHead && code == 200)) {
                WBLOG(conn->logger, 3, u"wbClientClose");
                dropSocket(conn);
                // Set after dropSocket, which writes a state of its own. State 6 makes readData
                // and readInto report the end of the data rather than a missing reply.
                conn->state = 6;
            } else {
                // With chunked and contentLength both 0, readData finds nothing remaining and goes
                // through endOfBody, which then acts on connectionClose.
                conn->state = 5;
            }
            break;
        }
        return VX_OK;
    }
}

}  // namespace

// Feeds lines to the parser in head until it reports the end of the head, then splits the status
// line and looks up its row by the code's text. It changes no state on conn itself;
// readResponseHead judges the result.
vxStatus readReplyHead(wbclientConnection *conn, ReplyHead &head) {
    WBLOG(conn->logger, 2, u"getHTTPHeader");
    bool done = false;
    while (!done) {
        WBLOG(conn->logger, 2, u"readLine");
        std::string line;
        vxStatus st = readLine(conn, line);
        if (st != VX_OK) {
            WBLOG(conn->logger, 3, u"readLine: Socket read failed.");
            return st;
        }
        if (conn->logger && logSiteEnabled(conn->logger, 2)) {
            std::string logged = wbwire::loggableHeadLine(line);
            WBLOG(conn->logger, 2, u"readLine: %.*hs", int(logged.size()), logged.data());
        }
        st = head.parser.addLine(line, 2, &done);
        if (st != VX_OK) return st;
    }
    const std::string &statusLine = head.parser.statusLine();
    WBLOG(conn->logger, 3, u"wbClientReadResponse response=%.*hs", int(statusLine.size()),
          statusLine.data());
    vxStatus st = wbwire::parseStatusLine(statusLine, &head.status);
    if (st != VX_OK) return st;
    head.row = wbwire::statusRowForText(head.status.codeText);
    return VX_OK;
}

// Valid only after a request, in state 2 or 3. On success the caller owns *headers; on failure it
// is null. May be needed twice for one request: once for the 100 and once for the final reply.
vxStatus readResponse(wbclientConnection *conn, vxDictionaryObject **headers,
                      const httpStatusRow **row) {
    WBLOG(conn->logger, 3, u"wbClientReadResponse");
    if (!headers || !row) return VX_E_INVALID;
    *headers = nullptr;
    *row = nullptr;
    if (conn->state != 2 && conn->state != 3) return WBCLIENT_E_NO_REQUEST;
    if (!conn->socket) return WBCLIENT_E_NO_REQUEST;
    // nb lasts until the function returns, so it is still alive when readResponseHead drops the
    // socket.
    NonBlocking nb(conn);
    if (nb.status() != VX_OK) return nb.status();
    vxStatus st = readResponseHead(conn, headers, row);
    conn->lastActivity = activityClock();
    return st;
}

// Reads all that is left of the body in one go, also after readInto took a part; a null pool drops
// the bytes. Success ends the reply, so another call gets WBCLIENT_E_NO_REPLY. An empty body
// differs by framing: Content-Length 0 gives VX_E_ENDOFDATA, while a chunked body with only its
// last chunk gives VX_OK with null data and length 0.
vxStatus readData(wbclientConnection *conn, vxmkPool *pool, uint8_t **data, uint64_t *length) {
    WBLOG(conn->logger, 3, u"wbClientReadData");
    if (pool && (!data || !length)) return VX_E_INVALID;
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (conn->state == 6) return VX_E_ENDOFDATA;
    if (conn->state != 5) return WBCLIENT_E_NO_REPLY;

    BodyCollector body(pool != nullptr);
    vxStatus st = VX_OK;
    // A body that runs to the close has a negative contentLength and is handled further down. For
    // the others, a length of 1000 with 400 bytes taken by readInto leaves 600; the comparison
    // keeps the unsigned subtraction from wrapping.
    if (!conn->chunked && conn->contentLength >= 0) {
        uint64_t remaining = conn->contentLength > 0 && uint64_t(conn->contentLength) >
                                                           conn->bodyBytesRead
                                 ? uint64_t(conn->contentLength) - conn->bodyBytesRead
                                 : 0;
        if (remaining == 0) {
            endOfBody(conn);
            return VX_E_ENDOFDATA;
        }
        conn->lastActivity = activityClock();
        {
            // The block ends nb before endOfBody, which may drop the socket.
            NonBlocking nb(conn);
            st = nb.status();
            if (st == VX_OK) st = readLengthBody(conn, body, remaining);
        }
        if (st != VX_OK) return st;
        conn->lastActivity = activityClock();
        if (pool) {
            st = body.handOut(pool, data, length);
            if (st != VX_OK) return st;
        }
        endOfBody(conn);
        return VX_OK;
    }

    if (conn->bodyDone) {  // a reader before met the end already
        endOfBody(conn);
        return VX_E_ENDOFDATA;
    }
    conn->lastActivity = activityClock();
    {
        NonBlocking nb(conn);
        st = nb.status();
        if (st == VX_OK && conn->chunked) {
            // The rest of a chunk that readInto began comes first.
            bool over = false;
            st = readChunkedBody(conn, body, 0, &over);
        } else if (st == VX_OK) {
            st = readUntilClose(conn, body);
        }
    }
    conn->lastActivity = activityClock();
    if (st != VX_OK) return st;
    if (pool) {
        st = body.handOut(pool, data, length);
        if (st != VX_OK) return st;
    }
    endOfBody(conn);
    return VX_OK;
}

// Fills the caller's buffer piece by piece. Unlike readData, it leaves state at 5 when it delivers
// the last bytes; the call after that returns VX_E_ENDOFDATA and ends the body.
vxStatus readInto(wbclientConnection *conn, void *buffer, uint64_t capacity, uint64_t *count) {
    WBLOG(conn->logger, 3, u"wbClientReadInto");
    if (!count) return VX_E_INVALID;
    *count = 0;
    if (conn->state == 6) return VX_E_ENDOFDATA;
    if (conn->state != 5) return WBCLIENT_E_NO_REPLY;
    if (capacity == 0 || !buffer) return VX_E_INVALID;
    auto *out = static_cast<uint8_t *>(buffer);

    // Returns without endOfBody, so state stays 5 here; readData or drainBody moves the connection
    // on.
    if (!conn->chunked && conn->contentLength == 0) return VX_E_ENDOFDATA;
    if (!conn->chunked && conn->contentLength > 0) {
        uint64_t length = uint64_t(conn->contentLength);
        uint64_t remaining = length > conn->bodyBytesRead ? length - conn->bodyBytesRead : 0;
        if (remaining == 0) {
            endOfBody(conn);
            return VX_E_ENDOFDATA;
        }
        uint64_t take = std::min(remaining, capacity);
        conn->lastActivity = activityClock();
        vxStatus st;
        {
            NonBlocking nb(conn);
            st = nb.status();
            if (st == VX_OK) st = readExact(conn, out, take);
        }
        conn->lastActivity = activityClock();
        if (st != VX_OK) return st;
        *count = take;
        conn->bodyBytesRead += take;
        return VX_OK;
    }

    if (conn->bodyDone) {
        endOfBody(conn);
        return VX_E_ENDOFDATA;
    }
    uint64_t placed = 0;
    vxStatus st;
    conn->lastActivity = activityClock();
    {
        NonBlocking nb(conn);
        st = nb.status();
        if (st == VX_OK && conn->chunked) {
            // Goes across chunk borders to fill the buffer. With chunks of 5 and 10 bytes and
            // capacity 8, it takes 5, reads the CR LF and the next size, takes 3 and leaves
            // chunkBytesLeft at 7 for the next call.
            while (st == VX_OK && placed < capacity && !conn->bodyDone) {
                if (conn->chunkBytesLeft == 0) {
                    uint64_t size = 0;
                    st = nextChunk(conn, &size);
                    if (st != VX_OK || size == 0) break;
                    conn->chunkBytesLeft = size;
                }
                uint64_t take = std::min(conn->chunkBytesLeft, capacity - placed);
                st = readExact(conn, out + placed, take);
                if (st != VX_OK) break;
                placed += take;
                conn->chunkBytesLeft -= take;
                conn->bodyBytesRead += take;
                // Read at once, not on the next call, so that chunkBytesLeft 0 means the stream
                // stands at a size line, as nextChunk needs.
                if (conn->chunkBytesLeft == 0) st = readChunkEnd(conn);
            }
        } else if (st == VX_OK) {
            uint64_t got = 0;
            st = readUpTo(conn, out, capacity, &got);
            placed = got;
            conn->bodyBytesRead += got;
            // A full buffer says nothing about the end; if the stream stops exactly there, the
            // next call gets 0 bytes and finds out.
            if (st == VX_OK && got < capacity) conn->bodyDone = 1;
        }
    }
    conn->lastActivity = activityClock();
    *count = placed;
    if (st != VX_OK) return st;
    // If the end came along with some bytes, they are reported first with VX_OK, and bodyDone
    // makes the next call return the end. Only a call that placed nothing reports it directly.
    if (conn->bodyDone && placed == 0) {
        endOfBody(conn);
        return VX_E_ENDOFDATA;
    }
    return VX_OK;
}

// Gets rid of what is left of a reply so that the connection can carry another request, or drops
// the socket when reading on is not worth it. Both give VX_OK, so the caller must look at the
// connection to learn which happened. It goes by the framing fields of the last final reply and
// does not test state.
vxStatus drainBody(wbclientConnection *conn) {
    bool hasBody = conn->chunked || conn->contentLength != 0;
    if (!hasBody) {
        if (conn->connectionClose) {
            WBLOG(conn->logger, 3, u"wbClientClose");
            dropSocket(conn);
            conn->state = 6;
        } else {
            conn->state = 1;
        }
        return VX_OK;
    }
    vxStatus st = VX_OK;
    bool over = false;
    BodyCollector drop(false);
    if (conn->chunked) {
        if (!conn->bodyDone) {
            NonBlocking nb(conn);
            st = nb.status();
            // The limit counts only bytes dropped here, since the collector starts at 0; what the
            // caller read before does not matter.
            if (st == VX_OK) st = readChunkedBody(conn, drop, WBCLIENT_DRAIN_LIMIT, &over);
        }
    } else if (conn->contentLength > 0) {
        uint64_t length = uint64_t(conn->contentLength);
        uint64_t remaining = length > conn->bodyBytesRead ? length - conn->bodyBytesRead : 0;
        // The length is known beforehand, so a rest that is too long is given up without reading
        // any of it; a rest of exactly the limit is still read.
        if (remaining > WBCLIENT_DRAIN_LIMIT) {
            over = true;
        } else if (remaining) {
            NonBlocking nb(conn);
            st = nb.status();
            if (st == VX_OK) st = readLengthBody(conn, drop, remaining);
        }
    } else {
        over = !conn->bodyDone;  // a body to the end of the stream: nothing to save
    }
    if (st != VX_OK) return st;
    if (over) {
        WBLOG(conn->logger, 3, u"wbClientClose");
        dropSocket(conn);
        return VX_OK;
    }
    endOfBody(conn);
    return VX_OK;
}

vxStatus close(wbclientConnection *conn) {
    WBLOG(conn->logger, 3, u"wbClientClose");
    dropSocket(conn);
    // Only the end mark is cleared here; the other body fields keep their values until
    // readResponseHead sets them for the next final reply.
    conn->bodyDone = 0;
    return VX_OK;
}

}  // namespace wbc
