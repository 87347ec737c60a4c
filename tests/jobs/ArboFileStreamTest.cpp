// The window stream's size and seek rules, unclipped reads, and nesting.
#include "jobs/ArboFileStream.h"

#include "JobTestSupport.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

// Each digit stands at its own offset and "a" at 10, so the text read shows where it came from.
const std::string kBytes = "0123456789abcdefghij"; // 20 bytes

// A short read shows as a shorter string, because the result is cut to the count Read returned.
std::string ReadAt(TStream& stream, std::int64_t position, std::size_t count)
{
    stream.Seek(position, TSeekOrigin::Begin);
    std::string out(count, '\0');
    out.resize(stream.Read(out.data(), count));
    return out;
}

TEST(ArboFileStream, SizeIsTheRangeOrTheWholeStreamWhenBothEndsAreZero)
{
    TFileStream file = StreamOf(kBytes);
    EXPECT_EQ(TArboFileStream(file, 4, 12).Size(), 8);
    EXPECT_EQ(TArboFileStream(file, 0, 12).Size(), 12);
    EXPECT_EQ(TArboFileStream(file, 4, 0).Size(), -4); // start alone counts: end − start
    EXPECT_EQ(TArboFileStream(file, 0, 0).Size(), 20);
}

TEST(ArboFileStream, SeeksCountFromTheWindowStart)
{
    TFileStream file = StreamOf(kBytes);
    TArboFileStream window(file, 4, 12);
    // Window position 3 is 4 + 3 = 7 in the file. Two further on the file stands at 9, while the
    // window reports 5.
    EXPECT_EQ(window.Seek(3, TSeekOrigin::Begin), 3);
    EXPECT_EQ(file.Position(), 7);
    EXPECT_EQ(window.Seek(2, TSeekOrigin::Current), 5);
    EXPECT_EQ(file.Position(), 9);
    // Counts from the window's end at 12, not the file's at 20: 12 - 3 = 9, which is 5 within the
    // window.
    EXPECT_EQ(window.Seek(-3, TSeekOrigin::End), window.Size() - 3);
    EXPECT_EQ(file.Position(), 9);
    EXPECT_EQ(window.Seek(0, TSeekOrigin::End), 8);
}

TEST(ArboFileStream, SeekFromTheEndWithoutAnEndUsesTheUnderlyingEnd)
{
    TFileStream file = StreamOf(kBytes);
    TArboFileStream window(file, 0, 0);
    EXPECT_EQ(window.Seek(-5, TSeekOrigin::End), 15);
}

TEST(ArboFileStream, ReadsAreNotClippedAtTheWindowEnd)
{
    TFileStream file = StreamOf(kBytes);
    TArboFileStream window(file, 4, 8);
    EXPECT_EQ(ReadAt(window, 0, 4), "4567");
    // Starts at file offset 6 and reads to 12, four bytes past the window's end at 8.
    EXPECT_EQ(ReadAt(window, 2, 6), "6789ab");
}

TEST(ArboFileStream, NestedWindowsCountWithinTheOuterWindow)
{
    TFileStream file = StreamOf(kBytes);
    TArboFileStream outer(file, 4, 16);
    // Offsets add up: 2 to 6 within the outer window is 6 to 10 in the file.
    TArboFileStream inner(outer, 2, 6);
    EXPECT_EQ(inner.Size(), 4);
    EXPECT_EQ(inner.Seek(1, TSeekOrigin::Begin), 1);
    EXPECT_EQ(file.Position(), 7);
    EXPECT_EQ(ReadAt(inner, 0, 4), "6789");
    EXPECT_EQ(inner.Seek(-1, TSeekOrigin::End), 3);
    EXPECT_EQ(file.Position(), 9);
}

TEST(ArboFileStream, CopyStreamBytesCopiesExactlyTheCountAndFailsOnAShortSource)
{
    TFileStream file = StreamOf(kBytes);
    TArboFileStream window(file, 3, 9);
    window.Seek(0, TSeekOrigin::Begin);
    std::string copied;
    CopyStreamBytes(window, window.Size(), [&](const void* bytes, std::size_t count) {
        copied.append(static_cast<const char*>(bytes), count);
    });
    EXPECT_EQ(copied, "345678");
    // Position 15 is offset 18 in the file, where two bytes remain. The copy fails because the
    // file runs out, not because the window has ended.
    window.Seek(15, TSeekOrigin::Begin);
    EXPECT_THROW(CopyStreamBytes(window, 10, [](const void*, std::size_t) {}), EStream);
}

} // namespace
} // namespace vlpt::test
