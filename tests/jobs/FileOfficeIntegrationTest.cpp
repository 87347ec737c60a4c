// Word processor, spreadsheet and other files through the print job path into the private cupsd:
// documents made by LibreOffice at test time from flat XML and CSV, converted by the engines with
// the real LibreOffice and read back with poppler's tools; passwords; a converter that hangs; files
// the queue's own filters print, and one nothing prints.
#include "CanvasJobFixture.h"

#include "engines/CupsTestSupport.h"
#include "support/TestAuthority.h"
#include "engines/FileGeneric.h"
#include "engines/FileWDOC.h"
#include "engines/FileWXLS.h"
#include "support/TempFolder.h"


#include <algorithm>
#include <csignal>
#include <thread>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The scripts run from here, make_protected.py and sleeping-converter.sh, are found through the
// source tree the tests were built from, so that tree must still be in place at run time.
const std::string kFixtures = VLPT_SOURCE_DIR "/tests/jobs/office";
// The expected page lists below spell out 1 to 5, and the range "5-6" counts on page 6 not
// existing, so a change here means changing those too.
constexpr int kLetterPages = 5;
// The driver queue's PPD: a queue of a test's own with it counts that test's jobs alone.
const char* const kCupsPdfPpd = "/usr/share/ppd/cups-pdf/CUPS-PDF_noopt.ppd";
// Protect hands this to its script apart from the argument list. The space in it makes a password
// cut at a blank show up as a failure.
const char* const kPassword = "s3cret pass";

// The documents every test prints, made once: LibreOffice takes seconds per conversion.
struct TDocuments {
    // Also the scratch space of single tests, which put their wrapper script, process record and
    // captured PostScript in it.
    fs::path Folder;
    // The files' contents, not their paths, since Print takes the bytes to send.
    std::string Docx, Odt, Xlsx, Ods, ProtectedOdt, ProtectedOds;
    // The whole workbook as LibreOffice itself prints it: the reference for page choices.
    std::vector<std::string> SheetPages;
};

// A file that cannot be opened gives an empty string and no error, so a failed conversion shows up
// in the checks that use the bytes.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a text document with one paragraph per page, "Page 1" to "Page 5". ExpectLetterPages
// searches for these words as substrings, which stays exact only below ten pages: "Page 1" would
// also be found in "Page 10".
std::string FlatLetter()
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
    // The break style starts a new page before its paragraph, so the first paragraph goes without
    // it and five paragraphs make five pages.
    for (int page = 1; page <= kLetterPages; ++page)
        text += std::string("  <text:p") + (page > 1 ? R"( text:style-name="Break")" : "") + ">Page " + std::to_string(page)
            + "</text:p>\n";
    return text + " </office:text></office:body>\n</office:document>\n";
}

// soffice --convert-to `format` of `source` into `folder`; the result's path.
fs::path Convert(const fs::path& folder, const fs::path& source, const std::string& format)
{
    const TProcessResult result = RunProcess({"soffice", "-env:UserInstallation=file://" + (folder / "profile").string(),
                                              "--headless", "--convert-to", format, "--outdir", folder.string(),
                                              source.string()});
    // ASSERT cannot be used in a function that returns a value. After a failure the path is still
    // returned, though nothing may exist there.
    EXPECT_TRUE(result.Exit.Succeeded()) << result.Output << result.Errors;
    // A format may name its export filter after a colon: "pdf:name" gives "pdf". Without a colon,
    // find returns npos and substr keeps the whole text, as for "odt".
    const std::string extension = format.substr(0, format.find(':'));
    return folder / (source.stem().string() + "." + extension);
}

// Writes a password-protected copy of `source` as `name`, with the LibreOffice filter the caller
// names for the target format. It shares Convert's profile folder, so the two must not run at the
// same time.
fs::path Protect(const fs::path& folder, const fs::path& source, const std::string& name, const std::string& filter)
{
    const fs::path target = folder / name;
    const TProcessResult result = RunProcess({"/usr/bin/python3", kFixtures + "/make_protected.py", "soffice",
                                              (folder / "profile").string(), source.string(), target.string(), filter},
                                             kPassword);
    // Judged by the file being there, not by the exit status; the script's output is shown when it
    // is missing.
    EXPECT_TRUE(fs::exists(target)) << result.Output << result.Errors;
    return target;
}

