// NSS databases through certutil.
#include "server/NssDatabases.h"

#include "server/ChildProcess.h"
#include "shell/FileWriting.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCertutil = "certutil";
constexpr const char* kAuthorityTrust = "C,,";
constexpr const char* kListHeaderEnd = "SSL,S/MIME,JAR/XPI";

// certutil's database argument: "sql:" for the SQLite form (cert9.db), "dbm:" for the old one
// when only cert8.db is there.
std::string DatabaseArgument(const fs::path& folder)
{
    std::error_code error;
    if (!fs::exists(folder / "cert9.db", error) && fs::exists(folder / "cert8.db", error))
        return "dbm:" + folder.string();
    return "sql:" + folder.string();
}

std::string Trimmed(std::string_view text)
{
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

std::string DerOf(X509* certificate)
{
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate, &bytes);
    if (length <= 0)
        return {};
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The DER of every certificate in a PEM text.
std::vector<std::string> PemCertificates(const std::string& pem)
{
    std::vector<std::string> certificates;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    while (bio) {
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!certificate)
            break;
        certificates.push_back(DerOf(certificate));
        X509_free(certificate);
    }
    ERR_clear_error();
    return certificates;
}

// The nickname under which `folder` holds exactly `certificate`, if it does.
std::optional<TNssDatabases::TListedCertificate> FindByBytes(const fs::path& folder, const TCertificate& certificate)
{
    const std::string wanted = DerOf(certificate.Certificate());
    for (const auto& listed : TNssDatabases::List(folder)) {
        const TProcessResult pem = RunProcess({kCertutil, "-L", "-d", DatabaseArgument(folder), "-n", listed.Nickname, "-a"});
        if (!pem.Succeeded())
            continue;
        for (const auto& der : PemCertificates(pem.Output)) {
            if (der == wanted)
                return listed;
        }
    }
    return std::nullopt;
}

// The folders of the profiles a profiles.ini in `folder` lists, those that exist.
std::vector<fs::path> FirefoxProfiles(const fs::path& folder)
{
    std::vector<fs::path> profiles;
    std::ifstream ini(folder / "profiles.ini");
    if (!ini)
        return profiles;
    bool inProfile = false;
    std::string path;
    bool relative = true;
    auto finish = [&] {
        if (inProfile && !path.empty()) {
            const fs::path profile = relative ? folder / path : fs::path(path);
            std::error_code error;
            if (fs::is_directory(profile, error)
                && std::find(profiles.begin(), profiles.end(), profile) == profiles.end())
                profiles.push_back(profile);
        }
        path.clear();
        relative = true;
    };
    std::string line;
    while (std::getline(ini, line)) {
        const std::string text = Trimmed(line);
        if (text.starts_with('[')) {
            finish();
            inProfile = text.starts_with("[Profile");
            continue;
        }
        const auto equals = text.find('=');
        if (!inProfile || equals == std::string::npos)
            continue;
        const std::string key = Trimmed(std::string_view(text).substr(0, equals));
        const std::string value = Trimmed(std::string_view(text).substr(equals + 1));
        if (key == "Path")
            path = value;
        else if (key == "IsRelative")
            relative = value != "0";
    }
    finish();
    return profiles;
}

} // namespace

TNssDatabases::TNssDatabases(TNssLocations locations) : m_locations(std::move(locations)) {}

std::vector<fs::path> TNssDatabases::Databases() const
{
    std::vector<fs::path> databases;
    std::error_code error;
    const fs::path chromium[] = {m_locations.Home / ".pki/nssdb", m_locations.DataHome / "pki/nssdb",
                                 m_locations.Home / "snap/chromium/current/.pki/nssdb"};
    for (const auto& folder : chromium) {
        if (fs::is_directory(folder, error))
            databases.push_back(folder);
    }
    const fs::path firefox[] = {m_locations.Home / ".mozilla/firefox", m_locations.ConfigHome / "mozilla/firefox",
                                m_locations.Home / "snap/firefox/common/.mozilla/firefox",
                                m_locations.Home / ".var/app/org.mozilla.firefox/.mozilla/firefox"};
    for (const auto& folder : firefox) {
        for (auto& profile : FirefoxProfiles(folder)) {
            if (std::find(databases.begin(), databases.end(), profile) == databases.end())
                databases.push_back(std::move(profile));
        }
    }
    return databases;
}

