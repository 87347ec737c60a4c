// NSS databases through certutil.
#include "server/NssDatabases.h"

#include "server/ChildProcess.h"
#include "shell/FileWriting.h"
#include "shell/Owned.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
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
    TOwned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
        TOwned<X509, X509_free> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate)
            break;
        certificates.push_back(DerOf(certificate.get()));
    }
    ERR_clear_error();
    return certificates;
}

// One nickname of a database and the certificates certutil gives for it: every certificate of the
// nickname's subject (NSS keeps one subject per nickname, and a subject may have several
// certificates and several nicknames).
struct TNicknameGroup {
    TNssDatabases::TListedCertificate Listed;
    std::vector<std::string> Der;
};

std::vector<TNicknameGroup> Inventory(const fs::path& folder)
{
    std::vector<TNicknameGroup> groups;
    for (auto& listed : TNssDatabases::List(folder)) {
        // A nickname of two certificates is listed twice.
        if (std::any_of(groups.begin(), groups.end(),
                        [&](const TNicknameGroup& group) { return group.Listed.Nickname == listed.Nickname; }))
            continue;
        const TProcessResult pem = RunProcess({kCertutil, "-L", "-d", DatabaseArgument(folder), "-n", listed.Nickname, "-a"});
        groups.push_back({std::move(listed), pem.Succeeded() ? PemCertificates(pem.Output) : std::vector<std::string>{}});
    }
    return groups;
}

std::size_t CertificateCount(const std::vector<TNicknameGroup>& inventory)
{
    std::set<std::string> certificates;
    for (const auto& group : inventory)
        certificates.insert(group.Der.begin(), group.Der.end());
    return certificates.size();
}

// The nickname under which the inventory holds exactly the certificate `der`, if it does.
std::optional<TNssDatabases::TListedCertificate> FindByBytes(const std::vector<TNicknameGroup>& inventory,
                                                              const std::string& der)
{
    for (const auto& group : inventory) {
        if (std::find(group.Der.begin(), group.Der.end(), der) != group.Der.end())
            return group.Listed;
    }
    return std::nullopt;
}

// Deletes from `folder` every certificate of ours but `currentDer`; `inventory` is kept up to date.
// certutil deletes by nickname, and when a nickname stands for several certificates it deletes the
// one it chooses. So a nickname is used only when every certificate of its subject is ours, and
// the database is read again after each deletion, until no earlier one is left: a deleted current
// authority is added again afterwards, and nobody else's certificate is ever touched. Returns the
// reason when one is left.
std::string RemoveEarlierAuthorities(const fs::path& folder, const std::string& currentDer,
                                     const TNssDatabases::TOwnAuthority& own, std::vector<TNicknameGroup>& inventory)
{
    std::map<std::string, bool> ownByDer;
    auto isOwn = [&](const std::string& der) {
        auto known = ownByDer.find(der);
        if (known == ownByDer.end()) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
            const TCertificate certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())), nullptr);
            known = ownByDer.emplace(der, !certificate.Empty() && own && own(certificate)).first;
        }
        return known->second;
    };
    auto isEarlier = [&](const std::string& der) { return der != currentDer && isOwn(der); };

    // Each deletion takes one certificate, so this many rounds always suffice.
    for (std::size_t rounds = CertificateCount(inventory); rounds > 0; --rounds) {
        const TNicknameGroup* target = nullptr;
        bool shared = false;
        for (const auto& group : inventory) {
            if (std::none_of(group.Der.begin(), group.Der.end(), isEarlier))
                continue;
            if (std::all_of(group.Der.begin(), group.Der.end(), isOwn)) {
                target = &group;
                break;
            }
            shared = true;
        }
        if (!target)
            return shared ? "its subject is shared with a certificate that is not this program's" : "";
        const std::size_t before = CertificateCount(inventory);
        const TProcessResult deleted
            = RunProcess({kCertutil, "-D", "-d", DatabaseArgument(folder), "-n", target->Listed.Nickname});
        if (!deleted.Succeeded())
            return Trimmed(deleted.Output);
        inventory = Inventory(folder);
        if (CertificateCount(inventory) >= before)
            return "certutil deleted no certificate";
    }
    return "";
}

