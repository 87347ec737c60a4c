// Read-only test folders: unwritable for the running user, root included, by each way it can use;
// writable again and gone afterwards.
#include "support/ReadOnlyFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using TMethod = TReadOnlyFolder::TMethod;

// The ways open to this user: modes stop only a user; only root may set the attribute or mount.
std::vector<TMethod> Methods()
{
    if (::geteuid() == 0)
        return {TMethod::Immutable, TMethod::ReadOnlyMount};
    return {TMethod::Mode};
}

void ExpectUnwritable(const fs::path& folder)
{
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_NE(::access(folder.c_str(), W_OK), 0);
    const fs::path file = folder / "file";
    const int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_LT(created, 0) << "a file was created in " << folder;
    if (created >= 0)
        ::close(created);
    EXPECT_NE(::mkdir((folder / "sub").c_str(), 0700), 0);
}

TEST(TReadOnlyFolderTest, EachWayMakesTheFolderUnwritableUntilItEnds)
{
    for (const TMethod method : Methods()) {
        SCOPED_TRACE(static_cast<int>(method));
        fs::path path;
        {
            const TReadOnlyFolder folder("each", method);
            path = folder.Path();
            EXPECT_EQ(folder.Method(), method);
            ExpectUnwritable(path);
        }
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(TReadOnlyFolderTest, TheDefaultWayWorksForThisUser)
{
    fs::path path;
    {
        const TReadOnlyFolder folder("default");
        path = folder.Path();
        ExpectUnwritable(path);
        if (::geteuid() == 0) {
            EXPECT_NE(folder.Method(), TMethod::Mode);
        }
    }
    EXPECT_FALSE(fs::exists(path));
}

} // namespace
} // namespace vlpt::test
