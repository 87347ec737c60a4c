// File groups printed through the print job path into the private cupsd, the PDF that reaches the
// queue read back with poppler's tools: the members' pages numbered as one document in one spooler
// job, ranges, reverse order and manual duplex across members, automatic members that are no
// image, text members through the engine table, and every failure of a group.
#include "CanvasFixtures.h"
#include "CanvasJobFixture.h"

#include "engines/CanvasPages.h"
#include "engines/CupsTestSupport.h"
#include "jobs/JobFileInfoFactory.h"

#include <algorithm>
#include <set>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A stand-in for the text engine where a test needs one: two pages, each saying which page it is
// and the options the group gave its member.
class TStubTextEngine final : public TFileBase {
public:
    // The base class gets the same descriptor, but the reference kept here has the text type,
    // which gives access to Options.
    TStubTextEngine(std::string path, TPrinter& printer, TJobFileTXTInfo& info) : TFileBase(std::move(path), printer, info), m_info(info) {}
    int PageCount() override { return 2; }
    std::uint32_t PrintPages(const std::vector<std::string>& pages) override
    {
        // The options are read at printing time, so the page shows what the group has put in the
        // descriptor by then.
        const TTextOptions& o = m_info.Options;
        return PrintCanvasPages(PrinterDevice(), pages, [&](const std::string& page) {
            cairo_t* cr = PrinterDevice().Canvas().Handle();
            cairo_set_source_rgb(cr, 0, 0, 0);
            // Turns 8 points into canvas units: at 600 pixels per inch, 8 * 600 / 72 is about
            // 66.7.
            UseFixtureFont(cr, 8.0 * PrinterDevice().Canvas().FontPixelsPerInch() / 72);
            // The four margins are shown as one sum to keep the line short enough for a page. The
            // first six characters, such as "Text 1", are what PagesShown keeps.
            const std::string text = "Text " + page + " size=" + std::to_string(o.FontSize) + " font=[" + o.FontName + "] margins="
                + std::to_string(static_cast<int>(o.MarginLeft + o.MarginTop + o.MarginRight + o.MarginBottom)) + " align="
                + std::to_string(o.Alignment) + " orientation=" + std::to_string(o.Orientation) + " color=" + o.Color;
            cairo_move_to(cr, 100, 300);
            cairo_show_text(cr, text.c_str());
        });
    }

private:
    TJobFileTXTInfo& m_info;
};

// The start-up's engines without a text engine, and with the stand-in; filled where they stay.
const TEngineTable& EnginesWithoutText()
{
    static TEngineTable table;
    // The second static exists for its initialiser, which the language runs once even if several
    // threads arrive together. Later calls return the filled table.
    static const bool filled = [] {
        const TLimits limits;
        TFileRAW::Register(table);
        TFileWPDF::Register(table);
        TFileImage::Register(table, limits);
        TFileWTIF::Register(table, limits);
        // A group's members are printed through the registered engines too, so leaving the text
        // kind out of this table is what makes a text member fail.
        TFileGroup::Register(table, limits);
        return true;
    }();
    (void)filled;
    return table;
}
const TEngineTable& EnginesWithStubText()
{
    static TEngineTable table;
    static const bool filled = [] {
        const TLimits limits;
        TFileRAW::Register(table);
        TFileWPDF::Register(table);
        TFileImage::Register(table, limits);
        TFileWTIF::Register(table, limits);
        TFileGroup::Register(table, limits);
        // The cast is valid only because this function is registered for the text kind, whose
        // descriptors are TJobFileTXTInfo.
        table.Register(TFileKind::Text, [](TJobFileInfo& file, TPrinter& printer) {
            return std::make_unique<TStubTextEngine>(file.FilePath(), printer, static_cast<TJobFileTXTInfo&>(file));
        });
        return true;
    }();
    (void)filled;
    return table;
}

// Page n says `labels[n]`, on a dark page like the marked PDFs.
std::string LabelledPdf(const std::vector<std::string>& labels)
{
    std::string bytes;
    // Cairo hands the PDF to AppendTo piece by piece, which collects it in `bytes`. The page
    // measures 595 by 842 points, the size of A4.
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendTo, &bytes, 595, 842);
    cairo_t* cr = cairo_create(surface);
    for (const std::string& label : labels) {
        // The colour is set anew for each page since cairo keeps the last one, which is the white
        // of the label.
        cairo_set_source_rgb(cr, 0, 0.4, 0);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        UseFixtureFont(cr, 14);
        cairo_move_to(cr, 100, 400);
        cairo_show_text(cr, label.c_str());
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    // The context holds a reference to the surface, so it is released first. Releasing the surface
    // then finishes the document and writes its end; `bytes` is complete only after this.
    cairo_surface_destroy(surface);
    return bytes;
}

