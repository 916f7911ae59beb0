// The ACL record: its lists and nine add slots, the canned ACL header and the
// grant headers (only for what was asked for).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services.h"
#include "vxs3aclheaders.h"
#include "vxs3internal.h"

namespace {

// Each test gets a fresh ACL record and an empty header dictionary, made from the pool of the base
// fixture. The helpers hand out objects that stay owned by the fixture, so a test releases only
// what it creates itself.
class AclTest : public s3test::ServicesTest {
protected:
    void SetUp() override {
        ServicesTest::SetUp();
        vxStatus st = 1;
        acl = vxs3ACLCreate(&inst, pool, &st);
        ASSERT_EQ(st, VX_OK);
        ASSERT_NE(acl, nullptr);
        ASSERT_EQ(dict()->vxDictionaryCreate(dict(), pool, VXDICTIONARY_EXACT, &headers), VX_OK);
    }
    // gtest runs this even when an assertion in SetUp failed, hence the null checks. The objects
    // go before the base teardown, because they were made with the pool and services that the base
    // fixture provides.
    void TearDown() override {
        if (acl) vxObjectRelease(acl);
        if (headers) vxObjectRelease(headers);
        for (auto *s : strings) vxObjectRelease(s);
        ServicesTest::TearDown();
    }
    vxdictionaryInstance *dict() { return inst.vxdictionary; }
    // The string goes into the strings vector and is released in TearDown, so the caller must not
    // release it.
    VXU8String *str(const std::string &t) {
        VXU8String *s = nullptr;
        EXPECT_EQ(inst.vxstring->vxU8StringNew(inst.vxstring, &s, pool, t.data(),
                                               static_cast<int64_t>(t.size())),
                  VX_OK);
        strings.push_back(s);
        return s;
    }
    // Items come from str() and are already queued for release. The array joins the same vector
    // through a cast, which works because that vector is only ever passed to vxObjectRelease and
    // never read as strings.
    vxArrayObject *list(std::vector<std::string> items) {
        vxArrayObject *a = nullptr;
        EXPECT_EQ(inst.vxarray->vxArrayCreate(inst.vxarray, pool, &a), VX_OK);
        for (auto &i : items) inst.vxarray->vxArrayAppend(inst.vxarray, a, str(i));
        strings.push_back(reinterpret_cast<VXU8String *>(a));
        return a;
    }
    std::string grants(uint32_t p) {
        std::string out;
        EXPECT_EQ(grantHeaderText(acl, p, out), VX_OK);
        return out;
    }
    // header name -> value, "<absent>" when not set.
    std::string header(const char *name) {
        // Stays null unless the lookup finds the key. The -1 stands in place of a key length, as
        // the names are zero-terminated.
        void *v = nullptr;
        if (!dict()->vxDictionaryGet(dict(), headers, name, -1, &v)) return "<absent>";
        return text(static_cast<VXU8String *>(v));
    }

    vxs3ACL *acl = nullptr;
    vxDictionaryObject *headers = nullptr;
    std::vector<VXU8String *> strings;
};

TEST_F(AclTest, FreshRecord) {
    EXPECT_TRUE(vxObjectIsA(acl, "vxs3ACL"));
    EXPECT_EQ(acl->instance, &inst);
    for (vxArrayObject *l : {acl->readGrants, acl->writeGrants, acl->readAcpGrants,
                             acl->writeAcpGrants, acl->fullControlGrants}) {
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->count, 0u);
    }
    // A record carries its own function pointers, and the tests call through them, so a slot left
    // null would crash the later tests instead of failing here.
    EXPECT_TRUE(acl->vxs3ACLAddEmailGrants && acl->vxs3ACLAddEmailGrants2 &&
                acl->vxs3ACLAddEmailGrantList && acl->vxs3ACLAddIdGrants &&
                acl->vxs3ACLAddIdGrantsText && acl->vxs3ACLAddIdGrantList &&
                acl->vxs3ACLAddUriGrants && acl->vxs3ACLAddUriGrantsText &&
                acl->vxs3ACLAddUriGrantList);
    // A fresh record asks for no grants: no grant header at all.
    ASSERT_EQ(setGrantHeaders(dict(), headers, acl), VX_OK);
    EXPECT_EQ(headers->count, 0u);
}

