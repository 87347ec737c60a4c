// Site management from the command line: the same lists the site manager edits.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

class TCommandLine;

// Exit statuses of the site options.
enum class TSiteCommandStatus : int { Done = 0, NotListed = 1, InvalidSite = 2, ListsUnusable = 3 };

// Told the allow list after an option has edited the lists; writes its own lines to `out`.
using TAllowListEdited = std::function<void(const std::vector<std::string>& allowList, std::FILE* out)>;

// When the command line holds one of "--allow-site=ORIGIN", "--block-site=ORIGIN",
// "--remove-site=ORIGIN" or "--list-sites", does it on the lists of `dataFolder` (safe beside a
// running instance, which reads the lists afresh at every connection), writes the one-line result
// (every entry for the listing) to `out`, has `edited` (when set) follow a successful edit, and
// returns the exit status; otherwise nullopt. An ORIGIN is a page's origin
// ("https://shop.example:8443") or a site entry ("shop.example:8443").
std::optional<int> RunSiteCommand(const TCommandLine& commandLine, const std::filesystem::path& dataFolder,
                                  std::FILE* out = stdout, const TAllowListEdited& edited = {});

} // namespace vlpt
