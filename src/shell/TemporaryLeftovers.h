// What a run that ended without cleaning up (a crash, a kill) left in the temporary folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace vlpt {

// The folders where the service keeps temporary files: TMPDIR (else /tmp), where the connections'
// files go, and the standard library's temporary folder, where the print jobs' folders go, when it
// is another one. Any thread.
std::vector<std::filesystem::path> TemporaryFolders();

// Removes from `folder` (not below it) what only this program makes there and a crashed run leaves
// behind: the connections' files ("tmp" and 32 upper-case hex digits, regular files) and the print
// jobs' folders ("pfg" and 32 upper-case hex digits, directories, with all they hold). Only entries
// owned by this user that nobody else may read are touched; a symbolic link is never followed, and
// one named like ours is left alone.
//
// The single running instance calls it once at start-up (a second instance ends before): nothing
// of another run can be in use then. Main thread. Never throws; what cannot be removed stays.
// Returns how many entries went.
std::size_t RemoveTemporaryLeftovers(const std::filesystem::path& folder);

} // namespace vlpt
