// Reads, writes, seeks, flushes and truncation of DISK files through the
// binary record layer, and the raw layer's retries and failures.
#include <errno.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include "fixture.h"
#include "internal.h"

using namespace vxioetest;

namespace {

// The standard fixes the output sequence of mt19937, so the same length and seed give the same
// bytes on every run, and a failure can be repeated. The bytes may include zero, so callers
// compare std::string objects with their lengths, not C strings.
std::string pattern(size_t n, unsigned seed = 1) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = char(g());
    return s;
}

// Reads the whole file through the handle's record reads of `piece` bytes.
std::string readAll(vxioeFile *f, uint64_t piece, vxioeCallContext *ctx, vxStatus *last) {
    // Returns the bytes collected and leaves the status that ended the loop in *last. A caller
    // that expects a full read checks *last for VXIOE_E_EOF as well as comparing the data.
    std::string out;
    for (;;) {
        void *rec = nullptr;
        // The length goes in as the amount wanted and comes back as the amount delivered, so it
        // has to be set again on each round. Otherwise one short record would shrink the requests
        // that follow.
        uint64_t len = piece;
        vxStatus st = f->read(f, &rec, &len, nullptr, nullptr, ctx);
        // Appended before the status is looked at, so bytes delivered together with a status other
        // than VX_OK still count.
        if (len) out.append(static_cast<char *>(rec), len);
        // A zero length ends the loop even with VX_OK. Without that test, a read that succeeds but
        // delivers nothing would keep the loop running forever.
        if (st != VX_OK || len == 0) {
            *last = st;
            return out;
        }
    }
}

// One shape of transfer: the access mode and record length used for both opens, the size of the
// file, and the size of the pieces it is written and read in.
struct RoundTrip {
    uint32_t sequential;
    uint64_t lrecl;
    size_t total;
    size_t piece;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// RoundTrip. Without it, the parameter of a failing case would be shown as raw bytes.
void PrintTo(const RoundTrip &c, std::ostream *os) {
    *os << (c.sequential ? "sequential" : "direct") << "_lrecl" << c.lrecl << "_bytes" << c.total << "_piece"
        << c.piece;
}

class VxioeRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Writes the data in pieces and checks the position, then compares the closed file through a plain
// stream before the engine reads it back. An error that writing and reading have in common
// therefore cannot cancel itself out.
TEST_P(VxioeRoundTrip, WriteThenReadBack) {
    const RoundTrip &c = GetParam();
    TempDir d;
    std::string data = pattern(c.total);
    vxStatus st;
    // Ctx overloads the unary & operator, so &ctx passes the inner vxioeCallContext, whose sink
    // records the reports checked at the end.
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_OUTPUT, c.sequential, c.lrecl), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // With a total of 0 the loop makes no write. The open alone has to create the file, and the
    // read-back then meets the end at once.
    for (size_t off = 0; off < data.size(); off += c.piece) {
        // The last piece may be shorter: 100000 bytes in pieces of 3333 make 30 full writes, 99990
        // bytes, and a last one of 10.
        size_t n = std::min(c.piece, data.size() - off);
        ASSERT_EQ(f->write(f, data.data() + off, n, nullptr, nullptr, &ctx), VX_OK);
    }
    int64_t pos = 0;
    EXPECT_EQ(f->tell(f, &pos, &ctx), VX_OK);
    EXPECT_EQ(pos, int64_t(data.size()));
    EXPECT_EQ(f->close(f), VX_OK);
    ASSERT_EQ(readFile(d / "f"), data);

    f = openFile(d / "f", options(VXIOE_MODE_INPUT, c.sequential, c.lrecl), &st, &ctx);
    ASSERT_NE(f, nullptr);
    vxStatus last = 0;
    // A read longer than the record length is refused with VXIOE_E_RECLEN, so the read size is
    // capped at lrecl. This keeps a case valid if its piece is larger than its record.
    uint64_t piece = std::min<uint64_t>(c.piece, c.lrecl);
    EXPECT_EQ(readAll(f, piece, &ctx, &last), data);
    EXPECT_EQ(last, VXIOE_E_EOF);
    EXPECT_EQ(f->close(f), VX_OK);
    // Reaching the end of the file is a status and not an error, so the sink has to be empty even
    // though the last read returned VXIOE_E_EOF.
    EXPECT_TRUE(ctx.sink.reports.empty());
}

// The shapes cover single bytes, pieces equal to the record length, and pieces that do not divide
// it: 3333 in 4096, 8192 in 20000 and 777 in 1000. Direct access also ends on a partial piece, as
// 50000 is 12 times 4096 plus 848. The last shape is the empty file.
INSTANTIATE_TEST_SUITE_P(Shapes, VxioeRoundTrip,
                         ::testing::Values(RoundTrip{1, 4096, 100000, 1}, RoundTrip{1, 4096, 100000, 4096},
                                           RoundTrip{1, 4096, 100000, 3333}, RoundTrip{1, 65536, 300000, 65536},
                                           RoundTrip{1, 20000, 8192 * 3, 8192}, RoundTrip{0, 4096, 50000, 4096},
                                           RoundTrip{0, 1000, 50000, 777}, RoundTrip{1, 4096, 0, 1}));