// The first caller pays for all conversions; later callers in the same process get the same
// object. References and pointers into it therefore stay valid for the whole run, which the case
// tables below rely on.
const TDocuments& Documents()
{
    static const TDocuments documents = [] {
        TDocuments made;
        // Static, because a plain local would end with the lambda while tests still use the folder
        // through made.Folder.
        static const test::TTempFolder folder("office");
        made.Folder = folder.Path();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before soffice reads it.
        std::ofstream(made.Folder / "letter.fodt") << FlatLetter();
        std::ofstream csv(made.Folder / "sheet.csv");
        // Each row is distinct ("Row 1,value 7", "Row 2,value 14"), which lets a page be
        // recognised by its first row.
        for (int row = 1; row <= 150; ++row)
            csv << "Row " << row << ",value " << row * 7 << "\n";
        // This stream has a name and would stay open until the lambda ends; without the close, the
        // last buffered rows could be missing from the conversions.
        csv.close();
        // The ODT and ODS paths are kept because they are also the sources of the protected
        // copies, and the ODS of the reference PDF.
        const fs::path odt = Convert(made.Folder, made.Folder / "letter.fodt", "odt");
        const fs::path ods = Convert(made.Folder, made.Folder / "sheet.csv", "ods");
        made.Docx = ReadFile(Convert(made.Folder, made.Folder / "letter.fodt", "docx"));
        made.Odt = ReadFile(odt);
        made.Xlsx = ReadFile(Convert(made.Folder, made.Folder / "sheet.csv", "xlsx"));
        made.Ods = ReadFile(ods);
        made.ProtectedOdt = ReadFile(Protect(made.Folder, odt, "protected.odt", "writer8"));
        made.ProtectedOds = ReadFile(Protect(made.Folder, ods, "protected.ods", "calc8"));
        // The reference is made from the ODS but serves the XLSX cases too, as both come from the
        // same CSV.
        const TPrintedPdf sheet(ReadFile(Convert(made.Folder, ods, "pdf")));
        for (int page = 1; page <= sheet.Pages(); ++page)
            made.SheetPages.push_back(sheet.Text(page));
        return made;
    }();
    return documents;
}

// The tests' engine table with the office engines over `settings`.
std::unique_ptr<TEngineTable> OfficeEngines(const TOfficeSettings& settings)
{
    // The caller owns the table and must keep it alive as long as a handler points to it. The PDF
    // engine is the one registered without the LibreOffice settings.
    auto engines = std::make_unique<TEngineTable>();
    TFileWPDF::Register(*engines);
    TFileWDOC::Register(*engines, settings);
    TFileWXLS::Register(*engines, settings);
    TFileGeneric::Register(*engines, settings);
    return engines;
}

