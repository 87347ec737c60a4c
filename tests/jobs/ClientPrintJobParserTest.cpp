// The container parser: both worked examples, the copies prefix, every error text, truncations,
// archive names that would leave the job folder, and the bounds of what a container may cost.
#include "jobs/ClientPrintJobParser.h"

#include "jobs/CustomPaperSize.h"
#include "jobs/JobFileInfoFactory.h"

#include "JobTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <sys/stat.h>

namespace vlpt::test {
namespace {

namespace fs = std::filesystem;

// Descriptor array with one PDF member. The worked example below shows that file_type 5 yields a
// TJobFilePDFInfo, and that the entry's file_name must match the archive entry to be extracted.
const std::string kMetadataPdf = R"([{"file_name":"a.pdf","copies":1,"file_type":5}])";
// Stands for the member's contents. These tests only compare it byte for byte after extraction, so
// it never has to be a readable PDF.
const std::string kPdfBytes = "%PDF-1.4 not really a pdf";

// Opening words of the errors raised for a bad archive. Tests append the specific sentence to it,
// or compare only this part when the rest is not fixed.
const std::string kCorrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";

// The message of what parsing `payload` throws; empty when it parses.
std::string ParseError(const std::string& payload, const TLimits& limits = {})
{
    // The stream is declared outside the try block and so outlives the parser that reads from it.
    // The parser is destroyed before this function returns, which lets callers check right
    // afterwards that no job folder is left.
    TFileStream stream = StreamOf(payload);
    try {
        TClientPrintJobParser parser(stream, {}, limits);
    } catch (const std::exception& error) {
        // Success and failure are told apart by the text alone, so an exception with an empty
        // message would count as a successful parse.
        return error.what();
    }
    return {};
}

class ClientPrintJobParserTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so a check that this folder is empty
    // concerns only the job folders of that one test.
    TScopedTempDir m_temp;
};

TEST_F(ClientPrintJobParserTest, RawWorkedExample)
{
    const std::string payload = Container("PCC=2|^XA^XZ", R"({"type":0})");
    // The size is 4 bytes of length, 12 bytes of data and 10 bytes of JSON, which makes 26. The
    // length counts the data only; the JSON is whatever follows it.
    ASSERT_EQ(payload.size(), 26u);
    TFileStream stream = StreamOf(payload);
    TClientPrintJobParser parser(stream);

    EXPECT_EQ(parser.Kind(), TJobKind::Raw);
    EXPECT_EQ(parser.Printer().Kind(), TPrinterTargetKind::Default);
    ASSERT_EQ(parser.Files().size(), 1u);
    EXPECT_EQ(parser.Files()[0]->FileName(), "raw");
    EXPECT_EQ(parser.Files()[0]->Copies(), 2);
    // Name and copies are readable through the common descriptor type, so only the cast shows
    // which concrete descriptor was created.
    EXPECT_NE(dynamic_cast<TJobFileRAW*>(parser.Files()[0].get()), nullptr);

    const fs::path folder = parser.JobFolder();
    EXPECT_EQ(folder.parent_path(), m_temp.Path());
    EXPECT_TRUE(IsJobFolderName(folder.filename().string())) << folder;
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask drops the file type bits that stat also reports in st_mode. What remains must be
    // 0700: the owner alone may list, enter or change the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_FALSE(fs::exists(folder / "raw")); // written on demand only
    // A raw job has a single file, so the name passed in plays no part and the file is still
    // called "raw". The return value is the folder with a trailing slash, not the path of the
    // extracted file.
    EXPECT_EQ(parser.ExtractFile("ignored"), parser.JobFolder() + "/");
    EXPECT_EQ(ReadFile(folder / "raw"), "PCC=2|^XA^XZ");
    ASSERT_EQ(::stat((folder / "raw").c_str(), &info), 0);
    // The file is as private as its folder: read and write for the owner, nothing for the others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ClientPrintJobParserTest, FileGroupWorkedExampleExtractsOnlyTheMetadataAtOnce)
{
    const std::string payload = Container(Zip({{"metadata.json", kMetadataPdf}, {"a.pdf", kPdfBytes}}), R"({"type":0})");
    TFileStream stream = StreamOf(payload);
    TClientPrintJobParser parser(stream);

    EXPECT_EQ(parser.Kind(), TJobKind::FileGroup);
    ASSERT_EQ(parser.Files().size(), 1u);
    // The cast has to be checked with ASSERT_NE before use, because a null pointer here would
    // crash the next lines instead of failing the test.
    const auto* pdf = dynamic_cast<TJobFilePDFInfo*>(parser.Files()[0].get());
    ASSERT_NE(pdf, nullptr);
    EXPECT_EQ(pdf->FileName(), "a.pdf");
    EXPECT_EQ(pdf->Copies(), 1);

    const fs::path folder = parser.JobFolder();
    // The constructor needs the descriptors to fill Files(), so metadata.json is already on disk
    // before any call to ExtractFile. Other members wait until they are asked for by name.
    EXPECT_EQ(ReadFile(folder / "metadata.json"), kMetadataPdf);
    EXPECT_FALSE(fs::exists(folder / "a.pdf"));
    EXPECT_EQ(parser.ExtractFile("a.pdf"), parser.JobFolder() + "/");
    EXPECT_EQ(ReadFile(folder / "a.pdf"), kPdfBytes);
}

TEST_F(ClientPrintJobParserTest, EntriesInSubfoldersLandInSubfoldersOfTheJobFolder)
{
    const std::string metadata = R"([{"file_name":"docs/b.txt","copies":2,"file_type":6}])";
    const std::string payload = Container(Zip({{"metadata.json", metadata}, {"docs/b.txt", "text"}}), R"({"type":0})");
    TFileStream stream = StreamOf(payload);
    TClientPrintJobParser parser(stream);
    // The folder "docs" is no entry of its own in this archive, so extraction has to create it
    // before it can write b.txt.
    parser.ExtractFile("docs/b.txt");
    EXPECT_EQ(ReadFile(fs::path(parser.JobFolder()) / "docs" / "b.txt"), "text");
}

TEST_F(ClientPrintJobParserTest, LargeEntriesAreReadThroughTheWindowIntact)
{
    // 3 MiB and 11 bytes, 3,145,739 in all. The odd tail means that a copy made in blocks of a
    // power of two has to end with a partial block.
    std::string big(3 * 1024 * 1024 + 11, '\0');
    // Each byte keeps the low eight bits of (i * 7919) >> 5, so the data starts 0, 247, 238.
    // Neighbouring bytes differ, and a copy shifted by one byte would not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) >> 5);
    const std::string metadata = R"([{"file_name":"big.bin","copies":1},{"file_name":"small.txt","copies":1}])";
    // The archive sits inside the payload after other bytes, as it does inside a message.
    const std::string payload = Container(Zip({{"metadata.json", metadata}, {"big.bin", big}, {"small.txt", "s"}}), R"({"type":0})");
    TFileStream stream = StreamOf("prefix" + payload + "trailer");
    // "prefix" is 6 bytes long, so the window starts at 6 and its second bound is the end
    // position, 6 + payload.size(), not a length. Were "trailer" let in, it would be read as part
    // of the JSON. Offsets inside the archive have to be taken relative to the window.
    TArboFileStream window(stream, 6, static_cast<std::int32_t>(6 + payload.size()));
    TClientPrintJobParser parser(window);
    parser.ExtractFile("big.bin");
    parser.ExtractFile("small.txt");
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 3 MiB.
    EXPECT_TRUE(ReadFile(fs::path(parser.JobFolder()) / "big.bin") == big);
    EXPECT_EQ(ReadFile(fs::path(parser.JobFolder()) / "small.txt"), "s");
}

TEST_F(ClientPrintJobParserTest, CopiesPrefix)
{
    struct TCase {
        std::string Data;
        int Copies;
    };
    // Only data that starts with "PCC=" sets the copies; "PCC" without the equals sign and empty
    // data both fall back to 1. A prefix with no digits at all is an error and is covered with the
    // bad containers.
    const TCase cases[] = {
        {"PCC=12|ABC", 12},
        {"PCC=3X^XA", 3},    // digits end at the first non-digit
        {"PCC=1234567|", 1234567}, // digits across the 4-byte reads
        {"PCC=7", 7},        // digits up to the end of the data
        {"^XA^XZ", 1},
        {"PCC", 1},
        {"", 1},
    };
    for (const TCase& c : cases) {
        // Names the case in the output of every check that fails within this turn of the loop.
        SCOPED_TRACE(c.Data);
        TFileStream stream = StreamOf(Container(c.Data, R"({"type":0})"));
        TClientPrintJobParser parser(stream);
        ASSERT_EQ(parser.Files().size(), 1u);
        EXPECT_EQ(parser.Files()[0]->Copies(), c.Copies);
        parser.ExtractFile("raw");
        EXPECT_EQ(ReadFile(fs::path(parser.JobFolder()) / "raw"), c.Data); // the prefix stays in the data
    }
}

TEST_F(ClientPrintJobParserTest, EmptyArrayOfDescriptorsGivesAJobWithoutFiles)
{
    // An empty array is a valid description, unlike an archive without metadata.json, which is
    // refused. The kind follows from the data being an archive, not from the number of files
    // described.
    TFileStream stream = StreamOf(Container(Zip({{"metadata.json", "[]"}}), R"({"type":0})"));
    TClientPrintJobParser parser(stream);
    EXPECT_EQ(parser.Kind(), TJobKind::FileGroup);
    EXPECT_TRUE(parser.Files().empty());
}

TEST_F(ClientPrintJobParserTest, BadContainersFailWithTheirTexts)
{
    const std::string json0 = R"({"type":0})";
    // The well-formed archive serves as the counter-check at the end of the test.
    const std::string zipOk = Zip({{"metadata.json", kMetadataPdf}, {"a.pdf", kPdfBytes}});
    std::string tooLong = Container("abc", json0);
    // The length is stored low byte first, so this turns N from 3 into 40 while the whole payload
    // has only 17 bytes.
    tooLong[0] = static_cast<char>(40);
    std::string negative = Container("abc", json0);
    // Four bytes of 0xFF read as a signed 32-bit number are -1, which must not pass a check that
    // only looks for lengths that are too large.
    negative[0] = negative[1] = negative[2] = negative[3] = static_cast<char>(0xFF);
    std::string wraps = Container("abc", json0);
    wraps[0] = wraps[1] = wraps[2] = static_cast<char>(0xFF);
    // The bytes FF FF FF 7F, low byte first, are 2,147,483,647. Adding the 4 bytes of the length
    // field to that no longer fits a signed 32-bit number, so a bounds check that simply adds them
    // could be passed by mistake.
    wraps[3] = 0x7F;
    // Wraps a metadata.json on its own into an otherwise good container, so that the text reported
    // comes from the description and not from the archive or the printer JSON.
    const auto group = [&](const std::string& metadata) { return Container(Zip({{"metadata.json", metadata}}), json0); };

    struct TCase {
        const char* What;
        std::string Payload;
        // The whole text is compared wherever it is fixed. Where the JSON or ZIP library adds
        // details of its own, only the opening words are.
        std::string Message; // exact, or a prefix when Prefix is set
        bool Prefix = false;
    };
    // The rows also fix which check comes first: a descriptor with neither file_name nor copies
    // must report file_name. The data "abc" has neither a ZIP signature nor a copies prefix, so
    // rows using it can fail only on the printer JSON. The value 99999999999 has digits but is
    // beyond a 32-bit integer, whose maximum is 2147483647.
    const TCase cases[] = {
        {"empty payload", "", "Invalid ClientPrintJob: The data indexes are not consistent"},
        {"short payload", "\x01\x00", "Invalid ClientPrintJob: The data indexes are not consistent"},
        {"N beyond the payload", tooLong, "Invalid ClientPrintJob: The data indexes are not consistent"},
        {"negative N", negative, "Invalid ClientPrintJob: The data indexes are not consistent"},
        {"N + 4 wraps", wraps, "Invalid ClientPrintJob: The data indexes are not consistent"},
        {"empty JSON part", Container("abc", ""), "Invalid ClientPrintJob: JSON data is invalid: [json.exception.parse_error", true},
        {"JSON not valid", Container("abc", "{\"type\":"), "Invalid ClientPrintJob: JSON data is invalid: [json.exception.parse_error", true},
        {"JSON not UTF-8", Container("abc", "{\"type\":0,\"x\":\"\xFF\"}"), "Invalid ClientPrintJob: JSON data is invalid: ", true},
        {"type missing", Container("abc", "{}"), "ClientPrintJob parsing error: Invalid printer type"},
        {"type a string", Container("abc", R"({"type":"1"})"), "ClientPrintJob parsing error: Invalid printer type"},
        {"type 6", Container("abc", R"({"type":6})"), "ClientPrintJob parsing error: Invalid printer type"},
        {"type -1", Container("abc", R"({"type":-1})"), "ClientPrintJob parsing error: Invalid printer type"},
        {"JSON an array", Container("abc", "[0]"), "ClientPrintJob parsing error: Invalid printer type"},
        {"duplex 4", Container("abc", R"({"type":1,"duplex":4})"), "Invalid values"},
        {"parallel without port", Container("abc", R"({"type":2})"), "ParallelPrinter: Port Name is required"},
        {"serial stop bits 3", Container("abc", R"({"type":3,"port":"/dev/ttyS0","baud_rate":9600,"data_bits":0,"flow_control":0,"parity":0,"stop_bits":3})"),
         "SerialPrinter required parameters were not specified or are invalid"},
        {"network without port", Container("abc", R"({"type":4,"ip":"127.0.0.1"})"), "NetworkPrinter required parameters were not specified."},
        {"copies prefix without digits", Container("PCC=|^XA", json0), "'' is not a valid integer value"},
        {"copies prefix too large", Container("PCC=99999999999|", json0), "'99999999999' is not a valid integer value"},
        {"ZIP signature, no archive", Container(std::string("PK\x03\x04", 4) + "rubbish", json0),
         "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ", true},
        {"archive without metadata", Container(Zip({{"a.pdf", kPdfBytes}}), json0), "Invalid ClientPrintJob: Invalid ZIP file"},
        {"metadata not JSON", group("[{"), "[json.exception.parse_error", true},
        {"metadata not an array", group(R"({"file_name":"a"})"), "FileInfo invalid. Must be an array of file descriptors"},
        {"no file_name", group(R"([{"copies":1}])"), "FileInfo invalid. Must have file_name property"},
        {"no file_name and no copies", group(R"([{}])"), "FileInfo invalid. Must have file_name property"},
        {"element not an object", group("[1]"), "FileInfo invalid. Must have file_name property"},
        {"copies 0", group(R"([{"file_name":"a","copies":0}])"), "FileInfo invalid. Must have copies property and must be greater than 0"},
        {"copies a string", group(R"([{"file_name":"a","copies":"2"}])"), "FileInfo invalid. Must have copies property and must be greater than 0"},
        {"rotation 4", group(R"([{"file_name":"a","copies":1,"file_type":5,"rotation":4}])"), "FileInfo invalid. PageRotation out of range"},
        {"sizing 2", group(R"([{"file_name":"a","copies":1,"file_type":8,"sizing":2}])"), "FileInfo invalid. Sizing out of range"},
        {"alignment 5", group(R"([{"file_name":"a","copies":1,"file_type":6,"alignment":5}])"), "FileInfo invalid. Alignment out of range"},
        {"orientation 4", group(R"([{"file_name":"a","copies":1,"file_type":6,"orientation":4}])"), "FileInfo invalid. Orientation out of range"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string message = ParseError(c.Payload);
        // substr shortens its count to what is there, so a message shorter than the expected
        // prefix compares unequal instead of throwing.
        if (c.Prefix)
            EXPECT_EQ(message.substr(0, c.Message.size()), c.Message) << message;
        else
            EXPECT_EQ(message, c.Message);
    }
    // Shows that the archive and JSON used above do parse when left alone, so the failures come
    // from what each row changed.
    EXPECT_EQ(ParseError(Container(zipOk, json0)), "");
    // When a constructor throws, the destructor of that object does not run. The folder made early
    // in parsing therefore has to be removed by some other means, which this check covers for all
    // rows at once.
    EXPECT_TRUE(m_temp.Contents().empty()) << "a failed parse leaves its job folder behind";
}

TEST_F(ClientPrintJobParserTest, EveryTruncationFailsCleanly)
{
    const std::string json0 = R"({"type":0})";
    const std::string zip = Zip({{"metadata.json", kMetadataPdf}, {"a.pdf", kPdfBytes}});
    for (const std::string& payload : {Container("PCC=2|^XA^XZ", json0), Container(zip, json0)}) {
        // The full length is left out because the whole payload parses. For the raw payload the
        // lengths run from 0 to 25, so the cut falls in the length field, in the data and in the
        // JSON; at 16 bytes the JSON part is empty.
        for (std::size_t length = 0; length < payload.size(); ++length) {
            SCOPED_TRACE(length);
            // The texts differ with the place of the cut, so only the fact of an error is checked.
            EXPECT_NE(ParseError(payload.substr(0, length)), "");
        }
    }
    // The archive itself cut short inside a consistent container.
    for (std::size_t length = 4; length < zip.size(); ++length) {
        SCOPED_TRACE(length);
        // The container is rebuilt around each cut, so its length field is right and only the
        // archive is at fault. The cuts start at 4 bytes because the data needs its full ZIP
        // signature to be taken for an archive; anything shorter would be raw data and parse.
        const std::string message = ParseError(Container(zip.substr(0, length), json0));
        // rfind with position 0 looks only at the start of the string, which makes it a test for a
        // prefix; npos would mean a different start.
        EXPECT_EQ(message.rfind("Invalid ClientPrintJob: ", 0), 0u) << message;
    }
    EXPECT_TRUE(m_temp.Contents().empty());
}

TEST_F(ClientPrintJobParserTest, NamesThatLeaveTheJobFolderAreRefusedAndNothingIsWritten)
{
    // Job folders sit directly in the test's folder, so "../x" seen from a job folder is exactly
    // this path. An entry that got out would show up here.
    const fs::path outside = m_temp.Path() / "x";
    const std::string json0 = R"({"type":0})";
    const std::string metadata = R"([{"file_name":"a.pdf","copies":1}])";
    const std::string corrupt = "Invalid ClientPrintJob: The PrintFileGroup is corrupt: ";
    struct TCase {
        const char* What;
        std::string Payload;
    };
    // One bad entry spoils the whole archive, even one that the metadata does not mention. In
    // "sub/../../x" the first ".." only undoes "sub" and the second climbs out. The last two rows
    // put the bad name in the description instead of the archive.
    const TCase cases[] = {
        {"entry ../x", Container(Zip({{"metadata.json", metadata}, {"a.pdf", "a"}, {"../x", "evil"}}), json0)},
        {"entry absolute", Container(Zip({{"metadata.json", metadata}, {"/etc/x", "evil"}}), json0)},
        {"entry absolute to the test folder", Container(Zip({{"metadata.json", metadata}, {outside.string(), "evil"}}), json0)},
        {"entry climbing through a folder", Container(Zip({{"metadata.json", metadata}, {"sub/../../x", "evil"}}), json0)},
        {"file_name ../x", Container(Zip({{"metadata.json", R"([{"file_name":"../x","copies":1}])"}}), json0)},
        {"file_name absolute", Container(Zip({{"metadata.json", R"([{"file_name":"/etc/x","copies":1}])"}}), json0)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        // ParseError never calls ExtractFile, so a message here proves that the names are checked
        // during construction, before any member is asked for.
        const std::string message = ParseError(c.Payload);
        EXPECT_EQ(message.substr(0, corrupt.size()), corrupt) << message;
        EXPECT_FALSE(fs::exists(outside));
    }
    EXPECT_TRUE(m_temp.Contents().empty());

    // ExtractFile checks the name it is given as well.
    TFileStream stream = StreamOf(Container(Zip({{"metadata.json", "[]"}}), json0));
    // A file group is needed here, since a raw job pays no attention to the name it is given. The
    // parser stays alive to the end of the test, so its own folder still exists and only the
    // outside path is checked.
    TClientPrintJobParser parser(stream);
    EXPECT_THROW(parser.ExtractFile("../x"), EJobInvalid);
    EXPECT_THROW(parser.ExtractFile("/etc/x"), EJobInvalid);
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(ClientPrintJobParserTest, NameCheck)
{
    // Two dots matter only as a whole path component, so "..a", "a.." and "a/..b" are ordinary
    // names. Backslash and colon have no special meaning in a POSIX path, which makes "C:\x" a
    // plain file name.
    for (const char* good : {"a", "a.pdf", "sub/a", "..a", "a..", "a/..b", "./a", "C:\\x"})
        EXPECT_TRUE(IsNameInsideFolder(good)) << good;
    // Any ".." component is refused without working out where the path ends: "a/../b" would stay
    // inside and is still rejected. The empty name is refused too.
    for (const char* bad : {"", "/a", "..", "../a", "a/..", "a/../../b", "a/../b"})
        EXPECT_FALSE(IsNameInsideFolder(bad)) << bad;
}

TEST_F(ClientPrintJobParserTest, TheJobFolderGoesWithTheParser)
{
    {
        TFileStream stream = StreamOf(Container("data", R"({"type":0})"));
        TClientPrintJobParser parser(stream);
        parser.ExtractFile("raw");
        // Makes sure there is something to remove, as otherwise the check after the block would
        // pass without proving anything.
        EXPECT_FALSE(m_temp.Contents().empty());
    }
    EXPECT_TRUE(m_temp.Contents().empty());
}

TEST_F(ClientPrintJobParserTest, ExtractFileRecreatesAMissingJobFolder)
{
    TFileStream stream = StreamOf(Container("data", R"({"type":0})"));
    TClientPrintJobParser parser(stream);
    // This removes the folder itself and not just its contents, so ExtractFile has to create it
    // again before it can write.
    fs::remove_all(parser.JobFolder());
    parser.ExtractFile("raw");
    EXPECT_EQ(ReadFile(fs::path(parser.JobFolder()) / "raw"), "data");
}

// --- Bounds: depth, size and expansion ---

TEST_F(ClientPrintJobParserTest, JsonDeeperThanTheLimitIsRefusedWithoutCrashing)
{
    // A parser that calls itself for each level could exhaust the stack on this. The text is
    // 200,000 characters long, well under the default size limit of 1,048,576 bytes, so it is the
    // depth that gets it refused.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto group = [](const std::string& metadata) { return Container(Zip({{"metadata.json", metadata}}), R"({"type":0})"); };
    TLimits three;
    // The outermost value counts as level 1. In {"x":[[1]]} the object and two arrays make 3,
    // which passes; one more array makes 4. In the metadata the outer array and the descriptor
    // already use two levels.
    three.MaxJsonDepth = 3;
    struct TCase {
        const char* What;
        std::string Payload;
        // Each row only refers to its limits, so the objects have to be declared before the table
        // and outlive it.
        const TLimits& Limits;
        std::string Message; // empty: parses
    };
    const TLimits defaults;
    // The same fault reads differently by place: in the JSON part it gets the container's opening
    // words, while in metadata.json the text stands bare.
    const TCase cases[] = {
        {"JSON part 100,000 deep", Container("abc", R"({"type":0,"x":)" + deep + "}"), defaults,
         "Invalid ClientPrintJob: JSON data is invalid: JSON nested too deeply"},
        {"metadata 100,000 deep", group(deep), defaults, "JSON nested too deeply"},
        {"JSON part at the limit", Container("abc", R"({"type":0,"x":[[1]]})"), three, ""},
        {"JSON part past the limit", Container("abc", R"({"type":0,"x":[[[1]]]})"), three,
         "Invalid ClientPrintJob: JSON data is invalid: JSON nested too deeply"},
        {"metadata at the limit", group(R"([{"file_name":"a","copies":1,"x":[1]}])"), three, ""},
        {"metadata past the limit", group(R"([{"file_name":"a","copies":1,"x":[[1]]}])"), three, "JSON nested too deeply"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(ParseError(c.Payload, c.Limits), c.Message);
    }
    EXPECT_TRUE(m_temp.Contents().empty());
}

TEST_F(ClientPrintJobParserTest, DescriptionsLargerThanTheLimitAreRefused)
{
    TLimits small;
    small.MaxMetadataSize = 1024;
    const auto jsonPart = [](std::size_t size) {
        // The head is 17 characters and the closing quote and brace take 2, so a size of 1024 is
        // reached with 1005 letters. A size below 19 would wrap the unsigned subtraction.
        const std::string head = R"({"type":0,"pad":")";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    // Spaces between the brackets are valid JSON, so this is an empty array of any wanted length.
    // Up to the limit it parses and gives a job without files.
    const auto metadata = [](std::size_t size) { return "[" + std::string(size - 2, ' ') + "]"; };
    const auto group = [](const std::string& text) { return Zip({{"metadata.json", text}}); };
    const std::string tooLarge = kCorrupt + "The entry \"metadata.json\" is larger than 1024 bytes";
    struct TCase {
        const char* What;
        std::string Payload;
        const TLimits& Limits;
        std::string Message; // empty: parses
    };
    const TLimits defaults;
    // Both limits include their own value: 1024 bytes pass and 1025 do not. A size declared in the
    // archive is not relied on, as the row that declares 10 bytes for 64 KiB must end with the
    // same text as an honest one.
    const TCase cases[] = {
        {"JSON part at the limit", Container("abc", jsonPart(1024)), small, ""},
        {"JSON part past the limit", Container("abc", jsonPart(1025)), small, "Invalid ClientPrintJob: JSON data is invalid: more than 1024 bytes"},
        {"metadata at the limit", Container(group(metadata(1024)), R"({"type":0})"), small, ""},
        {"metadata past the limit", Container(group(metadata(1025)), R"({"type":0})"), small, tooLarge},
        // Declared small, the bytes themselves are counted as they come.
        {"metadata past the limit, declared small", Container(WithDeclaredSize(group(metadata(64 * 1024)), "metadata.json", 10), R"({"type":0})"),
         small, tooLarge},
        // A 32 MiB metadata.json in a ZIP of a few kilobytes.
        {"metadata of 32 MiB", Container(group(metadata(32 << 20)), R"({"type":0})"), defaults,
         kCorrupt + "The entry \"metadata.json\" is larger than 1048576 bytes"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(ParseError(c.Payload, c.Limits), c.Message);
    }
    EXPECT_TRUE(m_temp.Contents().empty());
}

// A file whose bytes are zeros compresses about a thousand to one: the job's share of the
// temporary folder, not the archive, decides how much of it is written.
TEST_F(ClientPrintJobParserTest, AZipBombStopsAtTheJobsShareAndLeavesNothingBehind)
{
    const std::string metadata = R"([{"file_name":"zeros.bin","copies":1}])";
    // 64 MiB of zeros, 67,108,864 bytes, which shrink to a small archive.
    const std::string archive = Zip({{"metadata.json", metadata}, {"zeros.bin", std::string(64 << 20, '\0')}});
    TLimits limits;
    // With a minimum of one byte, the share comes down to the factor times the container size. The
    // default factor is 4, as the expected message shows: a container of 70,000 bytes would allow
    // 280,000.
    limits.ExtractionMinimum = 1; // the multiple of the container alone
    struct TCase {
        const char* What;
        std::string Archive;
    };
    const TCase cases[] = {
        {"declared size true", archive},
        {"declared size lies", WithDeclaredSize(archive, "zeros.bin", 100)},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        const std::string payload = Container(c.Archive, R"({"type":0})");
        // Below 256 KiB the share of four times the payload stays under 1 MiB, far less than the
        // 64 MiB entry, so the refusal does not hang on the exact compression ratio.
        ASSERT_LT(payload.size(), 256u * 1024);
        TFileStream stream = StreamOf(payload);
        // Construction succeeds, as it writes only metadata.json. The large entry is met when it
        // is asked for.
        TClientPrintJobParser parser(stream, {}, limits);
        try {
            parser.ExtractFile("zeros.bin");
            ADD_FAILURE() << "extracted";
        } catch (const EJobInvalid& error) {
            EXPECT_EQ(std::string(error.what()),
                      kCorrupt + "The entry \"zeros.bin\" expands the job past " + std::to_string(4 * payload.size()) + " bytes");
        }
        // Where the declared size is too small, the excess is found only while bytes arrive, so
        // whatever was written up to then has to be removed again.
        EXPECT_FALSE(fs::exists(fs::path(parser.JobFolder()) / "zeros.bin"));
    }
    EXPECT_TRUE(m_temp.Contents().empty());
}

TEST_F(ClientPrintJobParserTest, WithTheDefaultsABombStopsAtTheMinimumShare)
{
    // The 96 MiB here and the 32 MiB further down enclose the default minimum: the first must be
    // refused and the second accepted. The containers are so small that the multiple of their size
    // plays no part.
    const std::string archive = Zip({{"metadata.json", R"([{"file_name":"zeros.bin","copies":1}])"}, {"zeros.bin", std::string(96 << 20, '\0')}});
    for (const std::string& zip : {archive, WithDeclaredSize(archive, "zeros.bin", 100)}) {
        TFileStream stream = StreamOf(Container(zip, R"({"type":0})"));
        TClientPrintJobParser parser(stream);
        try {
            parser.ExtractFile("zeros.bin");
            ADD_FAILURE() << "extracted";
        } catch (const EJobInvalid& error) {
            const std::string message = error.what();
            // The number of bytes in the message depends on the default limits, so only the
            // opening words are compared.
            EXPECT_EQ(message.rfind(kCorrupt, 0), 0u) << message;
        }
        EXPECT_FALSE(fs::exists(fs::path(parser.JobFolder()) / "zeros.bin"));
    }
    // Below the minimum share, a well-compressed file is extracted whole.
    const std::string fits(32 << 20, '\0');
    TFileStream stream = StreamOf(Container(Zip({{"metadata.json", "[]"}, {"fits.bin", fits}}), R"({"type":0})"));
    TClientPrintJobParser parser(stream);
    parser.ExtractFile("fits.bin");
    // The size is read from the file system, which saves loading 32 MiB back into memory.
    EXPECT_EQ(fs::file_size(fs::path(parser.JobFolder()) / "fits.bin"), fits.size());
}

TEST_F(ClientPrintJobParserTest, TheShareCountsEveryFileOnDiskOnce)
{
    const std::size_t size = 1 << 20;
    const std::string payload = Container(Zip({{"metadata.json", "[]"}, {"a.bin", std::string(size, 'a')}, {"b.bin", std::string(size, 'b')}}),
                                          R"({"type":0})");
    TLimits limits;
    limits.ExtractionMinimum = 1;
    // The payload has to be built first because the factor is worked out from its size. The
    // integer division rounds down: with a payload of 4,000 bytes the factor would be 393 and the
    // share 1,572,000 bytes, just under one and a half files.
    limits.ExtractionFactor = (3 * size / 2) / payload.size(); // room for one file and a half
    TFileStream stream = StreamOf(payload);
    TClientPrintJobParser parser(stream, {}, limits);
    const fs::path folder = parser.JobFolder();
    parser.ExtractFile("a.bin");
    // Were the replaced copy counted as well, the total would be 2 MiB, past the share, and this
    // call would throw.
    parser.ExtractFile("a.bin"); // replaces its copy: still one file's worth
    EXPECT_EQ(fs::file_size(folder / "a.bin"), size);
    try {
        parser.ExtractFile("b.bin");
        ADD_FAILURE() << "extracted";
    } catch (const EJobInvalid& error) {
        EXPECT_EQ(std::string(error.what()),
                  kCorrupt + "The entry \"b.bin\" expands the job past " + std::to_string(limits.ExtractionFactor * payload.size()) + " bytes");
    }
    EXPECT_FALSE(fs::exists(folder / "b.bin"));
    // The refusal of one file must not touch those extracted before it.
    EXPECT_EQ(fs::file_size(folder / "a.bin"), size);
}

TEST_F(ClientPrintJobParserTest, NothingIsWrittenIntoTheTemporaryFoldersReserve)
{
    TLimits limits;
    // Half the maximum, and not the maximum itself, leaves room to add the size of a file without
    // wrapping the 64-bit number.
    limits.TempFolderReserve = std::numeric_limits<std::uint64_t>::max() / 2; // more than any disk has
    // A file group writes metadata.json during construction, so the lack of space already stops it
    // there.
    EXPECT_EQ(ParseError(Container(Zip({{"metadata.json", kMetadataPdf}, {"a.pdf", kPdfBytes}}), R"({"type":0})"), limits),
              "Not enough free space in the temporary folder for \"metadata.json\"");

    // A raw job writes nothing until it is extracted, so under the same limits construction
    // succeeds and the error comes from ExtractFile.
    TFileStream stream = StreamOf(Container("PCC=2|^XA^XZ", R"({"type":0})"));
    TClientPrintJobParser parser(stream, {}, limits);
    try {
        parser.ExtractFile("raw");
        ADD_FAILURE() << "extracted";
    } catch (const EStream& error) {
        // A lack of space is reported as EStream, whereas a job that goes past its own share gets
        // EJobInvalid.
        EXPECT_STREQ(error.what(), "Not enough free space in the temporary folder for \"raw\"");
    }
    EXPECT_FALSE(fs::exists(fs::path(parser.JobFolder()) / "raw"));
}

} // namespace
} // namespace vlpt::test
