// socat pty pairs: start, read the two device paths from socat's log, stop.
#include "support/PtyPair.h"

#include <vector>

namespace vlpt::test {

namespace {

// socat -d -d logs "... N PTY is /dev/pts/3" for each end, then "... N starting data transfer
// loop ..." once it relays.
std::vector<std::string> PtyPaths(const std::string& log)
{
    static constexpr std::string_view kMarker = " N PTY is ";
    std::vector<std::string> paths;
    for (std::size_t at = log.find(kMarker); at != std::string::npos;
         at = log.find(kMarker, at + 1)) {
        std::size_t start = at + kMarker.size();
        std::size_t end = log.find('\n', start);
        if (end == std::string::npos)
            break; // the line is not complete yet
        paths.push_back(log.substr(start, end - start));
    }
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
    if (!relaying || paths.size() != 2 || paths[0].rfind("/dev/pts/", 0) != 0 ||
        paths[1].rfind("/dev/pts/", 0) != 0)
        throw EProcess("socat did not set up a pty pair: " + m_socat->Errors());
    m_first = paths[0];
    m_second = paths[1];
}

TPtyPair::~TPtyPair()
{
    m_socat->Stop();
}

} // namespace vlpt::test