// What a printed page shows: the text of a PDF or text page, or kImage for the image.
constexpr const char* kImage = "(image)";

class FileGroupTest : public CanvasJobTest {
protected:
    void SetUp() override
    {
        CanvasJobTest::SetUp();
        UseEngines(EnginesWithStubText());
    }

    void UseEngines(const TEngineTable& engines)
    {
        // Registers the print job handler with the given engines; a test may call this again to
        // change them. Only a pointer to the table is passed on, which is fine for the
        // function-local tables above because they last as long as the process.
        RegisterHandlers([&](THandlerTable& table) { RegisterPrintJobHandler(table, TPrintJobRoles{nullptr, nullptr, &engines}); });
    }

    // A group archive of metadata.json (members as (name, file type)) and the files.
    static std::string GroupZip(const std::vector<std::pair<std::string, int>>& members,
                                const std::vector<std::pair<std::string, std::string>>& files)
    {
        json metadata = json::array();
        // The descriptors carry no "copies", which a group's metadata does not need, unlike that
        // of a container. Members and files are separate arguments so that a test can name a
        // member that the archive lacks.
        for (const auto& [name, type] : members)
            metadata.push_back({{"file_name", name}, {"file_type", type}});
        std::vector<std::pair<std::string, std::string>> entries{{"metadata.json", metadata.dump()}};
        entries.insert(entries.end(), files.begin(), files.end());
        return Zip(entries);
    }

    // The 3-page PDF, an image and the 2-page text of the group cases.
    std::string SixPageGroup() const
    {
        // The combined numbering used by the tests below is 1 to 3 for the PDF, 4 for the image,
        // and 5 and 6 for the text.
        return GroupZip({{"a.pdf", 5}, {"pic.png", 0}, {"notes.txt", 6}},
                        {{"a.pdf", m_pdf}, {"pic.png", m_png}, {"notes.txt", "two pages of text"}});
    }

    // What each page of the printed PDF shows.
    static std::vector<std::string> PagesShown(const TPrintedPdf& pdf)
    {
        // The first column of each image row is its page number. The set absorbs pages that hold
        // several images.
        std::set<int> imagePages;
        for (const auto& row : pdf.Images())
            if (!row.empty())
                imagePages.insert(std::stoi(row[0]));
        std::vector<std::string> shown;
        const int pages = pdf.Pages();
        for (int page = 1; page <= pages; ++page) {
            std::string text = pdf.Text(page);
            // Line and page breaks come from the text extraction and would spoil the comparison. A
            // page left with neither text nor image stays an empty string, so a blank page shows
            // up as a difference.
            text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\f'; }), text.end());
            if (text.empty() && imagePages.count(page))
                text = kImage;
            // The text stand-in's page is known by its first two words.
            if (text.rfind("Text ", 0) == 0)
                text = text.substr(0, 6);
            shown.push_back(text);
        }
        return shown;
    }

    std::vector<std::string> PrintGroup(const std::string& zip, json options = json::object())
    {
        options["file_type"] = 7;
        const TPrinted printed = Print("g.zip", zip, options, Queue(kPdfQueue));
        // ASSERT macros need a function that returns void, so the failure is recorded with EXPECT
        // and the early return keeps the test from looking for a capture that does not exist.
        EXPECT_TRUE(printed.Error.empty()) << printed.Error;
        if (!printed.Error.empty())
            return {};
        const TPrintedPdf pdf(Captured(kPdfQueue, printed.JobId));
        return PagesShown(pdf);
    }

    // Three pages with default settings, which read "Page 1" to "Page 3" when printed.
    const std::string m_pdf = MarkedPdf(std::vector<TPdfPage>(3));
    // Labels of its own kind keep the pages of the second PDF apart from "Page n" in the expected
    // lists.
    const std::string m_second = LabelledPdf({"Second 1", "Second 2"});
    const std::string m_png = ImageBytes(MarkedBitmap(120, 90, kDarkBlue, kRed), FIF_PNG);
};

