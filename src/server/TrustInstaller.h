// The certificate installation: making browsers and the system trust the vault's authority.
#pragma once

#include "server/Certificate.h"
#include "server/CertificateAuthority.h"
#include "server/NssDatabases.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vlpt {

class IElevation;
class TCertificateVault;
class TEventLog;
struct TIdentity;

// A machine-wide step was given an authority it does not accept.
class ETrustInstallation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every folder the installation reads or writes.
struct TTrustLocations {
    TNssLocations User;
    std::filesystem::path SystemRoot = "/"; // stands for "/" in tests (VLPT_SYSTEM_ROOT)

    // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and VLPT_SYSTEM_ROOT, with their usual defaults.
    static TTrustLocations FromEnvironment();
};

// Main thread only.
//
// The user's own process does the user's part (the vault, the authority copy, the user's NSS
// databases); the machine-wide part (system anchor, Firefox policy) runs as root, either in this
// process when it is root or in a copy started through elevation, which receives the authority
// certificate itself and never reads or writes the user's vault or home folder.
class TTrustInstaller {
public:
    using TClock = std::function<TClockTime()>;

    // The long option that hands the authority (base64 DER) to the elevated copy.
    static constexpr const char* kAuthorityOption = "install-authority";

    // `executable` is the program started elevated; `eventLog` may be null; an empty clock is the
    // system clock. References must outlive the installer.
    TTrustInstaller(const TIdentity& identity, TTrustLocations locations, IElevation& elevation,
                    std::filesystem::path executable, TEventLog* eventLog = nullptr, TClock clock = {});

    // Opens (creating when needed) the vault, adds its authority to the user's NSS databases and
    // has the machine-wide steps done, elevated when not root. Each step also removes what it
    // finds of earlier authorities of ours, so one of them is trusted at a time. A refused
    // elevation leaves only the machine-wide steps undone and is logged, not raised. Throws
    // EVault, ESystemTrustStore, EFirefoxPolicy (as root) and ENssDatabases with their
    // user-facing texts.
    void InstallCertificates(TCertificateVault& vault);

    // The user's part alone: the authority in every NSS database of the user, earlier authorities
    // of ours taken out of them. Throws ENssDatabases.
    void AddAuthorityToUserDatabases(const TCertificate& authority) const;

    // The machine-wide part, as root: the system anchor (the anchors of earlier authorities of
    // ours removed), then the Firefox policy file with the anchor's path instead of theirs.
    // Throws ESystemTrustStore, EFirefoxPolicy.
    void InstallMachineWide(const TCertificate& authority) const;

    // True when `certificate` is an authority this service creates under its identity, this one
    // or an earlier one: a self-signed authority named exactly C=<country>, O=<company>,
    // CN="<product> CA Root - " followed by its 8-character random part. Certificates of anyone
    // else never match, so only these are ever removed.
    bool IsOwnAuthority(const TCertificate& certificate) const;

    // The authority as the elevated copy receives it, and back. AuthorityFromParameter accepts
    // only one self-signed authority certificate; throws ETrustInstallation otherwise.
    static std::string AuthorityParameter(const TCertificate& authority);
    static TCertificate AuthorityFromParameter(std::string_view parameter);

    // The name under which the authority is kept in NSS databases and the anchor file's base name.
    std::string Nickname(const TCertificate& authority) const;
    std::string AnchorBaseName() const;

private:
    const TIdentity& m_identity;
    TTrustLocations m_locations;
    IElevation& m_elevation;
    std::filesystem::path m_executable;
    TEventLog* m_eventLog = nullptr;
    TClock m_clock;
};

} // namespace vlpt
