// Configuration store: file format, typed reads, flushing, command-line settings, port and vault path.
#include "shell/CommandLine.h"
#include "shell/ConfigManager.h"
#include "shell/EventLog.h"
#include "shell/Identity.h"
#include "shell/Limits.h"
#include "support/ReadOnlyFolder.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace vlpt {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, so contents can be compared exactly. A file that cannot
// be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path& path, const std::string& text)
{
    // The stream is a temporary, so the file is closed and its text written out by the end of this
    // statement. Any earlier content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Neither "parent" nor "data" exists yet, so Open has to create both. Tests that put a
        // configuration file in place first must create the folders themselves.
        m_folder = m_root / "parent" / "data";
    }

    // A store opened on the test's data folder; each call reads the file afresh.
    std::unique_ptr<TConfigManager> OpenedStore()
    {
        // The store receives a pointer to m_log. The stores are locals or temporaries of a test
        // body, so they are gone before the fixture destroys its members.
        auto config = std::make_unique<TConfigManager>(m_identity, &m_log);
        config->Open(m_folder);
        return config;
    }

    TIdentity m_identity = TIdentity::BuiltIn();
    TEventLog m_log{"vellumport-test"};
    test::TTempFolder m_temp{"config"};
    // Members are initialised in the order of their declaration, so m_temp must stay above this
    // line.
    fs::path m_root = m_temp.Path();
    fs::path m_folder;
};

TEST_F(ConfigManagerTest, DataFolderFollowsLocalAppDataThenXdgThenHome)
{
    struct TCase {
        const char* LocalAppData;
        const char* XdgDataHome;
        const char* Expected;
    };
    const TCase cases[] = {
        {"/l", "/x", "/l/.arbolake/vlpt/"},
        {nullptr, "/x", "/x/.arbolake/vlpt/"},
        {nullptr, nullptr, "/h/.local/share/.arbolake/vlpt/"},
    };
    for (const auto& c : cases) {
        // Each row sets or clears both variables, since the environment belongs to the whole
        // process and the previous row's values would otherwise still apply.
        c.LocalAppData ? setenv("LOCALAPPDATA", c.LocalAppData, 1) : unsetenv("LOCALAPPDATA");
        c.XdgDataHome ? setenv("XDG_DATA_HOME", c.XdgDataHome, 1) : unsetenv("XDG_DATA_HOME");
        setenv("HOME", "/h", 1);
        EXPECT_EQ(TConfigManager::DataFolderFromEnvironment(m_identity).string(), c.Expected);
    }
}

TEST_F(ConfigManagerTest, OpenCreatesAPrivateFolderAndAnEmptyStoreWithoutWritingAFile)
{
    auto store = OpenedStore();
    TConfigManager& config = *store;
    ASSERT_TRUE(fs::is_directory(m_folder));
    struct stat info {};
    ASSERT_EQ(stat(m_folder.c_str(), &info), 0);
    // The mask drops the file type bits, leaving the permissions: 0700 means that only the owner
    // may enter.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(m_folder.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "a created parent is private too";
    EXPECT_EQ(config.ConfigFileName(), "vlpt.config");
    // Opening makes the folder but no file, and reads then return the default that the caller
    // passes.
    EXPECT_FALSE(fs::exists(config.ConfigFilePath()));
    EXPECT_EQ(config.Port(24443), 24443);
    EXPECT_EQ(config.ReadString("VaultFileName", "none"), "none");
}

TEST_F(ConfigManagerTest, ValuesAreAttributesOfTheConfigRootAndSurviveReopening)
{
    {
        // The block destroys the first store before the file is read and reopened, so the values
        // checked below can come only from the disk.
        auto store = OpenedStore();
    TConfigManager& config = *store;
        config.WriteString("Port", "24444");
        config.WriteBoolean("Flag", true);
    }
    std::string text = ReadFile(m_folder / "vlpt.config");
    // The search text has no end of tag, so it fixes the root's name, the order of the attributes
    // and the spelling "True" but not what follows them.
    EXPECT_NE(text.find("<CONFIG Port=\"24444\" Flag=\"True\""), std::string::npos) << text;

    auto store = OpenedStore();
    TConfigManager& config = *store;
    EXPECT_EQ(config.ReadInteger("Port", 1), 24444);
    EXPECT_TRUE(config.ReadBoolean("Flag", false));
}

