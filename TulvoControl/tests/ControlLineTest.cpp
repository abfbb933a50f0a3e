/*
 * Pins the exact bytes encodeControlLine produces and checks that decoding restores the request,
 * since a reader stopping at the first newline needs each message on one line.
 */
#include <gtest/gtest.h>

#include "TulvoControl/ControlLine.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo {
namespace {

TEST(ControlLine, OneLineOfSortedCompactJSON) {
    EXPECT_EQ(encodeControlLine(ControlRequest::list()), "{\"list\":{}}\n");
    // Keys come out in alphabetical order, not in the order of the arguments.
    EXPECT_EQ(encodeControlLine(ControlRequest::importConfig("a/b", "x", true)),
              "{\"importConfig\":{\"name\":\"a/b\",\"replace\":true,\"wgQuick\":\"x\"}}\n");
    EXPECT_EQ(encodeControlLine(ControlResponse::failure("no")), "{\"failure\":{\"message\":\"no\"}}\n");
}

TEST(ControlLine, LineBreaksInTextsStayEscaped) {
    const auto request =
        ControlRequest::importConfig("home", "[Interface]\r\nAddress = 10.0.0.2/32\n", false);
    const std::string line = encodeControlLine(request);
    // The first newline must be the last byte.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(WireCodec::decode<ControlRequest>(line), request);
}

}  // namespace
}  // namespace tulvo
