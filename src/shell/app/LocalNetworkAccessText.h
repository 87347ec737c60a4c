// What people are told about the browsers' Local Network Access policy, and the allow list it follows.
#pragma once

#include "server/LocalNetworkAccessPolicy.h"
#include "server/TrustInstaller.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

// The allow list the policy follows: the lists prepared (older names carried over) and the allow
// list read. Empty when the lists cannot be read, so that a read failure never empties a policy.
// Main thread (the lists are the main thread's).
std::optional<std::vector<std::string>> ReadAllowList(const std::filesystem::path& dataFolder);

// The lines that tell a person how an update went; none when there was nothing to do.
std::vector<std::string> LocalNetworkAccessUpdateLines(const TLocalNetworkAccessUpdate& update);

// The start-up summary's line on the policy, from the state of the files against the allow
// list's patterns and the lines left out of them.
std::string LocalNetworkAccessSummaryLine(TLocalNetworkAccessState state, const TLocalNetworkAccessSites& sites);

} // namespace vlpt
