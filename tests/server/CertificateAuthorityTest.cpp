// The authority, server and session certificate profiles, checked field by field.
#include "server/CertificateAuthority.h"

#include "shell/Identity.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vlpt {

// Failure messages show names as DNS:... and IP:... (found by argument-dependent lookup).
void PrintTo(const TAlternativeName& name, std::ostream* out)
{
    *out << (name.Kind == TAlternativeName::TKind::Dns ? "DNS:" : "IP:") << name.Value;
}

namespace {

namespace fs = std::filesystem;

// A clock three hours behind UTC with no daylight saving, so local and UTC dates can differ.
constexpr const char* kTestZone = "ART3";

// Takes the date as people write it and converts it to the offsets std::tm wants: 2024 and 3
// become 124 and 2. mktime reads the current zone, so TZ must be set first; in the test zone
// 14:07:09 is 17:07:09 UTC.
TClockTime LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime find out whether daylight saving applies, instead of claiming that it does or
    // does not.
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// Returns the raw text of the field, such as "240304030000Z" for 4 March 2024, 03:00:00 UTC.
// Comparing it also checks the form in which the time was written, here with a two-digit year.
std::string TimeText(const ASN1_TIME* time)
{
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                       static_cast<std::size_t>(ASN1_STRING_length(time)));
}

// The string type takes part in the comparison, so the right text in the wrong ASN.1 type still
// fails a test.
struct TNameEntry {
    int Nid;
    int Type;
    std::string Value;
    bool operator==(const TNameEntry&) const = default;
};

// GoogleTest uses this operator to print entries when a comparison fails.
std::ostream& operator<<(std::ostream& out, const TNameEntry& entry)
{
    return out << OBJ_nid2sn(entry.Nid) << " type " << entry.Type << " \"" << entry.Value << "\"";
}

// Keeps the order of the certificate, so comparing two lists checks the order of the name parts as
// well. The texts are copied and do not depend on the certificate's lifetime.
std::vector<TNameEntry> Entries(const X509_NAME* name)
{
    std::vector<TNameEntry> entries;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
        entries.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), ASN1_STRING_type(data),
                           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                       static_cast<std::size_t>(ASN1_STRING_length(data)))});
    }
    return entries;
}

struct TExtensionInfo {
    int Nid;
    bool Critical;
    bool operator==(const TExtensionInfo&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TExtensionInfo& info)
{
    return out << OBJ_nid2sn(info.Nid) << (info.Critical ? " critical" : "");
}

// Lists all extensions in their order, known or not, so a comparison fails on an extra, missing or
// moved one and on a wrong critical flag.
std::vector<TExtensionInfo> Extensions(const X509* certificate)
{
    std::vector<TExtensionInfo> extensions;
    for (int i = 0; i < X509_get_ext_count(certificate); ++i) {
        X509_EXTENSION* extension = X509_get_ext(certificate, i);
        extensions.push_back({OBJ_obj2nid(X509_EXTENSION_get_object(extension)),
                              X509_EXTENSION_get_critical(extension) == 1});
    }
    return extensions;
}

std::vector<TAlternativeName> AlternativeNames(const X509* certificate)
{
    std::vector<TAlternativeName> names;
    // This call decodes the extension into a new object that must be freed below. It returns null
    // when there is no such extension, and the result is then an empty list.
    auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; list && i < sk_GENERAL_NAME_num(list); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
        if (name->type == GEN_DNS) {
            names.push_back({TAlternativeName::TKind::Dns,
                             std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                         static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)))});
        } else if (name->type == GEN_IPADD) {
            char text[INET6_ADDRSTRLEN] = {};
            const int length = ASN1_STRING_length(name->d.iPAddress);
            inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof text);
            names.push_back({TAlternativeName::TKind::Ip, text});
        }
    }
    GENERAL_NAMES_free(list);
    return names;
}

struct TKeyInfo {
    int Type;
    int Bits;
};

TKeyInfo KeyOf(const X509* certificate)
{
    // Borrowed from the certificate, so it must not be freed.
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    return {EVP_PKEY_get_base_id(key), EVP_PKEY_get_bits(key)};
}

int SerialBytes(const X509* certificate)
{
    // OpenSSL keeps the magnitude without the sign byte of the DER form, so a 16-byte serial with
    // its top bit set counts 16 and not 17.
    return ASN1_STRING_length(X509_get0_serialNumber(certificate));
}

