// In-memory files: registered bytes opened by name whatever type the open
// names, read-only, with their own reference to the bytes; seeks never go
// below 0; the statuses of a missing name and of a write.
#include "fixture.h"

using namespace vxioetest;

namespace {

class MemFile : public ::testing::Test {
protected:
    void SetUp() override {
        e = engine();
        ASSERT_NE(e, nullptr);
        const std::string bytes = body();
        ASSERT_EQ(e->memFileRegister(e, name.data(), int64_t(name.size()), bytes.data(),
                                     bytes.size(), 0, 1),
                  VX_OK);
    }
    void TearDown() override {
        if (f) f->close(f);
        e->memFileRemove(e, name.data(), int64_t(name.size()));
    }
    static std::string body() {
        std::string s;
        for (int i = 0; i < 60; ++i) s.push_back(char('a' + i % 26));
        return s;
    }
    vxioeFile *open(uint32_t mode, const char *type = "DISK    ", vxStatus *st = nullptr,
                    Ctx *ctx = nullptr) {
        vxStatus own = 0;
        Ctx c;
        vxioeFile *h = openFile(name, options(mode, 0, 4096, VXIOE_RECFM_BINARY, type),
                                st ? st : &own, ctx ? &*ctx : &c);
        return h;
    }
    vxStatus read(uint64_t n, std::string &out) {
        std::string buffer(n, '\0');
        void *record = nullptr;
        uint64_t length = n;
        vxStatus st = f->read(f, &record, &length, nullptr, nullptr, nullptr);
        out.assign(record ? static_cast<const char *>(record) : "", length);
        return st;
    }

    vxioeInstance *e = nullptr;
    vxioeFile *f = nullptr;
    std::u16string name = u"/mem/registered.bin";
};

TEST_F(MemFile, ADiskOpenOfARegisteredNameReadsTheBytes) {
    for (const char *type : {"DISK    ", "IN-MEM  "}) {
        vxStatus st = 0;
        f = open(VXIOE_MODE_INPUT, type, &st);
        ASSERT_NE(f, nullptr) << std::hex << st;
        EXPECT_EQ(std::u16string(f->attributes.name, f->attributes.nameLength), name);
        std::string got;
        EXPECT_EQ(read(100, got), VX_OK);
        EXPECT_EQ(got, body());
        EXPECT_EQ(read(100, got), VXIOE_E_EOF);
        f->close(f);
        f = nullptr;
    }
}

TEST_F(MemFile, AnOpenReaderKeepsTheBytesAfterRemove) {
    f = open(VXIOE_MODE_INPUT);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(e->memFileRemove(e, name.data(), int64_t(name.size())), VX_OK);
    std::string got;
    EXPECT_EQ(read(10, got), VX_OK);
    EXPECT_EQ(got, body().substr(0, 10));
    // The name is gone for new opens: not found, reported with the name.
    vxStatus st = 0;
    Ctx ctx;
    EXPECT_EQ(openFile(name, options(VXIOE_MODE_INPUT, 0, 4096, VXIOE_RECFM_BINARY, "IN-MEM  "),
                       &st, &ctx),
              nullptr);
    EXPECT_EQ(st, VXIOE_E_NOTFOUND);
    EXPECT_TRUE(reported(ctx.sink, VXIOE_E_NOTFOUND, name));
}

TEST_F(MemFile, OnlyInputOpens) {
    for (uint32_t mode : {VXIOE_MODE_APPEND, VXIOE_MODE_OUTPUT, VXIOE_MODE_UPDATE}) {
        vxStatus st = 0;
        EXPECT_EQ(open(mode, "DISK    ", &st), nullptr);
        EXPECT_EQ(st, VX_E_NOTAVAIL) << mode;
    }
}

// Seeks: from the end by a distance, relative, absolute; never below 0.
TEST_F(MemFile, SeeksStayAtOrAboveZero) {
    f = open(VXIOE_MODE_INPUT);
    ASSERT_NE(f, nullptr);
    struct Case {
        int64_t position;
        uint32_t flags;
        vxStatus status;
        int64_t result;
    };
    const Case cases[] = {
        {10, VXIOE_SEEK_END, VX_OK, 50},   {5, VXIOE_SEEK_RELATIVE, VX_OK, 55},
        {-60, VXIOE_SEEK_RELATIVE, VXIOE_E_SEEK, -1}, {20, 0, VX_OK, 20},
        {-1, 0, VXIOE_E_SEEK, -1},          {61, VXIOE_SEEK_END, VXIOE_E_SEEK, -1},
        {7, VXIOE_SEEK_START, VX_OK, 0},    {100, 0, VX_OK, 100},
    };
    for (const Case &c : cases) {
        int64_t p = c.position;
        Ctx ctx;
        EXPECT_EQ(f->seek(f, &p, c.flags, &ctx), c.status) << c.position << " " << c.flags;
        EXPECT_EQ(p, c.result) << c.position << " " << c.flags;
    }
    std::string got;
    EXPECT_EQ(read(1, got), VXIOE_E_EOF);  // at 100, past the end
    int64_t p = 50;
    ASSERT_EQ(f->seek(f, &p, 0, nullptr), VX_OK);
    EXPECT_EQ(read(100, got), VX_OK);
    EXPECT_EQ(got, body().substr(50));
    int64_t at = -1;
    EXPECT_EQ(f->tell(f, &at, nullptr), VX_OK);
    EXPECT_EQ(at, 60);
}

TEST_F(MemFile, RegisterAndPoolStatuses) {
    EXPECT_EQ(e->memFileRegister(nullptr, name.data(), 1, "x", 1, 0, 1), VXIOE_E_NOHANDLE);
    EXPECT_EQ(e->memFileRegister(e, nullptr, 0, "x", 1, 0, 1), VXIOE_E_NONAME);
    vxmkPool *pool = nullptr;
    EXPECT_EQ(e->memFileContextPool(e, &pool), VX_OK);
    EXPECT_NE(pool, nullptr);
    // The context is published for every module of the process.
    void *handle = nullptr;
    uint64_t size = sizeof handle;
    EXPECT_EQ(vxtest::kernel()->getNamedValue(vxtest::kernel(), u"vxioe.memFileContext", 20,
                                               VX_NV_HANDLE, &handle, &size),
              VX_OK);
    EXPECT_NE(handle, nullptr);
}

}  // namespace