// Reads 6 of 10 bytes, then asks for 10 with 4 left, then asks again at the end. The combinations
// of flag and access mode have to deliver the same bytes; the flag changes the status of the
// middle read alone.
TEST(VxioeRead, EndOfFileAndShortReads) {
    TempDir d;
    writeFile(d / "f", "0123456789");
    vxStatus st;
    for (uint32_t flags : {0u, uint32_t(VXIOE_OPEN_REPORT_SHORT)}) {
        for (uint32_t seq : {0u, 1u}) {
            Ctx ctx;
            vxioeOpenOptions o = options(VXIOE_MODE_INPUT, seq, 10);
            o.flags = flags;
            vxioeFile *f = openFile(d / "f", o, &st, &ctx);
            ASSERT_NE(f, nullptr);
            void *rec = nullptr;
            uint64_t len = 6;
            EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
            EXPECT_EQ(std::string(static_cast<char *>(rec), len), "012345");
            len = 10;  // 4 left
            st = f->read(f, &rec, &len, nullptr, nullptr, &ctx);
            // The 4 bytes are delivered in both cases. VXIOE_OPEN_REPORT_SHORT turns the status
            // into VXIOE_E_SHORT, so a caller using that flag must not discard the record because
            // the status is not VX_OK.
            EXPECT_EQ(st, flags ? VXIOE_E_SHORT : VX_OK) << seq;
            EXPECT_EQ(std::string(static_cast<char *>(rec), len), "6789");
            len = 10;
            // The end of file is signalled by the read that finds nothing left, not by the one
            // that took the last bytes.
            EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VXIOE_E_EOF);
            EXPECT_EQ(len, 0u);
            EXPECT_TRUE(ctx.sink.reports.empty());
            f->close(f);
        }
    }
}

// The limit is the record length of 16 and not the file size: the file holds 100 bytes, so the 17
// asked for would be there. The refusal sets the length to 0, which keeps a caller from using a
// stale count.
TEST(VxioeRead, LongerThanTheRecordLengthIsRefused) {
    TempDir d;
    writeFile(d / "f", pattern(100));
    for (uint32_t seq : {0u, 1u}) {
        vxStatus st;
        Ctx ctx;
        vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_INPUT, seq, 16), &st, &ctx);
        ASSERT_NE(f, nullptr);
        void *rec = nullptr;
        uint64_t len = 17;
        EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VXIOE_E_RECLEN);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_RECLEN, u""));
        f->close(f);
    }
}

// With VXIOE_OPEN_CALLER_BUFFER the incoming length is the capacity of the caller's buffer and
// takes the place of the record length as the limit. That is why 4096 bytes are accepted here
// although the record length is 16.
TEST(VxioeRead, CallerBufferIsNeverOverrun) {
    TempDir d;
    std::string data = pattern(5000);
    writeFile(d / "f", data);
    for (uint32_t seq : {0u, 1u}) {
        vxStatus st;
        Ctx ctx;
        vxioeOpenOptions o = options(VXIOE_MODE_INPUT, seq, 16);  // record length smaller than the buffer
        o.flags = VXIOE_OPEN_CALLER_BUFFER;
        vxioeFile *f = openFile(d / "f", o, &st, &ctx);
        ASSERT_NE(f, nullptr);
        // The 64 extra bytes after the stated capacity are a guard zone. They have to be '#' still
        // after the read, which shows that nothing was stored past byte 4096.
        std::vector<char> buffer(4096 + 64, '#');
        void *rec = buffer.data();
        uint64_t len = 4096;  // the capacity
        EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
        // The pointer has to come back unchanged: the engine fills the caller's memory and does
        // not hand out a buffer of its own.
        EXPECT_EQ(rec, buffer.data());
        EXPECT_EQ(len, 4096u);
        EXPECT_EQ(std::string(buffer.data(), 4096), data.substr(0, 4096));
        for (size_t i = 4096; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], '#');
        // A caller-buffer read without a buffer is refused.
        rec = nullptr;
        len = 10;
        EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VXIOE_E_RESOURCE);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_RESOURCE, u""));
        f->close(f);
    }
}

// Changes from the engine's buffer to the caller's in the middle of a file. The bytes already read
// ahead have to be handed over first, or the second read would skip them.
TEST(VxioeRead, DirectReadTakesBufferedBytesFirst) {
    TempDir d;
    std::string data = pattern(20000);
    writeFile(d / "f", data);
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_INPUT, 1, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // A null pointer asks streamRead for a buffer of the engine's own. The later calls pass the
    // address of their own memory in the same variable.
    void *rec = nullptr;
    uint64_t got = 0;
    ASSERT_EQ(f->streamRead(f, &rec, 10, &got), VX_OK);  // buffered: reads ahead
    EXPECT_EQ(std::string(static_cast<char *>(rec), got), data.substr(0, 10));
    std::vector<char> mine(10000);
    rec = mine.data();
    ASSERT_EQ(f->streamRead(f, &rec, mine.size(), &got), VX_OK);  // into the caller's buffer from now on
    EXPECT_EQ(got, mine.size());
    EXPECT_EQ(std::string(mine.data(), got), data.substr(10, 10000));
    int64_t pos = 0;
    EXPECT_EQ(f->tell(f, &pos, &ctx), VX_OK);
    // The position counts the bytes handed to the caller, 10 + 10000, however far ahead the file
    // itself has been read.
    EXPECT_EQ(pos, 10010);
    rec = mine.data();
    ASSERT_EQ(f->streamRead(f, &rec, mine.size(), &got), VX_OK);
    // 20000 - 10010 leaves 9990 bytes, fewer than the 10000 asked for. The stream interface
    // returns them with VX_OK, and the next call reports the end as VX_E_ENDOFDATA, not as the
    // VXIOE_E_EOF of the record reads.
    EXPECT_EQ(std::string(mine.data(), got), data.substr(10010, 9990));
    EXPECT_EQ(f->streamRead(f, &rec, mine.size(), &got), VX_E_ENDOFDATA);
    f->close(f);
}