// The folders of the profiles a profiles.ini in `folder` lists; with `existing` only those that exist.
enum class TProfiles { Listed, Existing };
std::vector<fs::path> FirefoxProfiles(const fs::path& folder, TProfiles which = TProfiles::Existing)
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
            const fs::path profile = (relative ? folder / path : fs::path(path)).lexically_normal();
            std::error_code error;
            if ((which == TProfiles::Listed || fs::is_directory(profile, error)) && profile.is_absolute()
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

struct TBrowserFolder {
    fs::path Folder;
    const char* Browser;
};

// Chromium's database folders: the one before version 146, the one after, the snap's.
std::vector<TBrowserFolder> ChromiumFolders(const TNssLocations& locations)
{
    return {{locations.Home / ".pki/nssdb", "Chromium"},
            {locations.DataHome / "pki/nssdb", "Chromium"},
            {locations.Home / "snap/chromium/current/.pki/nssdb", "Chromium (snap)"}};
}

// The folders that hold a Firefox profiles.ini: classic, XDG, snap, Flatpak.
std::vector<TBrowserFolder> FirefoxFolders(const TNssLocations& locations)
{
    return {{locations.Home / ".mozilla/firefox", "Firefox"},
            {locations.ConfigHome / "mozilla/firefox", "Firefox"},
            {locations.Home / "snap/firefox/common/.mozilla/firefox", "Firefox (snap)"},
            {locations.Home / ".var/app/org.mozilla.firefox/.mozilla/firefox", "Firefox (Flatpak)"}};
}

} // namespace

TNssDatabases::TNssDatabases(TNssLocations locations) : m_locations(std::move(locations)) {}

std::vector<fs::path> TNssDatabases::Databases() const
{
    std::vector<fs::path> databases;
    for (auto& known : KnownDatabases())
        databases.push_back(std::move(known.Folder));
    return databases;
}

std::vector<TNssDatabase> TNssDatabases::KnownDatabases() const
{
    std::vector<TNssDatabase> databases;
    auto add = [&databases](fs::path folder, const char* browser) {
        if (std::none_of(databases.begin(), databases.end(),
                         [&](const TNssDatabase& known) { return known.Folder == folder; }))
            databases.push_back({std::move(folder), browser});
    };
    std::error_code error;
    for (const auto& [folder, browser] : ChromiumFolders(m_locations)) {
        if (fs::is_directory(folder, error))
            add(folder, browser);
    }
    for (const auto& [folder, browser] : FirefoxFolders(m_locations)) {
        for (auto& profile : FirefoxProfiles(folder))
            add(std::move(profile), browser);
    }
    return databases;
}

std::vector<TNssWatchedFolder> TNssDatabases::WatchedFolders() const
{
    const std::vector<std::string> databaseFiles(std::begin(kDatabaseFiles), std::end(kDatabaseFiles));
    std::vector<TNssWatchedFolder> watched;
    for (const auto& chromium : ChromiumFolders(m_locations))
        watched.push_back({chromium.Folder, databaseFiles});
    for (const auto& firefox : FirefoxFolders(m_locations)) {
        watched.push_back({firefox.Folder, {"profiles.ini"}});
        for (auto& profile : FirefoxProfiles(firefox.Folder, TProfiles::Listed))
            watched.push_back({std::move(profile), databaseFiles});
    }
    return watched;
}

bool TNssDatabases::HasDatabase(const fs::path& folder)
{
    std::error_code error;
    return std::any_of(std::begin(kDatabaseFiles), std::end(kDatabaseFiles),
                       [&](const char* file) { return fs::is_regular_file(folder / file, error); });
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
    return FindByBytes(Inventory(folder), DerOf(certificate.Certificate())).has_value();
}