TEST_F(ConfigManagerTest, TypedReadsFallBackToTheDefault)
{
    fs::create_directories(m_folder);
    // The file is written by hand to hold values that the store's own typed writes would not
    // produce.
    WriteFile(m_folder / "vlpt.config",
        R"(<CONFIG T1="TRUE" T2="false" T3="yes" T4="" I1="-12" I2="abc" I3="12abc" I4="" />)");
    auto store = OpenedStore();
    TConfigManager& config = *store;

    EXPECT_TRUE(config.ReadBoolean("T1", false));
    EXPECT_FALSE(config.ReadBoolean("T2", true));
    // "yes" is read with both defaults, which shows that the default itself comes back and not a
    // fixed answer for unknown words.
    EXPECT_TRUE(config.ReadBoolean("T3", true));
    EXPECT_FALSE(config.ReadBoolean("T3", false));
    EXPECT_TRUE(config.ReadBoolean("T4", true));
    EXPECT_TRUE(config.ReadBoolean("missing", true));

    EXPECT_EQ(config.ReadInteger("I1", 7), -12);
    EXPECT_EQ(config.ReadInteger("I2", 7), 7);
    // The whole text must be a number: "12abc" gives the default 7, not 12.
    EXPECT_EQ(config.ReadInteger("I3", 7), 7);
    EXPECT_EQ(config.ReadInteger("I4", 7), 7);
    EXPECT_EQ(config.ReadInteger("missing", 7), 7);
}

TEST_F(ConfigManagerTest, AnUnchangedWriteDoesNotRewriteTheFile)
{
    auto store = OpenedStore();
    TConfigManager& config = *store;
    config.WriteString("Port", "24444");
    fs::path file = config.ConfigFilePath();
    // Replace the file behind the store's back: only a real change may overwrite it.
    WriteFile(file, "<CONFIG Port=\"24444\" Marker=\"1\"/>");
    // The store compares with the value it holds in memory, not with the file, so this write and
    // the deletion of an absent key leave the replaced file alone.
    config.WriteString("Port", "24444");
    config.DeleteValue("Absent");
    EXPECT_NE(ReadFile(file).find("Marker"), std::string::npos);
    // A real change writes out the store's own contents. It never read Marker, so the attribute
    // disappears.
    config.WriteString("Port", "24445");
    EXPECT_EQ(ReadFile(file).find("Marker"), std::string::npos);
}

