#include "common/vl_log.h"

#include <gtest/gtest.h>

#include <string>

TEST(VlLog, CaptureTakesFormattedBytesWithoutAddingLineEnds) {
    VlLogCapture capture;
    vl_log("socket() failed");
    vl_log("server socket %x(%d)\n", 0xffffffffu, 5901);
    EXPECT_EQ(capture.text(), "socket() failed" "server socket ffffffff(5901)\n");
}

TEST(VlLog, LongLinesAreNotTruncated) {
    VlLogCapture capture;
    std::string big(5000, 'x');
    vl_log("%s|%d\n", big.c_str(), 7);
    EXPECT_EQ(capture.text(), big + "|7\n");
}

TEST(VlLog, NestedCapturesRestoreTheOuterSink) {
    VlLogCapture outer;
    {
        VlLogCapture inner;
        vl_log("inner\n");
        EXPECT_EQ(inner.text(), "inner\n");
    }
    vl_log("outer\n");
    EXPECT_EQ(outer.text(), "outer\n");
}