TEST(VxioeSeek, RewindReadsTheFileAgain) {
    // The upload's pattern: read everything once, rewind, read it again.
    TempDir d;
    std::string data = pattern(30000);
    writeFile(d / "f", data);
    vxStatus st;
    Ctx ctx;
    vxioeOpenOptions o = options(VXIOE_MODE_INPUT, 1, 4096);
    o.shareMode = 4;
    vxioeFile *f = openFile(d / "f", o, &st, &ctx);
    ASSERT_NE(f, nullptr);
    vxStatus last;
    EXPECT_EQ(readAll(f, 4096, &ctx, &last), data);
    EXPECT_EQ(last, VXIOE_E_EOF);
    int64_t pos = 0;
    // The position goes in as the offset and comes back as the place reached. The seek also has to
    // undo the end-of-file state left by readAll, or the second pass would return nothing.
    EXPECT_EQ(f->seek(f, &pos, VXIOE_SEEK_START, &ctx), VX_OK);
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(readAll(f, 4096, &ctx, &last), data);
    // A seek into the middle of read-ahead bytes lands where asked.
    pos = 12345;
    EXPECT_EQ(f->seek(f, &pos, 0, &ctx), VX_OK);
    void *rec;
    uint64_t len = 5;
    EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(std::string(static_cast<char *>(rec), len), data.substr(12345, 5));
    EXPECT_TRUE(ctx.sink.reports.empty());
    f->close(f);
}

// After a buffered read the system's file offset may be well past what the caller has taken.
// Relative seeks have to start from the caller's position, so the steps here go from 10 to 15, on
// to 18 by a read, and back to 10.
TEST(VxioeSeek, RelativeSeekCountsFromTheCallersPosition) {
    TempDir d;
    std::string data = pattern(30000);
    writeFile(d / "f", data);
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_INPUT, 1, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    void *rec;
    uint64_t len = 10;
    ASSERT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);  // the buffer holds far more
    int64_t pos = 5;
    EXPECT_EQ(f->seek(f, &pos, VXIOE_SEEK_RELATIVE, &ctx), VX_OK);
    EXPECT_EQ(pos, 15);
    len = 3;
    ASSERT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(std::string(static_cast<char *>(rec), len), data.substr(15, 3));
    pos = -8;
    // The read of 3 bytes moved the position from 15 to 18, and 18 - 8 gives 10. A seek backwards
    // has to work within bytes that were already consumed.
    EXPECT_EQ(f->seek(f, &pos, VXIOE_SEEK_RELATIVE, &ctx), VX_OK);
    EXPECT_EQ(pos, 10);
    pos = 0;
    // The offset counts from the end, so 0 lands on the file size, 30000, and the read after it
    // finds nothing.
    EXPECT_EQ(f->seek(f, &pos, VXIOE_SEEK_END, &ctx), VX_OK);
    EXPECT_EQ(pos, 30000);
    len = 3;
    EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VXIOE_E_EOF);
    f->close(f);
}

TEST(VxioeSeek, BeforeTheStartIsRefusedAndChangesNothing) {
    TempDir d;
    writeFile(d / "f", "abcdef");
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_INPUT, 1, 10), &st, &ctx);
    ASSERT_NE(f, nullptr);
    void *rec;
    uint64_t len = 2;
    ASSERT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
    // Both pairs lead to a target before byte 0: -1 as an absolute offset, and -3 from the current
    // position 2, which gives -1.
    for (auto [offset, flags] : {std::pair<int64_t, uint32_t>{-1, 0}, {-3, VXIOE_SEEK_RELATIVE}}) {
        ctx.sink.clear();
        int64_t pos = offset;
        EXPECT_EQ(f->seek(f, &pos, flags, &ctx), VXIOE_E_SEEK);
        // A refused seek stores -1 in the caller's variable, so the caller has to ask tell for the
        // real position, which is still 2.
        EXPECT_EQ(pos, -1);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SEEK, u""));
        int64_t now = 0;
        EXPECT_EQ(f->tell(f, &now, &ctx), VX_OK);
        EXPECT_EQ(now, 2);
    }
    len = 2;
    // Reading "cd" shows that the refused seeks disturbed neither the position nor the buffered
    // data.
    ASSERT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(std::string(static_cast<char *>(rec), len), "cd");
    f->close(f);
}