bool SerialIsPositive(const X509* certificate)
{
    const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
    // OpenSSL marks negative numbers with a type of their own, which the first test excludes. The
    // check of the first byte excludes zero.
    return ASN1_STRING_type(serial) == V_ASN1_INTEGER && ASN1_STRING_length(serial) > 0
        && ASN1_STRING_get0_data(serial)[0] != 0;
}

// Verifies `leaf` up to `authority` at `when`; an empty host or address is not checked.
// Returns OpenSSL's verification error (X509_V_OK on success).
int VerifyChain(const TCertificate& authority, const TCertificate& leaf, TClockTime when, int purpose,
                const std::string& host = {}, const std::string& address = {})
{
    X509_STORE* store = X509_STORE_new();
    // The authority is the one trusted certificate and no intermediates are passed, so `leaf` must
    // be signed by it directly or be the authority itself.
    X509_STORE_add_cert(store, authority.Certificate());
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, leaf.Certificate(), nullptr);
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context);
    // Checks at the given moment instead of today; otherwise the fixed dates of 2024 would make
    // the results depend on when the tests run.
    X509_VERIFY_PARAM_set_time(parameters, std::chrono::system_clock::to_time_t(when));
    // A purpose of 0 leaves the usage unchecked, which suits certificates without a usage
    // extension.
    if (purpose != 0)
        X509_STORE_CTX_set_purpose(context, purpose);
    if (!host.empty())
        X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size());
    if (!address.empty())
        X509_VERIFY_PARAM_set1_ip_asc(parameters, address.c_str());
    const int result = X509_verify_cert(context);
    // Must be read before the context is freed.
    const int error = result == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    // The context refers to the store, so it goes first.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    return error;
}

// The IPv4 addresses of the machine's host name as the system's resolver tool lists them, each
// once in its order: the expected names, found without the code under test.
std::vector<std::string> HostNameAddressesFromGetent()
{
    std::ifstream hostFile("/proc/sys/kernel/hostname");
    std::string host;
    std::getline(hostFile, host);
    EXPECT_FALSE(host.empty());
    const test::TProcessResult found = test::RunProcess({"getent", "ahostsv4", host});
    // Exit code 2: the name does not resolve, so there is no address.
    EXPECT_TRUE(found.Exit.Code == 0 || found.Exit.Code == 2) << found.Errors;
    std::vector<std::string> addresses;
    std::istringstream lines(found.Output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address;
        std::string socketType;
        fields >> address >> socketType;
        // getent prints an address once per socket type (STREAM, DGRAM, RAW). Taking the STREAM
        // lines gives one line per address, and the search drops repeats without changing the
        // order.
        if (socketType == "STREAM" && std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    return addresses;
}

// Shares one authority among its tests, because making a 4096-bit RSA key is slow; tests must
// leave it unchanged. The folder, by contrast, is made anew for each test.
class CertificateProfiles : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The zone must be in place before the first LocalTime call and before any certificate is
        // made, since the start of validity depends on the local date.
        setenv("TZ", kTestZone, 1);
        tzset();
        // 17:07:09 UTC on 5 March 2024. The validity texts expected in the tests are worked out
        // from this moment.
        s_now = LocalTime(2024, 3, 5, 14, 7, 9);
        s_authority = new TCertificate(CreateAuthority({.Identity = &Identity(), .Now = s_now}));
    }
    static void TearDownTestSuite()
    {
        delete s_authority;
        s_authority = nullptr;
        unsetenv("TZ");
        tzset();
    }
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_folder = fs::temp_directory_path() / ("vlpt-ca-test-" + std::to_string(getpid()));
        fs::remove_all(m_folder);
        fs::create_directories(m_folder);
    }
    void TearDown() override { fs::remove_all(m_folder); }

    static const TCertificate& Authority() { return *s_authority; }
    // Returns a new context on each call, so a test can set Cancelled on its copy without
    // affecting others.
    TIssueContext Context() const { return {.Identity = &Identity(), .Now = s_now}; }

    static inline TClockTime s_now;
    // A pointer, because the authority can be made only after SetUpTestSuite has set the time
    // zone.
    static inline TCertificate* s_authority = nullptr;
    fs::path m_folder;
};

// The subject every profile carries: country, organisation, common name, all PrintableString.
std::vector<TNameEntry> ExpectedSubject(const std::string& commonName)
{
    return {{NID_countryName, V_ASN1_PRINTABLESTRING, Identity().CompanyCountry},
            {NID_organizationName, V_ASN1_PRINTABLESTRING, Identity().CompanyName},
            {NID_commonName, V_ASN1_PRINTABLESTRING, commonName}};
}

