// The vxs3 module: loading by name, the instance, its release, the bucket-name
// check and the status codes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "s3core.h"

namespace {

using s3core::instance;

// The checks run from the outside in: header, version numbers, the eight modules the instance
// holds, then its function slots. ASSERT guards pointers that later lines go through, while EXPECT
// lets one run report several missing entries at once.
TEST(Vxs3Module, LoadsByNameWithItsModulesAndSlots) {
    vxs3Instance *inst = instance();
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->header.magic, VX_MAGIC);
    EXPECT_NE(inst->header.release, nullptr);
    EXPECT_NE(inst->header.destroy, nullptr);
    ASSERT_NE(inst->header.pool, nullptr);

    uint64_t major = 0, minor = 0, patch = 0;
    EXPECT_EQ(inst->header.frameworkVersion(inst, &major, &minor, &patch), VX_OK);
    // The three parts are packed into one number so a single comparison covers them: 7, 1 and 1
    // give 7 * 10000 + 1 * 100 + 1 = 70101. By the same sum, 20000 below is 2, 0 and 0.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 70101u);
    EXPECT_EQ(inst->header.interfaceVersion(inst, &major, &minor, &patch), VX_OK);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 20000u);

    EXPECT_NE(inst->tlspipe, nullptr);
    EXPECT_NE(inst->vxstring, nullptr);
    EXPECT_NE(inst->vxeavl, nullptr);
    EXPECT_NE(inst->vxexml, nullptr);
    EXPECT_NE(inst->wbclient, nullptr);
    EXPECT_NE(inst->vxarray, nullptr);
    EXPECT_NE(inst->vxdictionary, nullptr);
    EXPECT_NE(inst->vxioe, nullptr);
    // Repeated as an ASSERT because the next line reads through vxstring, and the EXPECT above
    // would let the test run on with a null pointer.
    ASSERT_NE(inst->vxstring, nullptr);
    // The instance holds the same interface pointer as its string module, not one of its own.
    EXPECT_EQ(inst->instanceInterface, inst->vxstring->instanceInterface);
    EXPECT_NE(inst->instanceInterface, nullptr);
    EXPECT_NE(inst->logger, nullptr);
    EXPECT_EQ(inst->showAuth, 0);
    EXPECT_EQ(inst->showParallel, 0);

    // The slots have different function types, so each is cast to a plain pointer to let one loop
    // check them all.
    const void *slots[] = {
        (void *)inst->vxs3ConnectionCreate,   (void *)inst->vxs3ACLCreate,
        (void *)inst->vxs3ValidBucketName,    (void *)inst->vxs3RegionCode,
        (void *)inst->vxs3RegionCodeFromText, (void *)inst->vxs3RegionId,
        (void *)inst->vxs3RegionTitle,        (void *)inst->vxs3LocationCreate,
        (void *)inst->vxs3LocationCreateFromParts, (void *)inst->vxs3ReadConfig,
        (void *)inst->vxs3RegionEndpointName, (void *)inst->vxs3ConfigPath,
        (void *)inst->vxs3FileCreate};
    // The printed number counts from 1 in the order of the array: a null vxs3ValidBucketName is
    // reported as slot 3.
    for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i)
        EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
}

// A second load is an instance of its own; releasing it gives back its pool
// and leaves the first one working.
TEST(Vxs3Module, SecondLoadReleasesCleanly) {
    // Taken before the second load, so the two pointers can be compared and the first can be used
    // again after the second is gone.
    vxs3Instance *first = instance();
    ASSERT_NE(first, nullptr);
    vxmkStatus *sink = vxtest::newSink();
    auto *second = static_cast<vxs3Instance *>(vxtest::loadModule("vxs3", sink));
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // The module pool holds exactly the instance structure. The same figure is expected again
    // after a location has been made, which shows that the location took nothing from this pool.
    EXPECT_EQ(vxtest::kernel()->poolOutstanding(second->header.pool), sizeof(vxs3Instance));

    // Objects made through the second instance come from the caller's pool
    // and leave the module pool alone.
    vxmkPool *pool = vxtest::newPool();
    vxs3Location *loc = nullptr;
    ASSERT_EQ(second->vxs3LocationCreate(second, pool, "k:s@useast:/b/p", &loc), VX_OK);
    EXPECT_EQ(vxtest::kernel()->poolOutstanding(second->header.pool), sizeof(vxs3Instance));
    vxObjectRelease(loc);
    // The count must be read before the pool is destroyed. Zero means that releasing the location
    // gave back everything it took, not only its outermost block.
    EXPECT_EQ(vxtest::kernel()->poolOutstanding(pool), 0u);
    vxtest::kernel()->poolDestroy(pool);

    // After this call neither second nor its pool may be touched, so the outcome is judged through
    // the sink, which was made separately and is released afterwards.
    second->header.release(second);
    EXPECT_EQ(vxtest::sinkCode(sink, 0), VX_E_NOTFOUND) << "nothing raised";
    vxtest::kernel()->release(sink);

    // Starts at 0 so that the 1 expected below has to come from the call.
    uint8_t valid = 0;
    EXPECT_EQ(first->vxs3ValidBucketName(first, "still-here", &valid), VX_OK);
    EXPECT_EQ(valid, 1);
}

