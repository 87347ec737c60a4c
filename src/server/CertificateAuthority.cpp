// Certificate profiles built and signed with OpenSSL 3.
#include "server/CertificateAuthority.h"

#include "shell/Identity.h"
#include "shell/Owned.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <fstream>
#include <memory>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// The authority key signs the other certificates, while server and session certificates use the
// smaller leaf size, which is quicker to generate.
constexpr int kAuthorityKeyBits = 4096;
constexpr int kLeafKeyBits = 2048;
constexpr auto kLongValidity = 390 * 24h;
constexpr auto kSessionValidity = 24h;
constexpr std::uint64_t kSessionSerialMin = 1557;
// This is 2^63 - 2, so a session serial fits in a positive signed 64-bit integer.
constexpr std::uint64_t kSessionSerialMax = (std::uint64_t{1} << 63) - 2;
constexpr std::size_t kRandomSerialBytes = 16;
// The 10 digits, 26 capitals and 25 small letters make 61 characters, the size
// RandomAuthoritySuffix derives from this array.
constexpr char kSuffixAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
constexpr std::size_t kSuffixLength = 8;

using TX509 = TOwned<X509, X509_free>;
using TKey = TOwned<EVP_PKEY, EVP_PKEY_free>;
using TName = TOwned<X509_NAME, X509_NAME_free>;
using TBigNum = TOwned<BIGNUM, BN_free>;
using TExtension = TOwned<X509_EXTENSION, X509_EXTENSION_free>;
using TGeneralNames = TOwned<GENERAL_NAMES, GENERAL_NAMES_free>;

// Reports the oldest error in OpenSSL's queue for this thread, then empties the queue so that a
// later failure does not show a stale reason. When the queue is empty, the text is only what the
// caller passed.
[[noreturn]] void Fail(const std::string& what)
{
    std::string text = what;
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        char reason[256] = {};
        ERR_error_string_n(code, reason, sizeof reason);
        text += ": ";
        text += reason;
    }
    ERR_clear_error();
    throw ECertificateAuthority(text);
}

// For OpenSSL calls that return exactly 1 on success. Calls that return a length or a pointer,
// such as X509_sign, are tested by their callers.
void Check(int result, const char* what)
{
    if (result != 1)
        Fail(what);
}

void RandomBytes(unsigned char* data, std::size_t size)
{
    if (RAND_bytes(data, static_cast<int>(size)) != 1)
        Fail("RAND_bytes failed");
}

// Called by the key generation between its steps; 0 abandons it.
int KeepGenerating(EVP_PKEY_CTX* generator)
{
    const auto* cancelled = static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(generator));
    // The pointer is the one GenerateRsaKey stored; it refers to the caller's function, which
    // outlives the generation because that runs within the same call.
    return (*cancelled)() ? 0 : 1;
}

TKey GenerateRsaKey(int bits, const TIssueContext& context)
{
    // With no way to cancel, the one-call generator is enough. The longer path below exists to
    // install the callback.
    if (!context.Cancelled) {
        TKey key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
        if (!key)
            Fail("RSA key generation failed");
        return key;
    }
    TOwned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> generator(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!generator || EVP_PKEY_keygen_init(generator.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_keygen_bits(generator.get(), bits) <= 0)
        Fail("RSA key generation failed");
    EVP_PKEY_CTX_set_app_data(generator.get(), const_cast<std::function<bool()>*>(&context.Cancelled));
    EVP_PKEY_CTX_set_cb(generator.get(), KeepGenerating);
    EVP_PKEY* key = nullptr;
    // A cancelled generation also ends here, so the caller sees it as an ECertificateAuthority
    // like other failures.
    if (EVP_PKEY_keygen(generator.get(), &key) <= 0)
        Fail("RSA key generation failed");
    return TKey(key);
}

// PrintableString when every character allows it; other texts would make an invalid
// PrintableString, so they fall back to UTF8String.
bool IsPrintableString(const std::string& text)
{
    // "Example Ltd." passes, while "A&B" does not because of the ampersand. An empty text passes.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    });
}

TName MakeName(const TIdentity& identity, const std::string& commonName)
{
    TName name(X509_NAME_new());
    if (!name)
        Fail("X509_NAME_new failed");
    // The order here is the order in the encoded name: country, organization, common name.
    const std::pair<int, const std::string*> entries[] = {
        {NID_countryName, &identity.CompanyCountry},
        {NID_organizationName, &identity.CompanyName},
        {NID_commonName, &commonName},
    };
    for (const auto& [nid, value] : entries) {
        const int type = IsPrintableString(*value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
        // The -1 appends the entry and the 0 puts it in a relative name of its own, so the three
        // do not merge into one multi-valued part.
        Check(X509_NAME_add_entry_by_NID(name.get(), nid, type, reinterpret_cast<const unsigned char*>(value->data()),
                                         static_cast<int>(value->size()), -1, 0),
              "X509_NAME_add_entry_by_NID failed");
    }
    return name;
}

void SetSerial(X509* certificate, const BIGNUM* serial)
{
    // Writes into the serial number the certificate already holds, so there is no separate object
    // to free.
    if (!BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)))
        Fail("BN_to_ASN1_INTEGER failed");
}