TEST_F(CertificateProfiles, AuthorityFields)
{
    const X509* certificate = Authority().Certificate();
    ASSERT_TRUE(Authority().HasPrivateKey());
    EXPECT_EQ(X509_check_private_key(certificate, Authority().PrivateKey()), 1);

    EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
    EXPECT_EQ(KeyOf(certificate).Type, EVP_PKEY_RSA);
    EXPECT_EQ(KeyOf(certificate).Bits, 4096);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_TRUE(SerialIsPositive(certificate));
    EXPECT_EQ(SerialBytes(certificate), 16);

    // Midnight of 4 March at UTC-3, and 390 days after 17:07:09 UTC on 5 March.
    EXPECT_EQ(TimeText(X509_get0_notBefore(certificate)), "240304030000Z");
    EXPECT_EQ(TimeText(X509_get0_notAfter(certificate)), "250330170709Z");

    const std::vector<TNameEntry> subject = Entries(X509_get_subject_name(certificate));
    // Stops the test here if parts are missing, since the lines below read the third entry.
    ASSERT_EQ(subject.size(), 3u);
    const std::string prefix = Identity().ProductName + " CA Root - ";
    ASSERT_EQ(subject[2].Value.rfind(prefix, 0), 0u) << subject[2].Value;
    EXPECT_EQ(subject[2].Value.size(), prefix.size() + 8);
    // The common name ends in eight random characters, so the value just read is put into the
    // expected subject. The comparison then covers the country, the organisation, the order and
    // the string types.
    EXPECT_EQ(subject, ExpectedSubject(subject[2].Value));
    // Subject and issuer are the same name, as a self-signed certificate needs.
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
    EXPECT_EQ(Entries(X509_get_issuer_name(certificate)), subject);

    EXPECT_EQ(Extensions(certificate),
              (std::vector<TExtensionInfo>{{NID_basic_constraints, true}, {NID_key_usage, false}}));
    auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(certificate, NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(constraints, nullptr);
    EXPECT_TRUE(constraints->ca);
    // A missing path length would mean no limit, so it must be present before its value is read.
    ASSERT_NE(constraints->pathlen, nullptr);
    // A path length of 1 allows one intermediate authority between this one and an end
    // certificate.
    EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 1);
    BASIC_CONSTRAINTS_free(constraints);
    // OpenSSL returns all bits set when the extension is absent, so this equality also proves that
    // it is there. The cast is needed because the function takes a non-const pointer.
    EXPECT_EQ(X509_get_key_usage(const_cast<X509*>(certificate)), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));

    // Self-signed: its own key verifies it, and it is a trust anchor for itself.
    EXPECT_EQ(X509_verify(const_cast<X509*>(certificate), X509_get0_pubkey(certificate)), 1);
    EXPECT_EQ(VerifyChain(Authority(), Authority(), s_now, 0), X509_V_OK);
}

