// Helpers of the CUPS integration tests beside the test environment's: job attributes, isolation.
#pragma once

#include "support/TestEnv.h"

#include <cups/cups.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace vlpt::test {

// The test printer driver: pass-through PDF, A4 and Letter with margins of 18 and 36 points, trays
// Tray1 and Manual, duplex, 300 dpi.
inline const std::string kTestPpd = VLPT_SOURCE_DIR "/tests/engines/VellumTestPrinter.ppd";

// Keeps libcups away from the caller's own defaults (LPDEST, PRINTER, ~/.cups/lpoptions).
inline void IsolateFromUserDefaults(const TTestEnv& env)
{
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    setenv("HOME", (env.Dir() / "home").c_str(), 1);
}

// Runs a CUPS command-line tool against the private server ("cupsdisable", "cupsreject").
inline int RunCupsTool(const TTestEnv& env, const std::string& tool, const std::string& queue)
{
    const std::string command = tool + " -h '" + env.CupsSocket().string() + "' '" + queue + "'";
    return std::system(command.c_str());
}

// A job's attributes as texts (ippAttributeString), by name.
inline std::map<std::string, std::string> JobAttributes(int jobId)
{
    std::map<std::string, std::string> attributes;
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d", jobId);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
    ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    for (ipp_attribute_t* attr = response ? ippFirstAttribute(response) : nullptr; attr; attr = ippNextAttribute(response)) {
        if (!ippGetName(attr) || ippGetGroupTag(attr) != IPP_TAG_JOB)
            continue;
        char text[4096];
        ippAttributeString(attr, text, sizeof text);
        attributes[ippGetName(attr)] = text;
    }
    ippDelete(response);
    return attributes;
}

// Waits until `done` holds, up to the environment's patience.
template <typename F>
bool WaitUntil(F&& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A title no other test uses.
inline std::string UniqueTitle(const std::string& base)
{
    static int counter = 0;
    return base + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

} // namespace vlpt::test
