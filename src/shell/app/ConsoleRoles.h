// Headless stand-ins for the windowing roles: texts go to standard output, answers are refusals.
#pragma once

#include "shell/ShellRoles.h"

#include <cstdio>
#include <mutex>

namespace vlpt {

// Unknown sites are refused and not remembered.
class TConsoleSitePrompt final : public ISitePrompt {
public:
    explicit TConsoleSitePrompt(std::FILE* out = stdout) : m_out(out) {}
    TSiteAnswer AskSite(const std::string& site) override;

private:
    std::FILE* m_out;
};

// Each message is written as one line, exactly as the box would show it; the answer is the
// refusing one (Cancel, No; OK when it is the only button).
class TConsoleMessageBoxes final : public IMessageBoxes {
public:
    explicit TConsoleMessageBoxes(std::FILE* out = stdout) : m_out(out) {}
    TMessageResult ShowMessage(const std::string& text, TMessageKind kind, TMessageButtons buttons) override;

private:
    std::FILE* m_out;
};

class TConsolePrintDialog final : public IPrintDialog {
public:
    std::optional<std::string> ChoosePrinter() override { return std::nullopt; }
};

class TConsoleStatusDisplay final : public IStatusDisplay {
public:
    void ShowServerStatus(TServerStatus) override {}
};

// Writes one line to `out` and flushes it; thread-safe.
void WriteConsoleLine(std::FILE* out, const std::string& text);

} // namespace vlpt