TEST_F(CertificateProfiles, ServerCertificateFields)
{
    // An address, a name with spaces around it and an empty line: the names below must come out
    // trimmed, with the empty line dropped. The temporary stream closes at the end of the
    // statement, so the file is complete before it is read.
    std::ofstream(m_folder / "san") << "192.168.1.10\n  myhost.local \n\n";
    const TCertificate server = IssueServerCertificate(Authority(), m_folder, Context());
    const X509* certificate = server.Certificate();
    ASSERT_TRUE(server.HasPrivateKey());
    EXPECT_EQ(X509_check_private_key(certificate, server.PrivateKey()), 1);

    EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
    EXPECT_EQ(KeyOf(certificate).Type, EVP_PKEY_RSA);
    EXPECT_EQ(KeyOf(certificate).Bits, 2048);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_TRUE(SerialIsPositive(certificate));
    EXPECT_EQ(SerialBytes(certificate), 16);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(certificate), X509_get0_serialNumber(Authority().Certificate())), 0);
    EXPECT_EQ(TimeText(X509_get0_notBefore(certificate)), "240304030000Z");
    // The same moment as the authority's own end, since both were made for the same time: this
    // certificate does not outlive its issuer.
    EXPECT_EQ(TimeText(X509_get0_notAfter(certificate)), "250330170709Z");

    EXPECT_EQ(Entries(X509_get_subject_name(certificate)), ExpectedSubject("localhost"));
    EXPECT_EQ(Entries(X509_get_issuer_name(certificate)), Entries(X509_get_subject_name(Authority().Certificate())));

    EXPECT_EQ(Extensions(certificate),
              (std::vector<TExtensionInfo>{{NID_subject_alt_name, false}, {NID_ext_key_usage, true}}));
    EXPECT_EQ(X509_get_extended_key_usage(const_cast<X509*>(certificate)),
              static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

    // localhost and 127.0.0.1 first, then only the host name's IPv4 addresses, then the "san" lines.
    const std::vector<TAlternativeName> names = AlternativeNames(certificate);
    using TKind = TAlternativeName::TKind;
    // Two built-in names and two from the file are there even if the host name has no address. The
    // index arithmetic below relies on it.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], (TAlternativeName{TKind::Dns, "localhost"}));
    EXPECT_EQ(names[1], (TAlternativeName{TKind::Ip, "127.0.0.1"}));
    // Adding 2 on the left avoids subtracting from an unsigned size. With five names only index 2
    // is checked, with four none.
    for (std::size_t i = 2; i + 2 < names.size(); ++i)
        EXPECT_EQ(names[i].Kind, TKind::Ip) << names[i].Value;
    EXPECT_EQ(names[names.size() - 2], (TAlternativeName{TKind::Ip, "192.168.1.10"}));
    EXPECT_EQ(names.back(), (TAlternativeName{TKind::Dns, "myhost.local"}));
    std::vector<TAlternativeName> expected{{TKind::Dns, "localhost"}, {TKind::Ip, "127.0.0.1"}};
    // Takes the addresses in getent's order, so the full comparison below also fixes the order of
    // the host's addresses.
    for (const std::string& address : HostNameAddressesFromGetent())
        expected.push_back({TKind::Ip, address});
    expected.push_back({TKind::Ip, "192.168.1.10"});
    expected.push_back({TKind::Dns, "myhost.local"});
    EXPECT_EQ(names, expected);

    const struct {
        const char* Host;
        const char* Address;
    } kNames[] = {{"localhost", ""}, {"", "127.0.0.1"}, {"", "192.168.1.10"}, {"myhost.local", ""}};
    for (const auto& name : kNames) {
        EXPECT_EQ(VerifyChain(Authority(), server, s_now, X509_PURPOSE_SSL_SERVER, name.Host, name.Address), X509_V_OK)
            << name.Host << name.Address;
    }
    EXPECT_EQ(VerifyChain(Authority(), server, s_now, X509_PURPOSE_SSL_CLIENT), X509_V_OK);
    // The chain itself is good here, so the error can come only from the name.
    EXPECT_EQ(VerifyChain(Authority(), server, s_now, X509_PURPOSE_SSL_SERVER, "example.test"),
              X509_V_ERR_HOSTNAME_MISMATCH);
    // One day past the 390 days. The authority ends at the same moment, so either certificate may
    // be the one that raises this error.
    EXPECT_EQ(VerifyChain(Authority(), server, s_now + std::chrono::hours(24 * 391), X509_PURPOSE_SSL_SERVER),
              X509_V_ERR_CERT_HAS_EXPIRED);
}

TEST_F(CertificateProfiles, SessionCertificateFields)
{
    const TCertificate session = IssueSessionCertificate(Authority(), Context());
    const X509* certificate = session.Certificate();
    ASSERT_TRUE(session.HasPrivateKey());
    EXPECT_EQ(X509_check_private_key(certificate, session.PrivateKey()), 1);
    EXPECT_EQ(KeyOf(certificate).Type, EVP_PKEY_RSA);
    EXPECT_EQ(KeyOf(certificate).Bits, 2048);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_EQ(TimeText(X509_get0_notBefore(certificate)), "240304030000Z");
    // Exactly 24 hours after the time of issue, although the start lies at local midnight of the
    // day before, as in the other profiles.
    EXPECT_EQ(TimeText(X509_get0_notAfter(certificate)), "240306170709Z");
    EXPECT_EQ(Entries(X509_get_subject_name(certificate)), ExpectedSubject(Identity().ProductName));
    EXPECT_EQ(Entries(X509_get_issuer_name(certificate)), Entries(X509_get_subject_name(Authority().Certificate())));
    // Without extensions there is no usage to check, so the chain is verified with purpose 0.
    EXPECT_TRUE(Extensions(certificate).empty());
    EXPECT_EQ(VerifyChain(Authority(), session, s_now, 0), X509_V_OK);
}