// Runs each test with the office engines in place of the base fixture's. A test that needs another
// converter or time limit calls UseEngines again before it prints.
class FileOfficeTest : public CanvasJobTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since UseEngines works on the base fixture's m_main and
        // m_handlers.
        CanvasJobTest::SetUp();
        UseEngines(TOfficeSettings{});
    }

    // Registers the print job handler again with a fresh table; jobs sent from then on use
    // `settings`.
    void UseEngines(const TOfficeSettings& settings)
    {
        auto engines = OfficeEngines(settings);
        // The handler gets a bare pointer, and the lambda refers to the local `engines`, so it
        // must have finished before the next line moves that away. The move leaves the table at
        // the same address.
        m_main.RunSync([&] { RegisterPrintJobHandler(m_handlers, TPrintJobRoles{nullptr, nullptr, engines.get()}); });
        m_engines.push_back(std::move(engines)); // handlers of earlier jobs may still hold the old table
    }

    // Base64 of a CMS message of `password` for this connection's session certificate.
    std::string EncryptedPassword(const std::string& password)
    {
        // The certificate is asked for once and kept for the rest of the test.
        if (m_sessionCertificate.empty()) {
            m_client->SendText(R"({"id":"cert","type":"session_certificate"})");
            const TJson reply = TJson::parse(m_client->ReadText());
            // The request is answered by two messages. Left unread, the second would be taken for
            // the answer to the next request.
            m_client->ReadText(); // the end
            m_sessionCertificate = reply.at("data").at("result").at("certificate").get<std::string>();
        }
        return EncryptForCertificate(m_sessionCertificate, password);
    }

    // Each printed page holds "Page n" for the listed n, in order.
    static void ExpectLetterPages(const TPrintedPdf& out, const std::vector<int>& pages, const std::string& what)
    {
        // ASSERT leaves only this helper, not the calling test. It also keeps the loop from asking
        // for pages the document does not have.
        ASSERT_EQ(out.Pages(), static_cast<int>(pages.size())) << what;
        // `k` counts from 0 and the PDF's pages from 1: for {4, 1, 2}, the first printed page must
        // hold "Page 4".
        for (std::size_t k = 0; k < pages.size(); ++k)
            EXPECT_NE(out.Text(static_cast<int>(k) + 1).find("Page " + std::to_string(pages[k])), std::string::npos)
                << what << " page " << k + 1 << ": " << out.Text(static_cast<int>(k) + 1);
    }

    // Owns every table this test has registered; nothing is taken out before the fixture goes.
    std::vector<std::unique_ptr<TEngineTable>> m_engines;
    std::string m_sessionCertificate;
};

// ---- word processor documents

TEST_F(FileOfficeTest, WordDocumentsPrintTheirPagesInOrderWithCopies)
{
    struct TCase {
        const char* Name;
        const std::string* Bytes;
        const char* Range;
        bool Reverse;
        int Copies;
        std::vector<int> Pages;
    };
    const TDocuments& docs = Documents();
    // A range prints in the order it is written, so "4,1-2" gives 4, 1, 2, and reversing turns
    // "2-4" into 4, 3, 2. Copies do not lengthen the page list: with 3 copies the capture still
    // has three pages.
    const TCase cases[] = {
        {"letter.docx", &docs.Docx, "", false, 1, {1, 2, 3, 4, 5}},
        {"letter.docx", &docs.Docx, "4,1-2", false, 2, {4, 1, 2}},
        {"letter.odt", &docs.Odt, "2-4", true, 3, {4, 3, 2}},
        {"letter.odt", &docs.Odt, "", true, 1, {5, 4, 3, 2, 1}},
    };
    for (const TCase& c : cases) {
        const std::string what = std::string(c.Name) + " range '" + c.Range + "'";
        const TPrinted printed = Print(c.Name, *c.Bytes,
                                       {{"file_type", 3}, {"range", c.Range}, {"reverse", c.Reverse}, {"copies", c.Copies}},
                                       Queue(kPdfQueue));
        ASSERT_TRUE(printed.Error.empty()) << what << ": " << printed.Error;
        ExpectLetterPages(TPrintedPdf(Captured(kPdfQueue, printed.JobId)), c.Pages, what);
        // The copies travel as an attribute of a single job, unlike the files passed to the
        // queue's filters further down, which become one job per copy.
        EXPECT_EQ(JobAttributes(static_cast<int>(printed.JobId))["copies"], std::to_string(c.Copies)) << what;
    }
    // Page 5 exists and page 6 does not: a range partly outside the document fails as a whole
    // instead of being cut to fit.
    EXPECT_EQ(Print("letter.odt", docs.Odt, {{"file_type", 3}, {"range", "5-6"}}, Queue(kPdfQueue)).Error,
              "Job cancelled: letter.odt: Invalid Page Range");
}