TEST_F(AclTest, AddSlotsAppendInOrder) {
    // The text splits at commas, blanks around a piece are trimmed and empty pieces are dropped:
    // five commas-separated places with one blank and one empty leave id1, id2 and id3.
    ASSERT_EQ(acl->vxs3ACLAddIdGrants(acl, VXS3_PERMISSION_READ, str("id1,id2 , ,id3,")), VX_OK);
    EXPECT_EQ(acl->readGrants->count, 3u);
    EXPECT_EQ(grants(VXS3_PERMISSION_READ), "id=\"id1\",id=\"id2\",id=\"id3\"");

    // The three email slots append to one list, so the header text shows the order of the calls.
    // The blanks around the second address are trimmed.
    ASSERT_EQ(acl->vxs3ACLAddEmailGrants(acl, VXS3_PERMISSION_WRITE, str("a@x.example")), VX_OK);
    ASSERT_EQ(acl->vxs3ACLAddEmailGrants2(acl, VXS3_PERMISSION_WRITE, str(" b@y.example ")),
              VX_OK);
    ASSERT_EQ(acl->vxs3ACLAddEmailGrantList(acl, VXS3_PERMISSION_WRITE, list({"c@z.example"})),
              VX_OK);
    EXPECT_EQ(grants(VXS3_PERMISSION_WRITE),
              "emailAddress=\"a@x.example\",emailAddress=\"b@y.example\","
              "emailAddress=\"c@z.example\"");

    // The length, not the zero byte, ends the text: 5 bytes cover "t1,t2", and NOT-THIS must never
    // show up in the grants.
    const char text[] = "t1,t2,NOT-THIS";
    ASSERT_EQ(acl->vxs3ACLAddIdGrantsText(acl, VXS3_PERMISSION_READ_ACP, text, 5), VX_OK);
    ASSERT_EQ(acl->vxs3ACLAddIdGrantList(acl, VXS3_PERMISSION_READ_ACP, list({"t3"})), VX_OK);
    EXPECT_EQ(grants(VXS3_PERMISSION_READ_ACP), "id=\"t1\",id=\"t2\",id=\"t3\"");

    const char *uri = "http://acs.amazonaws.com/groups/global/AllUsers";
    ASSERT_EQ(acl->vxs3ACLAddUriGrants(acl, VXS3_PERMISSION_FULL_CONTROL, str(uri)), VX_OK);
    // 46 bytes end right after "LogDelivery", so the trailing "XX" is left out.
    ASSERT_EQ(acl->vxs3ACLAddUriGrantsText(acl, VXS3_PERMISSION_FULL_CONTROL,
                                           "http://acs.amazonaws.com/groups/s3/LogDeliveryXX", 46),
              VX_OK);
    // A list item is taken whole. "u,v" stays one grant, where the string and text slots would
    // split it in two.
    ASSERT_EQ(acl->vxs3ACLAddUriGrantList(acl, VXS3_PERMISSION_FULL_CONTROL, list({"u,v"})),
              VX_OK);
    EXPECT_EQ(grants(VXS3_PERMISSION_FULL_CONTROL),
              std::string("uri=\"") + uri +
                  "\",uri=\"http://acs.amazonaws.com/groups/s3/LogDelivery\",uri=\"u,v\"");

    // The headers must carry the same text that grantHeaderText builds for each permission.
    // Nothing was added for WRITE_ACP, so its header stays away.
    ASSERT_EQ(setGrantHeaders(dict(), headers, acl), VX_OK);
    EXPECT_EQ(header("x-amz-grant-read"), grants(VXS3_PERMISSION_READ));
    EXPECT_EQ(header("x-amz-grant-write"), grants(VXS3_PERMISSION_WRITE));
    EXPECT_EQ(header("x-amz-grant-read-acp"), grants(VXS3_PERMISSION_READ_ACP));
    EXPECT_EQ(header("x-amz-grant-write-acp"), "<absent>");  // empty list: no header
    EXPECT_EQ(header("x-amz-grant-full-control"), grants(VXS3_PERMISSION_FULL_CONTROL));
}

// Empty input is a success that appends nothing. A null text is accepted along with length 0,
// while a null string or list object is refused (see PermissionOutOfRange).
TEST_F(AclTest, EmptyListAddsNothing) {
    ASSERT_EQ(acl->vxs3ACLAddEmailGrantList(acl, VXS3_PERMISSION_READ, list({})), VX_OK);
    ASSERT_EQ(acl->vxs3ACLAddIdGrants(acl, VXS3_PERMISSION_READ, str("")), VX_OK);
    ASSERT_EQ(acl->vxs3ACLAddIdGrantsText(acl, VXS3_PERMISSION_READ, nullptr, 0), VX_OK);
    EXPECT_EQ(acl->readGrants->count, 0u);
}

