// The configuration store: named values kept as attributes of one XML element in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
class xml_document;
}

namespace vlpt {

class TCommandLine;
class TEventLog;
struct TIdentity;

// Main thread only. One process-wide instance, owned by the service and opened once at start-up.
//
// A file that is not well-formed XML (or whose root is not "CONFIG") is not used: the store starts
// empty, so every read gives its default, and a warning goes to the event log. The file is left as
// it is until the first write, which first moves it aside as "<file>.<yyyymmddhhmmss>.bak".
class TConfigManager {
public:
    explicit TConfigManager(const TIdentity& identity, TEventLog* eventLog = nullptr);
    ~TConfigManager();
    TConfigManager(const TConfigManager&) = delete;
    TConfigManager& operator=(const TConfigManager&) = delete;

    // The data folder built from LOCALAPPDATA (else XDG_DATA_HOME, else ~/.local/share).
    static std::filesystem::path DataFolderFromEnvironment(const TIdentity& identity);
    // The installation folder: VLPT_INSTALL_DIR, else the executable's folder.
    static std::filesystem::path InstallationFolder();

    // Creates the data folder (mode 0700) when missing and loads the configuration file if present.
    // Throws std::filesystem::filesystem_error when the folder cannot be created.
    void Open();
    void Open(const std::filesystem::path& dataFolder);

    const std::filesystem::path& DataFolder() const { return m_dataFolder; }
    std::string ConfigFileName() const;
    std::filesystem::path ConfigFilePath() const { return m_dataFolder / ConfigFileName(); }

    std::string ReadString(std::string_view key, std::string_view defaultValue) const;
    std::int64_t ReadInteger(std::string_view key, std::int64_t defaultValue) const;
    bool ReadBoolean(std::string_view key, bool defaultValue) const;

    // Each write or delete is flushed at once; the file is rewritten only when the store changed.
    // Throws std::system_error when the file cannot be written.
    void WriteString(std::string_view key, std::string_view value);
    void WriteBoolean(std::string_view key, bool value);
    void DeleteValue(std::string_view key);

    // Applies the "--<key>=value" settings of the command line; returns one line per change.
    std::vector<std::string> ApplyCommandLine(const TCommandLine& commandLine);

    // The "Port" key; a value outside 1 to 65535 (or not a number) gives `defaultPort`.
    std::uint16_t Port(std::uint16_t defaultPort) const;

    // "VaultFileName", else "vault.db" in the installation folder, or in the data folder when the
    // installation folder is not writable.
    std::filesystem::path VaultFilePath() const;

private:
    void Flush();

    const TIdentity& m_identity;
    TEventLog* m_eventLog = nullptr;
    std::filesystem::path m_dataFolder;
    std::unique_ptr<pugi::xml_document> m_document;
    bool m_modified = false;
    bool m_unreadableFileKept = false;
};

} // namespace vlpt