using TShown = std::vector<std::string>;

TEST_F(FileGroupTest, MembersPrintAsOneDocumentInOneJob)
{
    EXPECT_EQ(PrintGroup(SixPageGroup()), (TShown{"Page 1", "Page 2", "Page 3", kImage, "Text 1", "Text 2"}));
}

TEST_F(FileGroupTest, TextMembersTakeEveryOptionAtZero)
{
    // Page 5 of the group is the first page of the text member, as four pages come before it.
    const TPrinted printed = Print("g.zip", SixPageGroup(), {{"file_type", 7}, {"range", "5"}}, Queue(kPdfQueue));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    const TPrintedPdf pdf(Captured(kPdfQueue, printed.JobId));
    ASSERT_EQ(pdf.Pages(), 1);
    // The search looks for part of the page text because the extraction adds breaks around it.
    // Black is the one option that is neither zero nor empty.
    EXPECT_NE(pdf.Text(1).find("Text 1 size=0 font=[] margins=0 align=0 orientation=0 color=#000000"), std::string::npos)
        << pdf.Text(1);
}

TEST_F(FileGroupTest, RangesAndReverseCrossMemberBoundaries)
{
    struct TCase {
        const char* Range;
        bool Reverse;
        TShown Pages;
    };
    // Pages come out in the order the range gives them, and a page named twice prints twice. An
    // empty range with reverse runs through all six pages backwards, across the members as well as
    // within them.
    const TCase cases[] = {
        {"3-5", false, {"Page 3", kImage, "Text 1"}},
        {"", true, {"Text 2", "Text 1", kImage, "Page 3", "Page 2", "Page 1"}},
        {"2,4,6,1", false, {"Page 2", kImage, "Text 2", "Page 1"}},
        {"4,4", false, {kImage, kImage}},
        {"6", false, {"Text 2"}},
    };
    const std::string zip = SixPageGroup();
    for (const TCase& c : cases)
        EXPECT_EQ(PrintGroup(zip, {{"range", c.Range}, {"reverse", c.Reverse}}), c.Pages) << "range '" << c.Range << "'";
}

TEST_F(FileGroupTest, WithoutATextEngineOtherMembersStillPrint)
{
    UseEngines(EnginesWithoutText());
    const std::string zip = GroupZip({{"a.pdf", 5}, {"pic.png", 0}, {"b.pdf", 5}}, {{"a.pdf", m_pdf}, {"pic.png", m_png}, {"b.pdf", m_second}});
    EXPECT_EQ(PrintGroup(zip), (TShown{"Page 1", "Page 2", "Page 3", kImage, "Second 1", "Second 2"}));
    // Page 5 is the first page of the second PDF, as 5 less the three pages and the image before
    // it leaves 1. One range thus touches three members.
    EXPECT_EQ(PrintGroup(zip, {{"range", "3-5"}}), (TShown{"Page 3", kImage, "Second 1"}));
    // A text member needs the text engine: the group fails as the text file alone would.
    EXPECT_EQ(Print("g.zip", SixPageGroup(), {{"file_type", 7}}, Queue(kPdfQueue)).Error,
              "Job cancelled: Printing of text files is not available in this version");
}

TEST_F(FileGroupTest, AutomaticMembersThatAreNoImageAreLeftOut)
{
    // Type 1 leaves the kind to be found from the contents. Both images are accepted, including
    // the one named photo.bin.
    const std::string zip = GroupZip({{"a.pdf", 5}, {"notes.txt", 1}, {"pic.png", 1}, {"photo.bin", 1}},
                                     {{"a.pdf", m_pdf}, {"notes.txt", "no image"}, {"pic.png", m_png}, {"photo.bin", m_png}});
    // The image is found by its content whatever its name; the text is no page at all.
    EXPECT_EQ(PrintGroup(zip), (TShown{"Page 1", "Page 2", "Page 3", kImage, kImage}));
    // The text file in second place takes up no page number, so page 4 is pic.png.
    EXPECT_EQ(PrintGroup(zip, {{"range", "4"}}), (TShown{kImage}));
}

