// PDF and photo printing through the real service (build/vellumport --headless) into the private
// cupsd's raw capture queue, each beside its anchor run in the same process and moment:
//   - a 200-page text-and-vector PDF, from the job message to its last status, against
//     `pdftocairo -pdf` of the same file (ratio; the goal is at most 1.2);
//   - a 500-page PDF: the service's peak memory over its idle memory (goal: under 64 MiB);
//   - a 6000 x 4000 JPEG photo: the job's size against the JPEG's (goal: at most 1.5), the
//     service's peak memory over idle (goal: under 250 MiB), and the time beside `img2pdf`;
//   - a 5 MiB plain text of about 100,000 lines, laid out and printed, against `paps` (pango's
//     text typesetter, writing PostScript) on the same file in the same font and margins (ratio;
//     the goal is at most 2), and the service's peak memory over idle (goal: under 64 MiB).
// The fixtures are made at start (cairo, FreeImage, a seeded word list). Run inside the test environment
// (scripts/bench.sh): VLPT_TESTENV and CUPS_SERVER point at it.
#include "BenchService.h"

#include <benchmark/benchmark.h>

#include <FreeImage.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <cmath>
#include <random>

namespace vlpt::test {
namespace {

constexpr int kRepeats = 3;

// ---- fixtures

cairo_status_t AppendTo(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A4 pages of small text in two typefaces (70 lines each) and 150 coloured curves.
std::string TextAndVectorPdf(int pages)
{
    static const char* const kWords[] = {"printing", "vellum", "queue", "document", "page", "label",
                                         "receipt", "invoice", "shipment", "order", "customer", "total"};
    std::string bytes;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendTo, &bytes, 595, 842);
    cairo_t* cr = cairo_create(surface);
    for (int page = 0; page < pages; ++page) {
        cairo_select_font_face(cr, page % 2 ? "DejaVu Serif" : "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(cr, 9);
        cairo_set_source_rgb(cr, 0, 0, 0);
        for (int line = 0; line < 70; ++line) {
            std::string text;
            for (int word = 0; word < 12; ++word)
                text += std::string(kWords[(page * 7 + line * 3 + word * 5) % 12]) + " ";
            cairo_move_to(cr, 40, 60 + line * 10.5);
            cairo_show_text(cr, text.c_str());
        }
        cairo_set_line_width(cr, 0.8);
        for (int k = 0; k < 150; ++k) {
            const double x = 300 + 200 * std::sin(k * 0.7 + page);
            const double y = 200 + 150 * std::cos(k * 0.37 + page);
            cairo_move_to(cr, x, y);
            cairo_curve_to(cr, x + 30, y - 40, x + 60, y + 40, x + 90, y);
            cairo_set_source_rgb(cr, (k % 3) / 2.0, (k % 5) / 4.0, (k % 7) / 6.0);
            cairo_stroke(cr);
        }
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return bytes;
}

// A camera-like 6000 x 4000 photo: smooth colour fields with fine grain, as a JPEG of quality 90.
std::string Photo(unsigned width, unsigned height)
{
    FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 24);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> grain(-30, 30);
    for (unsigned y = 0; y < height; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
        for (unsigned x = 0; x < width; ++x) {
            const auto clamp = [](double v) { return static_cast<BYTE>(std::clamp(v, 0.0, 255.0)); };
            line[x * 3 + FI_RGBA_RED] = clamp(128 + 100 * std::sin(x / 500.0) + grain(random));
            line[x * 3 + FI_RGBA_GREEN] = clamp(128 + 100 * std::cos(y / 400.0) + grain(random));
            line[x * 3 + FI_RGBA_BLUE] = clamp(128 + 60 * std::sin((x + y) / 700.0) + grain(random));
        }
    }
    FIMEMORY* memory = FreeImage_OpenMemory();
    FreeImage_SaveToMemory(FIF_JPEG, bitmap, memory, 90);
    BYTE* data = nullptr;
    DWORD size = 0;
    FreeImage_AcquireMemory(memory, &data, &size);
    std::string bytes(reinterpret_cast<const char*>(data), size);
    FreeImage_CloseMemory(memory);
    FreeImage_Unload(bitmap);
    return bytes;
}

std::string PdfDescriptor(const std::string& name)
{
    return R"({"file_name":")" + name + R"(","copies":1,"file_type":5})";
}

void BM_Pdf200PagesAgainstPdftocairo(benchmark::State& state)
{
    const fs::path folder = Service().Root() / "fixtures";
    fs::create_directories(folder);
    const std::string pdf = TextAndVectorPdf(200);
    std::ofstream(folder / "pages200.pdf", std::ios::binary) << pdf;
    PrintOne("warm.pdf", TextAndVectorPdf(2), PdfDescriptor("warm.pdf")); // fonts and caches
    std::vector<double> service;
    std::vector<double> anchor;
    for (auto _ : state) {
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            const TJobRun run = PrintOne("pages200.pdf", pdf, PdfDescriptor("pages200.pdf"));
            if (!run.Error.empty()) {
                state.SkipWithError(run.Error.c_str());
                return;
            }
            if (CapturedPages(run.JobId) != 200) {
                state.SkipWithError("the printed document does not have the 200 pages");
                return;
            }
            service.push_back(run.Seconds);
            anchor.push_back(TimeCommand({"pdftocairo", "-pdf", (folder / "pages200.pdf").string(), (folder / "out.pdf").string()}));
        }
        state.SetIterationTime(Median(service));
    }
    state.counters["service_s"] = Median(service);
    state.counters["pdftocairo_s"] = Median(anchor);
    state.counters["ratio"] = Median(service) / Median(anchor);
    state.counters["pdf_MiB"] = static_cast<double>(pdf.size()) / (1 << 20);
}
BENCHMARK(BM_Pdf200PagesAgainstPdftocairo)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Pdf500PagesPeakMemory(benchmark::State& state)
{
    const std::string pdf = TextAndVectorPdf(500);
    for (auto _ : state) {
        const long idle = StatusKiB(Service().Pid(), "VmRSS");
        ResetPeak(Service().Pid());
        const TJobRun run = PrintOne("pages500.pdf", pdf, PdfDescriptor("pages500.pdf"));
        if (!run.Error.empty()) {
            state.SkipWithError(run.Error.c_str());
            return;
        }
        const long peak = StatusKiB(Service().Pid(), "VmHWM");
        if (CapturedPages(run.JobId) != 500) {
            state.SkipWithError("the printed document does not have the 500 pages");
            return;
        }
        state.SetIterationTime(run.Seconds);
        state.counters["idle_rss_MiB"] = idle / 1024.0;
        state.counters["peak_rss_MiB"] = peak / 1024.0;
        state.counters["rise_MiB"] = (peak - idle) / 1024.0;
        state.counters["pdf_MiB"] = static_cast<double>(pdf.size()) / (1 << 20);
    }
}
BENCHMARK(BM_Pdf500PagesPeakMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Jpeg6000x4000AgainstImg2pdf(benchmark::State& state)
{
    const fs::path folder = Service().Root() / "fixtures";
    fs::create_directories(folder);
    const std::string jpeg = Photo(6000, 4000);
    std::ofstream(folder / "photo.jpg", std::ios::binary) << jpeg;
    const TTestEnv env = TTestEnv::Running();
    std::vector<double> service;
    std::vector<double> anchor;
    double rise = 0;
    double jobRatio = 0;
    for (auto _ : state) {
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            const long idle = StatusKiB(Service().Pid(), "VmRSS");
            ResetPeak(Service().Pid());
            const TJobRun run = PrintOne("photo.jpg", jpeg, R"({"file_name":"photo.jpg","copies":1,"file_type":0})");
            if (!run.Error.empty()) {
                state.SkipWithError(run.Error.c_str());
                return;
            }
            rise = std::max(rise, (StatusKiB(Service().Pid(), "VmHWM") - idle) / 1024.0);
            const TCapture capture = env.WaitForJobCapture("vlpt-raw", static_cast<int>(run.JobId), std::chrono::minutes(5));
            jobRatio = static_cast<double>(fs::file_size(capture.File)) / static_cast<double>(jpeg.size());
            service.push_back(run.Seconds);
            anchor.push_back(TimeCommand({"img2pdf", (folder / "photo.jpg").string(), "-o", (folder / "photo.pdf").string()}));
        }
        state.SetIterationTime(Median(service));
    }
    state.counters["jpeg_MiB"] = static_cast<double>(jpeg.size()) / (1 << 20);
    state.counters["job_to_jpeg"] = jobRatio;
    state.counters["peak_rise_MiB"] = rise;
    state.counters["service_s"] = Median(service);
    state.counters["img2pdf_s"] = Median(anchor);
    state.counters["ratio"] = Median(service) / Median(anchor);
}
BENCHMARK(BM_Jpeg6000x4000AgainstImg2pdf)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Lines of 1 to 13 words (about 52 bytes), some long enough to wrap, with punctuation and accents, until `size` bytes.
std::string PlainText(std::size_t size)
{
    static const char* const kWords[] = {"printing", "vellum", "queue", "document,", "page", "label", "receipt.",
                                         "invoice", "shipment", "order", "customer", "total:", "caf\xC3\xA9", "\"quoted\"",
                                         "na\xC3\xAFve", "42", "2026-12-20", "(note)"};
    std::mt19937 random(11);
    std::uniform_int_distribution<int> words(1, 13);
    std::uniform_int_distribution<int> pick(0, 17);
    std::string text;
    text.reserve(size + 256);
    int lines = 0;
    while (text.size() < size) {
        const int count = ++lines % 50 == 0 ? 0 : words(random);
        for (int k = 0; k < count; ++k)
            text += std::string(k ? " " : "") + kWords[pick(random)];
        text += "\n";
    }
    return text;
}

void BM_Text5MiBAgainstPaps(benchmark::State& state)
{
    const fs::path folder = Service().Root() / "fixtures";
    fs::create_directories(folder);
    const std::string text = PlainText(5 << 20);
    std::ofstream(folder / "text5.txt", std::ios::binary) << text;
    const std::string descriptor = R"({"file_name":"text5.txt","copies":1,"file_type":6,"font_name":"DejaVu Sans","font_size":10})";
    PrintOne("warm.txt", PlainText(4096), R"({"file_name":"warm.txt","copies":1,"file_type":6,"font_name":"DejaVu Sans"})");
    const std::string paps = "paps --font='DejaVu Sans 10' --paper=a4 '" + (folder / "text5.txt").string() + "' > '"
                             + (folder / "text5.ps").string() + "'";
    std::vector<double> service;
    std::vector<double> anchor;
    double rise = 0;
    int pages = 0;
    for (auto _ : state) {
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
            const long idle = StatusKiB(Service().Pid(), "VmRSS");
            ResetPeak(Service().Pid());
            const TJobRun run = PrintOne("text5.txt", text, descriptor);
            if (!run.Error.empty()) {
                state.SkipWithError(run.Error.c_str());
                return;
            }
            rise = std::max(rise, (StatusKiB(Service().Pid(), "VmHWM") - idle) / 1024.0);
            pages = CapturedPages(run.JobId);
            service.push_back(run.Seconds);
            anchor.push_back(TimeCommand({"sh", "-c", paps}));
        }
        state.SetIterationTime(Median(service));
    }
    state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
    state.counters["pages"] = pages;
    state.counters["peak_rise_MiB"] = rise;
    state.counters["service_s"] = Median(service);
    state.counters["paps_s"] = Median(anchor);
    state.counters["ratio"] = Median(service) / Median(anchor);
}
BENCHMARK(BM_Text5MiBAgainstPaps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vlpt::test

BENCHMARK_MAIN();
