// Headless roles.
#include "shell/app/ConsoleRoles.h"

namespace vlpt {

// Answers the windowing roles without a user: the question or message is written to the role's
// stream and a fixed answer is returned at once. Both roles write through WriteConsoleLine, whose
// single mutex covers all streams, so a text and its line end stay together when several threads
// write.
void WriteConsoleLine(std::FILE* out, const std::string& text)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
}

TSiteAnswer TConsoleSitePrompt::AskSite(const std::string& site)
{
    WriteConsoleLine(m_out, "Connection from " + (site.empty() ? std::string("an unknown website") : site)
            + " refused: the site is not on the allow list. --allow-site="
            + (site.empty() ? std::string("ORIGIN") : site) + " allows it.");
    // Both fields default to false: refused, and not remembered.
    return {};
}

TMessageResult TConsoleMessageBoxes::ShowMessage(const std::string& text, TMessageKind, TMessageButtons buttons)
{
    WriteConsoleLine(m_out, text);
    switch (buttons) {
    case TMessageButtons::Ok:
        return TMessageResult::Ok;
    case TMessageButtons::OkCancel:
        return TMessageResult::Cancel;
    case TMessageButtons::YesNo:
        return TMessageResult::No;
    }
    return TMessageResult::Cancel;
}

} // namespace vlpt