TEST_F(FileGroupTest, ManualDuplexCrossesMemberBoundariesInTwoJobs)
{
    // A queue of its own makes sure that the ids listed below belong to this test alone. The
    // printer list has to be refreshed after it is created so that the job can find it.
    const TTestQueue queue(m_env, "groupduplex");
    RefreshPrinters();
    const TPrinted printed = Print("g.zip", SixPageGroup(),
                                   {{"file_type", 7}, {"manual_duplex", true}, {"duplex_message", "Turn the group over"}},
                                   Queue(queue.Name()));
    ASSERT_TRUE(printed.Error.empty()) << printed.Error;
    std::vector<int> jobs = m_env.JobIds(queue.Name());
    // Sorted by id, the earlier job is the first pass, since ids go up as jobs are made.
    std::sort(jobs.begin(), jobs.end());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(jobs.back()), printed.JobId) << "the second pass's job is the one followed";
    // Pages 6, 4, 2, then 1, 3, 5 of the combined document.
    EXPECT_EQ(PagesShown(TPrintedPdf(m_env.WaitForJobCapture(queue.Name(), jobs[0]).Bytes())), (TShown{"Text 2", kImage, "Page 2"}));
    EXPECT_EQ(PagesShown(TPrintedPdf(m_env.WaitForJobCapture(queue.Name(), jobs[1]).Bytes())), (TShown{"Page 1", "Page 3", "Text 1"}));
    // One prompt for the whole group, not one for each member.
    const auto shown = m_boxes.Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().Text, "Turn the group over");
}

TEST_F(FileGroupTest, EveryFailureOfAGroupHasItsText)
{
    const std::string prefix = "Job cancelled: ";
    const std::string corrupt = prefix + "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
    struct TCase {
        const char* Name;
        std::string Zip;
        std::string Error;   // exact text, "<FOLDER>" standing for the group's folder; a prefix when Prefix is set
        bool Prefix = false;
        json Options = json::object();
    };
    // Any fault in metadata.json that is not about a path gives the same text here, whereas the
    // container parser names the property. A group within a group is refused as not supported. The
    // name "../g.zip" would lead from the group's folder back to the group file itself.
    const TCase cases[] = {
        {"missing member", GroupZip({{"a.pdf", 5}, {"gone.pdf", 5}}, {{"a.pdf", m_pdf}}),
         prefix + "Corrupted file range. <FOLDER>/gone.pdf not found"},
        {"a folder is no member", GroupZip({{"sub", 5}}, {{"sub/a.pdf", m_pdf}}), prefix + "Corrupted file range. <FOLDER>/sub not found"},
        {"type 2", GroupZip({{"x.doc", 2}}, {{"x.doc", "x"}}), prefix + "Invalid File Range. File <FOLDER>/x.doc not supported"},
        {"type 3", GroupZip({{"x.doc", 3}}, {{"x.doc", "x"}}), prefix + "Invalid File Range. File <FOLDER>/x.doc not supported"},
        {"type 4", GroupZip({{"x.xls", 4}}, {{"x.xls", "x"}}), prefix + "Invalid File Range. File <FOLDER>/x.xls not supported"},
        {"type 7", GroupZip({{"inner.zip", 7}}, {{"inner.zip", Zip({{"metadata.json", "[]"}})}}),
         prefix + "Invalid File Range. File <FOLDER>/inner.zip not supported"},
        {"type 9", GroupZip({{"x.bin", 9}}, {{"x.bin", "x"}}), prefix + "Invalid File Range. File <FOLDER>/x.bin not supported"},
        {"no metadata", Zip({{"a.pdf", m_pdf}}), prefix + "Corrupted File range. Metadata file missing"},
        {"metadata not JSON", Zip({{"metadata.json", "[{"}, {"a.pdf", m_pdf}}), prefix + "Corrupted File range. Metadata corrupt"},
        {"metadata not an array", Zip({{"metadata.json", R"({"file_name":"a.pdf","file_type":5})"}, {"a.pdf", m_pdf}}),
         prefix + "Corrupted File range. Metadata corrupt"},
        {"no file_type", Zip({{"metadata.json", R"([{"file_name":"a.pdf"}])"}, {"a.pdf", m_pdf}}), prefix + "Corrupted File range. Metadata corrupt"},
        {"no file_name", Zip({{"metadata.json", R"([{"file_type":5}])"}, {"a.pdf", m_pdf}}), prefix + "Corrupted File range. Metadata corrupt"},
        {"file_name not text", Zip({{"metadata.json", R"([{"file_name":5,"file_type":5}])"}, {"a.pdf", m_pdf}}),
         prefix + "Corrupted File range. Metadata corrupt"},
        {"entry outside the folder", Zip({{"metadata.json", R"([{"file_name":"a.pdf","file_type":5}])"}, {"a.pdf", m_pdf}, {"../x", "escape"}}),
         corrupt + "The entry \"../x\" is outside the group file folder"},
        {"absolute entry", Zip({{"metadata.json", "[]"}, {"/tmp/x", "escape"}}), corrupt + "The entry \"/tmp/x\" is outside the group file folder"},
        {"file name outside the folder", Zip({{"metadata.json", R"([{"file_name":"../g.zip","file_type":1}])"}}),
         corrupt + "The file name \"../g.zip\" is outside the group file folder"},
        {"not an archive", "PK\x03\x04 but nothing more", corrupt, true},
        {"a page beyond the group", SixPageGroup(), prefix + "g.zip: Invalid Page Range", false, {{"range", "7"}}},
        {"a broken member", GroupZip({{"a.pdf", 5}}, {{"a.pdf", "not a pdf"}}), prefix + "File is not a PDF document or is corrupted"},
    };
    for (const TCase& c : cases) {
        json options = c.Options;
        options["file_type"] = 7;
        const TPrinted printed = Print("g.zip", c.Zip, options, Queue(kPdfQueue));
        // The details after the opening words come from the ZIP library, so the rest of the text
        // is left unchecked.
        if (c.Prefix) {
            EXPECT_EQ(printed.Error.rfind(c.Error, 0), 0u) << c.Name << ": " << printed.Error;
            continue;
        }
        const std::string placeholder = "<FOLDER>";
        const auto at = c.Error.find(placeholder);
        if (at == std::string::npos) {
            EXPECT_EQ(printed.Error, c.Error) << c.Name;
            continue;
        }
        // The group's folder: "g_files" inside the job's folder, whose name is new for each job.
        const std::string head = c.Error.substr(0, at) + m_tempFolder.string() + "/";
        // For the missing member, the head ends with the temporary folder and a slash, and the
        // tail is "/g_files/gone.pdf not found". Between them stands the name of the job folder.
        const std::string tail = "/g_files" + c.Error.substr(at + placeholder.size());
        const std::string& error = printed.Error;
        // A job folder name is 35 characters long. The size has to be compared first: with a
        // shorter error, the later substr and compare calls could start past its end and throw.
        const bool matches = error.size() == head.size() + 35 + tail.size() && error.compare(0, head.size(), head) == 0
            && IsJobFolderName(error.substr(head.size(), 35)) && error.compare(head.size() + 35, tail.size(), tail) == 0;
        EXPECT_TRUE(matches) << c.Name << ": " << error;
    }
}

