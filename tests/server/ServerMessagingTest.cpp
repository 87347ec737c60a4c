// Requests over the wire: the dispatcher's failure table, one-shot ids, binary routing, the utility
// answers byte for byte, session certificates with file passwords, and many clients with pushes
// from other threads.
#include "ServerFixture.h"

#include "messaging/FontList.h"
#include "serial/SerialPortList.h"
#include "server/Stream.h"
#include "messaging/Subscriber.h"
#include "server/CertificateAuthority.h"
#include "shell/Version.h"
#include "support/HeldIssuing.h"
#include "support/TestAuthority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <strings.h>
#include <thread>

namespace vlpt::test {
namespace {

// The tests compare these texts byte for byte with what the client reads, and the first test also
// looks them up in the log, so a change of wording in the dispatcher has to be made here too.
constexpr const char* kIdNotFound = "Error: Malformed message. ID not found";
constexpr const char* kNotSupported = "Error: Malformed message. Operation not supported or invalid message";

std::string Reply(const std::string& id, const std::string& data)
{
    return "{ \"id\" : \"" + id + "\", \"type\" : \"message\", \"data\" : " + data + " }";
}
// The end of a finished request is a message of its own after the reply, with "last" in place of
// "data". The id goes in unescaped here as well.
std::string Last(const std::string& id)
{
    return "{ \"id\" : \"" + id + "\", \"type\" : \"message\", \"last\" : true }";
}
// Built through WriteJson, which does the escaping, so unlike in Reply and Last the caller passes
// plain text.
std::string Error(const std::string& id, const std::string& text)
{
    return WriteJson(TJson{{"id", id}, {"type", "error"}, {"data", text}});
}

class ServerMessagingTest : public ServerFixture {
protected:
    // A ping with a fresh id whose answer must be the next thing the client reads: proof that
    // nothing else was sent before it.
    void ExpectNothingBeforeSentinel(TTestWebSocketClient& client)
    {
        // The counter gives every sentinel an id of its own (sentinel1, sentinel2 and so on). A
        // repeated id on one connection would get no answer, and the check would fail for a reason
        // that has nothing to do with the test.
        const std::string id = "sentinel" + std::to_string(++m_sentinels);
        client.SendText(R"({"id":")" + id + R"(","type":"ping"})");
        EXPECT_EQ(client.ReadText(), Reply(id, R"({ "pong" : null })"));
        // Reading the end message too leaves nothing of the sentinel behind, so the caller's next
        // read starts with its own answer.
        EXPECT_EQ(client.ReadText(), Last(id));
    }

    // Returns the first reply as unparsed text, so that callers can compare exact bytes, and takes
    // the end message off the connection. The id must not have been used on this connection
    // before, so the default serves for one call per client.
    std::string Ask(TTestWebSocketClient& client, const std::string& type, const std::string& id = "1")
    {
        client.SendText(R"({"id":")" + id + R"(","type":")" + type + R"("})");
        std::string reply = client.ReadText();
        EXPECT_EQ(client.ReadText(), Last(id));
        return reply;
    }

    int m_sentinels = 0;
};

// A request and the replies it must get, in order.
struct TCase {
    std::string request;
    // Empty when the request must be met with silence; then the sentinel that follows is the whole
    // check.
    std::vector<std::string> replies;
};

TEST_F(ServerMessagingTest, MalformedRequestsGetTheErrorsOfTheFailureTable)
{
    // Operation names are case-sensitive, so "Ping" is refused. A numeric id is answered as text,
    // 5 becoming "5". "printers_list" is a known operation but has no handler in this table, which
    // gives the same error as an unknown name.
    const TCase cases[] = {
        {R"({"type":"ping"})", {Error("NO_ID", kIdNotFound)}},
        {R"({"id":"a","type":"no_such_operation"})", {Error("a", kNotSupported)}},
        {R"({"id":"b"})", {Error("b", kNotSupported)}},
        {R"({"id":"c","type":8})", {Error("c", kNotSupported)}},
        {R"({"id":"d","type":"Ping"})", {Error("d", kNotSupported)}},
        {R"({"id":"e","type":"printers_list"})", {Error("e", kNotSupported)}},
        {R"({"id":5,"type":"ping"})", {Reply("5", R"({ "pong" : null })"), Last("5")}},
        {R"({"id":"f","type":"ping","data":5})", {Reply("f", R"({ "pong" : null })"), Last("f")}},
        {R"({"id":"g","type":"ping","data":"{}"})", {Reply("g", R"({ "pong" : null })"), Last("g")}},
        {R"({"id":"h\"\u00e9","type":"ping"})", {Reply("h\\\"\xc3\xa9", R"({ "pong" : null })"), Last("h\\\"\xc3\xa9")}},
        {R"([1,2])", {Error("NO_ID", kIdNotFound)}},
        // Not JSON, or "data" that is not JSON: no reply at all.
        {"hello", {}},
        {R"({"id":"i","type":"ping")", {}},
        {R"({"id":"j","type":"ping","data":"{bad"})", {}},
        // Text that is not UTF-8 never reaches the dispatcher: the connection closes (1007).
    };
    // All rows share one connection, so each of them also shows that the row before left it
    // usable. Their ids differ because an answered id stays taken.
    auto client = OpenClient();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.request);
        client->SendText(c.request);
        for (const std::string& reply : c.replies)
            EXPECT_EQ(client->ReadText(), reply);
        ExpectNothingBeforeSentinel(*client);
    }
    const auto logged = Logged();
    // A log entry carries the id and the error text on two lines parted by CR LF, with NO_ID
    // standing in when the request had no usable id.
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Job ID NO_ID\r\nAdditional info: " + std::string(kIdNotFound)),
              logged.end());
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Job ID a\r\nAdditional info: " + std::string(kNotSupported)),
              logged.end());
}