TEST_F(CertificateProfiles, SessionSerialsAreDistinctAndInRange)
{
    std::set<std::uint64_t> serials;
    for (int i = 0; i < 4; ++i) {
        const TCertificate session = IssueSessionCertificate(Authority(), Context());
        ASSERT_TRUE(SerialIsPositive(session.Certificate()));
        std::uint64_t value = 0;
        // Fails for a serial that does not fit into 64 bits, so the range checks below work on the
        // whole number.
        ASSERT_EQ(ASN1_INTEGER_get_uint64(&value, X509_get0_serialNumber(session.Certificate())), 1);
        EXPECT_GE(value, 1557u);
        // The upper limit is 2^63 - 2, so the top bit of a 64-bit value stays clear.
        EXPECT_LE(value, (std::uint64_t{1} << 63) - 2);
        serials.insert(value);
    }
    EXPECT_EQ(serials.size(), 4u);
}

// Validity starts at midnight of the day before the local date, whatever the UTC date is.
TEST_F(CertificateProfiles, ValidityStartsAtLocalMidnightOfYesterday)
{
    // At 23:30 local time it is 02:30 UTC on 6 March, yet the start stays 4 March. The last two
    // rows step back over a month end into 29 February and over the year end into 31 December.
    const struct {
        TClockTime Now;
        const char* NotBefore;
    } kCases[] = {
        {LocalTime(2024, 3, 5, 14, 7, 9), "240304030000Z"},
        {LocalTime(2024, 3, 5, 23, 30, 0), "240304030000Z"}, // already 6 March in UTC
        {LocalTime(2024, 3, 5, 0, 0, 0), "240304030000Z"},
        {LocalTime(2024, 3, 1, 1, 0, 0), "240229030000Z"},
        {LocalTime(2024, 1, 1, 0, 30, 0), "231231030000Z"},
    };
    for (const auto& testCase : kCases) {
        const TCertificate session
            = IssueSessionCertificate(Authority(), {.Identity = &Identity(), .Now = testCase.Now});
        EXPECT_EQ(TimeText(X509_get0_notBefore(session.Certificate())), testCase.NotBefore);
    }
}

TEST_F(CertificateProfiles, TwoAuthoritiesDifferInNameAndSerial)
{
    // Same identity and same time as the shared authority, so the differences checked below must
    // come from the random parts.
    const TCertificate second = CreateAuthority(Context());
    const X509_NAME* firstName = X509_get_subject_name(Authority().Certificate());
    const X509_NAME* secondName = X509_get_subject_name(second.Certificate());
    EXPECT_NE(X509_NAME_cmp(firstName, secondName), 0);
    // Entry 2 is the common name, which ends in the random characters.
    EXPECT_NE(Entries(firstName)[2].Value, Entries(secondName)[2].Value);
    EXPECT_EQ(X509_NAME_cmp(secondName, X509_get_issuer_name(second.Certificate())), 0);
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(Authority().Certificate()),
                               X509_get0_serialNumber(second.Certificate())),
              0);
    // A server certificate of one authority does not verify under the other.
    const TCertificate server = IssueServerCertificate(second, m_folder, Context());
    // The second authority's name is not in the store, so no issuer is found. The next line shows
    // that the same certificate is good under its own authority.
    EXPECT_NE(VerifyChain(Authority(), server, s_now, X509_PURPOSE_SSL_SERVER), X509_V_OK);
    EXPECT_EQ(VerifyChain(second, server, s_now, X509_PURPOSE_SSL_SERVER), X509_V_OK);
}

TEST_F(CertificateProfiles, TextsThatAreNotPrintableStringsAreWrittenAsUtf8)
{
    TIdentity identity = Identity();
    // Neither "&" nor the two bytes of the UTF-8 "ö" may stand in a PrintableString.
    identity.CompanyName = "Arbolake & S\xC3\xB6hne";
    const TCertificate session = IssueSessionCertificate(Authority(), {.Identity = &identity, .Now = s_now});
    const std::vector<TNameEntry> subject = Entries(X509_get_subject_name(session.Certificate()));
    ASSERT_EQ(subject.size(), 3u);
    EXPECT_EQ(subject[0].Type, V_ASN1_PRINTABLESTRING);
    // The type is chosen for each entry by its text: the organisation changes to UTF8String while
    // the country and the common name keep PrintableString.
    EXPECT_EQ(subject[1], (TNameEntry{NID_organizationName, V_ASN1_UTF8STRING, identity.CompanyName}));
    EXPECT_EQ(subject[2].Type, V_ASN1_PRINTABLESTRING);
}

