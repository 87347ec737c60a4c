// Configuration store on pugixml.
#include "shell/ConfigManager.h"

#include "shell/CommandLine.h"
#include "shell/EventLog.h"
#include "shell/FileWriting.h"
#include "shell/Identity.h"
#include "shell/Text.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootName = "CONFIG";
constexpr const char* kPortKey = "Port";
constexpr const char* kVaultFileNameKey = "VaultFileName";

// Keys the command line may set, in the order they are applied.
constexpr const char* kCommandLineKeys[] = {kPortKey};

// An unset variable and one set to nothing both come back empty, so callers test only empty()
// before trying their next choice.
std::string EnvironmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

std::string Timestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The format gives 14 digits, which fit with the terminator.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

// XML allows each attribute once per element; pugixml does not check it. A setting stated twice
// could not be changed or deleted reliably (only the first is read and written).
std::string DuplicateAttribute(const pugi::xml_node& root)
{
    // The set holds views of names owned by the document, which must not change during the loop. A
    // null root has no attributes and gives an empty result, the same as no duplicate. Names
    // compare case-sensitively, so "Port" and "port" may stand together.
    std::set<std::string_view> names;
    for (const pugi::xml_attribute& attribute : root.attributes()) {
        if (!names.insert(attribute.name()).second)
            return attribute.name();
    }
    return {};
}

// Adds the element when it is missing, so only writing paths call this. The read methods use
// child() directly and work on a null node instead, which leaves the document as it was.
pugi::xml_node Root(pugi::xml_document& document)
{
    pugi::xml_node root = document.child(kRootName);
    return root ? root : document.append_child(kRootName);
}

} // namespace

// Both arguments are kept without ownership and must outlive this object. Until Open runs the
// document is empty, so every read gives its default.
TConfigManager::TConfigManager(const TIdentity& identity, TEventLog* eventLog)
    : m_identity(identity)
    , m_eventLog(eventLog)
    , m_document(std::make_unique<pugi::xml_document>())
{
}

// Defined here because destroying the unique_ptr needs the complete pugi::xml_document, which the
// header only declares.
TConfigManager::~TConfigManager() = default;

// With HOME "/home/user", no other base set, ShortCompanyName "SHORTCOMPANY" and InternalName
// "vlptdebug", the result is "/home/user/.local/share/.shortcompany/vlptdebug/". The company
// folder gets a leading dot, and changing either name makes the service look in another folder.
fs::path TConfigManager::DataFolderFromEnvironment(const TIdentity& identity)
{
    std::string base = EnvironmentValue("LOCALAPPDATA");
    if (base.empty())
        base = EnvironmentValue("XDG_DATA_HOME");
    if (base.empty())
        base = EnvironmentValue("HOME") + "/.local/share";
    // The pieces are appended to the base as they are, with no separator added in between.
    return fs::path(base + "/." + AsciiLower(identity.ShortCompanyName) + "/" + AsciiLower(identity.InternalName) + "/");
}

fs::path TConfigManager::InstallationFolder()
{
    std::string overridden = EnvironmentValue("VLPT_INSTALL_DIR");
    if (!overridden.empty())
        return fs::path(overridden);
    std::error_code error;
    // The kernel's link to the running executable does not depend on how the program was started.
    // When it cannot be read, the working directory stands in.
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::current_path() : executable.parent_path();
}

void TConfigManager::Open()
{
    Open(DataFolderFromEnvironment(m_identity));
}

void TConfigManager::Open(const fs::path& dataFolder)
{
    // Set first, because ConfigFilePath below builds on it. Resetting the document and both flags
    // drops whatever an earlier Open had loaded.
    m_dataFolder = dataFolder;
    CreatePrivateFolders(m_dataFolder);
    m_document->reset();
    m_modified = false;
    m_unreadableFileKept = false;

    fs::path file = ConfigFilePath();
    std::error_code error;
    if (!fs::exists(file, error))
        return;
    pugi::xml_parse_result result = m_document->load_file(file.c_str());
    // Looked for only after a successful parse, so a parse error is reported as itself and not as
    // a duplicate.
    const std::string duplicate = result ? DuplicateAttribute(m_document->child(kRootName)) : std::string();
    if (result && m_document->child(kRootName) && duplicate.empty())
        return;
    // The rejected content may still be in the document, certainly so for a duplicate attribute,
    // where parsing succeeded. Without this reset, reads would return its values instead of the
    // defaults.
    m_document->reset();
    m_unreadableFileKept = true;
    if (m_eventLog) {
        const std::string reason = !result              ? std::string(result.description())
                                 : !duplicate.empty() ? "the attribute " + duplicate + " is given twice"
                                                        : std::string("no CONFIG element");
        m_eventLog->Write(TEventKind::Warning,
            "The configuration file " + file.string() + " is not a valid configuration (" + reason
                + "); default settings are used and the file is kept until the next change.");
    }
}

std::string TConfigManager::ConfigFileName() const
{
    return AsciiLower(m_identity.InternalName) + ".config";
}

std::string TConfigManager::ReadString(std::string_view key, std::string_view defaultValue) const
{
    // The key is copied because pugixml wants a terminated string and a view need not be one. A
    // missing element or attribute yields a null handle and so the default, while an attribute
    // that is present but empty yields an empty string.
    pugi::xml_attribute attribute = m_document->child(kRootName).attribute(std::string(key).c_str());
    return attribute ? std::string(attribute.value()) : std::string(defaultValue);
}