TEST_F(ServerMessagingTest, IdOfAOneShotRequestStaysTakenOnItsConnectionOnly)
{
    auto client = OpenClient();
    client->SendText(R"({"id":"dup","type":"ping"})");
    EXPECT_EQ(client->ReadText(), Reply("dup", R"({ "pong" : null })"));
    EXPECT_EQ(client->ReadText(), Last("dup"));
    // Both requests reuse an id whose request has already ended. They are dropped in silence, not
    // answered with an error, and asking for another operation makes no difference.
    client->SendText(R"({"id":"dup","type":"ping"})");
    client->SendText(R"({"id":"dup","type":"about"})");
    ExpectNothingBeforeSentinel(*client);
    // The name is still checked first.
    client->SendText(R"({"id":"dup","type":"nothing"})");
    EXPECT_EQ(client->ReadText(), Error("dup", kNotSupported));

    // Opened while the first client is still connected, so the ids of the two must be kept apart
    // for this ping to be answered.
    auto other = OpenClient();
    other->SendText(R"({"id":"dup","type":"ping"})");
    EXPECT_EQ(other->ReadText(), Reply("dup", R"({ "pong" : null })"));
}

TEST_F(ServerMessagingTest, HostileEnvelopesAreRefusedOrReadAndTheServiceAnswersAfterEach)
{
    // A large object: its members are read without searching the earlier ones each time.
    std::string wide = R"({"id":"wide","type":"ping")";
    // The names m0 to m149999 all differ, as a repeated member could be refused like the doubled
    // id below. The text comes to about 1.7 million bytes, well under the 16 MiB text limit, so it
    // is the reading of the envelope that is tested and not the message size.
    for (int index = 0; index < 150000; ++index)
        wide += ",\"m" + std::to_string(index) + "\":0";
    wide += "}";
    // What matters is whether the id can still be used. A nested, oversized or doubled id is lost,
    // so the error goes out under NO_ID; with too deeply nested "data" the id is known, and the
    // error names it.
    const TCase cases[] = {
        // Once a stack overflow that ended the service.
        {R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"type":"ping"})",
         {Error("NO_ID", kIdNotFound)}},
        {R"({"id":")" + std::string(64 * 1024, 'i') + R"(","type":"ping"})", {Error("NO_ID", kIdNotFound)}},
        {R"({"id":"twice","id":"other","type":"ping"})", {Error("NO_ID", kIdNotFound)}},
        {R"({"id":"deepdata","type":"ping","data":")" + std::string(200, '[') + std::string(200, ']') + R"("})",
         {Error("deepdata", kNotSupported)}},
        {wide, {Reply("wide", R"({ "pong" : null })"), Last("wide")}},
    };
    auto client = OpenClient();
    for (const TCase& c : cases) {
        // Cut to 60 characters because some requests here run to hundreds of thousands of bytes or
        // more, which would swamp a failure report.
        SCOPED_TRACE(c.request.substr(0, 60));
        client->SendText(c.request);
        for (const std::string& reply : c.replies)
            EXPECT_EQ(client->ReadText(), reply);
        ExpectNothingBeforeSentinel(*client);
    }
    // Refused "data" takes no id.
    client->SendText(R"({"id":"deepdata","type":"ping"})");
    EXPECT_EQ(client->ReadText(), Reply("deepdata", R"({ "pong" : null })"));
}

// A print-job stand-in: replies with what it was given and stays for later messages.
class TPayloadHandler final : public TSubscriber {
public:
    // Answers from within the constructor, so the reply leaves before the dispatcher has been
    // handed the object.
    TPayloadHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, TStream& payload)
        : TSubscriber(dispatcher, kind, id)
    {
        // Sent without TMessageEnd::Last, so no end message follows and the id stays live for the
        // Deliver calls below. The number is the enum's own value: the test expects 0 for PrintJob
        // and 1 for PrintJobGroup.
        SendMessage(TJson{{"kind", static_cast<int>(kind)}, {"payload", ReadAll(payload)}});
    }
    // The two overloads answer under different keys, "delivered" for binary and "text" for JSON,
    // so the test can tell which one the dispatcher chose.
    void Deliver(TStream& payload) override { SendMessage(TJson{{"delivered", ReadAll(payload)}}); }
    void Deliver(const TJson& data) override { SendMessage(TJson{{"text", data}}); }