TEST_F(FileGroupTest, TwoGroupsOfOneStemCannotShareAFolder)
{
    // Both names are cut at the first dot, so "g.zip" and "g.copy.zip" would each unpack into
    // "g_files". The second must be refused rather than mix its files with those of the first.
    const std::string metadata = json::array({{{"file_name", "g.zip"}, {"copies", 1}, {"file_type", 7}},
                                              {{"file_name", "g.copy.zip"}, {"copies", 1}, {"file_type", 7}}})
                                     .dump();
    const std::string zip = GroupZip({{"a.pdf", 5}}, {{"a.pdf", m_pdf}});
    const std::string id = "STEM0001";
    // The message is put together by hand because the job holds two files.
    m_client->SendBinary(JobMessage(Container(Zip({{"metadata.json", metadata}, {"g.zip", zip}, {"g.copy.zip", zip}}), Queue(kPdfQueue).dump()), id));
    // The container itself is in order, so parsing is reported as successful and the clash comes
    // up only while printing.
    EXPECT_EQ(m_client->ReadText(), Result(id, TPrintJobHandler::kParsingOk));
    std::string error;
    // The first group is handled before the clash, so other messages may come first and are passed
    // over until the error arrives.
    while (error.empty()) {
        const TJson message = TJson::parse(m_client->ReadText());
        if (message["type"] == "error")
            error = message["data"].get<std::string>();
    }
    EXPECT_EQ(error, "Job cancelled: Could not create the group file folder");
    // The error is followed by the closing message for this id and nothing else.
    EXPECT_EQ(m_client->ReadText(), Last(id));
    ExpectNothingMore();
}

} // namespace
} // namespace vlpt::test
