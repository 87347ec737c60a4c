// An A4 page at 600 dpi in colour from SANE's test backend (about 100 MB raw): the time from the
// scan request to the page at the client, through the real program (build/vellumport --headless)
// and its TLS server, against scanimage writing the same page as JPEG and as PNG, side by side;
// and the rise of the program's peak memory over the scans. scanimage's JPEG is of quality 75; the
// same page piped raw into libjpeg at quality 100 is the like-for-like anchor.
#include "HeadlessProgram.h"
#include "TestWebSocketClient.h"

#include "messaging/JsonWriter.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kResolution = 600;
constexpr int kRounds = 5;
const char* const kScanner = "Noname frontend-tester";

// A SANE configuration with one test scanner whose area is an A4 page with a colour pattern.
class TBenchSane {
public:
    TBenchSane()
    {
        std::ofstream(m_folder / "dll.conf") << "test\n";
        std::ofstream(m_folder / "test.conf") << "number_of_devices 1\ngeometry_max 300.0\nbr_x 210.0\nbr_y 297.0\n"
                                                 "test-picture \"Color pattern\"\n";
    }
    const fs::path& Folder() const { return m_folder; }

private:
    TTempFolder m_temp{"scanbench"};
    fs::path m_folder = m_temp.Path();
};

class TScanBenchService final : public HeadlessProgramTest {
public:
    void Start(const fs::path& sane)
    {
        SetUp();
        m_options.Environment.push_back("SANE_CONFIG_DIR=" + sane.string());
        m_service = StartHeadless();
        m_authority = Authority();
        m_client = std::make_unique<TTestWebSocketClient>(m_port, m_authority);
        m_client->Open("https://localhost:8443");
        m_client->ReadText();
    }
    void Stop()
    {
        m_client.reset();
        if (m_service)
            m_service->Stop();
        TearDown();
    }
    void TestBody() override {}

    // One scan: the seconds from the request to the page's arrival, and the page's size.
    std::pair<double, std::size_t> Scan(int format)
    {
        const std::string id = "b" + std::to_string(++m_jobs);
        TJson data{{"scanner_name", kScanner}, {"pixel_mode", 1}, {"resolution", kResolution}, {"output_image_format", format}};
        const auto start = Clock::now();
        m_client->SendText(TJson{{"id", id}, {"type", "scan_job"}, {"data", data.dump()}}.dump());
        double seconds = 0;
        std::size_t size = 0;
        for (;;) {
            const TTestWebSocketClient::TMessage message = m_client->Read();
            if (message.Binary && message.Data.size() > id.size()) {
                seconds = std::chrono::duration<double>(Clock::now() - start).count();
                size = message.Data.size() - id.size();
            } else if (!message.Binary && TJson::parse(message.Data).value("last", false)) {
                break;
            } else if (!message.Binary && TJson::parse(message.Data).value("type", "") == "error") {
                throw std::runtime_error(message.Data);
            }
        }
        return {seconds, size};
    }
    // Peak resident memory of the program in KiB (VmHWM).
    long PeakKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(m_service->Pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }

private:
    std::unique_ptr<TProcess> m_service;
    TCertificate m_authority;
    std::unique_ptr<TTestWebSocketClient> m_client;
    int m_jobs = 0;
};

// scanimage writing the same page to a file. Its JPEG output hangs in a few runs in a hundred on
// the test backend: a run that takes far longer than the page can is killed and tried again.
struct TScanimageRun {
    double Seconds = 0;
    std::size_t Size = 0;
    int Retries = 0;
};

TScanimageRun Scanimage(const fs::path& sane, const std::string& format)
{
    const fs::path output = sane / ("page." + format);
    TScanimageRun run;
    for (;; ++run.Retries) {
        TProcessOptions options;
        options.Environment = {"SANE_CONFIG_DIR=" + sane.string()};
        const auto start = Clock::now();
        TProcess process({"scanimage", "-d", "test:0", "--mode", "Color", "--resolution", std::to_string(kResolution),
                          "--format=" + format, "-o", output.string()},
                         options);
        process.CloseInput();
        const auto exit = process.Wait(20s); // the page takes about a second
        if (!exit) {
            process.Stop(1s);
            if (run.Retries >= 5)
                throw std::runtime_error("scanimage hung five times");
            continue;
        }
        run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!exit->Succeeded())
            throw std::runtime_error("scanimage failed: " + process.Errors());
        run.Size = fs::file_size(output);
        fs::remove(output);
        return run;
    }
}