private:
    static std::string ReadAll(TStream& stream)
    {
        std::string bytes(static_cast<std::size_t>(stream.Size()), '\0');
        // Rewinds first, so the whole payload is returned wherever the stream stood when it was
        // handed over. An empty payload has size 0 and gives an empty string.
        stream.Seek(0, TSeekOrigin::Begin);
        stream.ReadExactly(bytes.data(), bytes.size());
        return bytes;
    }
};

TEST_F(ServerMessagingTest, BinaryMessagesAreRoutedByMagicAndTrailingId)
{
    // A message is built as magic, payload, "--" and an eight-character id: job + "X--JOB00003"
    // carries the payload "X". The two magics share their first three bytes, so those alone don't
    // decide the kind.
    const std::string job("\x63\x70\x6a\x02", 4);
    const std::string group("\x63\x70\x6a\x67\x02", 5);
    auto client = OpenClient();

    // Without print handlers every kind is unsupported; short messages have no id.
    client->SendBinary(job + "1234567890");
    EXPECT_EQ(client->ReadText(), Error("NO_ID", kIdNotFound));
    client->SendBinary(job + "X" + "--" + "JOB00001");
    EXPECT_EQ(client->ReadText(), Error("JOB00001", kNotSupported));
    client->SendBinary("not a job at all" + std::string("--") + "JOB00002");
    EXPECT_EQ(client->ReadText(), Error("JOB00002", kNotSupported));

    // The client is already connected when these handlers are added, and its next message must
    // find them. A dispatcher that copied the table when its connection opened would fail here.
    RegisterHandlers([](THandlerTable& table) {
        for (TOperation kind : {TOperation::PrintJob, TOperation::PrintJobGroup}) {
            table.RegisterBinary(kind, [](TSubscriberManager& dispatcher, TOperation operation, const std::string& id,
                                          TStream& payload) -> std::unique_ptr<TSubscriber> {
                return std::make_unique<TPayloadHandler>(dispatcher, operation, id, payload);
            });
        }
    });
    client->SendBinary(job + "X" + "--" + "JOB00003");
    // Only "X" reaches the handler: the magic in front and the separator with the id behind are
    // both taken off.
    EXPECT_EQ(client->ReadText(), Reply("JOB00003", R"({ "kind" : 0, "payload" : "X" })"));
    client->SendBinary(group + "group" + "--" + "JOB00004");
    EXPECT_EQ(client->ReadText(), Reply("JOB00004", R"({ "kind" : 1, "payload" : "group" })"));
    // Nothing between magic and separator is a valid job with an empty payload, not a malformed
    // message.
    client->SendBinary(group + "--" + "JOB00005");
    EXPECT_EQ(client->ReadText(), Reply("JOB00005", R"({ "kind" : 1, "payload" : "" })"));
    // The fourth byte matches neither magic, so the message is refused although both handlers are
    // now present. The id is read from the end regardless of the magic, which is why the error can
    // name it.
    client->SendBinary("\x63\x70\x6a\x03" + std::string("X--JOB00006"));
    EXPECT_EQ(client->ReadText(), Error("JOB00006", kNotSupported));

    // A later message under a live job's id goes to that job, text or binary.
    client->SendBinary(job + "second" + "--" + "JOB00003");
    // "delivered" in place of "kind" shows that the message went to the existing handler and that
    // no second one was made, although it carried the magic of a new job.
    EXPECT_EQ(client->ReadText(), Reply("JOB00003", R"({ "delivered" : "second" })"));
    // A live id also wins over the operation name: no pong comes back. "data" is JSON text inside
    // a string, and the handler receives it parsed, as an object.
    client->SendText(R"({"id":"JOB00003","type":"ping","data":"{\"x\":1}"})");
    EXPECT_EQ(client->ReadText(), Reply("JOB00003", R"({ "text" : { "x" : 1 } })"));
}

