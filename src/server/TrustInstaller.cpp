// Certificate installation on Linux: user databases as the user, anchors and policy as root.
#include "server/TrustInstaller.h"

#include "server/CertificateVault.h"
#include "server/Elevation.h"
#include "server/FirefoxPolicy.h"
#include "server/SystemTrustStore.h"
#include "shell/EventLog.h"
#include "shell/Identity.h"
#include "shell/Text.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one both come back as an empty string, so callers need one test
// for either case.
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The random part of an authority's common name: 8 characters from 0-9, A-Z and a-y.
bool IsAuthoritySuffix(std::string_view text)
{
    constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
    // The length test has to stand beside the character test: an empty text holds no foreign
    // character and would pass the second one alone.
    return text.size() == 8 && text.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// The name entry's value as UTF-8 (it may be a PrintableString or a UTF8String).
std::optional<std::string> EntryText(const X509_NAME_ENTRY* entry)
{
    // ASN1_STRING_to_UTF8 allocates the buffer, which the caller must release with OPENSSL_free;
    // on a negative length there is nothing to release.
    unsigned char* text = nullptr;
    const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(entry));
    if (length < 0)
        return std::nullopt;
    // Built from the reported length rather than as a C string, so a zero byte inside the name
    // stays in the value and makes later comparisons fail instead of cutting the name short.
    std::string value(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
    OPENSSL_free(text);
    return value;
}

} // namespace

// The home folder is settled first because both XDG defaults are built on it.
TTrustLocations TTrustLocations::FromEnvironment()
{
    TTrustLocations locations;
    // HOME wins when it is set and not empty. The account record from getpwuid lives in static
    // storage that a later call may overwrite, so its folder is copied into this string at once.
    std::string home = Environment("HOME");
    if (home.empty()) {
        // A session without HOME (a bare service manager): the account's own home folder.
        if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
            home = account->pw_dir;
    }
    locations.User.Home = home;
    // Relative XDG folders are not valid and are ignored, as the XDG rules say.
    const fs::path dataHome = Environment("XDG_DATA_HOME");
    // An unset variable gives an empty path, which is not absolute, so one test covers unset and
    // relative values. XDG_DATA_HOME=share, for example, gives <home>/.local/share, while
    // /data/share is taken as it is.
    locations.User.DataHome = dataHome.is_absolute() ? dataHome : locations.User.Home / ".local/share";
    const fs::path configHome = Environment("XDG_CONFIG_HOME");
    locations.User.ConfigHome = configHome.is_absolute() ? configHome : locations.User.Home / ".config";
    const std::string systemRoot = Environment("VLPT_SYSTEM_ROOT");
    locations.SystemRoot = systemRoot.empty() ? fs::path("/") : fs::path(systemRoot);
    return locations;
}

// The identity and the elevation are kept by reference, the log as a plain pointer that is tested
// before each use. An empty clock is replaced here, so m_clock can be called without a test.
TTrustInstaller::TTrustInstaller(const TIdentity& identity, TTrustLocations locations, IElevation& elevation,
                                 fs::path executable, TEventLog* eventLog, TClock clock)
    : m_identity(identity)
    , m_locations(std::move(locations))
    , m_elevation(elevation)
    , m_executable(std::move(executable))
    , m_eventLog(eventLog)
    , m_clock(clock ? std::move(clock) : TClock([] { return std::chrono::system_clock::now(); }))
{
}

// The fingerprint digits keep the nicknames of successive authorities apart, although product name
// and wording stay the same.
std::string TTrustInstaller::Nickname(const TCertificate& authority) const
{
    return m_identity.ProductName + " Local CA " + FingerprintPrefix(authority);
}

// One base name serves the system anchors, the copies beside the Firefox policy and the Local
// Network Access policy. Anchors are recognised by it later, so after a change of the internal
// name those written under the old one would no longer match and would stay in place.
std::string TTrustInstaller::AnchorBaseName() const
{
    return AsciiLower(m_identity.InternalName);
}