TEST_F(CertificateProfiles, IssuingNeedsTheAuthorityKey)
{
    // A copy of the certificate with no key: it can name the issuer but cannot sign. The last case
    // below has no certificate either, and both end in the same exception.
    const TCertificate withoutKey(X509_dup(Authority().Certificate()), nullptr);
    EXPECT_THROW(IssueServerCertificate(withoutKey, m_folder, Context()), ECertificateAuthority);
    EXPECT_THROW(IssueSessionCertificate(TCertificate(), Context()), ECertificateAuthority);
}

TEST_F(CertificateProfiles, SessionIssuingAsksWhetherToGoOnAndStopsWhenTold)
{
    int asked = 0;
    TIssueContext context = Context();
    // Answers "go on" twice and "stop" from the third call onwards, so the stop falls into work
    // that has already begun.
    context.Cancelled = [&] { return ++asked >= 3; };
    // Some of the generator's steps go on to the next check before they stop.
    EXPECT_THROW(IssueSessionCertificate(Authority(), context), ECertificateAuthority);
    EXPECT_GE(asked, 3);

    int askedToGoOn = 0;
    // Counts up from 0 and so never gets below 0: the answer is always "go on", while the count
    // shows that the question was asked.
    context.Cancelled = [&] { return ++askedToGoOn < 0; };
    const TCertificate session = IssueSessionCertificate(Authority(), context);
    EXPECT_GT(askedToGoOn, 0);
    EXPECT_EQ(X509_verify(session.Certificate(), X509_get0_pubkey(Authority().Certificate())), 1);
}

TEST(AuthorityName, SuffixDrawsEveryAllowedCharacterAndNeverZ)
{
    // 10 digits, 26 capitals and 25 small letters make 61 characters; "z" is missing.
    const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
    std::set<char> seen;
    // 2000 suffixes of 8 characters are 16000 draws, about 262 for each of the 61 characters if
    // all are equally likely, so missing one by chance is practically impossible.
    for (int i = 0; i < 2000; ++i) {
        const std::string suffix = RandomAuthoritySuffix();
        ASSERT_EQ(suffix.size(), 8u);
        for (char c : suffix) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << suffix;
            seen.insert(c);
        }
    }
    EXPECT_EQ(seen.size(), alphabet.size());
}

TEST(ServerAlternativeNames, SanFileIsCreatedEmptyAndOddLinesAreHandled)
{
    // Neither "data" nor its parent exists at the first call, so the code under test must create
    // the folders as well as the file.
    const fs::path folder = fs::temp_directory_path() / ("vlpt-san-test-" + std::to_string(getpid())) / "data";
    fs::remove_all(folder.parent_path());
    const std::vector<TAlternativeName> builtIn = ServerAlternativeNames(folder);
    ASSERT_TRUE(fs::exists(folder / "san"));
    EXPECT_EQ(fs::file_size(folder / "san"), 0u);

    using TKind = TAlternativeName::TKind;
    std::vector<TAlternativeName> expectedBuiltIn{{TKind::Dns, "localhost"}, {TKind::Ip, "127.0.0.1"}};
    // The host's addresses differ from machine to machine, so they are looked up here instead of
    // being written into the test.
    for (const std::string& address : HostNameAddressesFromGetent())
        expectedBuiltIn.push_back({TKind::Ip, address});
    EXPECT_EQ(builtIn, expectedBuiltIn);

    // Windows line ends, tabs, a non-ASCII name (not a valid DNS name: left out), an address with
    // a missing part (a name, not an address) and an IPv6 text (a name: only dotted IPv4 is an address).
    std::ofstream(folder / "san") << "\t10.0.0.7\r\n\r\nm\xC3\xBCnchen.local\n10.0.7\n::1\nprinter-host";
    // The file's names follow the built-in ones in line order. The last line has no line end and
    // must still be read.
    std::vector<TAlternativeName> expected = builtIn;
    expected.push_back({TKind::Ip, "10.0.0.7"});
    // With three parts it is no dotted IPv4 address, so it is kept as a DNS name instead of being
    // dropped.
    expected.push_back({TKind::Dns, "10.0.7"});
    expected.push_back({TKind::Dns, "::1"});
    expected.push_back({TKind::Dns, "printer-host"});
    EXPECT_EQ(ServerAlternativeNames(folder), expected);
    fs::remove_all(folder.parent_path());
}

} // namespace
} // namespace vlpt