// A positive 128-bit serial whose top byte is never zero, so it always encodes in 16 bytes.
void SetRandomSerial(X509* certificate)
{
    std::array<unsigned char, kRandomSerialBytes> bytes{};
    RandomBytes(bytes.data(), bytes.size());
    // Clearing the top bit keeps the number positive without a leading zero byte, and setting the
    // next one keeps the byte from being zero. 0x00 becomes 0x40 and 0xFF becomes 0x7F.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    TBigNum serial(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!serial)
        Fail("BN_bin2bn failed");
    SetSerial(certificate, serial.get());
}

// A uniformly drawn integer in [kSessionSerialMin, kSessionSerialMax].
void SetSessionSerial(X509* certificate)
{
    constexpr std::uint64_t span = kSessionSerialMax - kSessionSerialMin + 1;
    // Plain modulo would favor the low values. The span is 2^63 - 1558, so the limit is twice
    // that, 2^64 - 3116, and only the top 3116 values are drawn again.
    constexpr std::uint64_t limit = UINT64_MAX - UINT64_MAX % span;
    std::uint64_t value = 0;
    do {
        RandomBytes(reinterpret_cast<unsigned char*>(&value), sizeof value);
    } while (value >= limit);
    value = kSessionSerialMin + value % span;
    TBigNum serial(BN_new());
    if (!serial || BN_set_word(serial.get(), value) != 1)
        Fail("BN_set_word failed");
    SetSerial(certificate, serial.get());
}

// Midnight of yesterday's date on the local clock.
std::time_t StartOfYesterday(TClockTime now)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // On the first of a month this gives day 0, which mktime turns into the last day of the month
    // before.
    local.tm_mday -= 1;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime work out whether daylight saving applied yesterday; today's flag could shift the
    // result by an hour.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

// The length counts from now and not from the start date. A 24-hour certificate made at 15:00 on
// the 10th is valid from 00:00 on the 9th to 15:00 on the 11th.
void SetValidity(X509* certificate, TClockTime now, std::chrono::seconds length)
{
    if (!ASN1_TIME_set(X509_getm_notBefore(certificate), StartOfYesterday(now))
        || !ASN1_TIME_set(X509_getm_notAfter(certificate), std::chrono::system_clock::to_time_t(now + length)))
        Fail("ASN1_TIME_set failed");
}

// The value uses OpenSSL's configuration syntax, in which a leading "critical," sets the critical
// flag. For a self-signed certificate, pass the certificate as its own issuer.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    TExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!extension)
        Fail("X509V3_EXT_conf_nid failed");
    // X509_add_ext stores a copy, so the wrapper still frees its own extension. The -1 appends it.
    Check(X509_add_ext(certificate, extension.get(), -1), "X509_add_ext failed");
}

void AddAlternativeNames(X509* certificate, const std::vector<TAlternativeName>& names)
{
    TGeneralNames list(GENERAL_NAMES_new());
    if (!list)
        Fail("GENERAL_NAMES_new failed");
    for (const auto& name : names) {
        GENERAL_NAME* entry = nullptr;
        if (name.Kind == TAlternativeName::TKind::Ip) {
            ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.Value.c_str());
            if (!address)
                Fail("a2i_IPADDRESS failed for " + name.Value);
            entry = GENERAL_NAME_new();
            if (!entry) {
                ASN1_OCTET_STRING_free(address);
                Fail("GENERAL_NAME_new failed");
            }
            // The entry takes ownership of the address, so from here only the entry may be freed.
            // Before this call the address has to be freed by hand on failure, as above.
            GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
        } else {
            ASN1_IA5STRING* text = ASN1_IA5STRING_new();
            if (!text || ASN1_STRING_set(text, name.Value.data(), static_cast<int>(name.Value.size())) != 1) {
                ASN1_IA5STRING_free(text);
                Fail("ASN1_STRING_set failed");
            }
            entry = GENERAL_NAME_new();
            if (!entry) {
                ASN1_IA5STRING_free(text);
                Fail("GENERAL_NAME_new failed");
            }
            GENERAL_NAME_set0_value(entry, GEN_DNS, text);
        }
        // Once pushed, the entry belongs to the list and is freed with it; only a failed push
        // leaves it to be freed here.
        if (sk_GENERAL_NAME_push(list.get(), entry) == 0) {
            GENERAL_NAME_free(entry);
            Fail("sk_GENERAL_NAME_push failed");
        }
    }
    // Encodes the whole list into one extension without taking it over. The 0 marks it as not
    // critical.
    Check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT),
          "X509_add1_ext_i2d failed");
}