// The order is user databases, then the machine-wide part, either here or in an elevated copy,
// then the postponed user failure. An exception from InstallMachineWide leaves the method at once,
// and a postponed user failure is then not raised.
void TTrustInstaller::InstallCertificates(TCertificateVault& vault,
                                          const std::optional<std::vector<std::string>>& allowList)
{
    const TCertificateStore store = vault.OpenVault();
    const TCertificate& authority = store.Entry(0);

    // The user's databases first: they need no root, so a refused elevation still leaves
    // Chromium and Firefox trusting the authority. Their failure is raised after the rest is done.
    std::optional<ENssDatabases> userFailure;
    try {
        AddAuthorityToUserDatabases(authority);
    } catch (const ENssDatabases& failure) {
        // Copied, because the exception object is gone once the handler ends and the failure is
        // thrown again at the end of the method.
        userFailure = failure;
    }

    if (allowList)
        TranslateAllowList(*allowList); // says here, in the user's log, which lines stay out
    // The elevated copy gets the certificate itself on its command line, so it does not need to
    // open the vault.
    if (m_elevation.IsAdministrator()) {
        InstallMachineWide(authority, allowList);
    } else {
        std::vector<std::string> parameters{"-c", std::string("--") + kAuthorityOption + "=" + AuthorityParameter(authority)};
        if (allowList) {
            // An empty allow list still yields one argument without sites. The copy can thus tell
            // "nothing is allowed" from "leave the policy alone", for which no such argument is
            // sent.
            const std::vector<std::string> sites = SitesParameters(*allowList);
            parameters.insert(parameters.end(), sites.begin(), sites.end());
        }
        // No value means the elevation did not take place; a number is the exit code of the copy.
        // Neither outcome throws: both are only logged, and only when there is a log.
        const std::optional<int> status = m_elevation.RunElevated(m_executable, parameters);
        if (!status) {
            if (m_eventLog)
                m_eventLog->Write(TEventKind::Warning,
                                  "The certificate authority was not added to the system trust store and the Firefox "
                                  "policy, nor the allowed sites to the browsers' Local Network Access policy: "
                                  "administrator rights were not granted.");
        } else if (*status != 0 && m_eventLog) {
            m_eventLog->Write(TEventKind::Error, "The elevated certificate installation ended with exit code "
                                                     + std::to_string(*status) + ".");
        }
    }
    if (userFailure)
        throw *userFailure;
}

// This test decides what may be removed: it is handed as `own` to the NSS databases and to the
// system trust store. Loosening it would let certificates of others be taken out.
bool TTrustInstaller::IsOwnAuthority(const TCertificate& certificate) const
{
    X509* x509 = certificate.Certificate();
    // X509_check_ca has other non-zero answers, such as 3 for a self-signed version 1 certificate,
    // so the comparison is with exactly 1. X509_check_issued compares names and extensions without
    // checking the signature, which is why X509_verify follows.
    if (!x509 || X509_check_ca(x509) != 1 || X509_check_issued(x509, x509) != X509_V_OK
        || X509_verify(x509, X509_get0_pubkey(x509)) != 1)
        return false;
    // The name exactly as the authority is made: country, company, then the common name.
    const X509_NAME* subject = X509_get_subject_name(x509);
    const int kNids[] = {NID_countryName, NID_organizationName, NID_commonName};
    // The count is compared first, so a name with an additional entry is turned away and the
    // indexes used below all exist.
    if (X509_NAME_entry_count(subject) != static_cast<int>(std::size(kNids)))
        return false;
    std::string values[std::size(kNids)];
    for (std::size_t i = 0; i < std::size(kNids); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, static_cast<int>(i));
        std::optional<std::string> value = EntryText(entry);
        // Position matters: the same three entries in another order do not match.
        if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != kNids[i] || !value)
            return false;
        values[i] = std::move(*value);
    }
    const std::string commonNameStart = m_identity.ProductName + " CA Root - ";
    if (values[0] != m_identity.CompanyCountry || values[1] != m_identity.CompanyName
        || !values[2].starts_with(commonNameStart))
        return false;
    // The prefix was checked above, so the substring starts within the name. With the remainder
    // "A1b2C3d4" the certificate matches; with "A1b2C3d" it is one character short and does not.
    return IsAuthoritySuffix(std::string_view(values[2]).substr(commonNameStart.size()));
}