// Follows one handle through the points at which buffered bytes have to go out. The file is read
// through a separate stream each time, so it shows what has really been written and not what the
// handle still holds.
TEST(VxioeWrite, PendingBytesReachTheFileOnFlushSeekAndClose) {
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_OUTPUT, 1), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write(f, "hello", 5, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(readFile(d / "f"), "");  // still in the buffer
    EXPECT_EQ(f->flush(f), VX_OK);
    EXPECT_EQ(readFile(d / "f"), "hello");
    EXPECT_EQ(f->write(f, " world", 6, nullptr, nullptr, &ctx), VX_OK);
    int64_t pos = 0;
    // The pending " world" has to be written at its old position before the handle moves. If the
    // seek came first, those bytes would land at offset 0 over "hello".
    EXPECT_EQ(f->seek(f, &pos, VXIOE_SEEK_START, &ctx), VX_OK);
    EXPECT_EQ(readFile(d / "f"), "hello world");
    // Overwrites the first byte alone. Writing after a rewind does not shorten the file, so "ello
    // world" stays behind the "J".
    EXPECT_EQ(f->write(f, "J", 1, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "f"), "Jello world");

    // A handle without buffered access still writes its text-interface bytes.
    f = openFile(d / "g", options(VXIOE_MODE_OUTPUT, 0, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->streamWrite(f, "bytes", 5, nullptr), VX_OK);
    EXPECT_EQ(f->write(f, "!", 1, nullptr, nullptr, &ctx), VX_OK);  // after the pending ones
    // Left pending on purpose, so that the close has to write it after the direct "!".
    EXPECT_EQ(f->streamWrite(f, "tail", 4, nullptr), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "g"), "bytes!tail");
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST(VxioeWrite, PositionedWritesAndReadsOnAnUpdateHandle) {
    TempDir d;
    writeFile(d / "f", std::string(20, '.'));
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_UPDATE, 0, 64), &st, &ctx);
    ASSERT_NE(f, nullptr);
    int64_t at = 5;
    // A non-null position pointer places the write, and null means the handle's current position.
    // A positioned write also moves that position: 5 + 3 gives the 8 that tell returns.
    EXPECT_EQ(f->write(f, "XYZ", 3, nullptr, &at, &ctx), VX_OK);
    int64_t pos = 0;
    EXPECT_EQ(f->tell(f, &pos, &ctx), VX_OK);
    EXPECT_EQ(pos, 8);
    EXPECT_EQ(f->write(f, "+", 1, nullptr, nullptr, &ctx), VX_OK);  // continues after it
    at = 25;  // past the end: the gap reads as zeros
    EXPECT_EQ(f->write(f, "E", 1, nullptr, &at, &ctx), VX_OK);
    at = 4;
    void *rec;
    uint64_t len = 6;
    EXPECT_EQ(f->read(f, &rec, &len, nullptr, &at, &ctx), VX_OK);
    // Offsets 4 to 9 hold the dot before the first write, "XYZ" at 5 to 7, "+" at 8 and the dot at
    // 9. This confirms that the unpositioned write followed directly after the positioned one.
    EXPECT_EQ(std::string(static_cast<char *>(rec), len), ".XYZ+.");
    f->close(f);
    // The 20 original bytes are followed by zeros at 20 to 24 and "E" at 25. The zeros are built
    // with an explicit count because a string literal would end at the first of them.
    EXPECT_EQ(readFile(d / "f"), std::string(".....XYZ+...........") + std::string(5, '\0') + "E");
}

TEST(VxioeWrite, TruncateWritesPendingBytesFirstAndRefusesInput) {
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_OUTPUT, 1), &st, &ctx);
    ASSERT_NE(f, nullptr);
    std::string data = pattern(100);
    EXPECT_EQ(f->write(f, data.data(), data.size(), nullptr, nullptr, &ctx), VX_OK);
    int64_t at = 50;
    // The 100 pending bytes have to go out before the cut. Written afterwards, they would bring
    // the file back to 100 bytes.
    EXPECT_EQ(f->truncate(f, &at, &ctx), VX_OK);
    EXPECT_EQ(readFile(d / "f"), data.substr(0, 50));
    // This write lands at 50, so the truncation also left the handle positioned at the new end and
    // not at the 100 it had reached before.
    EXPECT_EQ(f->write(f, "++", 2, nullptr, nullptr, &ctx), VX_OK);
    f->close(f);
    EXPECT_EQ(readFile(d / "f"), data.substr(0, 50) + "++");

    f = openFile(d / "f", options(VXIOE_MODE_INPUT), &st, &ctx);
    ASSERT_NE(f, nullptr);
    at = 1;
    EXPECT_EQ(f->truncate(f, &at, &ctx), VXIOE_E_TRUNCINPUT);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_TRUNCINPUT, u""));
    f->close(f);
    // 50 kept bytes and the two plus signs make 52, so the refused truncation to 1 byte left the
    // file as it was.
    EXPECT_EQ(readFile(d / "f").size(), 52u);
}

// On Linux, /dev/full can be opened normally but fails writes with ENOSPC. That gives a full disk
// without having to fill one.
TEST(VxioeWrite, FullDisk) {
    // Direct writes fail at once; buffered ones when their bytes go out.
    vxStatus st;
    {
        Ctx ctx;
        vxioeFile *f = openFile(std::string("/dev/full"), options(VXIOE_MODE_OUTPUT, 0), &st, &ctx);
        ASSERT_NE(f, nullptr) << std::hex << st;
        EXPECT_EQ(f->write(f, "abc", 3, nullptr, nullptr, &ctx), VXIOE_E_DISKFULL);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_DISKFULL, u""));
        // The failed direct write leaves nothing pending, so there is nothing for the close to
        // write and it succeeds.
        EXPECT_EQ(f->close(f), VX_OK);
    }
    {
        Ctx ctx;
        vxioeFile *f = openFile(std::string("/dev/full"), options(VXIOE_MODE_OUTPUT, 1), &st, &ctx);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->write(f, "abc", 3, nullptr, nullptr, &ctx), VX_OK);
        EXPECT_EQ(f->close(f), VXIOE_E_DISKFULL);  // the final write failed
    }
    {
        Ctx ctx;
        vxioeFile *f = openFile(std::string("/dev/full"), options(VXIOE_MODE_OUTPUT, 1), &st, &ctx);
        ASSERT_NE(f, nullptr);
        // This is large enough that the write itself has to send bytes out, so the failure shows
        // up in the call and not at the flush or close.
        std::string big = pattern(20000);
        EXPECT_EQ(f->write(f, big.data(), big.size(), nullptr, nullptr, &ctx), VXIOE_E_DISKFULL);
        EXPECT_TRUE(reported(ctx.sink, VXIOE_E_DISKFULL, u""));
        EXPECT_EQ(f->write(f, "abc", 3, nullptr, nullptr, &ctx), VX_OK);  // waits in the buffer
        EXPECT_EQ(f->flush(f), VXIOE_E_DISKFULL);
        // A second failure shows that the first flush kept the bytes. Had it dropped them, this
        // call would have nothing to write and would return VX_OK.
        EXPECT_EQ(f->flush(f), VXIOE_E_DISKFULL);  // still waiting: nothing is dropped
        f->close(f);
    }
}

