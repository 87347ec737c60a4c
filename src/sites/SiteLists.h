// The allow and block lists in the data folder, and the check of a connection's origin against them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vlpt {

enum class TSiteStatus { Unknown = 0, Allowed = 1, Blocked = 2 };
enum class TSiteList { Allow, Block };

// Main thread only (the connection check, the permission prompt and the site manager all run there,
// so the files are never read and written at once). Nothing is cached: every call reads the files.
//
// Files: "allow_list" and "block_list" in the data folder, one entry per line (written with CR LF,
// LF alone read as well); an entry is compared with the whole line, letter case ignored, no trimming.
class TSiteLists {
public:
    explicit TSiteLists(std::filesystem::path dataFolder);

    // Copies "white_list"/"black_list" to "allow_list"/"block_list" when only the old one exists
    // (keeping its modification time), then creates either list empty when missing.
    // Throws std::filesystem::filesystem_error when a file cannot be copied or created.
    void Prepare() const;

    // Prepares the files, then looks up the candidates of the origin in order; for each, the allow
    // list is asked before the block list and the first hit decides.
    // Throws ESiteUrl for an origin whose port is not a number or whose host is longer than DNS
    // allows, filesystem_error as Prepare.
    TSiteStatus CheckSite(std::string_view origin) const;

    // The candidate entries of an origin, in the order they are looked up (lower case). Throws
    // ESiteUrl as TSiteUrl::Parse.
    static std::vector<std::string> Candidates(std::string_view origin);

    // The site key of an origin: its host, with ":" and the port when one is stated (case as sent).
    // Throws ESiteUrl as TSiteUrl::Parse.
    static std::string SiteKey(std::string_view origin);

    std::filesystem::path Path(TSiteList list) const;

    // The lines of a list; empty when its file does not exist. Throws std::runtime_error when the
    // file exists but cannot be read.
    std::vector<std::string> Read(TSiteList list) const;

    // Rewrites the whole file with `entries`, each line ended with CR LF.
    // Throws std::runtime_error with the system's reason when the file cannot be written.
    void Write(TSiteList list, const std::vector<std::string>& entries) const;

    // Loads the list (creating the file empty when missing), appends `entry` and saves it.
    // Throws as Write.
    void Append(TSiteList list, const std::string& entry) const;

private:
    std::filesystem::path m_dataFolder;
};

} // namespace vlpt