std::vector<TNssDatabases::TListedCertificate> TNssDatabases::List(const fs::path& folder)
{
    std::vector<TListedCertificate> listed;
    const TProcessResult result = RunProcess({kCertutil, "-L", "-d", DatabaseArgument(folder)});
    if (!result.Succeeded())
        return listed;
    // Lines after the header: the nickname, padded, then the trust text as the last word.
    const auto headerEnd = result.Output.find(kListHeaderEnd);
    if (headerEnd == std::string::npos)
        return listed;
    std::istringstream lines(result.Output.substr(headerEnd + std::string_view(kListHeaderEnd).size()));
    std::string line;
    while (std::getline(lines, line)) {
        const std::string text = Trimmed(line);
        const auto space = text.find_last_of(" \t");
        if (text.empty() || space == std::string::npos)
            continue;
        listed.push_back({Trimmed(std::string_view(text).substr(0, space)), text.substr(space + 1)});
    }
    return listed;
}

bool TNssDatabases::Contains(const fs::path& folder, const TCertificate& certificate)
{
    return FindByBytes(folder, certificate).has_value();
}

void TNssDatabases::AddAuthority(const TCertificate& authority, const std::string& nickname) const
{
    std::string failures;
    auto fail = [&failures](const fs::path& folder, const std::string& output) {
        if (!failures.empty())
            failures += "\r\n";
        failures += "Could not add the certificate authority to the certificate database \"" + folder.string()
            + "\": " + Trimmed(output);
    };

    // Without a home folder there are no databases of the user; relative paths would land in the
    // working folder.
    if (!m_locations.Home.is_absolute())
        throw ENssDatabases("Could not add the certificate authority to the certificate databases: no home folder.");

    std::error_code error;
    const fs::path oldChromium = m_locations.Home / ".pki/nssdb";
    const fs::path newChromium = m_locations.DataHome / "pki/nssdb";
    // Chromium 146 and later make their database at the new place when neither exists; making it
    // at the old place would hide a new-place database made later.
    if (!fs::is_directory(oldChromium, error) && !fs::is_directory(newChromium, error)) {
        try {
            CreatePrivateFolders(newChromium);
            const TProcessResult created = RunProcess({kCertutil, "-N", "-d", "sql:" + newChromium.string(), "--empty-password"});
            if (!created.Succeeded())
                fail(newChromium, created.Output);
        } catch (const std::exception& failure) {
            fail(newChromium, failure.what());
        }
    }

    const std::string pem = authority.CertificatePem();
    for (const fs::path& folder : Databases()) {
        const std::string database = DatabaseArgument(folder);
        // A newer NSS (Firefox's own) may keep the trust in a form older certutil cannot read, so
        // the certificate's presence is decided by its bytes and its trust set again when it
        // does not read as a trusted server authority.
        if (const auto present = FindByBytes(folder, authority)) {
            if (present->Trust.find('C') == std::string::npos) {
                const TProcessResult trusted
                    = RunProcess({kCertutil, "-M", "-d", database, "-n", present->Nickname, "-t", kAuthorityTrust});
                if (!trusted.Succeeded())
                    fail(folder, trusted.Output);
            }
            continue;
        }
        const TProcessResult added = RunProcess({kCertutil, "-A", "-d", database, "-n", nickname, "-t", kAuthorityTrust}, pem);
        if (!added.Succeeded())
            fail(folder, added.Output);
    }
    if (!failures.empty())
        throw ENssDatabases(failures);
}

} // namespace vlpt