// ---- shortage retries through the system-call table --------------------------------------
struct Faults {
    // The counters are static because the table holds plain function pointers: a lambda can
    // convert to one only if it captures nothing, so it cannot reach the object. One Faults should
    // be alive at a time, as a new one resets the counters.
    static inline int failures = 0, sleeps = 0, err = 0;
    vxioeSystemCalls saved;
    Faults(int n, int e) {
        failures = n;
        sleeps = 0;
        err = e;
        // The whole table is copied before a hook is set, so the destructor can put the real calls
        // back. engine() returns one shared instance, so hooks left in place would reach later
        // tests too.
        saved = *engine()->system;
        // Counts the pause instead of taking it. A hundred real waits of 100 ms would add 10
        // seconds to a case.
        engine()->system->sleepMilliseconds = [](uint32_t ms) {
            EXPECT_EQ(ms, 100u);
            ++sleeps;
        };
        engine()->system->pread = [](int fd, void *b, uint64_t n, int64_t off) -> int64_t {
            // Reads and writes use up the same counter. Once it reaches 0 the calls go through to
            // the system, so a retry that comes late enough really transfers the data.
            if (failures > 0) {
                --failures;
                errno = err;
                return -1;
            }
            return ::pread(fd, b, n, off);
        };
        engine()->system->pwrite = [](int fd, const void *b, uint64_t n, int64_t off) -> int64_t {
            if (failures > 0) {
                --failures;
                errno = err;
                return -1;
            }
            return ::pwrite(fd, b, n, off);
        };
    }
    ~Faults() { *engine()->system = saved; }
};

// One fault scenario: how many calls in a row fail, with which errno, in which direction, and the
// status the engine has to return in the end. Cases that leave out the last field go through the
// ordinary read or write.
struct RetryCase {
    int failures;
    int err;
    bool write;
    vxStatus status;
    bool positioned = false;  // through readAt / writeAt
};

// strerrorname_np is a glibc extension that returns the symbolic name, such as "EAGAIN". The names
// of failing cases therefore do not depend on the message text.
void PrintTo(const RetryCase &c, std::ostream *os) {
    *os << (c.write ? "write" : "read") << (c.positioned ? "At" : "") << "_" << c.failures << "x_"
        << strerrorname_np(c.err);
}

class VxioeRetries : public ::testing::TestWithParam<RetryCase> {};

// The limit is one first attempt plus 100 retries. With 100 failures the 101st call succeeds, and
// with 101 failures it fails too and the status is VXIOE_E_RETRIES.
TEST_P(VxioeRetries, ShortagesAreRetriedAHundredTimes) {
    const RetryCase &c = GetParam();
    TempDir d;
    writeFile(d / "f", "payload");
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_UPDATE, 0, 64), &st, &ctx);
    ASSERT_NE(f, nullptr);
    {
        // Created after the open and destroyed before the close, so the faults reach the single
        // transfer under test and nothing else.
        Faults faults(c.failures, c.err);
        uint64_t done = 0;
        char bytes[7];
        if (c.positioned && c.write) {
            st = f->writeAt(f, "PAY", 3, 0, &done, &ctx);
            // The count has to be 0 on failure, so a caller can rely on it without looking at the
            // status first.
            EXPECT_EQ(done, st == VX_OK ? 3u : 0u);
        } else if (c.positioned) {
            st = f->readAt(f, bytes, 7, 0, &done, &ctx);
            if (st == VX_OK) {
                EXPECT_EQ(std::string(bytes, done), "payload");
            }
        } else if (c.write) {
            st = f->write(f, "PAY", 3, nullptr, nullptr, &ctx);
        } else {
            void *rec;
            uint64_t len = 7;
            st = f->read(f, &rec, &len, nullptr, nullptr, &ctx);
            if (st == VX_OK) {
                EXPECT_EQ(std::string(static_cast<char *>(rec), len), "payload");
            }
        }
        // These three errors count as passing shortages. Others have to end the transfer at the
        // first failure, with no pause. For 101 failures the expected number of pauses is 100,
        // since none follows the last attempt.
        bool shortage = c.err == EAGAIN || c.err == ENOMEM || c.err == ENOBUFS;
        EXPECT_EQ(Faults::sleeps, shortage ? std::min(c.failures, 100) : 0);
    }
    EXPECT_EQ(st, c.status);
    if (c.status == VX_OK) {
        EXPECT_TRUE(ctx.sink.reports.empty());
    } else if (c.status == VXIOE_E_SYSTEM) {
        // The general system error carries the text of the errno as its insert. The more specific
        // statuses say enough by themselves and have an empty one.
        EXPECT_TRUE(reported(ctx.sink, c.status, U(strerror(c.err))));
    } else {
        EXPECT_TRUE(reported(ctx.sink, c.status, u""));
    }
    f->close(f);
    // A successful write replaces 3 of the 7 bytes, giving "PAYload". A failed one has to leave
    // the file untouched.
    EXPECT_EQ(readFile(d / "f"), c.write && c.status == VX_OK ? "PAYload" : "payload");
}

