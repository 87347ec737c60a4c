// Word document printing through the real service (build/vellumport --headless) into the private
// cupsd's raw capture queue, beside its anchor run in the same process and moment:
//   - a 20-page .docx from the job message to its last status, against `soffice --headless
//     --convert-to pdf` of the same file plus `lp` of the result until its job is captured (ratio;
//     the goal is at most 1.2);
//   - what a kept-warm converter could save: the conversion of a 1-page document (almost all
//     LibreOffice's start and stop) over the 20-page conversion.
// The fixture is made at start by LibreOffice from flat XML. Run inside the test environment
// (scripts/bench.sh): VLPT_TESTENV and CUPS_SERVER point at it.
#include "TestWebSocketClient.h"

#include "jobs/JobTestSupport.h"
#include "jobs/JobMessages.h"
#include "server/Certificate.h"
#include "support/Process.h"
#include "support/TestEnv.h"

#include <benchmark/benchmark.h>

#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

constexpr int kRepeats = 3;

fs::path Executable()
{
    if (const char* path = std::getenv("VLPT_EXECUTABLE"))
        return path;
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "vellumport";
}

std::string FileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


std::uint16_t FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}


double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// ---- the service

// The program in a throwaway home with localhost:8443 allowed; stopped at the end.
class TService {
public:
    TService()
    {
        char pattern[] = "/tmp/vlpt-canvas-bench-XXXXXX";
        m_root = ::mkdtemp(pattern);
        for (const char* folder : {"home", "appdata", "install", "tmp", "root/usr/local/share/ca-certificates", "root/etc/ssl/certs"})
            fs::create_directories(m_root / folder);
        std::ofstream(m_root / "pkexec") << "#!/bin/sh\nexit 126\n";
        fs::permissions(m_root / "pkexec", fs::perms::owner_all);
        m_options.Environment = {"HOME=" + (m_root / "home").string(), "LOCALAPPDATA=" + (m_root / "appdata").string(),
                                 "TMPDIR=" + (m_root / "tmp").string(), "VLPT_INSTALL_DIR=" + (m_root / "install").string(),
                                 "VLPT_SYSTEM_ROOT=" + (m_root / "root").string(), "VLPT_PKEXEC=" + (m_root / "pkexec").string()};
        for (const std::string& setting : TTestEnv::Running().ChildEnvironment())
            m_options.Environment.push_back(setting);
        m_options.Unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
        m_options.OnParentDeath = TParentDeath::Ignore;
        m_dataFolder = m_root / "appdata" / ".arbolake" / "vlpt";
        m_port = FreePort();
        const TProcessResult configured = RunProcess({Executable().string(), "--Port=" + std::to_string(m_port)}, {},
                                                     std::chrono::seconds(120), m_options);
        if (!configured.Exit.Succeeded())
            throw std::runtime_error("The service could not be configured: " + configured.Errors);
        std::ofstream(m_dataFolder / "allow_list", std::ios::binary) << "localhost:8443\r\n";
        m_process = std::make_unique<TProcess>(std::vector<std::string>{Executable().string(), "--headless"}, m_options);
        for (int wait = 0; wait < 600; ++wait) {
            if (fs::exists(m_dataFolder / "vlpt_ca.cer") && Connects())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("The service did not start listening");
    }
    ~TService()
    {
        m_process->Stop();
        fs::remove_all(m_root);
    }

    pid_t Pid() const { return m_process->Pid(); }
    const fs::path& Root() const { return m_root; }

    // A page's connection, its greeting read.
    std::unique_ptr<TTestWebSocketClient> Page() const
    {
        auto page = std::make_unique<TTestWebSocketClient>(m_port, Authority());
        if (page->Open("https://localhost:8443") != 101)
            throw std::runtime_error("The service refused the page");
        page->ReadText();
        return page;
    }

private:
    bool Connects() const
    {
        try {
            TTestWebSocketClient probe(m_port, Authority());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    TCertificate Authority() const
    {
        const std::string pem = FileBytes(m_dataFolder / "vlpt_ca.cer");
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        return TCertificate(certificate, nullptr);
    }

    fs::path m_root;
    fs::path m_dataFolder;
    TProcessOptions m_options;
    std::uint16_t m_port = 0;
    std::unique_ptr<TProcess> m_process;
};

TService& Service()
{
    static TService service;
    return service;
}

struct TJobRun {
    double Seconds = 0; // from the job message to the job's last status
    std::uint32_t JobId = 0;
    std::string Error;
};

// One file group job of one file on the raw capture queue, read to its done message.
TJobRun PrintOne(const std::string& name, const std::string& bytes, const std::string& descriptor)
{
    static int jobs = 0;
    char id[16];
    std::snprintf(id, sizeof id, "BNC%05d", ++jobs);
    const std::string message = JobMessage(
        Container(Zip({{"metadata.json", "[" + descriptor + "]"}, {name, bytes}}), R"({"type":1,"name":"vlpt-raw"})"), id);
    auto page = Service().Page();
    TJobRun run;
    const auto start = TClock::now();
    auto last = start;
    page->SendBinary(message);
    while (true) {
        const std::string text = page->ReadText();
        const TJson reply = TJson::parse(text);
        if (reply["type"] == "error") {
            run.Error = text;
            break;
        }
        const TJson& data = reply["data"];
        if (data.contains("result") && data["result"] == "ClientPrintJob done")
            break;
        if (data.contains("state")) {
            last = TClock::now();
            run.JobId = data["id"].get<std::uint32_t>();
        }
    }
    run.Seconds = std::chrono::duration<double>(last - start).count();
    return run;
}

double TimeCommand(const std::vector<std::string>& argv)
{
    const auto start = TClock::now();
    const TProcessResult result = RunProcess(argv, {}, std::chrono::minutes(10));
    if (!result.Exit.Succeeded())
        throw std::runtime_error(argv.front() + " failed: " + result.Errors);
    return std::chrono::duration<double>(TClock::now() - start).count();
}

// pdfinfo's page count of a job's capture on the raw queue.
int CapturedPages(std::uint32_t jobId)
{
    const TCapture capture = TTestEnv::Running().WaitForJobCapture("vlpt-raw", static_cast<int>(jobId), std::chrono::minutes(5));
    const std::string info = RunProcess({"pdfinfo", capture.File.string()}).Output;
    const std::size_t found = info.find("Pages:");
    return found == std::string::npos ? -1 : std::atoi(info.c_str() + found + 6);
}

// A flat XML letter of `pages` pages of running text.
std::string FlatLetter(int pages)
{
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:automatic-styles>
  <style:style style:name="Break" style:family="paragraph"><style:paragraph-properties fo:break-before="page"/></style:style>
 </office:automatic-styles>
 <office:body><office:text>
)";
    for (int page = 1; page <= pages; ++page) {
        text += std::string("  <text:p") + (page > 1 ? R"( text:style-name="Break")" : "") + ">Page " + std::to_string(page) + "</text:p>\n";
        for (int paragraph = 0; paragraph < 8; ++paragraph)
            text += "  <text:p>The shipment of order " + std::to_string(page * 100 + paragraph)
                + " left the warehouse on time; the invoice, the receipt and the labels follow in the next"
                  " parcel together with the customer's copy of the delivery note.</text:p>\n";
    }
    return text + " </office:text></office:body>\n</office:document>\n";
}

// soffice --convert-to `format` with a profile of its own; the result's path.
fs::path Convert(const fs::path& folder, const fs::path& source, const std::string& format)
{
    TimeCommand({"soffice", "-env:UserInstallation=file://" + (folder / "profile").string(), "--headless", "--convert-to",
                 format, "--outdir", folder.string(), source.string()});
    return folder / (source.stem().string() + "." + format);
}

void BM_Docx20PagesAgainstSofficeAndLp(benchmark::State& state)
{
    const fs::path folder = Service().Root() / "fixtures";
    fs::create_directories(folder);
    std::ofstream(folder / "letter20.fodt") << FlatLetter(20);
    std::ofstream(folder / "letter1.fodt") << FlatLetter(1);
    const fs::path docx = Convert(folder, folder / "letter20.fodt", "docx");
    const fs::path single = Convert(folder, folder / "letter1.fodt", "docx");
    const std::string bytes = FileBytes(docx);
    const std::string descriptor = R"({"file_name":"letter20.docx","copies":1,"file_type":3})";
    PrintOne("letter20.docx", bytes, descriptor); // fonts and caches
    std::vector<double> service;
    std::vector<double> anchor;
    std::vector<double> startStop;
    std::vector<double> conversion;
    for (auto _ : state) {
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            const TJobRun run = PrintOne("letter20.docx", bytes, descriptor);
            if (!run.Error.empty()) {
                state.SkipWithError(run.Error.c_str());
                return;
            }
            if (CapturedPages(run.JobId) != 20) {
                state.SkipWithError("the printed document does not have the 20 pages");
                return;
            }
            service.push_back(run.Seconds);

            const fs::path out = folder / "out";
            const auto start = TClock::now();
            conversion.push_back(TimeCommand({"soffice", "-env:UserInstallation=file://" + (folder / "anchor-profile").string(),
                                              "--headless", "--convert-to", "pdf", "--outdir", out.string(), docx.string()}));
            const TProcessResult lp = RunProcess({"lp", "-d", "vlpt-raw", (out / "letter20.pdf").string()});
            const std::size_t dash = lp.Output.find("vlpt-raw-");
            if (!lp.Exit.Succeeded() || dash == std::string::npos) {
                state.SkipWithError("lp failed");
                return;
            }
            TTestEnv::Running().WaitForJobCapture("vlpt-raw", std::atoi(lp.Output.c_str() + dash + 9), std::chrono::minutes(5));
            anchor.push_back(std::chrono::duration<double>(TClock::now() - start).count());
            startStop.push_back(TimeCommand({"soffice", "-env:UserInstallation=file://" + (folder / "anchor-profile").string(),
                                             "--headless", "--convert-to", "pdf", "--outdir", out.string(), single.string()}));
        }
        state.SetIterationTime(Median(service));
    }
    state.counters["service_s"] = Median(service);
    state.counters["soffice_lp_s"] = Median(anchor);
    state.counters["ratio"] = Median(service) / Median(anchor);
    state.counters["convert20_s"] = Median(conversion);
    state.counters["convert1_s"] = Median(startStop);
    // The share of the job a LibreOffice kept running between jobs could save at most.
    state.counters["warm_saving"] = Median(startStop) / Median(service);
}
BENCHMARK(BM_Docx20PagesAgainstSofficeAndLp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vlpt::test

BENCHMARK_MAIN();