void TTrustInstaller::AddAuthorityToUserDatabases(const TCertificate& authority) const
{
    const auto own = [this](const TCertificate& found) { return IsOwnAuthority(found); };
    TNssDatabases(m_locations.User).AddAuthority(authority, Nickname(authority), own);
}

// The system anchor comes first because the Firefox policy needs its path and must see which
// earlier anchors are gone. If AddAuthority throws, neither policy is written in this run.
std::vector<std::string> TTrustInstaller::InstallMachineWide(const TCertificate& authority,
                                                             const std::optional<std::vector<std::string>>& allowList) const
{
    std::vector<std::string> warnings;
    const TSystemTrustStore store(m_locations.SystemRoot);
    const std::string baseName = AnchorBaseName();
    const auto own = [this](const TCertificate& found) { return IsOwnAuthority(found); };
    const std::optional<TAnchorInstallation> installed = store.AddAuthority(authority, baseName, own);
    if (installed && m_eventLog) {
        for (const fs::path& removed : installed->Removed)
            m_eventLog->Write(TEventKind::Information,
                              "The trust anchor of an earlier certificate authority was removed: " + removed.string());
    }
    // The policy drops every entry for an anchor of ours that is gone: these, and those of a run
    // that removed its anchors but could not write the policy.
    const fs::path anchor = installed ? installed->Anchor : fs::path();
    // Decided by the entry's name and by what is on disk, not by the list of anchors just removed.
    // Without an anchor folder no entry counts as withdrawn. The lambda captures locals by
    // reference and is valid only while this method runs.
    const auto withdrawn = [&](const std::string& entry) {
        return installed && store.IsWithdrawnAnchor(entry, baseName, anchor);
    };
    if (!installed) {
        std::string folders;
        for (const std::string& folder : TSystemTrustStore::AnchorFolders())
            folders += (folders.empty() ? "" : ", ") + folder;
        // A missing trust store is a warning and not an error, so the Firefox policy is still
        // written below, with an empty anchor path.
        warnings.push_back("No system trust store was found (none of " + folders
                           + "): the certificate authority was not added to it.");
        if (m_eventLog)
            m_eventLog->Write(TEventKind::Warning, warnings.back());
    }
    // Where Firefox cannot read the anchor (there is none, or Firefox is sandboxed), the policy
    // installs a copy kept beside the policy file.
    const std::string copyExtension = ".pem";
    // The copy has its own fixed extension, independent of the anchor's: on Debian the anchor ends
    // in ".crt" and the copy in ".pem". Testing copies with the anchor's extension would miss them
    // there.
    const auto isCopy = [&](const std::string& name) { return TSystemTrustStore::IsAnchorName(name, baseName, copyExtension); };
    TFirefoxPolicy(m_locations.SystemRoot)
        .InstallAuthority(authority.CertificatePem(), baseName + "-" + FingerprintPrefix(authority) + copyExtension, isCopy,
                          anchor, withdrawn, m_clock());
    // An empty list is passed on as well; only an absent one leaves the policy untouched.
    if (allowList)
        WriteLocalNetworkAccess(*allowList);
    return warnings;
}

TLocalNetworkAccessPolicy TTrustInstaller::LocalNetworkAccess() const
{
    return TLocalNetworkAccessPolicy(m_locations.SystemRoot, AnchorBaseName());
}

bool TTrustInstaller::CanInstallMachineWide() const
{
    return m_elevation.IsAdministrator() || m_elevation.CanElevate();
}

// Translates and logs. WriteLocalNetworkAccess calls the policy's Translate directly instead, so a
// line left out is reported once and not again when the policy is written.
TLocalNetworkAccessSites TTrustInstaller::TranslateAllowList(const std::vector<std::string>& allowList) const
{
    TLocalNetworkAccessSites sites = TLocalNetworkAccessPolicy::Translate(allowList);
    if (m_eventLog) {
        for (const std::string& line : sites.LeftOut)
            m_eventLog->Write(TEventKind::Warning, "The allow-list line \"" + line
                                  + "\" cannot be expressed in the browsers' Local Network Access policy and is "
                                    "left out of it.");
    }
    return sites;
}