// The machine's serial ports read from sysfs and udev by this test: a tty with a device behind
// it whose UART type is not 0 ("no hardware at this address"), and the targets of the by-id links.
std::set<std::string> SerialPortsOfThisMachine()
{
    namespace fs = std::filesystem;
    // A set, because a port can turn up both in sysfs and behind a by-id link and must count once.
    // Its sorted order is also the order the server's answer is compared in.
    std::set<std::string> ports;
    std::error_code error;
    // With an error code, a folder that does not exist gives an empty loop in place of an
    // exception, so a machine without such entries simply yields fewer ports or none.
    for (const auto& tty : fs::directory_iterator("/sys/class/tty", error)) {
        if (!fs::exists(tty.path() / "device"))
            continue;
        std::ifstream typeFile(tty.path() / "type");
        std::string type;
        // Only a first line of exactly "0" rules a port out. A tty whose type file is missing or
        // can't be read is kept.
        if (typeFile && std::getline(typeFile, type) && type == "0")
            continue;
        ports.insert("/dev/" + tty.path().filename().string());
    }
    for (const auto& link : fs::directory_iterator("/dev/serial/by-id", error)) {
        std::error_code dangling;
        // Resolving the link gives the device's real path, for example /dev/ttyUSB0, which is the
        // form built from the sysfs name above. A link whose target is gone sets the error code
        // and is skipped.
        const fs::path target = fs::canonical(link.path(), dangling);
        if (!dangling)
            ports.insert(target.string());
    }
    return ports;
}

TEST_F(ServerMessagingTest, UtilityRequestsAnswerExactly)
{
    // One connection serves all the requests, so each needs an id of its own.
    auto client = OpenClient();
    EXPECT_EQ(Ask(*client, "about", "a"), Reply("a", "{ \"result\" : \"" + ProgramVersion() + "\" }"));
    EXPECT_EQ(Ask(*client, "update", "u"), Reply("u", R"({ "result" : "Not implemented yet" })"));
    EXPECT_EQ(Ask(*client, "ping", "p"), Reply("p", R"({ "pong" : null })"));
    EXPECT_EQ(Ask(*client, "scanner_list", "s"), Reply("s", R"({ "result" : [] })"));

    // Starts as an explicit array because a default TJson is null, while a machine without ports
    // must be compared with an empty list.
    TJson ports = TJson::array();
    for (const std::string& port : SerialPortsOfThisMachine())
        ports.push_back(port);
    EXPECT_EQ(Ask(*client, "serial_ports_list", "sp"), Reply("sp", WriteJson(TJson{{"result", ports}})));
}

TEST_F(ServerMessagingTest, FontsListHoldsFontconfigFamiliesSortedByName)
{
    // fontconfig's own command line tool is the independent reference.
    std::set<std::string> expected;
    // The tool prints one line per font, so a family with several styles appears repeatedly and
    // the set folds it into one. Only the first family name of each font is asked for. If the tool
    // can't be started, the expected set stays empty and a non-empty answer fails the comparison.
    if (FILE* pipe = ::popen("fc-list --format '%{family[0]}\\n'", "r")) {
        char line[1024];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string name(line);
            if (!name.empty() && name.back() == '\n')
                name.pop_back();
            if (!name.empty())
                expected.insert(name);
        }
        ::pclose(pipe);
    }
    auto client = OpenClient();
    const std::string reply = Ask(*client, "fonts_list", "f");
    const TJson parsed = TJson::parse(reply);
    const TJson& names = parsed.at("data").at("result");
    // Writing the parsed names back and comparing the whole reply checks the exact spacing and
    // escaping, which parsing alone would let pass.
    EXPECT_EQ(reply, Reply("f", WriteJson(TJson{{"result", names}})));
    std::set<std::string> got;
    std::vector<std::string> ordered;
    for (const TJson& name : names) {
        // The set is for comparing contents without regard to order, the vector keeps the order as
        // sent. If a name came twice among three, the set would hold two and the vector three.
        got.insert(name.get<std::string>());
        ordered.push_back(name.get<std::string>());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(got.size(), ordered.size()) << "a name appears twice";
    // The order ignores case, so "arial" comes before "Bitstream" although plain byte order puts
    // capitals first. Names that differ only in case may stand either way round.
    EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    }));
}

// Gives the page the clear text of a file password (a stand-in for a print job's descriptor).
class TPasswordHandler final : public TSubscriber {
public:
    // Decryption runs while the message's argument is being built, so an error it reports is sent
    // before this reply. The reply still goes out after a failure, with an empty "clear", and ends
    // the request. A missing "password" is treated as an empty text.
    TPasswordHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, const TJson& data)
        : TSubscriber(dispatcher, kind, id)
    {
        SendMessage(TJson{{"clear", DecryptFilePassword(data.value("password", std::string()))}}, TMessageEnd::Last);
    }
};

struct TSessionCertificate {
    std::string Certificate;
    std::string PublicKey;
};

TSessionCertificate AskSessionCertificate(TTestWebSocketClient& client, const std::string& id)
{
    client.SendText(R"({"id":")" + id + R"(","type":"session_certificate"})");
    const std::string reply = client.ReadText();
    EXPECT_EQ(client.ReadText(), Last(id));
    const TJson result = TJson::parse(reply).at("data").at("result");
    // Rebuilding the reply from its parsed result checks the exact bytes. Together with the size
    // of 2 and the two names read below, it shows that nothing else is in the result; a missing
    // name makes at() throw and fails the test.
    EXPECT_EQ(reply, Reply(id, WriteJson(TJson{{"result", result}})));
    EXPECT_EQ(result.size(), 2u);
    return {result.at("certificate").get<std::string>(), result.at("public_key").get<std::string>()};
}

