// socat pty pairs: start, read the two device paths from socat's log, stop.
#include "support/PtyPair.h"

#include <regex>
#include <vector>

namespace vlpt::test {

namespace {

// socat -d -d logs "... N PTY is /dev/pts/3" for each end, then "... N starting data transfer
// loop ..." once it relays.
std::vector<std::string> PtyPaths(const std::string& log)
{
    static const std::regex kPty(R"(N PTY is (/dev/pts/[0-9]+))");
    std::vector<std::string> paths;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kPty); it != std::sregex_iterator();
         ++it)
        paths.push_back((*it)[1].str());
    return paths;
}

} // namespace

TPtyPair::TPtyPair(std::chrono::milliseconds timeout)
    : m_socat(std::make_unique<TProcess>(std::vector<std::string>{
          "socat", "-d", "-d", "pty,raw,echo=0", "pty,raw,echo=0"}))
{
    bool relaying = m_socat->WaitForOutput(
        [](const std::string&, const std::string& log) {
            return log.find("starting data transfer loop") != std::string::npos;
        },
        timeout);
    std::vector<std::string> paths = PtyPaths(m_socat->Errors());
    if (!relaying || paths.size() != 2)
        throw EProcess("socat did not set up a pty pair: " + m_socat->Errors());
    m_first = paths[0];
    m_second = paths[1];
}

TPtyPair::~TPtyPair()
{
    m_socat->Stop();
}

} // namespace vlpt::test