TLocalNetworkAccessUpdate TTrustInstaller::UpdateLocalNetworkAccess(const std::vector<std::string>& allowList)
{
    using TResult = TLocalNetworkAccessUpdate::TResult;
    const TLocalNetworkAccessSites sites = TranslateAllowList(allowList);
    TLocalNetworkAccessUpdate update;
    // Filled in before the state is looked at, so every outcome below carries the pattern count
    // and the lines left out.
    update.Patterns = sites.Patterns.size();
    update.LeftOut = sites.LeftOut;
    // The state is read before any elevation, so the user is not asked for rights when there is no
    // browser or nothing to change.
    switch (LocalNetworkAccess().State(sites.Patterns)) {
    case TLocalNetworkAccessState::NoBrowser:
        update.Result = TResult::NoBrowser;
        return update;
    case TLocalNetworkAccessState::InPlace:
        update.Result = TResult::InStep;
        return update;
    case TLocalNetworkAccessState::Missing:
    case TLocalNetworkAccessState::OutOfStep:
        break;
    }
    // Being root is tested before CanElevate: a root process writes directly and needs no means of
    // elevation.
    if (m_elevation.IsAdministrator()) {
        WriteLocalNetworkAccess(allowList);
        update.Result = TResult::Written;
        return update;
    }
    if (!m_elevation.CanElevate()) {
        update.Result = TResult::NotPossible;
        return update;
    }
    // This option takes the place of the authority option, so the copy is asked for the policy
    // alone and receives no certificate. The sites follow in the same form as for a full
    // installation.
    std::vector<std::string> parameters{std::string("--") + kPolicyOption};
    const std::vector<std::string> handed = SitesParameters(allowList);
    parameters.insert(parameters.end(), handed.begin(), handed.end());
    const std::optional<int> status = m_elevation.RunElevated(m_executable, parameters);
    if (!status) {
        update.Result = TResult::Refused;
        if (m_eventLog)
            m_eventLog->Write(TEventKind::Warning, "The browsers' Local Network Access policy was not updated: "
                                                   "administrator rights were not granted.");
    } else if (*status != 0) {
        update.Result = TResult::Failed;
        // Set only for a copy that ran and failed; with the other results it keeps its initial 0.
        update.ExitStatus = *status;
        if (m_eventLog)
            m_eventLog->Write(TEventKind::Error, "The elevated update of the Local Network Access policy ended with "
                                                 "exit code " + std::to_string(*status) + ".");
    } else {
        update.Result = TResult::Written;
    }
    return update;
}

std::vector<fs::path> TTrustInstaller::WriteLocalNetworkAccess(const std::vector<std::string>& allowList) const
{
    const std::vector<fs::path> changed = LocalNetworkAccess().Write(TLocalNetworkAccessPolicy::Translate(allowList).Patterns);
    if (m_eventLog) {
        for (const fs::path& file : changed)
            m_eventLog->Write(TEventKind::Information, "The Local Network Access policy was set: " + file.string());
    }
    return changed;
}

// Lines keep the order of their first appearance and are compared in lower case. If the policy
// expresses them all, "A.example", "b.example" and "a.example" become the single argument
// "--local-network-sites=a.example,b.example".
std::vector<std::string> TTrustInstaller::SitesParameters(const std::vector<std::string>& allowList)
{
    // Well below the kernel's limit for one argument (128 KiB).
    constexpr std::size_t kMaxArgument = 32 * 1024;
    const std::string option = std::string("--") + kSitesOption + "=";
    // Starts with the bare option, so the result is never empty. An argument longer than the
    // option already holds a site, which is what the size comparisons below test.
    std::vector<std::string> parameters{option};
    std::vector<std::string> handed;
    for (const std::string& line : allowList) {
        // Only lines the policy expresses: they hold no comma and nothing the shell or pkexec reads.
        if (TLocalNetworkAccessPolicy::Patterns(line).empty())
            continue;
        const std::string site = AsciiLower(line);
        if (std::find(handed.begin(), handed.end(), site) != handed.end())
            continue;
        handed.push_back(site);
        // The 1 counts the comma. An argument of 32760 characters and a site of 10 would make
        // 32771, above 32768, so the site opens a new argument. The first condition keeps a site
        // that is too long by itself from leaving an empty argument behind.
        if (parameters.back().size() > option.size() && parameters.back().size() + 1 + site.size() > kMaxArgument)
            parameters.push_back(option);
        if (parameters.back().size() > option.size())
            parameters.back() += ",";
        parameters.back() += site;
    }
    return parameters;
}