std::unique_ptr<X509, decltype(&X509_free)> ParseCertificate(const std::string& pem)
{
    // The BIO reads straight from the caller's string without copying it, so it must not outlive
    // the string; here it is freed on return. The caller owns the certificate and gets an empty
    // pointer if the text can't be read as one.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return {PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free};
}

TEST_F(ServerMessagingTest, SessionCertificateIsKeptPerConnectionAndDecryptsFilePasswords)
{
    RegisterHandlers([](THandlerTable& table) {
        table.Register(TOperation::ScanJob, [](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                               const TJson& data) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TPasswordHandler>(dispatcher, kind, id, data);
        });
    });
    auto first = OpenClient();
    auto second = OpenClient();
    // Two requests on the first connection and one on the second: the first pair must agree, and
    // the second connection's certificate and key must both differ from them.
    const TSessionCertificate a1 = AskSessionCertificate(*first, "c1");
    const TSessionCertificate a2 = AskSessionCertificate(*first, "c2");
    const TSessionCertificate b1 = AskSessionCertificate(*second, "c1");
    EXPECT_EQ(a1.Certificate, a2.Certificate);
    EXPECT_EQ(a1.PublicKey, a2.PublicKey);
    EXPECT_NE(a1.Certificate, b1.Certificate);
    EXPECT_NE(a1.PublicKey, b1.PublicKey);

    // Signed by the authority; the public key is the certificate's, as PKCS#1 with CR LF lines.
    auto certificate = ParseCertificate(a1.Certificate);
    ASSERT_TRUE(certificate);
    // X509_verify gives 1 for a good signature and 0 or a negative number otherwise, so a mere
    // test for non-zero would accept an error.
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(TestCertificates().Authority.Certificate())), 1);
    const std::string header = "-----BEGIN RSA PUBLIC KEY-----\r\n";
    const std::string footer = "\r\n-----END RSA PUBLIC KEY-----";
    // Has to stop the test here: with a shorter text the size subtraction below would wrap round,
    // and substr would throw.
    ASSERT_GT(a1.PublicKey.size(), header.size() + footer.size());
    EXPECT_EQ(a1.PublicKey.substr(0, header.size()), header);
    EXPECT_EQ(a1.PublicKey.substr(a1.PublicKey.size() - footer.size()), footer);
    std::string base64;
    std::vector<std::size_t> lineLengths;
    // Collects the Base64 lines between header and footer. The footer begins with CR LF, which
    // ends the last Base64 line; the END line has no CR LF after it, so the next search finds
    // nothing and the loop stops without taking that line in.
    for (std::size_t start = header.size(); start < a1.PublicKey.size();) {
        const std::size_t end = a1.PublicKey.find("\r\n", start);
        if (end == std::string::npos)
            break;
        base64 += a1.PublicKey.substr(start, end - start);
        lineLengths.push_back(end - start);
        start = end + 2;
    }
    ASSERT_FALSE(lineLengths.empty());
    // Every line but the last must be full. Writing index + 1 on the left avoids subtracting from
    // an unsigned size.
    for (std::size_t index = 0; index + 1 < lineLengths.size(); ++index)
        EXPECT_EQ(lineLengths[index], 64u);
    EXPECT_LE(lineLengths.back(), 64u);
    EXPECT_EQ(base64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
    std::string der(base64.size(), '\0');
    int derLength = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                    reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
    // EVP_DecodeBlock counts three bytes for every four characters, padding included, so the
    // padding is taken off here. Eight characters ending in "==" decode to 6, less 2, which leaves
    // 4 real bytes.
    derLength -= static_cast<int>(std::count(base64.end() - 2, base64.end(), '='));
    // d2i_PublicKey moves the pointer it is given past the bytes it has read, so it gets a
    // separate variable. For RSA it expects the PKCS#1 form, so the parse itself confirms the
    // format.
    const auto* derBytes = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &derBytes, derLength),
                                                            EVP_PKEY_free);
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), X509_get0_pubkey(certificate.get())), 1);

    // The space and the two-byte UTF-8 character show that the password comes back as the same
    // bytes, not just as plain ASCII.
    const std::string password = "s3cr3t p\xc3\xa4ssword";
    // "data" is JSON text inside a JSON string, hence the two WriteJson calls: the outer one
    // escapes the quotes of the inner one.
    first->SendText(WriteJson(TJson{{"id", "d1"}, {"type", "scan_job"},
                                    {"data", WriteJson(TJson{{"password", EncryptForCertificate(a1.Certificate, password)}})}}));
    EXPECT_EQ(first->ReadText(), Reply("d1", WriteJson(TJson{{"clear", password}})));
    EXPECT_EQ(first->ReadText(), Last("d1"));

    // Encrypted for the other connection's certificate: this one cannot read it.
    first->SendText(WriteJson(TJson{{"id", "d2"}, {"type", "scan_job"},
                                    {"data", WriteJson(TJson{{"password", EncryptForCertificate(b1.Certificate, password)}})}}));
    // The failure arrives in two parts: first an error under NO_ID, then the request's own reply
    // with an empty "clear" and its end message.
    const TJson error = TJson::parse(first->ReadText());
    EXPECT_EQ(error.at("id"), "NO_ID");
    EXPECT_EQ(error.at("type"), "error");
    // rfind from position 0 that returns 0 means "starts with". The detail after "ECmsError: " is
    // deliberately left open.
    EXPECT_EQ(error.at("data").get<std::string>().rfind(
                  "Decrypting File Password: Could not decrypt the message. \r\nECmsError: ", 0),
              0u)
        << error.at("data");
    EXPECT_EQ(first->ReadText(), Reply("d2", R"({ "clear" : "" })"));
    EXPECT_EQ(first->ReadText(), Last("d2"));
}