TEST_F(AclTest, PermissionOutOfRange) {
    VXU8String *s = str("x");
    vxArrayObject *l = list({"x"});
    // 5 is the lowest refused value tried, and 0xffffffff would turn into -1 if a slot compared it
    // as a signed number, slipping past a check of the upper bound alone.
    for (uint32_t p : {5u, 6u, 0xffffffffu}) {
        EXPECT_EQ(acl->vxs3ACLAddEmailGrants(acl, p, s), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddEmailGrants2(acl, p, s), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddEmailGrantList(acl, p, l), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddIdGrants(acl, p, s), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddIdGrantsText(acl, p, "x", 1), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddIdGrantList(acl, p, l), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddUriGrants(acl, p, s), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddUriGrantsText(acl, p, "x", 1), VX_E_INVALID);
        EXPECT_EQ(acl->vxs3ACLAddUriGrantList(acl, p, l), VX_E_INVALID);
        std::string out;
        EXPECT_EQ(grantHeaderText(acl, p, out), VX_E_INVALID);
    }
    // The argument is checked as well as the permission: a null string and a null list are both
    // refused.
    EXPECT_EQ(acl->vxs3ACLAddIdGrants(acl, 0, nullptr), VX_E_INVALID);
    EXPECT_EQ(acl->vxs3ACLAddIdGrantList(acl, 0, nullptr), VX_E_INVALID);
}

TEST_F(AclTest, GrantValuesThatWouldBreakTheHeader) {
    // A quote would end the quoted grant value early, CR LF would start a header line of its own,
    // and 0x7f is a control character.
    for (const char *bad : {"a\"b", "a\r\nx-amz-acl: public-read", "a\x7f"}) {
        vxs3ACL *other = vxs3ACLCreate(&inst, pool, nullptr);
        ASSERT_NE(other, nullptr);
        // The good read grant comes first on purpose. If the headers were set one by one while
        // checking, x-amz-grant-read would already be in the dictionary when the bad write grant
        // is met, and the count below would be 1.
        ASSERT_EQ(other->vxs3ACLAddIdGrants(other, VXS3_PERMISSION_READ, str("good")), VX_OK);
        ASSERT_EQ(other->vxs3ACLAddUriGrants(other, VXS3_PERMISSION_WRITE, str(bad)), VX_OK);
        EXPECT_EQ(setGrantHeaders(dict(), headers, other), VX_E_INVALID) << bad;
        EXPECT_EQ(headers->count, 0u) << "nothing set before the refusal";
        vxObjectRelease(other);
    }
}

TEST_F(AclTest, CannedAcl) {
    // Codes 0 to 6 name a canned ACL. 7 is the one code here that is refused; 8, 9 and the
    // negative ones succeed without setting a header, so the status alone does not tell whether
    // x-amz-acl was written.
    struct Row {
        int32_t code;
        vxStatus status;
        const char *value;
    } rows[] = {
        {0, VX_OK, "private"},
        {1, VX_OK, "public-read"},
        {2, VX_OK, "public-read-write"},
        {3, VX_OK, "authenticated-read"},
        {4, VX_OK, "bucket-owner-read"},
        {5, VX_OK, "bucket-owner-full-control"},
        {6, VX_OK, "log-delivery-write"},
        {7, VX_E_INVALID, "<absent>"},
        {8, VX_OK, "<absent>"},
        {9, VX_OK, "<absent>"},
        {-1, VX_OK, "<absent>"},
        {-5, VX_OK, "<absent>"},
    };
    for (const Row &r : rows) {
        // The dictionary is shared by all rows. Without the removal, the value from code 6 would
        // still be there when the "<absent>" rows look. On the first row there is nothing to
        // remove, so the result is ignored.
        dict()->vxDictionaryRemove(dict(), headers, "x-amz-acl", -1);
        EXPECT_EQ(setCannedAcl(dict(), headers, r.code), r.status) << r.code;
        EXPECT_EQ(header("x-amz-acl"), r.value) << r.code;
    }
}

TEST_F(AclTest, CreateRefusals) {
    // Starts at 0 and is expected to change, which shows that a refusal reports through the
    // pointer as well as by returning null.
    vxStatus st = 0;
    EXPECT_EQ(vxs3ACLCreate(nullptr, pool, &st), nullptr);
    EXPECT_EQ(st, VX_E_INVALID);
    EXPECT_EQ(vxs3ACLCreate(&inst, nullptr, &st), nullptr);
    EXPECT_EQ(st, VX_E_INVALID);
    // Starts with all slots null, so the comparison can only hold if the install call filled the
    // slot.
    vxs3Instance blank{};
    vxs3ACLInstall(&blank);
    EXPECT_EQ(blank.vxs3ACLCreate, &vxs3ACLCreate);
}

}  // namespace