// The like-for-like anchor of the JPEG page: scanimage's raw page read through a pipe and
// encoded as it arrives by libjpeg at quality 100, the quality the service sends (scanimage's own
// JPEG is of quality 75, a third of the bytes).
TScanimageRun ScanimageThroughJpeg100(const fs::path& sane)
{
    const std::string command = "SANE_CONFIG_DIR='" + sane.string() + "' scanimage -d test:0 --mode Color --resolution "
                              + std::to_string(kResolution) + " --format=pnm";
    const auto start = Clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("scanimage cannot be started");
    char magic[3] = {};
    unsigned width = 0;
    unsigned height = 0;
    // "P6", a comment line, the size, the largest value.
    if (std::fscanf(pipe, "%2s\n# SANE data follows\n%u %u\n255", magic, &width, &height) != 3 || std::fgetc(pipe) != '\n') {
        ::pclose(pipe);
        throw std::runtime_error("scanimage sent no PNM page");
    }
    jpeg_compress_struct compress{};
    jpeg_error_mgr errors{};
    compress.err = jpeg_std_error(&errors);
    jpeg_create_compress(&compress);
    unsigned char* output = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&compress, &output, &size);
    compress.image_width = width;
    compress.image_height = height;
    compress.input_components = 3;
    compress.in_color_space = JCS_RGB;
    jpeg_set_defaults(&compress);
    jpeg_set_quality(&compress, 100, TRUE);
    jpeg_start_compress(&compress, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
    while (compress.next_scanline < compress.image_height && std::fread(row.data(), row.size(), 1, pipe) == 1) {
        JSAMPROW line = row.data();
        jpeg_write_scanlines(&compress, &line, 1);
    }
    const bool complete = compress.next_scanline == compress.image_height;
    if (complete)
        jpeg_finish_compress(&compress);
    jpeg_destroy_compress(&compress);
    ::pclose(pipe);
    TScanimageRun run;
    run.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.Size = size;
    std::free(output);
    if (!complete)
        throw std::runtime_error("scanimage sent a short page");
    return run;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void ScanA4Colour600(benchmark::State& state)
{
    const TBenchSane sane;
    TScanBenchService service;
    service.Start(sane.Folder());
    for (auto _ : state) {
        const long before = service.PeakKiB();
        // Warm: the first scan loads the backend and the encoders (its memory counts).
        service.Scan(0);
        std::map<std::string, std::vector<double>> times;
        std::map<std::string, std::size_t> sizes;
        int retries = 0;
        // Alternating, so that the machine's changing load falls on all alike.
        for (int round = 0; round < kRounds; ++round) {
            for (const auto& [name, format] : {std::pair<std::string, int>{"jpeg", 0}, {"png", 1}}) {
                const auto [seconds, size] = service.Scan(format);
                times["service_" + name].push_back(seconds);
                sizes["service_" + name] = size;
                const TScanimageRun anchor = Scanimage(sane.Folder(), name);
                times["scanimage_" + name].push_back(anchor.Seconds);
                sizes["scanimage_" + name] = anchor.Size;
                retries += anchor.Retries;
            }
            const TScanimageRun like = ScanimageThroughJpeg100(sane.Folder());
            times["scanimage_pnm_libjpeg100"].push_back(like.Seconds);
            sizes["scanimage_pnm_libjpeg100"] = like.Size;
        }
        const long after = service.PeakKiB();
        for (const auto& [name, values] : times)
            state.counters[name + "_s"] = Median(values);
        for (const auto& [name, size] : sizes)
            state.counters[name + "_MB"] = static_cast<double>(size) / 1e6;
        state.counters["ratio_jpeg"] = Median(times["service_jpeg"]) / Median(times["scanimage_jpeg"]);
        state.counters["ratio_jpeg_same_quality"] = Median(times["service_jpeg"]) / Median(times["scanimage_pnm_libjpeg100"]);
        state.counters["ratio_png"] = Median(times["service_png"]) / Median(times["scanimage_png"]);
        state.counters["raw_page_MB"] = 4960.0 * 7016.0 * 3 / 1e6;
        state.counters["service_peak_before_MiB"] = static_cast<double>(before) / 1024;
        state.counters["service_peak_rise_MiB"] = static_cast<double>(after - before) / 1024;
        state.counters["scanimage_jpeg_retries"] = retries;
    }
    service.Stop();
}

BENCHMARK(ScanA4Colour600)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace vlpt::test

BENCHMARK_MAIN();
