// The temporary file stream and the window over it.
#include "server/FileStream.h"
#include "server/StreamWindow.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>


#include <stdlib.h>
#include <sys/stat.h>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Exercises TFileStream and TStreamWindow on real temporary files. The fixture points TMPDIR at a
// folder of its own before each test and puts the old value back afterwards, so the files land
// where a test can look for them. ReadAll works on the TStream interface and reads from the
// current position to the end, which lets the same helper drain a file, a window or a window
// inside a window.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied before setenv, which may invalidate the pointer getenv returned. An
        // empty m_oldTmpdir tells TearDown to unset the variable.
        if (const char* old = std::getenv("TMPDIR"))
            m_oldTmpdir = old;
        setenv("TMPDIR", m_folder.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldTmpdir.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_oldTmpdir.c_str(), 1);
    }

    static std::string ReadAll(TStream& stream)
    {
        std::string bytes;
        // The small buffer makes ReadAll take several reads: "world" comes as 3 bytes, 2 bytes and
        // a final 0 that ends the loop.
        char buffer[3];
        while (std::size_t got = stream.Read(buffer, sizeof buffer))
            bytes.append(buffer, got);
        return bytes;
    }

    // Must be declared before m_folder, which is initialised from it.
    test::TTempFolder m_temp{"stream"};
    fs::path m_folder = m_temp.Path();
    std::string m_oldTmpdir;
};

TEST_F(StreamTest, TemporaryFileIsPrivateNamedAfterAGuidAndRemovedWithItsStream)
{
    fs::path path;
    {
        TFileStream file = TFileStream::CreateTemporary();
        path = file.Path();
        EXPECT_EQ(path.parent_path(), m_folder);
        const std::string name = path.filename().string();
        // Three characters for "tmp" and 32 hexadecimal digits.
        EXPECT_EQ(name.size(), 35u) << name;
        EXPECT_EQ(name.substr(0, 3), "tmp");
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), std::string::npos) << name;
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(file.Size(), 0);
        EXPECT_NE(TFileStream::CreateTemporary().Path(), path);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StreamTest, FileStreamWritesReadsSeeksAndEmpties)
{
    TFileStream file = TFileStream::CreateTemporary();
    file.Write("hello world", 11);
    EXPECT_EQ(file.Size(), 11);
    EXPECT_EQ(file.Position(), 11);
    EXPECT_EQ(file.Seek(6, TSeekOrigin::Begin), 6);
    EXPECT_EQ(ReadAll(file), "world");
    // Five back from the end at 11 is 6; two back from there is 4, where the next two bytes are "o
    // ".
    EXPECT_EQ(file.Seek(-5, TSeekOrigin::End), 6);
    EXPECT_EQ(file.Seek(-2, TSeekOrigin::Current), 4);
    char two[2];
    file.ReadExactly(two, 2);
    EXPECT_EQ(std::string(two, 2), "o ");
    char tooMany[20];
    file.Seek(0, TSeekOrigin::Begin);
    EXPECT_THROW(file.ReadExactly(tooMany, sizeof tooMany), EStream);

    // Clearing empties the file but keeps it in place under its path, and brings the position back
    // to 0.
    file.Clear();
    EXPECT_EQ(file.Size(), 0);
    EXPECT_EQ(file.Position(), 0);
    EXPECT_EQ(fs::file_size(file.Path()), 0u);

    TFileStream moved = std::move(file);
    moved.Write("x", 1);
    EXPECT_EQ(moved.Size(), 1);
}

TEST_F(StreamTest, WindowShowsItsRangeAndCountsPositionsFromItsStart)
{
    TFileStream file = TFileStream::CreateTemporary();
    file.Write("0123456789", 10);
    // The end offset is exclusive: 2 to 7 covers the bytes at 2 to 6, five in all.
    TStreamWindow window(file, 2, 7); // "23456"
    EXPECT_EQ(window.Size(), 5);
    EXPECT_EQ(window.Position(), 0);
    EXPECT_EQ(ReadAll(window), "23456");
    EXPECT_EQ(window.Seek(1, TSeekOrigin::Begin), 1);
    EXPECT_EQ(window.Seek(2, TSeekOrigin::Current), 3);
    EXPECT_EQ(ReadAll(window), "56");
    EXPECT_EQ(window.Seek(-1, TSeekOrigin::End), 4);
    EXPECT_EQ(ReadAll(window), "6");
    EXPECT_THROW(window.Seek(-1, TSeekOrigin::Begin), EStream);
    // Offsets that overflow a position are refused, not wrapped.
    EXPECT_THROW(window.Seek(INT64_MAX, TSeekOrigin::Begin), EStream);
    // The window is 5 long and stands at 5 after the last read, so both this seek and the next
    // would add 5 to the largest 64-bit value.
    EXPECT_THROW(window.Seek(INT64_MAX, TSeekOrigin::End), EStream);
    EXPECT_THROW(window.Seek(INT64_MAX, TSeekOrigin::Current), EStream);
    // Refused seeks leave the position where it was.
    EXPECT_EQ(window.Position(), 5);

    // Windows nest, their offsets counting inside the outer window.
    TStreamWindow inner(window, 1, 3); // "34"
    EXPECT_EQ(inner.Size(), 2);
    EXPECT_EQ(ReadAll(inner), "34");

    TStreamWindow empty(file, 4, 4);
    EXPECT_EQ(empty.Size(), 0);
    EXPECT_EQ(ReadAll(empty), "");
}

} // namespace
} // namespace vlpt
