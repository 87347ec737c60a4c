// Word document printing through the real service (build/vellumport --headless) into the private
// cupsd's raw capture queue, beside its anchor run in the same process and moment:
//   - a 20-page .docx from the job message to its last status, against `soffice --headless
//     --convert-to pdf` of the same file plus `lp` of the result until its job is captured (ratio;
//     the goal is at most 1.2);
//   - what a kept-warm converter could save: the conversion of a 1-page document (almost all
//     LibreOffice's start and stop) over the 20-page conversion.
// The fixture is made at start by LibreOffice from flat XML. Run inside the test environment
// (scripts/bench.sh): VLPT_TESTENV and CUPS_SERVER point at it.
#include "BenchService.h"

#include <benchmark/benchmark.h>

namespace vlpt::test {
namespace {

constexpr int kRepeats = 3;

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
