// The pixel buffer: growth keeps what was there, copies are deep, a move
// leaves the source empty; and the frame makers' sizes and zeroes.
#include "capture/frame.h"

#include <gtest/gtest.h>

#include <numeric>
#include <utility>
#include <vector>

using namespace qr::capture;

namespace {

std::vector<uint8_t> bytesOf(const PixelBuffer& b) { return {b.begin(), b.end()}; }

TEST(PixelBuffer, ResizeKeepsThePrefixAndAssignFills) {
    PixelBuffer b;
    EXPECT_TRUE(b.empty());
    b.assign(4, 7);
    EXPECT_EQ(bytesOf(b), (std::vector<uint8_t>{7, 7, 7, 7}));
    b[1] = 9;
    b.resize(1000);  // past its room: a new block, the old bytes copied
    ASSERT_EQ(b.size(), 1000u);
    EXPECT_EQ(b[0], 7);
    EXPECT_EQ(b[1], 9);
    EXPECT_EQ(b[3], 7);
    const uint8_t* block = b.data();
    b.resize(2);
    b.resize(500);  // within its room: the same block
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b[1], 9);
    b.assign(0, 1);
    EXPECT_TRUE(b.empty());
}

TEST(PixelBuffer, CopiesAreDeepAndMovesEmptyTheSource) {
    PixelBuffer a;
    a.resize(300);
    std::iota(a.begin(), a.end(), uint8_t(0));
    PixelBuffer copy(a);
    copy[0] = 99;
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(copy.size(), 300u);
    EXPECT_EQ(copy[299], uint8_t(299));
    PixelBuffer assigned;
    assigned.assign(5, 1);
    assigned = a;
    EXPECT_EQ(bytesOf(assigned), bytesOf(a));
    const uint8_t* block = a.data();
    PixelBuffer moved(std::move(a));
    EXPECT_EQ(moved.data(), block);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): what a move leaves
    PixelBuffer target;
    target.assign(3, 3);
    target = std::move(moved);
    EXPECT_EQ(target.data(), block);
    EXPECT_EQ(target.size(), 300u);
    EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Frame, MakersSizeThePixelsAndMakeFrameZeroesThem) {
    auto f = makeFrame(3, 2);
    EXPECT_EQ(f->stride, 12);
    EXPECT_EQ(f->pix.size(), 24u);
    EXPECT_EQ(bytesOf(f->pix), std::vector<uint8_t>(24, 0));
    EXPECT_EQ(makeFrameForWriting(5, 4)->pix.size(), 80u);
    EXPECT_TRUE(makeFrameForWriting(-1, 4)->pix.empty());
}

}  // namespace