// The reverse of SitesParameters: sites from repeated arguments are joined in order into one list,
// and other arguments are skipped.
std::optional<std::vector<std::string>> TTrustInstaller::SitesFromArguments(const std::vector<std::string>& arguments)
{
    const std::string option = std::string("--") + kSitesOption + "=";
    std::optional<std::vector<std::string>> sites;
    for (const std::string& argument : arguments) {
        if (!argument.starts_with(option))
            continue;
        // Created on the first matching argument even when its value is empty, which keeps an
        // empty list distinct from none.
        if (!sites)
            sites.emplace();
        std::string_view value = std::string_view(argument).substr(option.size());
        // Takes one site per round and drops empty pieces: "a,,b," gives "a" and "b". Without a
        // comma npos makes substr take the whole rest, and the value is then emptied to end the
        // loop.
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            const std::string_view site = value.substr(0, comma);
            if (!site.empty())
                sites->emplace_back(site);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return sites;
}

std::string TTrustInstaller::AuthorityParameter(const TCertificate& authority)
{
    // With a null pointer i2d_X509 allocates the buffer itself, to be released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_X509(authority.Certificate(), &der);
    if (length <= 0)
        throw ETrustInstallation("The certificate authority cannot be encoded.");
    // Base64 turns each started group of 3 bytes into 4 characters: 1000 bytes make 334 groups and
    // 1336 characters. EVP_EncodeBlock also writes a closing zero, which falls on the string's own
    // terminator.
    std::string text(static_cast<std::size_t>(4 * ((length + 2) / 3)), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, length);
    OPENSSL_free(der);
    return text;
}

// The counterpart of AuthorityParameter. The text arrives on a command line, so its form is
// checked before decoding and the certificate after it.
TCertificate TTrustInstaller::AuthorityFromParameter(std::string_view parameter)
{
    const ETrustInstallation invalid("The certificate authority given to install is not valid.");
    // These limits also carry the code below: at least 4 characters make the look at the last two
    // valid, and at most 65536 let the size fit an int.
    if (parameter.empty() || parameter.size() % 4 != 0 || parameter.size() > 64 * 1024)
        throw invalid;
    std::string der(parameter.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                        reinterpret_cast<const unsigned char*>(parameter.data()),
                                        static_cast<int>(parameter.size()));
    if (decoded < 0)
        throw invalid;
    // EVP_DecodeBlock counts the padding as zero bytes.
    const std::size_t padding = static_cast<std::size_t>(std::count(parameter.end() - 2, parameter.end(), '='));
    // A certificate of 1000 bytes arrives as 1336 characters ending in "==". They decode to 1002
    // bytes, and taking off the 2 restores 1000. Left in, the zero bytes would fail the test for
    // trailing data below.
    der.resize(static_cast<std::size_t>(decoded) - padding);

    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 moves `in` past what it has read. Comparing it with the end of the data afterwards
    // shows whether anything follows the certificate.
    X509* certificate = d2i_X509(nullptr, &in, static_cast<long>(der.size()));
    TCertificate result(certificate, nullptr);
    // Exactly one certificate, an authority, issued by itself with a signature its key verifies.
    if (!certificate || in != reinterpret_cast<const unsigned char*>(der.data()) + der.size()
        || X509_check_ca(certificate) != 1 || X509_check_issued(certificate, certificate) != X509_V_OK
        || X509_verify(certificate, X509_get0_pubkey(certificate)) != 1)
        throw invalid;
    return result;
}

} // namespace vlpt