// The pairs with 100 and 101 failures sit on both sides of the retry limit. The single failures
// check how an errno becomes a status: EIO is the general system error, ENXIO means not ready, and
// EDQUOT counts as a full disk.
INSTANTIATE_TEST_SUITE_P(Shortages, VxioeRetries,
                         ::testing::Values(RetryCase{1, EAGAIN, false, VX_OK},
                                           RetryCase{100, ENOMEM, false, VX_OK},
                                           RetryCase{101, ENOBUFS, false, VXIOE_E_RETRIES},
                                           RetryCase{100, EAGAIN, true, VX_OK},
                                           RetryCase{101, ENOMEM, true, VXIOE_E_RETRIES},
                                           RetryCase{1, EIO, false, VXIOE_E_SYSTEM},
                                           RetryCase{1, ENXIO, true, VXIOE_E_NOTREADY},
                                           RetryCase{1, EDQUOT, true, VXIOE_E_DISKFULL},
                                           RetryCase{100, EAGAIN, false, VX_OK, true},
                                           RetryCase{101, ENOMEM, false, VXIOE_E_RETRIES, true},
                                           RetryCase{100, ENOBUFS, true, VX_OK, true},
                                           RetryCase{1, EDQUOT, true, VXIOE_E_DISKFULL, true}));

TEST(VxioeRaw, SystemErrorsCarryTheSystemsText) {
    TempDir d;
    writeFile(d / "f", "payload");
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_INPUT, 0, 64), &st, &ctx);
    ASSERT_NE(f, nullptr);
    {
        Faults faults(1, EIO);
        void *rec;
        uint64_t len = 7;
        EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VXIOE_E_SYSTEM);
    }
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_SYSTEM, U(strerror(EIO))));
    // The sink still holds the EIO report, which has to go before the next block can be checked
    // for raising none.
    ctx.sink.clear();
    {
        // An error number the system has no text for raises nothing.
        Faults faults(1, 4000);
        void *rec;
        uint64_t len = 7;
        EXPECT_EQ(f->read(f, &rec, &len, nullptr, nullptr, &ctx), VXIOE_E_SYSTEM);
    }
    EXPECT_TRUE(ctx.sink.reports.empty());
    f->close(f);
}

TEST(VxioeRaw, StandardStreamsStayOpen) {
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(std::string("/dev/stdout"), options(VXIOE_MODE_APPEND, 1), &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    EXPECT_EQ(f->close(f), VX_OK);
    // F_GETFD returns -1 if the descriptor is closed. Closing the engine's handle must not close
    // descriptor 1, which the rest of the process, including the test output, still uses.
    EXPECT_NE(fcntl(1, F_GETFD), -1);
}

TEST(VxioeRaw, NamedPipeWithoutPeerNeverHoldsTheOpen) {
    TempDir d;
    const std::string fifo = d / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Should an open wait for a peer, this one comes after 5 s and ends it,
    // so that the test fails instead of hanging.
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread rescuer([&] {
        // Checks the flag 50 times at intervals of 100 ms, which makes the 5 seconds, and stops
        // early once the main thread is finished.
        for (int i = 0; i < 50 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done) return;
        rescued = true;
        // The read end has to come first. A non-blocking open for reading succeeds without a peer,
        // but one for writing fails with ENXIO until a reader exists. Together the two ends
        // release an open that waits in either direction.
        int a = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int b = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Holds both ends for a moment, so that an open that was waiting can complete before its
        // peer goes away again.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    });
    vxStatus st;
    Ctx in;
    vxioeFile *f = openFile(fifo, options(VXIOE_MODE_INPUT, 1), &st, &in);
    ASSERT_NE(f, nullptr) << std::hex << st;
    void *record = nullptr;
    uint64_t length = 16;
    EXPECT_EQ(f->read(f, &record, &length, nullptr, nullptr, &in.ctx), VXIOE_E_EOF)
        << "no writer: the end at once";
    EXPECT_EQ(f->close(f), VX_OK);

    Ctx out;
    // Without a reader the open for output has to fail at once instead of waiting. It returns no
    // handle, so there is nothing to close, and the report names the pipe.
    EXPECT_EQ(openFile(fifo, options(VXIOE_MODE_OUTPUT, 1), &st, &out), nullptr);
    EXPECT_EQ(st, VXIOE_E_NOTREADY);
    EXPECT_TRUE(reported(out.sink, VXIOE_E_NOTREADY, U(fifo)));
    // Set before the join, so the thread leaves at its next check and does not go on to open the
    // pipe.
    done = true;
    rescuer.join();
    EXPECT_FALSE(rescued) << "an open waited for the pipe's peer";
}

TEST(VxioeFileInfo, ByHandle) {
    TempDir d;
    writeFile(d / "f", pattern(1234));
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_APPEND, 1), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // Left in the buffer on purpose: the file on disk has 1234 bytes, and the query has to return
    // 1234 + 5.
    EXPECT_EQ(f->write(f, "12345", 5, nullptr, nullptr, &ctx), VX_OK);
    vxmkPool *pool = vxtest::newPool();
    vxmkCollection *c = f->fileInfo(f, pool, &st, &ctx);
    ASSERT_NE(c, nullptr) << std::hex << st;
    auto *size = static_cast<vxioeInfoItem *>(vxmkCollectionFind(c, 0, 0, u"FILESIZE", 8));
    auto *dir = static_cast<vxioeInfoItem *>(vxmkCollectionFind(c, 0, 0, u"ISDIR", 5));
    ASSERT_TRUE(size && dir);
    EXPECT_EQ(size->value.i64, 1239);  // the buffered bytes count
    // The test looks at the lowest bit alone, so it does not depend on the other bits of the
    // boolean field.
    EXPECT_EQ(dir->value.boolean & 1, 0u);
    vxObjectRelease(c);
    // Without a pool the call is refused with a null result and a report, and the handle stays
    // usable for the checks that follow.
    EXPECT_EQ(f->fileInfo(f, nullptr, &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_RESOURCE);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_RESOURCE, u""));

    // A handle of another type has no system file: the query is refused
    // instead of taking its state for a descriptor.
    ctx.sink.clear();
    auto *h = ioe::H(f);
    uint32_t saved = h->typeIndex;
    h->typeIndex = VXIOE_TYPE_S3;
    EXPECT_EQ(f->fileInfo(f, pool, &st, &ctx), nullptr);
    EXPECT_EQ(st, VXIOE_E_NOTAVAIL);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTAVAIL, nameOf(d / "f")));
    // The real type goes back before the close, so the handle is closed as the kind it was opened
    // as.
    h->typeIndex = saved;
    f->close(f);
    vxmkPoolDestroy(pool);
}