std::int64_t TConfigManager::ReadInteger(std::string_view key, std::int64_t defaultValue) const
{
    pugi::xml_attribute attribute = m_document->child(kRootName).attribute(std::string(key).c_str());
    if (!attribute)
        return defaultValue;
    std::string_view text = attribute.value();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number. "80 " and "0x50" stop early, " 80" and "+80" do not start,
    // and 9223372036854775808 overflows; each gives the default, and nothing is logged.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty())
        return defaultValue;
    return value;
}

bool TConfigManager::ReadBoolean(std::string_view key, bool defaultValue) const
{
    // Only the two words count, in any letter case. "1", "yes" and a missing key all give the
    // default.
    std::string text = AsciiLower(ReadString(key, ""));
    if (text == "true")
        return true;
    if (text == "false")
        return false;
    return defaultValue;
}

void TConfigManager::WriteString(std::string_view key, std::string_view value)
{
    pugi::xml_node root = Root(*m_document);
    std::string name(key);
    pugi::xml_attribute attribute = root.attribute(name.c_str());
    // An unchanged value returns before the store is marked modified, so repeating a setting does
    // not rewrite the file. A new attribute is stored even when its value is empty.
    if (!attribute)
        attribute = root.append_attribute(name.c_str());
    else if (std::string_view(attribute.value()) == value)
        return;
    attribute.set_value(std::string(value).c_str());
    // The value is already changed in memory here. If Flush throws, reads see the new value and
    // the flag stays set, so the next flush tries to save it again.
    m_modified = true;
    Flush();
}

void TConfigManager::WriteBoolean(std::string_view key, bool value)
{
    WriteString(key, value ? "True" : "False");
}

void TConfigManager::DeleteValue(std::string_view key)
{
    pugi::xml_node root = m_document->child(kRootName);
    // Deleting an absent key leaves the flag alone, and Flush then does nothing unless an earlier
    // save failed and is still pending.
    if (root && root.remove_attribute(std::string(key).c_str()))
        m_modified = true;
    Flush();
}

void TConfigManager::Flush()
{
    if (!m_modified)
        return;
    fs::path file = ConfigFilePath();
    // The rejected file must be moved before the save below, which renames its new file over the
    // same path and would destroy the old contents.
    if (m_unreadableFileKept) {
        fs::path backup = file;
        backup += "." + Timestamp() + ".bak";
        std::error_code error;
        fs::rename(file, backup, error);
        if (m_eventLog && !error)
            m_eventLog->Write(TEventKind::Warning, "The unreadable configuration file was moved to " + backup.string());
        m_unreadableFileKept = false;
    }
    Root(*m_document);
    std::ostringstream text;
    m_document->save(text, "  ", pugi::format_default, pugi::encoding_utf8);
    // Readable and writable by the owner only. The flag is cleared after this call, so a throw
    // here keeps the change pending.
    WriteFileReplacing(file, text.str(), fs::perms::owner_read | fs::perms::owner_write);
    m_modified = false;
}

std::vector<std::string> TConfigManager::ApplyCommandLine(const TCommandLine& commandLine)
{
    std::vector<std::string> changes;
    for (const char* key : kCommandLineKeys) {
        // An absent option and one without a value both read as empty and change nothing.
        // "--Port=8080" is saved and reported as "Port=8080"; "--Port=delete", in any letter case,
        // is reported as "Port<deleted>" even when no value was stored. Both outlast this run
        // because they go through the file. The value is not checked here; Port judges it when it
        // is read.
        std::string value = commandLine.LongValue(key);
        if (AsciiLower(value) == "delete") {
            DeleteValue(key);
            changes.push_back(std::string(key) + "<deleted>");
        } else if (!value.empty()) {
            WriteString(key, value);
            changes.push_back(std::string(key) + "=" + value);
        }
    }
    return changes;
}

std::uint16_t TConfigManager::Port(std::uint16_t defaultPort) const
{
    std::int64_t port = ReadInteger(kPortKey, defaultPort);
    // The range is checked before the cast, which would otherwise turn 70000 into 4464. Text that
    // is no number has already become the default in ReadInteger, so it passes without this
    // warning.
    if (port < 1 || port > 65535) {
        if (m_eventLog) {
            m_eventLog->Write(TEventKind::Warning,
                "The configured port " + std::to_string(port) + " is outside 1 to 65535; port "
                    + std::to_string(defaultPort) + " is used.");
        }
        return defaultPort;
    }
    return static_cast<std::uint16_t>(port);
}

fs::path TConfigManager::VaultFilePath() const
{
    // A configured path is used as it stands, so a relative one depends on the working directory.
    // Nothing is cached: each call tests the installation folder again, and a change in its
    // permissions can change the answer.
    std::string configured = ReadString(kVaultFileNameKey, "");
    if (!configured.empty())
        return fs::path(configured);
    fs::path installation = InstallationFolder();
    if (::access(installation.c_str(), W_OK) == 0)
        return installation / "vault.db";
    return m_dataFolder / "vault.db";
}

} // namespace vlpt
