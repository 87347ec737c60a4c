// Helpers of the CUPS integration tests: private queues on the capture server, captures, job attributes.
#pragma once

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vlpt::test {

constexpr auto kPatience = std::chrono::seconds(60);

inline std::filesystem::path TestEnvDir()
{
    const char* dir = std::getenv("VLPT_TESTENV");
    return dir ? dir : "";
}

// Keeps libcups away from the caller's own defaults (LPDEST, PRINTER, ~/.cups/lpoptions).
inline void IsolateFromUserDefaults()
{
    unsetenv("LPDEST");
    unsetenv("PRINTER");
    setenv("HOME", (TestEnvDir() / "home").c_str(), 1);
}

// One command to the capture server; its one-line reply.
inline std::string CaptureControl(const std::string& command)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (TestEnvDir() / "capture" / "control.sock").string();
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "error connect";
    }
    const std::string line = command + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string reply;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        reply += c;
    ::close(fd);
    return reply;
}

inline int Run(const std::string& command)
{
    return std::system(command.c_str());
}

inline std::string CupsSocket()
{
    const char* server = std::getenv("CUPS_SERVER");
    return server ? server : "";
}

// A queue of these tests on its own capture port: raw, or with the test PPD (pass-through PDF, two
// papers with margins, two trays, duplex, 300 dpi). Safe to call from parallel test processes; a
// queue whose state a test changes belongs to that test alone.
inline void EnsureQueue(const std::string& name, bool withPpd)
{
    // An existing queue is left as it is: lpadmin -E would enable a queue another test stopped.
    if (cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr)) {
        cupsFreeDests(1, dest);
        return;
    }
    std::string list = CaptureControl("list");
    if (list.find(" " + name + "=") == std::string::npos)
        CaptureControl("add " + name);
    list = CaptureControl("list");
    const auto at = list.find(" " + name + "=");
    ASSERT_NE(std::string::npos, at) << list;
    const int port = std::atoi(list.c_str() + at + name.size() + 2);
    std::string command = "env -u LPDEST -u PRINTER lpadmin -h '" + CupsSocket() + "' -p '" + name
        + "' -v socket://127.0.0.1:" + std::to_string(port) + (withPpd ? " -P '" VLPT_SOURCE_DIR "/tests/engines/VellumTestPrinter.ppd'" : " -m raw")
        + " -E -o printer-error-policy=abort-job 2>/dev/null";
    ASSERT_EQ(0, Run(command)) << command;
}

inline void SetCaptureMode(const std::string& queue, const std::string& mode)
{
    const std::string reply = CaptureControl("mode " + queue + " " + mode);
    ASSERT_EQ(0u, reply.rfind("ok", 0)) << reply;
}

// The bytes the capture server received for a job, once the capture is complete.
inline std::optional<std::string> WaitForCapture(const std::string& queue, int jobId)
{
    const auto folder = TestEnvDir() / "capture" / queue;
    const std::string suffix = "-" + std::to_string(jobId) + ".bin";
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
                && name[0] != '.') {
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream bytes;
                bytes << in.rdbuf();
                return bytes.str();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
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

// Waits until the job has reached at least `state` (9 completed); its last attributes.
inline std::map<std::string, std::string> WaitForJobState(int jobId, int state)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::map<std::string, std::string> attributes;
    while (std::chrono::steady_clock::now() < deadline) {
        attributes = JobAttributes(jobId);
        const auto it = attributes.find("job-state");
        if (it != attributes.end()) {
            static const std::map<std::string, int> kStates = {{"pending", 3}, {"pending-held", 4}, {"processing", 5},
                {"processing-stopped", 6}, {"canceled", 7}, {"aborted", 8}, {"completed", 9}};
            const auto known = kStates.find(it->second);
            if (known != kStates.end() && known->second >= state)
                return attributes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return attributes;
}

// Waits until `done` holds, up to the tests' patience.
template <typename F>
bool WaitUntil(F&& done)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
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