// Uses two handles because the two guarantees differ. Positioned writes have to land in their own
// regions whatever the order, while appended blocks may come in any order but must stay whole.
TEST(VxioeConcurrency, LockedWritesOfSeveralThreadsDoNotMix) {
    TempDir d;
    vxStatus st;
    Ctx ctx;
    // Positioned direct writes of four threads into their own regions, and
    // text-interface writes of four threads that append whole blocks.
    vxioeFile *f = openFile(d / "regions", options(VXIOE_MODE_UPDATE, 0, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    vxioeFile *g = openFile(d / "blocks", options(VXIOE_MODE_OUTPUT, 1, 4096), &st, &ctx);
    ASSERT_NE(g, nullptr);
    const int threads = 4, rounds = 200, block = 1000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value, since the loop changes t while the threads are
        // already running.
        pool.emplace_back([&, t] {
            std::string mine(block, char('A' + t));
            for (int r = 0; r < rounds; ++r) {
                // Each thread owns 200 blocks of 1000 bytes. Thread 2 in round 3 writes at 2 *
                // 200000 + 3000 = 403000.
                int64_t at = int64_t(t) * rounds * block + int64_t(r) * block;
                // No context is passed, because the recording sink appends to a vector without a
                // lock and must not be shared between threads.
                EXPECT_EQ(f->write(f, mine.data(), block, nullptr, &at, nullptr), VX_OK);
                EXPECT_EQ(g->streamWrite(g, mine.data(), block, nullptr), VX_OK);
            }
        });
    }
    for (auto &th : pool) th.join();
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(g->close(g), VX_OK);
    std::string regions = readFile(d / "regions"), blocks = readFile(d / "blocks");
    ASSERT_EQ(regions.size(), size_t(threads * rounds * block));
    ASSERT_EQ(blocks.size(), size_t(threads * rounds * block));
    for (int t = 0; t < threads; ++t)
        EXPECT_EQ(regions.substr(size_t(t) * rounds * block, size_t(rounds) * block),
                  std::string(size_t(rounds) * block, char('A' + t)));
    int counts[4] = {};
    for (size_t i = 0; i < blocks.size(); i += block) {
        // The first byte tells which thread wrote the block, and the other 999 have to match it. A
        // block that was split or overlapped by another would show a second letter.
        char c = blocks[i];
        ASSERT_EQ(blocks.substr(i, block), std::string(block, c)) << "a block was split at " << i;
        ++counts[c - 'A'];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(counts[t], rounds);
}

// Pending bytes of a buffered write, then direct writes of two threads: the
// pending bytes reach the file once, before the direct ones.
TEST(VxioeConcurrency, BufferedThenDirectWritesOfTwoThreads) {
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_UPDATE, 0, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->streamWrite(f, "head", 4, nullptr), VX_OK);  // pending in the record buffer
    const int rounds = 300, block = 100;
    auto writer = [&](int t) {
        std::string mine(block, char('A' + t));
        for (int r = 0; r < rounds; ++r) {
            // The regions start at 4, right behind "head". Thread 0 begins there and thread 1 at 4
            // + 30000, so the two never overlap.
            int64_t at = 4 + int64_t(t) * rounds * block + int64_t(r) * block;
            EXPECT_EQ(f->write(f, mine.data(), block, nullptr, &at, nullptr), VX_OK);
        }
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "f"), "head" + std::string(size_t(rounds) * block, 'A') +
                                     std::string(size_t(rounds) * block, 'B'));
}