TEST_F(FileOfficeTest, ManualDuplexPrintsBothPassesOfOneConversion)
{
    // A converter that counts its runs and is LibreOffice otherwise.
    const fs::path folder = Documents().Folder / "counting";
    fs::create_directories(folder);
    const fs::path count = folder / "runs";
    const fs::path wrapper = folder / "soffice";
    // Each run appends one line before exec replaces the shell with the real soffice. "$@" passes
    // the arguments on unchanged, including any with spaces.
    std::ofstream(wrapper) << "#!/bin/sh\necho run >> '" << count.string() << "'\nexec soffice \"$@\"\n";
    // The engine starts the wrapper as a program, so it needs the execute permission a newly
    // written file lacks.
    fs::permissions(wrapper, fs::perms::owner_all);
    UseEngines(TOfficeSettings{wrapper.string(), std::chrono::seconds(120)});

    // A queue of its own, so that its job list holds just the two passes.
    const TTestQueue queue(m_env, "docduplex");
    RefreshPrinters();
    const TPrinted printed = Print("letter.docx", Documents().Docx, {{"file_type", 3}, {"manual_duplex", true}},
                                   Queue(queue.Name()));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    std::vector<int> jobs = m_env.JobIds(queue.Name());
    // Job numbers grow as jobs are created, so sorting puts the first pass at jobs[0] and the
    // second at jobs[1].
    std::sort(jobs.begin(), jobs.end());
    ASSERT_EQ(jobs.size(), 2u);
    // The reply names the job of the second pass.
    EXPECT_EQ(static_cast<std::uint32_t>(jobs.back()), printed.JobId);
    // The even pages come first, in reverse, and then the odd ones in order. Five pages give 4, 2
    // and then 1, 3, 5, with no blank page standing in for a sixth.
    ExpectLetterPages(TPrintedPdf(m_env.WaitForJobCapture(queue.Name(), jobs[0]).Bytes()), {4, 2}, "first pass");
    ExpectLetterPages(TPrintedPdf(m_env.WaitForJobCapture(queue.Name(), jobs[1]).Bytes()), {1, 3, 5}, "second pass");
    EXPECT_EQ(m_boxes.Shown().size(), 1u);
    // A second conversion would leave "run\nrun\n", and a wrapper that was never started an empty
    // text.
    EXPECT_EQ(ReadFile(count), "run\n") << "one conversion for both passes";
}

// ---- spreadsheets

TEST_F(FileOfficeTest, SpreadsheetsPrintFromPageToPage)
{
    const TDocuments& docs = Documents();
    // Counted from the reference rather than fixed, as the number of rows on a page depends on the
    // local fonts and layout.
    const int count = static_cast<int>(docs.SheetPages.size());
    ASSERT_GE(count, 3) << "the fixture's 150 rows should fill several pages";
    struct TCase {
        const char* Name;
        const std::string* Bytes;
        int From;
        int To;
        int First; // the printed pages are First..Last of the workbook
        int Last;
    };
    // 0 leaves an end open: from 0 starts at page 1, and to 0 runs to the last page. An end past
    // the workbook, as count + 5, is cut to the last page.
    const TCase cases[] = {
        {"sheet.xlsx", &docs.Xlsx, 0, 0, 1, count},
        {"sheet.xlsx", &docs.Xlsx, 2, 0, 2, count},
        {"sheet.ods", &docs.Ods, 0, 2, 1, 2},
        {"sheet.ods", &docs.Ods, 2, 2, 2, 2},
        {"sheet.ods", &docs.Ods, 1, count + 5, 1, count},
    };
    for (const TCase& c : cases) {
        const std::string what = std::string(c.Name) + " from " + std::to_string(c.From) + " to " + std::to_string(c.To);
        const TPrinted printed = Print(c.Name, *c.Bytes, {{"file_type", 4}, {"from_page", c.From}, {"to_page", c.To}},
                                       Queue(kPdfQueue));
        ASSERT_TRUE(printed.Error.empty()) << what << ": " << printed.Error;
        const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
        // Both ends count: pages 2 to 2 are 2 - 2 + 1 = 1 page.
        ASSERT_EQ(out.Pages(), c.Last - c.First + 1) << what;
        for (int page = c.First; page <= c.Last; ++page) {
            // The first row of each workbook page identifies it.
            const std::string& reference = docs.SheetPages[static_cast<std::size_t>(page - 1)];
            // If the page's text is a single line without a newline, find gives npos and the whole
            // text is compared.
            const std::string firstRow = reference.substr(0, reference.find('\n'));
            // Turns a workbook page into its place in the output: when printing starts at page 2,
            // workbook page 3 is output page 3 - 2 + 1 = 2.
            EXPECT_NE(out.Text(page - c.First + 1).find(firstRow), std::string::npos) << what << " page " << page;
        }
    }
    // A start past the last page is an error, while an end past it is cut. The "to 0" in the
    // message is the open end, reported as the number it stands for in the request.
    EXPECT_EQ(Print("sheet.ods", docs.Ods, {{"file_type", 4}, {"from_page", count + 1}}, Queue(kPdfQueue)).Error,
              "Job cancelled: Error on printing Excel sheet: pages " + std::to_string(count + 1) + " to 0 are not in the workbook of "
                  + std::to_string(count) + " pages");
}