// Session certificates whose issuing the test holds; it outlives every connection of the test.
class HeldSessionCertificateTest : public ServerMessagingTest {
protected:
    void SetUp() override
    {
        ServerMessagingTest::SetUp();
        // Set after the base SetUp, so nothing done there can replace it, and on the main thread,
        // like changes to the handler table. The tests open their clients only after this.
        m_main.RunSync([&] { m_context.IssueSessionCertificate = m_held.Issue(); });
    }
    void TearDown() override
    {
        // Comes before the base teardown, because a test that stopped early at a failed ASSERT may
        // leave an issuing held, and it must be able to finish before the rest is taken down.
        m_held.Release();
        ServerMessagingTest::TearDown();
    }

    // The held function still issues a real certificate once let go, so the signature and
    // decryption checks keep their meaning. The cancelled callback is passed on, which lets the
    // issuing notice that its result is no longer wanted.
    test::THeldIssuing m_held{[](const TCertificate& authority, const std::function<bool()>& cancelled) {
        return IssueSessionCertificate(authority, TIssueContext{.Cancelled = cancelled});
    }};
};

TEST_F(HeldSessionCertificateTest, CertificateIsMadeWhileOtherRequestsAreAnswered)
{
    THeldIssuing& held = m_held;
    auto asking = OpenClient();
    auto other = OpenClient();
    asking->SendText(R"({"id":"c1","type":"session_certificate"})");
    // Without this wait the sentinels below could be answered before the issuing had begun, and
    // would prove nothing about serving requests meanwhile.
    ASSERT_TRUE(held.WaitUntilEntered(1));
    // While the certificate is being made, every connection is served, the asking one too.
    ExpectNothingBeforeSentinel(*other);
    // A second request while the first is pending. The sentinel after it shows that neither c1 nor
    // c2 has been answered yet.
    asking->SendText(R"({"id":"c2","type":"session_certificate"})");
    ExpectNothingBeforeSentinel(*asking);

    held.Release();
    // After the release both waiting requests are answered in the order they were sent, each reply
    // followed directly by its own end message.
    const std::string first = asking->ReadText();
    EXPECT_EQ(asking->ReadText(), Last("c1"));
    const std::string second = asking->ReadText();
    EXPECT_EQ(asking->ReadText(), Last("c2"));
    const TJson result = TJson::parse(first).at("data").at("result");
    EXPECT_EQ(first, Reply("c1", WriteJson(TJson{{"result", result}})));
    // Compared with the result parsed from the first reply, so both requests must have received
    // the same certificate.
    EXPECT_EQ(second, Reply("c2", WriteJson(TJson{{"result", result}})));
    auto certificate = ParseCertificate(result.at("certificate").get<std::string>());
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_verify(certificate.get(), X509_get0_pubkey(TestCertificates().Authority.Certificate())), 1);
    // Kept for the connection, and the ids stay taken.
    EXPECT_EQ(AskSessionCertificate(*asking, "c3").Certificate, result.at("certificate").get<std::string>());
    // Three requests, c1 to c3, but only one issuing: c2 shared the pending one, and c3 got the
    // certificate already kept.
    EXPECT_EQ(held.Entered(), 1);
    asking->SendText(R"({"id":"c1","type":"ping"})");
    ExpectNothingBeforeSentinel(*asking);

    // The file password the page encrypts for it is read with the same certificate.
    RegisterHandlers([](THandlerTable& table) {
        table.Register(TOperation::ScanJob, [](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                               const TJson& data) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TPasswordHandler>(dispatcher, kind, id, data);
        });
    });
    asking->SendText(WriteJson(TJson{{"id", "d"}, {"type", "scan_job"},
                                     {"data", WriteJson(TJson{{"password", EncryptForCertificate(result.at("certificate").get<std::string>(), "pw")}})}}));
    EXPECT_EQ(asking->ReadText(), Reply("d", R"({ "clear" : "pw" })"));
    EXPECT_EQ(asking->ReadText(), Last("d"));
}

