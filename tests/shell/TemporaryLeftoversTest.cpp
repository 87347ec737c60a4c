// Leftovers of crashed runs: only our own files and job folders go, links are never followed.
#include "shell/TemporaryLeftovers.h"

#include "server/FileStream.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Fills a folder with temporary entries, calls RemoveTemporaryLeftovers on it and compares the
// returned count with what is left on disk. An entry goes only if its name is tmp or pfg plus 32
// upper-case hex digits, its kind fits the prefix, its mode shuts out group and others, and its
// owner is the caller. The fixture keeps a second folder beside the scanned one, so that a
// followed link would show as a loss there. One test leaves a real file behind from a forked
// child, and the last one changes TMPDIR and puts it back.
const std::string kGuid = "0123456789ABCDEF0123456789ABCDEF";

class TemporaryLeftoversTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_folder = m_root / "tmp";
        m_outside = m_root / "outside";
        fs::create_directories(m_folder);
        fs::create_directories(m_outside);
    }

    fs::path File(const fs::path& path, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write)
    {
        std::ofstream(path) << "bytes";
        // Set after creation, because the mode of a new file depends on the umask and the cases
        // turn on exact bits.
        fs::permissions(path, mode);
        return path;
    }
    fs::path Folder(const fs::path& path, fs::perms mode = fs::perms::owner_all)
    {
        fs::create_directories(path);
        // Applies to the last folder of the path; parents made on the way keep their default mode.
        fs::permissions(path, mode);
        return path;
    }

    test::TTempFolder m_temp{"leftovers"};
    fs::path m_root = m_temp.Path();
    fs::path m_folder;
    fs::path m_outside;
};

TEST_F(TemporaryLeftoversTest, OurFilesAndJobFoldersGoAndEverythingElseStays)
{
    // Ours: a connection's file and job folders, whatever they hold (links inside are removed, not followed).
    File(m_folder / ("tmp" + kGuid));
    const fs::path job = Folder(m_folder / ("pfg" + kGuid));
    File(job / "raw");
    Folder(job / "a" / "b" / "c");
    File(job / "a" / "b" / "c" / "deep.pdf");
    const fs::path kept = File(m_outside / "kept");
    const fs::path keptFolder = Folder(m_outside / "folder");
    File(keptFolder / "inside");
    fs::create_symlink(kept, job / "link-to-file");
    fs::create_symlink(keptFolder, job / "a" / "link-to-folder");
    Folder(m_folder / ("pfg" + std::string(32, 'F')));

    struct TCase {
        const char* name;
        fs::path path;
    };
    // Building this array creates the entries on disk, so it must come before the removal. Each
    // one departs from the accepted name, mode or kind: kGuid has 32 digits, so substr(1) leaves
    // 31 and an added 0 makes 33.
    const TCase staying[] = {
        {"lower-case digits", File(m_folder / ("tmp" + std::string(32, 'a')))},
        {"31 digits", File(m_folder / ("tmp" + kGuid.substr(1)))},
        {"33 digits", File(m_folder / ("tmp" + kGuid + "0"))},
        {"another prefix", File(m_folder / ("tmq" + kGuid))},
        {"prefix only", File(m_folder / "tmp")},
        {"an extension", File(m_folder / ("tmp" + kGuid + ".pdf"))},
        {"readable by others", File(m_folder / ("tmp" + std::string(32, '1')), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read)},
        {"job folder open to the group", Folder(m_folder / ("pfg" + std::string(32, '2')), fs::perms::owner_all | fs::perms::group_exec)},
        {"a folder named like a file", Folder(m_folder / ("tmp" + std::string(32, '3')))},
        {"a file named like a folder", File(m_folder / ("pfg" + std::string(32, '4')))},
        {"other people's folder", Folder(m_folder / "pfg-not-ours")},
    };
    // Links named like ours are not ours: neither they nor what they point at are touched.
    const fs::path fileLink = m_folder / ("tmp" + std::string(32, '5'));
    const fs::path folderLink = m_folder / ("pfg" + std::string(32, '6'));
    fs::create_symlink(kept, fileLink);
    fs::create_symlink(keptFolder, folderLink);

    // Three are the tmp file, the filled job folder and the empty one named with 32 F; a job
    // folder counts once, whatever it holds.
    EXPECT_EQ(RemoveTemporaryLeftovers(m_folder), 3u);

    // symlink_status looks at the entry itself, so even a link whose target is gone would count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_folder / ("tmp" + kGuid))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(job)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_folder / ("pfg" + std::string(32, 'F')))));
    for (const TCase& c : staying) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(fs::exists(fs::symlink_status(c.path)));
    }
    EXPECT_TRUE(fs::is_symlink(fileLink));
    EXPECT_TRUE(fs::is_symlink(folderLink));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(keptFolder / "inside"));
}

TEST_F(TemporaryLeftoversTest, EntriesOfAnotherUserStay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can make a file of another user";
    const fs::path file = File(m_folder / ("tmp" + kGuid));
    const fs::path job = Folder(m_folder / ("pfg" + kGuid));
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(job.c_str(), 65534, 65534), 0);
    // Names and modes are the accepted ones, so the owner alone must keep both entries.
    EXPECT_EQ(RemoveTemporaryLeftovers(m_folder), 0u);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(job));
}

TEST_F(TemporaryLeftoversTest, FileOfAConnectionThatCrashedIsFoundByItsRealName)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A run that dies with its connection's file open: no destructor deletes it.
        ::setenv("TMPDIR", m_folder.c_str(), 1);
        // TMPDIR was changed in the child only; the parent's environment stays as it was.
        TFileStream stream = TFileStream::CreateTemporary();
        stream.Write("payload", 7);
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // Exit code 3 shows that the child got past the write; an earlier crash would give another
    // status.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    // One entry must exist before the removal, so that the count of 1 below ties the name
    // CreateTemporary really gives to the pattern being matched.
    ASSERT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);
    EXPECT_EQ(RemoveTemporaryLeftovers(m_folder), 1u);
    EXPECT_TRUE(fs::is_empty(m_folder));
}

TEST_F(TemporaryLeftoversTest, MissingFolderRemovesNothing)
{
    // A folder that does not exist gives 0 and no exception.
    EXPECT_EQ(RemoveTemporaryLeftovers(m_root / "nowhere"), 0u);
}

TEST_F(TemporaryLeftoversTest, FoldersAreTmpdirAndTheStandardOneOnce)
{
    const char* old = std::getenv("TMPDIR");
    // Copied, because the pointer from getenv may no longer hold once the environment is changed.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", m_folder.c_str(), 1);
    EXPECT_EQ(TemporaryFolders(), std::vector<fs::path>{m_folder});
    ::unsetenv("TMPDIR");
    const auto folders = TemporaryFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), fs::path("/tmp"));
    // If TMPDIR was not set at first, the unsetenv above has already restored that state.
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
}

} // namespace
} // namespace vlpt
