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

namespace vlpt {

namespace fs = std::filesystem;

namespace {

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

TTrustLocations TTrustLocations::FromEnvironment()
{
    TTrustLocations locations;
    std::string home = Environment("HOME");
    if (home.empty()) {
        // A session without HOME (a bare service manager): the account's own home folder.
        if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
            home = account->pw_dir;
    }
    locations.User.Home = home;
    // Relative XDG folders are not valid and are ignored, as the XDG rules say.
    const fs::path dataHome = Environment("XDG_DATA_HOME");
    locations.User.DataHome = dataHome.is_absolute() ? dataHome : locations.User.Home / ".local/share";
    const fs::path configHome = Environment("XDG_CONFIG_HOME");
    locations.User.ConfigHome = configHome.is_absolute() ? configHome : locations.User.Home / ".config";
    const std::string systemRoot = Environment("VLPT_SYSTEM_ROOT");
    locations.SystemRoot = systemRoot.empty() ? fs::path("/") : fs::path(systemRoot);
    return locations;
}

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

std::string TTrustInstaller::Nickname(const TCertificate& authority) const
{
    return m_identity.ProductName + " Local CA " + FingerprintPrefix(authority);
}

std::string TTrustInstaller::AnchorBaseName() const
{
    return AsciiLower(m_identity.InternalName);
}

void TTrustInstaller::InstallCertificates(TCertificateVault& vault)
{
    const TCertificateStore store = vault.OpenVault();
    const TCertificate& authority = store.Entry(0);

    // The user's databases first: they need no root, so a refused elevation still leaves
    // Chromium and Firefox trusting the authority. Their failure is raised after the rest is done.
    std::optional<ENssDatabases> userFailure;
    try {
        AddAuthorityToUserDatabases(authority);
    } catch (const ENssDatabases& failure) {
        userFailure = failure;
    }

    if (m_elevation.IsAdministrator()) {
        InstallMachineWide(authority);
    } else {
        const std::optional<int> status = m_elevation.RunElevated(
            m_executable, {"-c", std::string("--") + kAuthorityOption + "=" + AuthorityParameter(authority)});
        if (!status) {
            if (m_eventLog)
                m_eventLog->Write(TEventKind::Warning,
                                  "The certificate authority was not added to the system trust store and the Firefox "
                                  "policy: administrator rights were not granted.");
        } else if (*status != 0 && m_eventLog) {
            m_eventLog->Write(TEventKind::Error, "The elevated certificate installation ended with exit code "
                                                     + std::to_string(*status) + ".");
        }
    }
    if (userFailure)
        throw *userFailure;
}

void TTrustInstaller::AddAuthorityToUserDatabases(const TCertificate& authority) const
{
    TNssDatabases(m_locations.User).AddAuthority(authority, Nickname(authority));
}

void TTrustInstaller::InstallMachineWide(const TCertificate& authority) const
{
    const std::optional<fs::path> anchor = TSystemTrustStore(m_locations.SystemRoot).AddAuthority(authority, AnchorBaseName());
    TFirefoxPolicy(m_locations.SystemRoot).EnableEnterpriseRoots(anchor ? anchor->string() : std::string(), m_clock());
}

std::string TTrustInstaller::AuthorityParameter(const TCertificate& authority)
{
    unsigned char* der = nullptr;
    const int length = i2d_X509(authority.Certificate(), &der);
    if (length <= 0)
        throw ETrustInstallation("The certificate authority cannot be encoded.");
    std::string text(static_cast<std::size_t>(4 * ((length + 2) / 3)), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, length);
    OPENSSL_free(der);
    return text;
}

TCertificate TTrustInstaller::AuthorityFromParameter(std::string_view parameter)
{
    const ETrustInstallation invalid("The certificate authority given to install is not valid.");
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
    der.resize(static_cast<std::size_t>(decoded) - padding);

    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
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