TEST_F(HeldSessionCertificateTest, ConnectionEndingWhileItsCertificateIsMadeAbandonsIt)
{
    THeldIssuing& held = m_held;
    {
        // The client goes out of scope while its certificate is still held, which ends the
        // connection in the middle of the issuing.
        auto leaving = OpenClient();
        leaving->SendText(R"({"id":"c","type":"session_certificate"})");
        ASSERT_TRUE(held.WaitUntilEntered(1));
    }
    // Release has not been called, so the issuing can end only by noticing that it was cancelled.
    EXPECT_TRUE(held.WaitUntilAbandoned());
    auto client = OpenClient();
    ExpectNothingBeforeSentinel(*client);
    // Giving up a certificate because its page has left is a normal ending and must not be logged
    // as an error.
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ServerMessagingTest, FilePasswordFailuresNameTheirKind)
{
    RegisterHandlers([](THandlerTable& table) {
        table.Register(TOperation::ScanJob, [](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                               const TJson& data) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TPasswordHandler>(dispatcher, kind, id, data);
        });
    });
    const std::string prefix = "Decrypting File Password: Could not decrypt the message. \r\n";
    struct TCase {
        const char* name;
        bool withCertificate;
        std::string password;
        // Compared only as the beginning of the message. The last row therefore pins the kind of
        // error and leaves the text after it open.
        std::string error;
    };
    const TCase cases[] = {
        {"no session certificate", false, "AAAA", prefix + "ECmsError: No session certificate was requested on this connection"},
        {"not Base64", true, "!!!", prefix + "EBase64Error: The text is not valid Base64"},
        {"not CMS", true, "aGVsbG8=", prefix + "ECmsError: "},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each row: a certificate asked for in one row would otherwise still
        // be there in the next, and the id "d" would already be taken.
        auto client = OpenClient();
        if (c.withCertificate)
            AskSessionCertificate(*client, "c");
        client->SendText(WriteJson(TJson{{"id", "d"}, {"type", "scan_job"}, {"data", WriteJson(TJson{{"password", c.password}})}}));
        const std::string error = TJson::parse(client->ReadText()).at("data").get<std::string>();
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(client->ReadText(), Reply("d", R"({ "clear" : "" })"));
        EXPECT_EQ(client->ReadText(), Last("d"));
    }
}

// A watcher-like subscription: a thread of its own pushes numbered messages, then finishes.
class TPushingHandler final : public TSubscriber {
public:
    static constexpr int kPushes = 200;

    TPushingHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, TTestMainThread& main,
                    std::atomic<int>& alive)
        : TSubscriber(dispatcher, kind, id)
        , m_alive(alive)
    {
        EXPECT_TRUE(main.IsCurrent());
        ++m_alive;
        // Started as the last step, since the thread uses the object at once, possibly before the
        // constructor has returned. It sends the numbers 0 to 199 and then the final message
        // itself, so "done" can't overtake a push.
        m_thread = std::thread([this] {
            for (int n = 0; n < kPushes; ++n)
                SendMessage(TJson{{"n", n}});
            SendMessage(TJson{{"done", true}}, TMessageEnd::Last);
        });
    }
    ~TPushingHandler() override
    {
        // Joined before anything else: destroying a std::thread that is still joinable ends the
        // program, and the thread uses this object. Counting down afterwards means that a count of
        // 0 also says the threads are finished.
        m_thread.join();
        --m_alive;
    }

private:
    std::atomic<int>& m_alive;
    std::thread m_thread;
};