bool TNssDatabases::HoldsAuthority(const fs::path& folder, const TCertificate& authority, const std::string& nickname)
{
    const std::vector<TListedCertificate> listed = List(folder);
    if (std::any_of(listed.begin(), listed.end(), [&](const TListedCertificate& entry) { return entry.Nickname == nickname; }))
        return true;
    std::string commonName;
    if (X509_NAME* subject = authority.Empty() ? nullptr : X509_get_subject_name(authority.Certificate())) {
        char text[256] = {};
        if (X509_NAME_get_text_by_NID(subject, NID_commonName, text, sizeof text) > 0)
            commonName = text;
    }
    if (commonName.empty()
        || std::none_of(listed.begin(), listed.end(), [&](const TListedCertificate& entry) { return entry.Nickname == commonName; }))
        return false;
    const TProcessResult pem = RunProcess({kCertutil, "-L", "-d", DatabaseArgument(folder), "-n", commonName, "-a"});
    if (!pem.Succeeded())
        return false;
    const std::vector<std::string> held = PemCertificates(pem.Output);
    return std::find(held.begin(), held.end(), DerOf(authority.Certificate())) != held.end();
}

bool TNssDatabases::AddAuthorityTo(const fs::path& folder, const TCertificate& authority, const std::string& nickname,
                                   const TOwnAuthority& own)
{
    std::string failures;
    auto report = [&failures](const std::string& text) {
        if (!failures.empty())
            failures += "\r\n";
        failures += text;
    };
    auto fail = [&report, &folder](const std::string& output) {
        report("Could not add the certificate authority to the certificate database \"" + folder.string()
               + "\": " + Trimmed(output));
    };
    const std::string database = DatabaseArgument(folder);
    const std::string der = DerOf(authority.Certificate());
    std::vector<TNicknameGroup> inventory = Inventory(folder);
    const std::size_t before = CertificateCount(inventory);
    // Earlier authorities first: deleting one could take this one with it when they share a
    // subject, and it is then added again below.
    if (const std::string left = RemoveEarlierAuthorities(folder, der, own, inventory); !left.empty())
        report("Could not remove an earlier certificate authority from the certificate database \""
               + folder.string() + "\": " + left);
    bool changed = CertificateCount(inventory) != before;
    // A newer NSS (Firefox's own) may keep the trust in a form older certutil cannot read, so
    // the certificate's presence is decided by its bytes and its trust set again when it
    // does not read as a trusted server authority.
    if (const auto present = FindByBytes(inventory, der)) {
        if (present->Trust.find('C') == std::string::npos) {
            const TProcessResult trusted
                = RunProcess({kCertutil, "-M", "-d", database, "-n", present->Nickname, "-t", kAuthorityTrust});
            if (trusted.Succeeded())
                changed = true;
            else
                fail(trusted.Output);
        }
    } else {
        const TProcessResult added
            = RunProcess({kCertutil, "-A", "-d", database, "-n", nickname, "-t", kAuthorityTrust}, authority.CertificatePem());
        if (added.Succeeded())
            changed = true;
        else
            fail(added.Output);
    }
    if (!failures.empty())
        throw ENssDatabases(failures);
    return changed;
}

void TNssDatabases::AddAuthority(const TCertificate& authority, const std::string& nickname,
                                 const TOwnAuthority& own) const
{
    std::string failures;
    auto report = [&failures](const std::string& text) {
        if (!failures.empty())
            failures += "\r\n";
        failures += text;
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
        std::string reason;
        try {
            CreatePrivateFolders(newChromium);
            const TProcessResult created = RunProcess({kCertutil, "-N", "-d", "sql:" + newChromium.string(), "--empty-password"});
            if (!created.Succeeded())
                reason = created.Output;
        } catch (const std::exception& failure) {
            reason = failure.what();
        }
        if (!reason.empty())
            report("Could not add the certificate authority to the certificate database \"" + newChromium.string()
                   + "\": " + Trimmed(reason));
    }

    for (const fs::path& folder : Databases()) {
        try {
            AddAuthorityTo(folder, authority, nickname, own);
        } catch (const ENssDatabases& failure) {
            report(failure.what());
        }
    }
    if (!failures.empty())
        throw ENssDatabases(failures);
}

} // namespace vlpt
