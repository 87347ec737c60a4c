// Runs a helper program (certutil, the trust store update, pkexec) and collects what it prints.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vlpt {

struct TProcessResult {
    // The exit status; empty when the program could not be started or was ended by a signal.
    std::optional<int> ExitCode;
    // Standard output and standard error together, in the order written.
    std::string Output;

    bool Succeeded() const { return ExitCode == 0; }
};

enum class TProcessStreams {
    Captured,  // standard input is `input`; output and errors are collected
    Inherited, // the child uses this process's standard streams (a terminal's prompts reach the user)
};

// Runs `arguments` (the first is the program: a path, or a name looked up in PATH) with the
// process's environment and waits without time limit until it ends. With Captured streams it
// feeds `input` (at most 64 KiB) to the child's standard input. Any thread; never throws for the
// program's failures.
TProcessResult RunProcess(const std::vector<std::string>& arguments, const std::string& input = {},
                          TProcessStreams streams = TProcessStreams::Captured);

} // namespace vlpt