TEST_F(ServerMessagingTest, ManyClientsWithPushesFromOtherThreadsKeepEveryMessageWholeAndInOrder)
{
    std::atomic<int> alive{0};
    RegisterHandlers([&](THandlerTable& table) {
        table.Register(TOperation::PrintersList, [&](TSubscriberManager& dispatcher, TOperation kind, const std::string& id,
                                                     const TJson&) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TPushingHandler>(dispatcher, kind, id, m_main, alive);
        });
    });
    constexpr int kClients = 8;
    constexpr int kPings = 50;
    std::vector<std::thread> clients;
    // Sized up front with one slot per client, so each thread writes only to its own string and
    // needs no lock. The slots are read after all threads are joined.
    std::vector<std::string> failures(kClients);
    for (int index = 0; index < kClients; ++index) {
        clients.emplace_back([&, index] {
            try {
                auto client = OpenClient();
                client->SendText(R"({"id":"w","type":"printers_list"})");
                for (int ping = 0; ping < kPings; ++ping)
                    client->SendText(R"({"id":"p)" + std::to_string(ping) + R"(","type":"ping"})");
                int nextPush = 0;
                bool pushesDone = false;
                bool subscriptionEnded = false;
                std::vector<int> pingState(kPings, 0); // 0 nothing, 1 reply seen, 2 end seen
                int pingsEnded = 0;
                // Runs until both the subscription and all pings have ended, which takes exactly
                // 302 messages per client: 200 pushes, "done" and the end of "w", and two messages
                // for each of 50 pings.
                while (!subscriptionEnded || pingsEnded < kPings) {
                    const std::string text = client->ReadText();
                    // The end message and "done" must be tested before the general check for the
                    // id "w", because both begin with the same bytes and would be taken for a push
                    // out of order.
                    if (text == Last("w")) {
                        if (!pushesDone)
                            throw std::runtime_error("end before the last push");
                        subscriptionEnded = true;
                    } else if (text == Reply("w", R"({ "done" : true })")) {
                        if (nextPush != TPushingHandler::kPushes)
                            throw std::runtime_error("done too early");
                        pushesDone = true;
                    } else if (text.rfind(R"({ "id" : "w")", 0) == 0) {
                        // The whole text is compared, starting with { "n" : 0 }, so a lost,
                        // repeated, swapped or torn push fails at the first wrong message.
                        if (text != Reply("w", "{ \"n\" : " + std::to_string(nextPush) + " }"))
                            throw std::runtime_error("push out of order: " + text);
                        ++nextPush;
                    } else {
                        const TJson parsed = TJson::parse(text);
                        const std::string id = parsed.at("id");
                        // Turns "p17" into 17. An id of another shape makes stoi or at() throw,
                        // and the catch below records that as this client's failure.
                        const int ping = std::stoi(id.substr(1));
                        // Each ping must go from 0 to 1 on its reply and from 1 to 2 on its end,
                        // so a repeated reply or an early end is refused. Messages of different
                        // pings and pushes may mix freely.
                        if (text == Reply(id, R"({ "pong" : null })") && pingState.at(ping) == 0)
                            pingState[ping] = 1;
                        else if (text == Last(id) && pingState.at(ping) == 1) {
                            pingState[ping] = 2;
                            ++pingsEnded;
                        } else
                            throw std::runtime_error("unexpected: " + text);
                    }
                }
            } catch (const std::exception& error) {
                // An exception that left the thread's function would end the whole test program,
                // so its text is kept and reported after the join.
                failures[index] = error.what();
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    for (int index = 0; index < kClients; ++index)
        EXPECT_EQ(failures[index], "") << "client " << index;
    // Finished subscriptions are freed even while their connection stays idle.
    for (int wait = 0; wait < 2000 && alive != 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(alive, 0);
}

// A subscription that never finishes by itself.
class TLastingHandler final : public TSubscriber {
public:
    TLastingHandler(TSubscriberManager& dispatcher, TOperation kind, const std::string& id, TTestMainThread& main,
                    std::atomic<int>& alive)
        : TSubscriber(dispatcher, kind, id)
        , m_main(main)
        , m_alive(alive)
    {
        // Counted before the message is sent, so a client that has read "subscribed" can rely on
        // the handler being in the count.
        ++m_alive;
        SendMessage(TJson{{"subscribed", true}});
    }
    ~TLastingHandler() override
    {
        // Checked before counting down, so once the test sees 0, the thread check of every handler
        // has been made.
        EXPECT_TRUE(m_main.IsCurrent());
        --m_alive;
    }

private:
    TTestMainThread& m_main;
    std::atomic<int>& m_alive;
};

TEST_F(ServerMessagingTest, EndedConnectionFreesItsLiveHandlersOnTheMainThread)
{
    std::atomic<int> alive{0};
    RegisterHandlers([&](THandlerTable& table) {
        table.Register(TOperation::OnPrinterCreation, [&](TSubscriberManager& dispatcher, TOperation kind,
                                                          const std::string& id, const TJson&) -> std::unique_ptr<TSubscriber> {
            return std::make_unique<TLastingHandler>(dispatcher, kind, id, m_main, alive);
        });
    });
    {
        auto client = OpenClient();
        for (const char* id : {"s1", "s2"}) {
            client->SendText(R"({"id":")" + std::string(id) + R"(","type":"on_printer_creation"})");
            EXPECT_EQ(client->ReadText(), Reply(id, R"({ "subscribed" : true })"));
        }
        // Needs no waiting: each handler was counted before the reply that the client has just
        // read. Both ids are live at once on one connection, with the same operation.
        EXPECT_EQ(alive, 2);
    }
    for (int wait = 0; wait < 2000 && alive != 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The end of the client's scope closed the connection, and the loop above allowed up to 20
    // seconds (2,000 waits of 10 ms) for the handlers to be freed on the main thread.
    EXPECT_EQ(alive, 0);
}

} // namespace
} // namespace vlpt::test
