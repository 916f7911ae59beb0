// The host operations as a module reaches them: through the groups of the
// interface vector, group and slot first.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host.h"

namespace {

// Marks the group as used, then casts the slot to the function type the caller names. Nothing
// checks that type, so it must match the entry's real signature.
template <typename Fn>
Fn entry(hostInterface *iface, int32_t group, int32_t slot) {
    iface->groupUsed[group] = 1;
    return reinterpret_cast<Fn>(iface->groups[group][slot]);
}
// Builds the group and slot constants from op by adding _G and _S, and passes both ahead of the
// operation's own arguments. The ## before __VA_ARGS__ drops the comma when there are none.
#define CALL(iface, op, type, ...) \
    (entry<type>((iface), op##_G, op##_S)(op##_G, op##_S, ##__VA_ARGS__))

// Records handles in the order of release. It is global because the release callback is a plain
// function with no argument for test data, so a test using it must clear it first.
std::vector<uint32_t> released;
// A handle holds the block number in its upper 16 bits and the index in its lower 16: 0x00010002
// means blocks[1][2]. The entry must still be filled while its callback runs.
void releaseItem(hostSessionTable *table, uint32_t handle) {
    EXPECT_NE(table->blocks[handle >> 16][handle & 0xffff], nullptr);
    released.push_back(handle);
}

TEST(HostServices, SessionItemsLiveUntilTheSessionEnds) {
    released.clear();
    vxhost::Host host(nullptr, {});
    hostInterface *iface = host.interface();
    hostSessionTable *table = host.sessionTable();
    int a = 1, b = 2;
    uint32_t ha = 0, hb = 0, found = 7;
    uint64_t second = 9;
    ASSERT_EQ(CALL(iface, HOST_MAKE_ITEM_HANDLE, hostMakeItemHandleFn, table, &ha, &a, releaseItem), 0u);
    ASSERT_EQ(CALL(iface, HOST_MAKE_ITEM_HANDLE, hostMakeItemHandleFn, table, &hb, &b, releaseItem), 0u);
    EXPECT_EQ(table->blocks[ha >> 16][ha & 0xffff], &a);
    EXPECT_EQ(table->blocks[hb >> 16][hb & 0xffff], &b);
    EXPECT_EQ(iface->groupUsed[0], 1);
    const char name[] = "procbkt.encKeyStore";
    EXPECT_EQ(CALL(iface, HOST_FIND_ITEM, hostFindSessionItemFn, table, 2, name, strlen(name), &found,
                   &second),
              HOST_E_NO_ITEM);
    ASSERT_EQ(CALL(iface, HOST_REGISTER_ITEM, hostRegisterSessionItemFn, table, 1, name,
                   strlen(name), hb),
              0u);
    EXPECT_EQ(CALL(iface, HOST_FIND_ITEM, hostFindSessionItemFn, table, 2, name, strlen(name),
                   &found, &second),
              0u);
    EXPECT_EQ(found, hb);
    // Seven characters give "procbkt", a prefix of the registered name, and a prefix must not
    // match.
    EXPECT_EQ(CALL(iface, HOST_FIND_ITEM, hostFindSessionItemFn, table, 2, name, 7, &found,
                   &second),
              HOST_E_NO_ITEM);
    EXPECT_TRUE(released.empty());
    host.endSession();
    // Items are released newest first, so hb comes before ha.
    EXPECT_EQ(released, (std::vector<uint32_t>{hb, ha}));
    EXPECT_EQ(table->blocks[0][0], nullptr);
    // Ending the session again must not release the items a second time.
    host.endSession();
    EXPECT_EQ(released.size(), 2u);
}

TEST(HostServices, TextsStayInsideTheirBuffers) {
    vxhost::Host host(nullptr, {{"DEBUG", "syn"}});
    hostInterface *iface = host.interface();
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // The full text would be "%.12s|abc", nine characters. A size of 5 leaves room for four and
    // the NUL, and the result is the four stored, where snprintf would return nine.
    EXPECT_EQ(CALL(iface, HOST_FORMAT, hostFormatFn, nullptr, buffer, 5, "%%.%ds|%s", 12, "abc"),
              4);
    EXPECT_STREQ(buffer, "%.12");
    EXPECT_EQ(buffer[5], 'x');
    char text[1024];
    // The returned length must match the text up to its NUL.
    const int64_t n = CALL(iface, HOST_MESSAGE_TEXT, hostMessageTextFn, nullptr, text, 1023,
                           HOST_BKT_MESSAGE_GROUP, 5);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::strlen(text), size_t(n));
    // An unknown group, and below it an unknown number in a known group, both give length 0.
    EXPECT_EQ(CALL(iface, HOST_MESSAGE_TEXT, hostMessageTextFn, nullptr, text, 1023, 7, 5), 0);
    EXPECT_EQ(CALL(iface, HOST_MESSAGE_TEXT, hostMessageTextFn, nullptr, text, 1023,
                   HOST_BKT_MESSAGE_GROUP, 9999),
              0);
    uint64_t length = 0;
    EXPECT_STREQ(CALL(iface, HOST_GET_SETTING, hostGetSettingFn, "DEBUG", &length), "syn");
    EXPECT_EQ(length, 3u);
    // A setting that is absent also resets the length, which still held 3 from the call before.
    EXPECT_EQ(CALL(iface, HOST_GET_SETTING, hostGetSettingFn, "OTHER", &length), nullptr);
    EXPECT_EQ(length, 0u);
    // Memory is only handed out inside a step.
    EXPECT_EQ(iface->allocator->alloc(iface->allocator, 16, 0), nullptr);
}

}  // namespace