// Bytes read ahead by a buffered read, then unpositioned direct writes of two
// threads: each write goes exactly after the bytes the reader took.
TEST(VxioeConcurrency, ReadAheadThenDirectWritesOfTwoThreads) {
    TempDir d;
    writeFile(d / "f", std::string(5000, '.'));
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_UPDATE, 0, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    void *got = nullptr;
    uint64_t n = 0;
    ASSERT_EQ(f->streamRead(f, &got, 10, &n), VX_OK);  // reads a whole record ahead
    ASSERT_EQ(n, 10u);
    const int rounds = 300, block = 50;
    auto writer = [&](int t) {
        std::string mine(block, char('A' + t));
        for (int r = 0; r < rounds; ++r) EXPECT_EQ(f->write(f, mine.data(), block, nullptr, nullptr, nullptr), VX_OK);
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    EXPECT_EQ(f->close(f), VX_OK);
    std::string content = readFile(d / "f");
    // 10 bytes taken by the reader plus 2 * 300 * 50 written ones make 30010. Two writes that used
    // the same position would overwrite each other and leave the file shorter.
    ASSERT_EQ(content.size(), size_t(10 + 2 * rounds * block));
    EXPECT_EQ(content.substr(0, 10), std::string(10, '.'));
    int counts[2] = {};
    for (size_t i = 10; i < content.size(); i += block) {
        char c = content[i];
        // Checked before the letter is used as an index, so that a leftover dot ends the test and
        // does not count outside the array.
        ASSERT_TRUE(c == 'A' || c == 'B') << "at " << i;
        ASSERT_EQ(content.substr(i, block), std::string(block, c)) << "a block was split at " << i;
        ++counts[c - 'A'];
    }
    EXPECT_EQ(counts[0], rounds);
    EXPECT_EQ(counts[1], rounds);
}

// Positioned transfers of eight threads on one handle, without a lock: each
// writes its own region, then reads it back; the handle's position stays.
TEST(VxioeConcurrency, PositionedTransfersOfSeveralThreadsShareOneHandle) {
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "regions", options(VXIOE_MODE_UPDATE, 0, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // The odd block size keeps the regions off the 4096-byte boundaries, so neighbouring regions
    // of different threads share pages and records.
    const int threads = 8, rounds = 100, block = 4096 + 7;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::string mine(block, char('A' + t)), back(block, '?');
            for (int r = 0; r < rounds; ++r) {
                // The threads take turns within a round: thread 3 in round 2 starts at block 2 * 8
                // + 3 = 19. A transfer that ran past its end would therefore damage a block of
                // another thread.
                const int64_t at = (int64_t(r) * threads + t) * block;
                uint64_t done = 0;
                EXPECT_EQ(f->writeAt(f, mine.data(), block, at, &done, nullptr), VX_OK);
                EXPECT_EQ(done, uint64_t(block));
                EXPECT_EQ(f->readAt(f, back.data(), block, at, &done, nullptr), VX_OK);
                EXPECT_EQ(back, mine);
            }
        });
    }
    for (auto &th : pool) th.join();
    int64_t position = -1;
    EXPECT_EQ(f->tell(f, &position, &ctx), VX_OK);
    // 1600 transfers have passed through the handle, but readAt and writeAt use the offset they
    // are given and leave the position where the open put it.
    EXPECT_EQ(position, 0);
    EXPECT_EQ(f->close(f), VX_OK);
    const std::string regions = readFile(d / "regions");
    ASSERT_EQ(regions.size(), size_t(threads) * rounds * block);
    for (size_t i = 0; i < regions.size(); i += block)
        ASSERT_EQ(regions.substr(i, block), std::string(block, char('A' + i / block % threads)));
    EXPECT_TRUE(ctx.sink.reports.empty());
}

TEST(VxioeRaw, PositionedTransfersAtTheEdges) {
    TempDir d;
    writeFile(d / "f", "0123456789");
    vxStatus st;
    Ctx ctx;
    vxioeFile *f = openFile(d / "f", options(VXIOE_MODE_INPUT, 1, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr);
    // The file has 10 bytes. A read from 6 for 10 bytes gets 4 and VXIOE_E_SHORT, although the
    // handle was opened without VXIOE_OPEN_REPORT_SHORT. A read that starts exactly at 10 is the
    // end of file, and one for 0 bytes succeeds.
    struct Case {
        int64_t offset;
        uint64_t count;
        vxStatus status;
        std::string got;
    } cases[] = {
        {2, 3, VX_OK, "234"},
        {6, 10, VXIOE_E_SHORT, "6789"},
        {10, 1, VXIOE_E_EOF, ""},
        {3, 0, VX_OK, ""},
        {-1, 1, VXIOE_E_SEEK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        char buffer[16] = {};
        // Starts at a value that no case expects, so the comparison below shows that readAt sets
        // the count on its failures too.
        uint64_t done = 99;
        ctx.sink.clear();
        EXPECT_EQ(f->readAt(f, buffer, c.count, c.offset, &done, &ctx), c.status);
        EXPECT_EQ(std::string(buffer, done), c.got);
        // The negative offset is a mistake of the caller and is reported. A short read or the end
        // of file is an ordinary outcome and shows in the status alone.
        EXPECT_EQ(ctx.sink.reports.size(), c.status == VXIOE_E_SEEK ? 1u : 0u);
    }
    uint64_t done = 0;
    EXPECT_EQ(f->writeAt(f, "x", 1, 0, &done, &ctx), VXIOE_E_SYSTEM);  // opened for input
    f->close(f);
    EXPECT_EQ(readFile(d / "f"), "0123456789");

    // A file that cannot be positioned (a named pipe) answers "not available".
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    f = openFile(d / "fifo", options(VXIOE_MODE_INPUT, 1, 4096), &st, &ctx);
    ASSERT_NE(f, nullptr) << std::hex << st;
    char buffer[4];
    ctx.sink.clear();
    // The pipe opens without a writer, so this refusal comes from the positioned read and not from
    // the open. The report carries the name of the file.
    EXPECT_EQ(f->readAt(f, buffer, 4, 0, &done, &ctx), VXIOE_E_NOTAVAIL);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTAVAIL, nameOf(d / "fifo")));
    f->close(f);
}

// Checks that the flag is accepted for a sequential output handle and that the bytes arrive
// unchanged after the close.
TEST(VxioeWrite, WriteThroughOpens) {
    TempDir d;
    vxStatus st;
    Ctx ctx;
    vxioeOpenOptions o = options(VXIOE_MODE_OUTPUT, 1);
    o.flags = VXIOE_OPEN_WRITE_THROUGH;
    vxioeFile *f = openFile(d / "f", o, &st, &ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->write(f, "durable", 7, nullptr, nullptr, &ctx), VX_OK);
    EXPECT_EQ(f->close(f), VX_OK);
    EXPECT_EQ(readFile(d / "f"), "durable");
}

}  // namespace
