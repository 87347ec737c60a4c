// New GUIDs in their 32-digit text form, for names that must not collide.
#pragma once

#include <string>

namespace vlpt {

// 16 random bytes as 32 upper-case hex digits (no "-", "{" or "}"). Thread-safe.
// Throws std::runtime_error when the random generator fails.
std::string NewGuidText();

} // namespace vlpt
