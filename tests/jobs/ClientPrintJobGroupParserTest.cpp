// The job-group container parser: the worked example byte for byte, every error text, the index
// rules (inclusive ends, jobs inside the jobs part), each job read through its own window, and
// every truncation failing cleanly.
#include "jobs/ClientPrintJobGroupParser.h"

#include "jobs/JobFileInfoFactory.h"

#include "JobTestSupport.h"

#include <gtest/gtest.h>

namespace vlpt::test {
namespace {

using TParser = TClientPrintJobGroupParser;

// The worked example's jobs: the raw example (26 bytes) and a raw job of 40 bytes.
const std::string kJob0 = Container("PCC=2|^XA^XZ", R"({"type":0})");
// The length field (4 bytes), the data (26) and the JSON (10) make up the 40 bytes; the first job
// is 4 + 12 + 10 = 26.
const std::string kJob1 = Container("second job, 26 bytes long.", R"({"type":0})");

// Both fields are signed so that a test can write a negative count or length: -1 goes out as four
// 0xFF bytes.
std::string Header(std::int32_t count, std::int32_t jobsLength)
{
    return LittleEndian32(static_cast<std::uint32_t>(count)) + LittleEndian32(static_cast<std::uint32_t>(jobsLength));
}

// The message of what parsing `payload` throws; empty when it parses.
std::string ParseError(const std::string& payload, const TLimits& limits = {})
{
    TFileStream stream = StreamOf(payload);
    try {
        // The parser is built only for its exceptions. Catching std::exception rather than
        // EJobInvalid hands back the text of an unexpected exception type too, so the callers'
        // text checks see it.
        TParser parser(stream, {}, limits);
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// GoogleTest makes a new fixture object for each test, so the directory exists before the test
// body runs and outlives the streams and parsers local to it.
class ClientPrintJobGroupParserTest : public ::testing::Test {
protected:
    TScopedTempDir m_temp;
};

TEST_F(ClientPrintJobGroupParserTest, WorkedExampleByteForByte)
{
    // The indexes and the header below are written out for exactly these sizes, so a different
    // size ends the test here.
    ASSERT_EQ(kJob0.size(), 26u);
    ASSERT_EQ(kJob1.size(), 40u);
    // Ends are inclusive: job 1 starts at 26 and has 40 bytes, so it ends at 26 + 40 - 1 = 65.
    const std::string json = R"([{"startIndex":0,"endIndex":25},{"startIndex":26,"endIndex":65}])";
    // The explicit length 8 keeps the zero bytes, at the first of which a plain C string would
    // end. 0x42 is 66, the 26 + 40 bytes of both jobs.
    const std::string payload = std::string("\x02\x00\x00\x00\x42\x00\x00\x00", 8) + kJob0 + kJob1 + json;
    // Later tests build their payloads with GroupContainer, so it is held against the handwritten
    // bytes first.
    EXPECT_EQ(GroupContainer({kJob0, kJob1}), payload);

    TFileStream stream = StreamOf(payload);
    const TParser parser(stream);
    ASSERT_EQ(parser.JobsCount(), 2);
    ASSERT_EQ(parser.Jobs().size(), 2u);
    EXPECT_EQ(parser.Jobs()[0].StartIndex, 0);
    EXPECT_EQ(parser.Jobs()[0].EndIndex, 25);
    EXPECT_EQ(parser.Jobs()[1].StartIndex, 26);
    EXPECT_EQ(parser.Jobs()[1].EndIndex, 65);

    // Each job is read through its own window: its file holds its own data and nothing else.
    const struct {
        std::int32_t Index;
        int Copies;
        std::string Data;
    } jobs[] = {{0, 2, "PCC=2|^XA^XZ"}, {1, 1, "second job, 26 bytes long."}};
    for (const auto& expected : jobs) {
        TClientPrintGroupJob job = parser.Job(expected.Index);
        ASSERT_EQ(job.Parser->Files().size(), 1u);
        // The "PCC=2|" prefix gives job 0 its 2 copies and still stays in the extracted data; job
        // 1 has no prefix and gets 1.
        EXPECT_EQ(job.Parser->Files()[0]->Copies(), expected.Copies);
        const std::string folder = job.Parser->ExtractFile("raw");
        EXPECT_EQ(ReadFile(folder + "raw"), expected.Data) << "job " << expected.Index;
    }
    // With two jobs, 2 is the first index past the end.
    for (const std::int32_t index : {2, -1, 1000})
        EXPECT_THROW(
            {
                try {
                    // EXPECT_THROW checks only the type, so the inner try compares the text and
                    // then rethrows for the outer check.
                    parser.Job(index);
                } catch (const EJobInvalid& error) {
                    EXPECT_STREQ(error.what(), TParser::kIndexOverflow);
                    throw;
                }
            },
            EJobInvalid);
}

TEST_F(ClientPrintJobGroupParserTest, EmptyGroupHasNoJobs)
{
    // Even an empty group needs its "[]"; the header alone is an error, as the "header only" case
    // shows.
    TFileStream stream = StreamOf(Header(0, 0) + "[]");
    const TParser parser(stream);
    EXPECT_EQ(parser.JobsCount(), 0);
    EXPECT_TRUE(parser.Jobs().empty());
}

TEST_F(ClientPrintJobGroupParserTest, EveryErrorText)
{
    const std::string jobs = kJob0 + kJob1;
    const std::string json = std::string(TParser::kJsonInvalid);
    struct TCase {
        const char* Name;
        std::string Payload;
        std::string Error;  // exact text, or the prefix when Prefix is set
        bool Prefix = false;
    };
    // Some numbers sit right at a boundary. A jobs length of 30 exceeds the 26 bytes after the
    // header but not the 34 of the whole payload, and is expected to fail as JSON, not as an
    // index. End 26 is one past the last valid 25. 4294967321 is 2^32 + 25, which would pass as 25
    // if it were cut to 32 bits before the range check.
    const TCase cases[] = {
        {"negative jobs length", Header(1, -1) + kJob0 + "[]", TParser::kIndexesInconsistent},
        {"jobs length beyond the payload", Header(1, 1000) + kJob0 + "[]", TParser::kIndexesInconsistent},
        {"jobs length leaving no JSON", Header(1, 30) + kJob0, json, true},
        {"header only", Header(0, 0), json, true},
        {"JSON not valid", Header(1, 26) + kJob0 + R"([{"startIndex":0)", json, true},
        {"JSON not an array", Header(1, 26) + kJob0 + R"({"startIndex":0,"endIndex":25})",
         json + "the index of the jobs is not an array"},
        {"a number is no array either", Header(1, 26) + kJob0 + "1", json + "the index of the jobs is not an array"},
        {"2 jobs, 3 objects", Header(2, 66) + jobs + R"([{"startIndex":0,"endIndex":25},{"startIndex":26,"endIndex":65},{"startIndex":0,"endIndex":25}])",
         TParser::kCountMismatch},
        {"negative count, no objects", Header(-1, 0) + "[]", TParser::kCountMismatch},
        {"no endIndex", Header(1, 26) + kJob0 + R"([{"startIndex":0}])", TParser::kIncomplete},
        {"no startIndex", Header(1, 26) + kJob0 + R"([{"endIndex":25}])", TParser::kIncomplete},
        {"element not an object", Header(1, 26) + kJob0 + "[25]", TParser::kIncomplete},
        {"end before start", Header(1, 26) + kJob0 + R"([{"startIndex":10,"endIndex":9}])", TParser::kIndexesInconsistent},
        {"negative start", Header(1, 26) + kJob0 + R"([{"startIndex":-1,"endIndex":25}])", TParser::kIndexesInconsistent},
        {"end past the jobs part", Header(1, 26) + kJob0 + R"([{"startIndex":0,"endIndex":26}])", TParser::kIndexesInconsistent},
        {"end far outside 32 bits", Header(1, 26) + kJob0 + R"([{"startIndex":0,"endIndex":4294967321}])",
         TParser::kIndexesInconsistent},
        {"huge fractional end", Header(1, 26) + kJob0 + R"([{"startIndex":0,"endIndex":1e300}])", TParser::kIndexesInconsistent},
    };
    for (const TCase& c : cases) {
        const std::string error = ParseError(c.Payload);
        // rfind with position 0 can match only at the start, so this tests for a prefix; whatever
        // follows it is left open.
        if (c.Prefix)
            EXPECT_EQ(error.rfind(c.Error, 0), 0u) << c.Name << ": " << error;
        else
            EXPECT_EQ(error, c.Error) << c.Name;
    }

    TLimits small;
    // The index of one job takes 32 bytes, twice this limit.
    small.MaxMetadataSize = 16;
    EXPECT_EQ(ParseError(GroupContainer({kJob0}), small), json + "more than 16 bytes");
    // Back to the defaults, or the 16-byte limit would still apply to the longer JSON below.
    small = TLimits{};
    small.MaxJsonDepth = 2;
    // The array and its object already use the two levels allowed; the nested arrays reach a
    // fourth.
    EXPECT_EQ(ParseError(Header(1, 26) + kJob0 + R"([{"startIndex":[[0]],"endIndex":25}])", small), json + "JSON nested too deeply");
}

TEST_F(ClientPrintJobGroupParserTest, IndexMembersOfAnotherTypeReadAsZero)
{
    TFileStream stream = StreamOf(Header(1, 26) + kJob0 + R"([{"startIndex":"twelve","endIndex":25.9}])");
    const TParser parser(stream);
    ASSERT_EQ(parser.Jobs().size(), 1u);
    EXPECT_EQ(parser.Jobs()[0].StartIndex, 0);
    // The fraction is dropped, not rounded: 26 would lie outside the jobs part and be refused.
    EXPECT_EQ(parser.Jobs()[0].EndIndex, 25);
    EXPECT_EQ(parser.Job(0).Parser->Files()[0]->Copies(), 2);
}

TEST_F(ClientPrintJobGroupParserTest, ABadJobContainerFailsWithTheContainersText)
{
    // The second job's length field claims more data than its window holds.
    const std::string bad = LittleEndian32(100) + "short" + R"({"type":0})";
    TFileStream stream = StreamOf(GroupContainer({kJob0, bad}));
    // Building the group parser succeeds despite the bad container: a job's content is checked
    // only when Job() is called, so job 0 stays usable.
    const TParser parser(stream);
    EXPECT_NO_THROW(parser.Job(0));
    try {
        parser.Job(1);
        ADD_FAILURE() << "job 1 parsed";
    } catch (const EJobInvalid& error) {
        EXPECT_STREQ(error.what(), "Invalid ClientPrintJob: The data indexes are not consistent");
    }
}

TEST_F(ClientPrintJobGroupParserTest, EveryTruncationFailsCleanly)
{
    const std::string payload = GroupContainer({kJob0, kJob1});
    // The full size is left out because it parses. Sizes below 8 cut the header, those below 74
    // cut the jobs, and from 74 on the JSON is missing or incomplete.
    for (std::size_t size = 0; size < payload.size(); ++size) {
        const std::string error = ParseError(payload.substr(0, size));
        EXPECT_FALSE(error.empty()) << "a truncation to " << size << " bytes parsed";
        // The shared prefix shows that the group parser reported the failure itself, not a stream
        // or library exception passing through with its own text.
        EXPECT_EQ(error.rfind("Invalid ClientPrintJobGroup: ", 0), 0u) << size << ": " << error;
    }
}

} // namespace
} // namespace vlpt::test