// ---- passwords

TEST_F(FileOfficeTest, ProtectedDocumentsOpenOnlyWithTheirPassword)
{
    const TDocuments& docs = Documents();
    struct TCase {
        const char* Name;
        const std::string* Bytes;
        int FileType;
        const char* Password; // null: none sent
        const char* Error;    // null: prints
    };
    // Error texts are compared as beginnings. The case without a password ends at the colon, so
    // the reason that follows is left open there.
    const TCase cases[] = {
        {"protected.odt", &docs.ProtectedOdt, 3, kPassword, nullptr},
        {"protected.odt", &docs.ProtectedOdt, 3, "wrong", "Job cancelled: Error on printing Word doc: Error: the document could not be opened with the password given"},
        {"protected.odt", &docs.ProtectedOdt, 3, nullptr, "Job cancelled: Error on printing Word doc: "},
        {"protected.ods", &docs.ProtectedOds, 4, kPassword, nullptr},
        {"protected.ods", &docs.ProtectedOds, 4, "wrong", "Job cancelled: Error on printing Excel sheet: Error: the document could not be opened with the password given"},
    };
    for (const TCase& c : cases) {
        const std::string what = std::string(c.Name) + " password " + (c.Password ? c.Password : "(none)");
        json descriptor{{"file_type", c.FileType}};
        // Without a password the key is left out altogether, which is a different request from
        // sending an empty one.
        if (c.Password)
            descriptor["password"] = EncryptedPassword(c.Password);
        const TPrinted printed = Print(c.Name, *c.Bytes, descriptor, Queue(kPdfQueue));
        if (!c.Error) {
            ASSERT_TRUE(printed.Error.empty()) << what << ": " << printed.Error;
            const TPrintedPdf out(Captured(kPdfQueue, printed.JobId));
            // The letter is checked page by page; for the workbook the number of pages has to
            // match the unprotected one.
            if (c.FileType == 3)
                ExpectLetterPages(out, {1, 2, 3, 4, 5}, what);
            else
                EXPECT_EQ(out.Pages(), static_cast<int>(docs.SheetPages.size())) << what;
        } else {
            EXPECT_EQ(printed.Error.substr(0, std::strlen(c.Error)), c.Error) << what;
            // This matters for the case without a password, whose expected text would also match a
            // message that stops at the colon.
            EXPECT_GT(printed.Error.size(), std::strlen("Job cancelled: Error on printing Word doc: ")) << what << ": a reason";
        }
    }
}

// ---- a converter that does not finish, one that is not there