// In a child process with a module path that finds a failing vxioe first:
// the load of vxs3 gives nothing, raises nothing of its own (the kernel
// reports the failed load), and a second try fails the same way.
TEST(Vxs3Module, FailedModuleLoadUndoesTheEntry) {
    // The threadsafe style runs the test program afresh for the child instead of continuing from a
    // fork. The child therefore doesn't inherit a kernel that earlier tests already set up, and
    // the module path can be changed before its first use of the kernel.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const char *dir = std::getenv("VX_MODULE_DIR");
            const std::string build = dir && *dir ? dir : VX_TEST_MODULE_DIR;
            const std::string first = "/tmp/vxs3nullioe." + std::to_string(getpid());
            const std::string cmd = "mkdir -p '" + first + "' && cp '" + build +
                                    "/libvxs3testnullvxioe.so' '" + first + "/libvxioe.so'";
            if (std::system(cmd.c_str()) != 0) std::_Exit(2);
            setenv("VX_MODULE_DIR", (first + ":" + build).c_str(), 1);
            if (!vxtest::kernel()) std::_Exit(3);
            for (int round = 0; round < 2; ++round) {
                // A fresh sink for each round keeps the first round's reports out of the second
                // count. The second round would show an entry left behind by the first failure,
                // for example as a load that suddenly succeeds.
                vxmkStatus *sink = vxtest::newSink();
                void *m = vxtest::loadModule("vxs3", sink);
                // The child can only report through its exit code, so each failing step has its
                // own: 2 for the copied module, 3 for the kernel, 4 to 6 for the load and its
                // reports, 7 for wbclient.
                if (m) std::_Exit(4);
                const uint64_t n = sink->count(sink);
                if (n == 0) std::_Exit(5);  // the kernel reported the failed load
                // All reports are searched, since the unwanted status could stand behind the
                // kernel's own.
                for (uint64_t i = 0; i < n; ++i)
                    if (vxtest::sinkCode(sink, i) == VX_E_NOMEM) std::_Exit(6);
                vxtest::kernel()->release(sink);
            }
            // The modules it had loaded still load and release on their own.
            void *wb = vxtest::loadModule("wbclient");
            if (!wb) std::_Exit(7);
            static_cast<vxmkModuleHeader *>(wb)->release(wb);
            std::system(("rm -rf '" + first + "'").c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Vxs3Module, FileCreateWithoutParametersIsInvalid) {
    vxs3Instance *inst = instance();
    ASSERT_NE(inst, nullptr);
    // A marker that is not null and is never followed. Finding null afterwards proves that the
    // failing call cleared the output.
    vxs3File *file = reinterpret_cast<vxs3File *>(1);
    EXPECT_EQ(inst->vxs3FileCreate(inst, inst->header.pool, nullptr, nullptr, &file),
              VX_E_INVALID);
    EXPECT_EQ(file, nullptr);
}

struct BucketCase {
    // Not owned. The two longest names point into k63 and k64, so those strings have to live as
    // long as the tests.
    const char *name;
    uint8_t valid;
};

class Vxs3BucketName : public ::testing::TestWithParam<BucketCase> {};

TEST_P(Vxs3BucketName, Verdict) {
    vxs3Instance *inst = instance();
    ASSERT_NE(inst, nullptr);
    // 7 is neither verdict, so a call that leaves the output unwritten fails for good and bad
    // names alike.
    uint8_t valid = 7;
    // A bad name is an answer, not an error: the status stays VX_OK and the verdict is 0. Only a
    // missing name gives an error status, as tested further down.
    EXPECT_EQ(inst->vxs3ValidBucketName(inst, GetParam().name, &valid), VX_OK);
    EXPECT_EQ(valid, GetParam().valid) << "\"" << GetParam().name << "\"";
}

// Together with "ab" and "abc" these fix the length limits: 2 is refused, 3 and 63 pass, 64 is
// refused.
const std::string k63(63, 'a');
const std::string k64(64, 'a');

// Digits and dots alone are refused, as in "12.34", but one letter makes "12.3a" pass, and so do
// digits without a dot, as in "123". The last literal is split because a hex escape takes in all
// hex digits that follow it, and both a and b are hex digits.
INSTANTIATE_TEST_SUITE_P(
    Names, Vxs3BucketName,
    ::testing::Values(BucketCase{"ab", 0}, BucketCase{k63.c_str(), 1}, BucketCase{k64.c_str(), 0},
                      BucketCase{"abc", 1}, BucketCase{"123", 1}, BucketCase{"a.b-c", 1},
                      BucketCase{"a..b", 0}, BucketCase{"-abc", 0}, BucketCase{"abc-", 0},
                      BucketCase{".abc", 0}, BucketCase{"abc.", 0}, BucketCase{"aBc", 0},
                      BucketCase{"a_bc", 0}, BucketCase{"a bc", 0}, BucketCase{"a/bc", 0},
                      BucketCase{"192.168.1.1", 0}, BucketCase{"12.34", 0},
                      BucketCase{"12.3a", 1}, BucketCase{"my.bucket.name", 1},
                      BucketCase{"a-b.c-d", 1},
                      // Non-ASCII lower-case letters and digits count as such.
                      BucketCase{"\xc3\xa9t\xc3\xa9", 1},
                      // A cut or invalid byte is no letter.
                      BucketCase{"ab\xc3", 0}, BucketCase{"a\xc3/b", 0},
                      BucketCase{"\xff" "ab", 0}));

TEST(Vxs3BucketNameArgs, MissingNameIsInvalid) {
    vxs3Instance *inst = instance();
    ASSERT_NE(inst, nullptr);
    // Starts at 1 so that the 0 below shows the call cleared the verdict although it failed.
    uint8_t valid = 1;
    EXPECT_EQ(inst->vxs3ValidBucketName(inst, nullptr, &valid), VX_E_INVALID);
    EXPECT_EQ(valid, 0);
}

// The codes are spot checks along one unbroken run, so a message added or removed in the middle
// shifts the later values and fails here. From 0x8abfc801 to 0x8abfc891 there are 0x90 + 1 = 145
// codes, which matches the count in the last check.
TEST(Vxs3Statuses, OneCodePerMessageInOrder) {
    EXPECT_EQ(VXS3_E_UNKNOWN_ENDPOINT, 0x8abfc801u);
    EXPECT_EQ(VXS3_E_RELATIVE_PATH, 0x8abfc805u);
    EXPECT_EQ(VXS3_E_AccessDenied, 0x8abfc808u);
    EXPECT_EQ(VXS3_E_AmbiguousGrantByEmailAddress, 0x8abfc80au);
    EXPECT_EQ(VXS3_E_InvalidArgument, 0x8abfc81bu);
    EXPECT_EQ(VXS3_E_InvalidRequest, 0x8abfc827u);
    EXPECT_EQ(VXS3_E_NoSuchKey, 0x8abfc83du);
    EXPECT_EQ(VXS3_E_UserKeyMustBeSpecified, 0x8abfc855u);
    EXPECT_EQ(VXS3_E_PATH_NOBUCKET, 0x8abfc857u);
    EXPECT_EQ(VXS3_E_USSTD_TITLE, 0x8abfc859u);
    EXPECT_EQ(VXS3_E_UNKNOWN_REGION_TITLE, 0x8abfc865u);
    EXPECT_EQ(VXS3_E_PATH_MISSING_ENTITY_PATH, 0x8abfc866u);
    EXPECT_EQ(VXS3_E_AWSCONF_UNKNOWN_PROFILE, 0x8abfc87bu);
    EXPECT_EQ(VXS3_E_AWSCONF_NOTATPATH, 0x8abfc884u);
    EXPECT_EQ(VXS3_E_USEAST2_TITLE, 0x8abfc88cu);
    EXPECT_EQ(VXS3_E_KMS_NotFoundException, 0x8abfc88du);
    EXPECT_EQ(VXS3_E_Invalid_SOAP_Request, 0x8abfc891u);
    EXPECT_EQ(VXS3_STATUS_LAST - VXS3_STATUS_FIRST + 1, 145u);
}

}  // namespace