TEST_F(ConfigManagerTest, TheFileIsPrivate)
{
    auto store = OpenedStore();
    TConfigManager& config = *store;
    config.WriteString("Port", "1");
    struct stat info {};
    ASSERT_EQ(stat(config.ConfigFilePath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ConfigManagerTest, CommandLineSettings)
{
    struct TCase {
        std::vector<std::string> Arguments;
        std::vector<std::string> ExpectedLines;
        const char* ExpectedPort; // nullptr: the key is absent afterwards
    };
    // The rows fix the syntax: two dashes, the exact case of the name, and a value after the first
    // "=", so "--Port=a=b" stores "a=b". DELETE is recognised in any case and removes the key. The
    // value is not checked here, as "abc" shows; the range is applied when the port is read.
    // Arguments that do not fit leave the 1000 written before and add no line.
    const TCase cases[] = {
        {{"--Port=24444"}, {"Port=24444"}, "24444"},
        {{"--Port=DELETE"}, {"Port<deleted>"}, nullptr},
        {{"--Port=DeLeTe"}, {"Port<deleted>"}, nullptr},
        {{"--Port=abc"}, {"Port=abc"}, "abc"},
        {{"--Port=a=b"}, {"Port=a=b"}, "a=b"},
        {{"--Port", "24444"}, {}, "1000"},
        {{"--Port="}, {}, "1000"},
        {{"--port=24444"}, {}, "1000"},
        {{"-Port=24444"}, {}, "1000"},
        {{}, {}, "1000"},
    };
    for (const auto& c : cases) {
        auto store = OpenedStore();
    TConfigManager& config = *store;
        // All rows share one file, so the known value is written again to undo what the previous
        // row stored or deleted.
        config.WriteString("Port", "1000");
        EXPECT_EQ(config.ApplyCommandLine(TCommandLine(c.Arguments)), c.ExpectedLines) << c.Arguments.size();
        // The first store is still alive here, so the change must already have been saved by
        // ApplyCommandLine and not wait for the destructor.
        auto reopened = OpenedStore();
        EXPECT_EQ(reopened->ReadString("Port", "<absent>"), c.ExpectedPort ? c.ExpectedPort : "<absent>");
    }
}

TEST_F(ConfigManagerTest, PortOutsideItsRangeOrNotANumberGivesTheDefault)
{
    // The range is 1 to 65535 and must be checked before the value is narrowed to 16 bits: 65536
    // would otherwise become 0 and -1 would become 65535. The last text does not fit in 64 bits
    // either and also gives the default.
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"1", 1}, {"65535", 65535}, {"24444", 24444},
        {"0", 24443}, {"65536", 24443}, {"-1", 24443}, {"abc", 24443}, {"99999999999999999999", 24443},
    };
    for (const auto& [text, expected] : cases) {
        auto store = OpenedStore();
    TConfigManager& config = *store;
        config.WriteString("Port", text);
        EXPECT_EQ(OpenedStore()->Port(24443), expected) << text;
    }
}

TEST_F(ConfigManagerTest, AMalformedFileIsIgnoredAndKeptAsABackupAtTheFirstWrite)
{
    fs::create_directories(m_folder);
    // The tag is never closed, so the file is not well-formed even though its Port could be read
    // by eye. The next check expects the default 24443 and not 24444.
    const std::string broken = "<CONFIG Port=\"24444\"";
    WriteFile(m_folder / "vlpt.config", broken);

    auto store = OpenedStore();
    TConfigManager& config = *store;
    EXPECT_EQ(config.Port(24443), 24443);
    EXPECT_EQ(ReadFile(m_folder / "vlpt.config"), broken) << "the user's file is left alone until a change";

    // The first change is the moment when the unreadable file is set aside and a new one takes its
    // place.
    config.WriteString("Port", "24445");
    EXPECT_EQ(OpenedStore()->Port(24443), 24445);
    int backups = 0;
    // The folder is searched because the middle part of the backup's name is not fixed by this
    // test. The backup must hold the old text unchanged, and there must be just one.
    for (const auto& entry : fs::directory_iterator(m_folder)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("vlpt.config.") && name.ends_with(".bak")) {
            ++backups;
            EXPECT_EQ(ReadFile(entry.path()), broken);
        }
    }
    EXPECT_EQ(backups, 1);
}

TEST_F(ConfigManagerTest, AnAttributeGivenTwiceCountsAsMalformed)
{
    fs::create_directories(m_folder);
    // The first came from the fuzzed configuration: deleting "Marker" left the second in place.
    for (const std::string text : {R"(<CONFIG Marker="" Marker=""/>)", R"(<CONFIG Port="24444" Marker="1" Port="24445"/>)"}) {
        SCOPED_TRACE(text);
        WriteFile(m_folder / "vlpt.config", text);
        auto store = OpenedStore();
        // The file is refused as a whole: neither 24444 nor 24445 is picked, and Marker reads as
        // absent rather than empty.
        EXPECT_EQ(store->Port(24443), 24443);
        EXPECT_EQ(store->ReadString("Marker", "none"), "none");

        store->WriteString("Port", "24446");
        EXPECT_EQ(OpenedStore()->Port(24443), 24446);
        // After the rewrite the key exists once, so deleting it leaves nothing behind for a new
        // store to find.
        store->DeleteValue("Port");
        EXPECT_EQ(OpenedStore()->ReadString("Port", "none"), "none");
        // The backup made in this round is removed, so the second text starts without one.
        for (const auto& entry : fs::directory_iterator(m_folder))
            if (entry.path().extension() == ".bak")
                fs::remove(entry.path());
    }
}