// Whether the process is gone (or only a zombie waiting for a reaper that is not ours).
bool Gone(pid_t pid)
{
    // The kernel drops /proc/<pid> once a process has been collected, so a file that cannot be
    // read means it is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true;
    // The state letter follows the program name, which is in parentheses and may itself hold
    // spaces or a ")", hence the search from the end. In "123 (sh) Z 1" the last ")" is at 7 and
    // the state at 9.
    const std::size_t close = line.rfind(')');
    // A line too short to hold a state counts as a process still there, so odd content cannot pass
    // for a killed converter.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(FileOfficeTest, AConverterPastTheTimeLimitIsKilledWithWhatItStarted)
{
    const fs::path record = Documents().Folder / "standin-pids";
    fs::remove(record);
    ::setenv("VLPT_STANDIN_RECORD", record.c_str(), 1);
    UseEngines(TOfficeSettings{kFixtures + "/sleeping-converter.sh", std::chrono::seconds(1)});
    struct TCase {
        const char* Name;
        int FileType;
        const char* Error;
    };
    // One case for each engine that converts: file types 3, 4 and 1. The one-second limit set
    // above reappears in each message.
    const TCase cases[] = {
        {"letter.docx", 3, "Job cancelled: Error on printing Word doc: LibreOffice did not finish the conversion within 1 seconds and was stopped"},
        {"sheet.xlsx", 4, "Job cancelled: Error on printing Excel sheet: LibreOffice did not finish the conversion within 1 seconds and was stopped"},
        {"letter.docx", 1, "Job cancelled: Error on printing document: LibreOffice did not finish the conversion within 1 seconds and was stopped"},
    };
    for (const TCase& c : cases) {
        // Without this, a case whose converter never started would read the process numbers of the
        // case before.
        fs::remove(record);
        // Even the .xlsx case sends the letter's bytes; the conversion is meant to be stopped
        // before its result could matter.
        const TPrinted printed = Print(c.Name, Documents().Docx, {{"file_type", c.FileType}}, Queue(kPdfQueue));
        EXPECT_EQ(printed.Error, c.Error);
        std::ifstream in(record);
        // The record holds the child's number first and then the converter's own, so the reading
        // order matters.
        pid_t child = 0, self = 0;
        ASSERT_TRUE(in >> child >> self) << "the stand-in ran";
        // Checked without waiting: the converter must already be gone when the error arrives. Its
        // child gets up to 100 x 50 ms, 5 seconds.
        EXPECT_TRUE(Gone(self)) << "the converter " << self;
        // The child was killed with the group; its reaper (init) may take a moment to collect it.
        for (int wait = 0; wait < 100 && !Gone(child); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(Gone(child)) << "its child " << child;
    }
    ::unsetenv("VLPT_STANDIN_RECORD");
}

TEST_F(FileOfficeTest, MissingLibreOfficeIsNamed)
{
    UseEngines(TOfficeSettings{"/nonexistent/soffice", std::chrono::seconds(5)});
    // Both engines give this same text, without the "Error on printing ..." lead their other
    // failures carry. The line break inside it is part of the message.
    const std::string missing = "LibreOffice seems not to be installed in this machine. \r\n EOfficeMissing: "
                                "/nonexistent/soffice: No such file or directory";
    EXPECT_EQ(Print("letter.docx", Documents().Docx, {{"file_type", 3}}, Queue(kPdfQueue)).Error, "Job cancelled: " + missing);
    EXPECT_EQ(Print("sheet.ods", Documents().Ods, {{"file_type", 4}}, Queue(kPdfQueue)).Error, "Job cancelled: " + missing);
}

// ---- files the queue's filters print

TEST_F(FileOfficeTest, OtherFilesReachTheQueueThroughItsFilters)
{
    // A complete one-page program whose words stay readable after conversion, so this case can
    // also be checked by its text.
    const std::string postscript = "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
                                   "/Helvetica findfont 24 scalefont setfont 72 700 moveto (Hello from PostScript) show\nshowpage\n%%EOF\n";
    struct TCase {
        const char* Name;
        std::string Bytes;
        int FileType;
        int Copies;
        const char* Format; // what the spooler typed it as
        const char* Text;   // read back from the capture; null where the filters' fonts keep no letters
    };
    // The text filter embeds font subsets without a map back to letters: its pages are checked by
    // the spooler's typing and the PostScript its chain made, not by their words.
    const TCase cases[] = {
        {"drawing.ps", postscript, 1, 1, "application/postscript", "Hello from PostScript"},
        {"notes.txt", "Plain text lines\nprinted by the queue\n", 1, 2, "text/plain", nullptr},
        {"notes.txt", "Plain text as a document\n", 2, 1, "text/plain", nullptr},
    };
    // A queue with a real driver, so that the files have to pass through filters before they are
    // captured.
    const TTestQueue queue(m_env, "generic", {.Ppd = kCupsPdfPpd});
    RefreshPrinters();
    for (const TCase& c : cases) {
        // The cases share the queue, so a case's own jobs are those whose numbers were not listed
        // before it printed.
        const std::vector<int> before = m_env.JobIds(queue.Name());
        const TPrinted printed = Print(c.Name, c.Bytes, {{"file_type", c.FileType}, {"copies", c.Copies}}, Queue(queue.Name()));
        ASSERT_TRUE(printed.Error.empty()) << c.Name << ": " << printed.Error;
        std::vector<int> added;
        for (const int job : m_env.JobIds(queue.Name()))
            if (std::find(before.begin(), before.end(), job) == before.end())
                added.push_back(job);
        // Two copies of notes.txt must arrive as two jobs, each of which asks for a single copy.
        ASSERT_EQ(static_cast<int>(added.size()), c.Copies) << c.Name << ": one job per copy";
        for (const int job : added) {
            const auto attributes = JobAttributes(job);
            EXPECT_EQ(attributes.at("document-format-detected"), c.Format) << c.Name << " job " << job;
            EXPECT_EQ(attributes.at("copies"), "1") << c.Name << " job " << job;
            // The driver queue's capture is the PostScript its filters made of the file.
            const std::string captured = m_env.WaitForJobCapture(queue.Name(), job).Bytes();
            EXPECT_EQ(captured.substr(0, 4), "%!PS") << c.Name << " job " << job;
            // For drawing.ps, input and capture are both PostScript, so the first four characters
            // alone would not show that the file went through the filters.
            EXPECT_EQ(captured.find(c.Bytes), std::string::npos) << c.Name << ": converted, not passed on";
            EXPECT_EQ(TPrintedPdf(PdfFromPostScript(captured)).Pages(), 1) << c.Name << " job " << job;
            if (c.Text) {
                const fs::path ps = Documents().Folder / "captured.ps";
                // The file is overwritten for each job, and the stream is closed here, before
                // ps2ascii opens the file.
                std::ofstream(ps, std::ios::binary) << captured;
                const TProcessResult text = RunProcess({"ps2ascii", ps.string()});
                EXPECT_NE(text.Output.find(c.Text), std::string::npos) << c.Name << ": " << text.Output;
            }
        }
    }
}

TEST_F(FileOfficeTest, OfficeFilesOfTheAutomaticTypeAreConvertedFirst)
{
    // The empty descriptor sends no file_type. The five pages must still come out as they do when
    // type 3 is named.
    const TPrinted printed = Print("letter.docx", Documents().Docx, {}, Queue(kPdfQueue));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    ExpectLetterPages(TPrintedPdf(Captured(kPdfQueue, printed.JobId)), {1, 2, 3, 4, 5}, "letter.docx");
}

TEST_F(FileOfficeTest, AFileNothingCanPrintFailsWithItsText)
{
    std::string binary;
    // 131 is odd, so each run of 256 bytes goes through all 256 values once, starting 7, 138, 13;
    // 4096 bytes make 16 such runs. That mix includes zero bytes and control characters, so it
    // does not look like text.
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>((i * 131 + 7) % 256);
    const TTestQueue queue(m_env, "unprintable", {.Ppd = kCupsPdfPpd});
    RefreshPrinters();
    // The count is compared before and after because the error alone would not show that no job
    // was created.
    const std::size_t before = m_env.JobIds(queue.Name()).size();
    const TPrinted printed = Print("data.bin", binary, {}, Queue(queue.Name()));
    // The spooler would take it as raw data and call it printed.
    EXPECT_EQ(m_env.JobIds(queue.Name()).size(), before) << "nothing reaches the queue";
    // The expected text stops at the bracket, leaving open which type name follows.
    const std::string expected = "Job cancelled: data.bin: This file cannot be printed: neither LibreOffice nor the printer's filters take its type (";
    EXPECT_EQ(printed.Error.substr(0, expected.size()), expected) << printed.Error;
}

} // namespace
} // namespace vlpt::test