// The common part of every profile: version 3, subject, issuer, validity and public key.
TX509 NewCertificate(const X509_NAME* subject, const X509_NAME* issuer, EVP_PKEY* key, TClockTime now,
                     std::chrono::seconds validity)
{
    TX509 certificate(X509_new());
    if (!certificate)
        Fail("X509_new failed");
    Check(X509_set_version(certificate.get(), X509_VERSION_3), "X509_set_version failed");
    Check(X509_set_subject_name(certificate.get(), subject), "X509_set_subject_name failed");
    Check(X509_set_issuer_name(certificate.get(), issuer), "X509_set_issuer_name failed");
    SetValidity(certificate.get(), now, validity);
    Check(X509_set_pubkey(certificate.get(), key), "X509_set_pubkey failed");
    return certificate;
}

// Must be the last step: the signature covers the serial, names, dates and extensions, so a later
// change would make it invalid.
void Sign(X509* certificate, EVP_PKEY* issuerKey)
{
    if (X509_sign(certificate, issuerKey, EVP_sha256()) <= 0)
        Fail("X509_sign failed");
}

const TIdentity& IdentityOf(const TIssueContext& context)
{
    return context.Identity ? *context.Identity : Identity();
}

// One fixed time in the context gives repeatable dates; without it the system clock is read.
TClockTime NowOf(const TIssueContext& context)
{
    return context.Now.value_or(std::chrono::system_clock::now());
}

// Called before a key is generated, so an unusable authority fails at once instead of after the
// slow part.
void RequireSigningAuthority(const TCertificate& authority)
{
    if (authority.Empty() || !authority.HasPrivateKey())
        throw ECertificateAuthority("The authority certificate or its private key is missing");
}

// Moves both objects out of their wrappers, which are left empty, so TCertificate becomes the sole
// holder of these references.
TCertificate Release(TX509& certificate, TKey& key)
{
    return TCertificate(certificate.release(), key.release());
}

bool IsIa5Text(const std::string& text)
{
    // The cast is needed where char is signed: a byte such as 0xC3 would be negative there and
    // pass the comparison.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Trimmed(const std::string& line)
{
    constexpr const char* kSpace = " \t\r\n\v\f";
    const auto first = line.find_first_not_of(kSpace);
    if (first == std::string::npos)
        return {};
    // The last position exists because a non-space character was found above. For " nas\r" the
    // first is 1 and the last is 3, so 3 characters are kept.
    return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

bool IsDottedIpv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The IPv4 addresses the host name resolves to, in resolver order, each once.
std::vector<std::string> HostNameAddresses()
{
    std::array<char, 256> host{};
    // The last byte is held back and stays zero, because a host name that is cut short may come
    // without a terminator.
    if (gethostname(host.data(), host.size() - 1) != 0)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.data(), nullptr, &hints, &found) != 0)
        return {};
    TOwned<addrinfo, freeaddrinfo> owner(found);
    std::vector<std::string> addresses;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        std::array<char, INET_ADDRSTRLEN> text{};
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (!inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()))
            continue;
        std::string value(text.data());
        if (std::find(addresses.begin(), addresses.end(), value) == addresses.end())
            addresses.push_back(std::move(value));
    }
    return addresses;
}

} // namespace

std::string RandomAuthoritySuffix()
{
    constexpr std::size_t alphabetSize = sizeof kSuffixAlphabet - 1;
    // Bytes at or above the largest multiple of the alphabet size are drawn again, so every
    // character is equally likely.
    constexpr unsigned limit = 256 - 256 % alphabetSize;
    std::string suffix;
    // With 61 characters the limit is 244: byte 243 maps to index 60, while 244 to 255 are drawn
    // again. The result has 8 characters.
    while (suffix.size() < kSuffixLength) {
        unsigned char byte = 0;
        RandomBytes(&byte, 1);
        if (byte < limit)
            suffix += kSuffixAlphabet[byte % alphabetSize];
    }
    return suffix;
}