TEST_F(ConfigManagerTest, AnotherRootElementCountsAsMalformed)
{
    fs::create_directories(m_folder);
    // This is well-formed and has a valid Port, so only the name of the root can cause the
    // refusal.
    WriteFile(m_folder / "vlpt.config", "<OTHER Port=\"24444\"/>");
    EXPECT_EQ(OpenedStore()->Port(24443), 24443);
}

TEST_F(ConfigManagerTest, VaultPathIsTheSettingElseTheInstallationFolder)
{
    // The variable must be set before the path is asked for, and it is cleared at the end because
    // later tests in the same process would see it. The checks between are not fatal, so a failed
    // one still reaches the clearing.
    setenv("VLPT_INSTALL_DIR", m_root.c_str(), 1);
    auto store = OpenedStore();
    TConfigManager& config = *store;
    EXPECT_EQ(config.VaultFilePath(), m_root / "vault.db");

    // The setting takes precedence over the installation folder and is returned as written, though
    // nothing exists at that path.
    config.WriteString("VaultFileName", "/somewhere/my.vault");
    EXPECT_EQ(config.VaultFilePath(), fs::path("/somewhere/my.vault"));
    unsetenv("VLPT_INSTALL_DIR");
}

TEST_F(ConfigManagerTest, VaultGoesToTheDataFolderWhenTheInstallationFolderIsNotWritable)
{
    // Unwritable for root too (which ignores the mode bits): see TReadOnlyFolder.
    const test::TReadOnlyFolder readOnly("install");
    setenv("VLPT_INSTALL_DIR", readOnly.Path().c_str(), 1);
    // The fallback is the folder given to Open. The readOnly object lives until the end of the
    // test, so the installation folder is still unwritable at this point.
    EXPECT_EQ(OpenedStore()->VaultFilePath(), m_folder / "vault.db");
    unsetenv("VLPT_INSTALL_DIR");
}

TEST_F(ConfigManagerTest, TimeLimitsAreCappedAtAWeekSoTheirDeadlinesCanBeReckoned)
{
    struct TCase {
        const char* Value;
        std::int64_t Seconds;
    };
    // The largest case came from the fuzzed configuration: now() + that many seconds overflowed.
    const TCase cases[] = {{"5", 5}, {"604800", 604800}, {"604801", 604800}, {"9223372036854775807", 604800}, {"0", 10}};
    fs::create_directories(m_folder);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Value);
        // The same value goes into three settings, written directly to the file as a user might
        // edit it.
        WriteFile(m_folder / "vlpt.config", std::string("<CONFIG HandshakeTimeout=\"") + c.Value + "\" SendTimeout=\""
                                                 + c.Value + "\" CupsTimeout=\"" + c.Value + "\"/>");
        // The temporary store is destroyed at the end of this statement, and the checks below use
        // only the limits read from it.
        const TLimits limits = TLimits::FromConfig(*OpenedStore());
        EXPECT_EQ(limits.HandshakeTimeout.count(), c.Seconds);
        // Zero does not mean "no limit" but gives each setting its own default: 10 seconds for the
        // handshake, as in the table, 60 for sending and 30 for CUPS. Other values are capped at
        // 604800, which is 7 * 24 * 3600 seconds, so 604801 loses one second.
        EXPECT_EQ(limits.SendTimeout.count(), c.Value == std::string("0") ? 60 : c.Seconds);
        EXPECT_EQ(limits.CupsTimeout.count(), c.Value == std::string("0") ? 30 : c.Seconds);
        // An overflowing sum could land in the past. The two clock readings differ by far less
        // than the smallest limit of 5 seconds, so their order does not affect the result.
        EXPECT_GT(std::chrono::steady_clock::now() + limits.HandshakeTimeout, std::chrono::steady_clock::now());
    }
}

} // namespace
} // namespace vlpt
