// A library instance made by hand for tests that compile the library's
// sources in: the framework services loaded by name, the HTTP client's date
// converters linked in, no HTTP client and no file engine.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dates.h"
#include "vx/vxarray.h"
#include "vx/vxdictionary.h"
#include "vx/vxexml.h"
#include "vx/vxinstance.h"
#include "vx/vxstring.h"
#include "vxs3.h"
#include "vxs3xml.h"
#include "vxtest.h"

namespace s3test {

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(vxtest::kernel(), nullptr);
        inst.vxstring = static_cast<vxstringInstance *>(vxtest::loadModule("vxstring"));
        inst.vxarray = static_cast<vxarrayInstance *>(vxtest::loadModule("vxarray"));
        inst.vxdictionary =
            static_cast<vxdictionaryInstance *>(vxtest::loadModule("vxdictionary"));
        inst.vxexml = static_cast<vxexmlInstance *>(vxtest::loadModule("vxexml"));
        ASSERT_TRUE(inst.vxstring && inst.vxarray && inst.vxdictionary && inst.vxexml);
        inst.instanceInterface = inst.vxstring->instanceInterface;
        pool = vxtest::newPool("vxs3 test pool");
        ASSERT_NE(pool, nullptr);
        baseline = vxtest::kernel()->poolOutstanding(pool);
        svc.strings = inst.vxstring;
        svc.arrays = inst.vxarray;
        svc.dictionaries = inst.vxdictionary;
        svc.xml = inst.vxexml;
        svc.instanceInterface = inst.instanceInterface;
        svc.parseISO8601 = wbClientParseISO8601;
        svc.parseHTTPDate = wbClientParseHTTPDate;
        svc.reportToStderr = false;
    }
    void TearDown() override {
        if (pool) {
            EXPECT_EQ(outstanding(), 0u) << "bytes left in the pool";
            vxtest::kernel()->poolDestroy(pool);
        }
        for (void *m : {static_cast<void *>(inst.vxexml), static_cast<void *>(inst.vxdictionary),
                        static_cast<void *>(inst.vxarray), static_cast<void *>(inst.vxstring)})
            if (m) static_cast<vxmkModuleHeader *>(m)->release(m);
    }
    uint64_t outstanding() { return vxtest::kernel()->poolOutstanding(pool) - baseline; }

    static std::string text(const VXU8String *s) {
        return s ? std::string(s->chars, s->length) : std::string("<none>");
    }
    static std::string fixture(const std::string &name) {
        std::ifstream f(std::string(VX_S3XML_DATA) + "/" + name, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

    vxs3Instance inst{};
    vxs3xml::Services svc;
    vxmkPool *pool = nullptr;
    uint64_t baseline = 0;
};

}  // namespace s3test