// Names come in a fixed order: the loopback names, the host's own addresses, then the lines of the
// "san" file. A host name that does not resolve adds nothing and is no error.
std::vector<TAlternativeName> ServerAlternativeNames(const fs::path& dataFolder)
{
    using TKind = TAlternativeName::TKind;
    std::vector<TAlternativeName> names{{TKind::Dns, "localhost"}, {TKind::Ip, "127.0.0.1"}};
    for (auto& address : HostNameAddresses())
        names.push_back({TKind::Ip, std::move(address)});

    const fs::path sanFile = dataFolder / "san";
    std::error_code error;
    if (!fs::exists(sanFile, error)) {
        fs::create_directories(dataFolder, error);
        // On first use an empty file is left for the user to fill in. Errors are ignored, since
        // the built-in names do not depend on it.
        std::ofstream created(sanFile);
        return names;
    }
    std::ifstream input(sanFile);
    std::string line;
    while (std::getline(input, line)) {
        std::string value = Trimmed(line);
        // A DNS name must be IA5 (ASCII) text; a browser refuses the whole certificate otherwise.
        if (value.empty() || !IsIa5Text(value))
            continue;
        names.push_back({IsDottedIpv4(value) ? TKind::Ip : TKind::Dns, std::move(value)});
    }
    return names;
}

TCertificate CreateAuthority(const TIssueContext& context)
{
    const TIdentity& identity = IdentityOf(context);
    TKey key = GenerateRsaKey(kAuthorityKeyBits, context);
    TName name = MakeName(identity, identity.ProductName + " CA Root - " + RandomAuthoritySuffix());
    // The same name serves as subject and issuer, and the key signs its own certificate below,
    // which makes this a self-signed root.
    TX509 certificate = NewCertificate(name.get(), name.get(), key.get(), NowOf(context), kLongValidity);
    SetRandomSerial(certificate.get());
    // The path length of 1 allows at most one intermediate authority below this root.
    AddExtension(certificate.get(), certificate.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:1");
    AddExtension(certificate.get(), certificate.get(), NID_key_usage, "keyCertSign,cRLSign");
    Sign(certificate.get(), key.get());
    return Release(certificate, key);
}

TCertificate IssueServerCertificate(const TCertificate& authority, const fs::path& dataFolder,
                                    const TIssueContext& context)
{
    RequireSigningAuthority(authority);
    const TIdentity& identity = IdentityOf(context);
    TKey key;
    // The context's key stays with its owner, so an own reference is taken for the new certificate
    // to hold. Without a key, or if that reference fails, a new one is generated.
    if (context.Key && EVP_PKEY_up_ref(context.Key) == 1)
        key.reset(context.Key);
    else
        key = GenerateRsaKey(kLeafKeyBits, context);
    TName subject = MakeName(identity, "localhost");
    // The issuer must match the authority's subject exactly for a verifier to link the two, so it
    // is taken from that certificate and not built again from the identity.
    TX509 certificate = NewCertificate(subject.get(), X509_get_subject_name(authority.Certificate()), key.get(),
                                       NowOf(context), kLongValidity);
    SetRandomSerial(certificate.get());
    AddAlternativeNames(certificate.get(), ServerAlternativeNames(dataFolder));
    AddExtension(certificate.get(), authority.Certificate(), NID_ext_key_usage, "critical,serverAuth,clientAuth");
    Sign(certificate.get(), authority.PrivateKey());
    return Release(certificate, key);
}

TCertificate IssueSessionCertificate(const TCertificate& authority, const TIssueContext& context)
{
    RequireSigningAuthority(authority);
    const TIdentity& identity = IdentityOf(context);
    TKey key = GenerateRsaKey(kLeafKeyBits, context);
    TName subject = MakeName(identity, identity.ProductName);
    TX509 certificate = NewCertificate(subject.get(), X509_get_subject_name(authority.Certificate()), key.get(),
                                       NowOf(context), kSessionValidity);
    // Session certificates draw their serial from the 64-bit range and get no extensions, unlike
    // the server profile.
    SetSessionSerial(certificate.get());
    Sign(certificate.get(), authority.PrivateKey());
    return Release(certificate, key);
}

} // namespace vlpt
