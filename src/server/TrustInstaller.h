// The certificate installation: making browsers and the system trust the vault's authority.
#pragma once

#include "server/Certificate.h"
#include "server/CertificateAuthority.h"
#include "server/LocalNetworkAccessPolicy.h"
#include "server/NssDatabases.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// How bringing the browsers' Local Network Access policy in step with the allow list went.
struct TLocalNetworkAccessUpdate {
    enum class TResult {
        NoBrowser,   // neither Chromium nor Google Chrome is installed: nothing to write
        InStep,      // the policy files already held the allow list's patterns
        Written,     // written (or removed), in this process as root or by the elevated copy
        NotPossible, // no root and no pkexec to ask for it
        Refused,     // the elevation was refused or dismissed
        Failed,      // the elevated copy failed; ExitStatus says how
    };
    TResult Result = TResult::NoBrowser;
    std::size_t Patterns = 0;          // the patterns the policy holds when it is in place
    std::vector<std::string> LeftOut;  // allow-list lines no pattern expresses
    int ExitStatus = 0;
};

// Main thread only.
//
// The user's own process does the user's part (the vault, the authority copy, the user's NSS
// databases); the machine-wide part (system anchor, Firefox policy, the browsers' Local Network
// Access policy) runs as root, either in this process when it is root or in a copy started
// through elevation, which receives the authority certificate and the allowed sites themselves
// and never reads or writes the user's vault, site lists or home folder.
class TTrustInstaller {
public:
    using TClock = std::function<TClockTime()>;

    // The long option that hands the authority (base64 DER) to the elevated copy.
    static constexpr const char* kAuthorityOption = "install-authority";
    // The long option that hands the allow list's sites to the elevated copy (repeated when long).
    static constexpr const char* kSitesOption = "local-network-sites";
    // The option of the elevated copy that writes only the Local Network Access policy.
    static constexpr const char* kPolicyOption = "update-local-network-access";

    // `executable` is the program started elevated; `eventLog` may be null; an empty clock is the
    // system clock. References must outlive the installer.
    TTrustInstaller(const TIdentity& identity, TTrustLocations locations, IElevation& elevation,
                    std::filesystem::path executable, TEventLog* eventLog = nullptr, TClock clock = {});

    // Opens (creating when needed) the vault, adds its authority to the user's NSS databases and
    // has the machine-wide steps done, elevated when not root. Each step also removes what it
    // finds of earlier authorities of ours, so one of them is trusted at a time. With `allowList`
    // the machine-wide steps also write the Local Network Access policy for it (its lines that
    // no pattern expresses are logged); without, the policy is left as it is. A refused
    // elevation leaves only the machine-wide steps undone and is logged, not raised. Throws
    // EVault, ESystemTrustStore, EFirefoxPolicy, ELocalNetworkAccessPolicy (as root) and
    // ENssDatabases with their user-facing texts.
    void InstallCertificates(TCertificateVault& vault,
                             const std::optional<std::vector<std::string>>& allowList = std::nullopt);

    // The user's part alone: the authority in every NSS database of the user, earlier authorities
    // of ours taken out of them. Throws ENssDatabases.
    void AddAuthorityToUserDatabases(const TCertificate& authority) const;

    // The machine-wide part, as root: the system anchor (the anchors of earlier authorities of
    // ours removed), then the Firefox policy file with the anchor's path instead of theirs, then,
    // with `allowList`, the Local Network Access policy. Firefox is given a copy of the authority
    // beside its policy file where it cannot read the anchor (no known trust store, or a
    // sandboxed build). Returns the warnings also written to the event log (no known trust
    // store). Throws ESystemTrustStore, EFirefoxPolicy, ELocalNetworkAccessPolicy.
    std::vector<std::string> InstallMachineWide(const TCertificate& authority,
                                                const std::optional<std::vector<std::string>>& allowList = std::nullopt) const;

    // The browsers' policy files under the system root.
    TLocalNetworkAccessPolicy LocalNetworkAccess() const;

    // Whether machine-wide steps can be done at all: as root, or with pkexec to ask for it.
    bool CanInstallMachineWide() const;

    // Brings the Local Network Access policy in step with `allowList`: nothing when no browser
    // is installed or the files already agree; else written in this process as root, or by a
    // copy started elevated with kPolicyOption (the user is asked; never silently). Lines no
    // pattern expresses are left out and logged. A refused elevation or a failed copy is logged
    // and reported in the result. Throws ELocalNetworkAccessPolicy (as root).
    TLocalNetworkAccessUpdate UpdateLocalNetworkAccess(const std::vector<std::string>& allowList);

    // As root: writes the policy for `allowList` (removes it when nothing is allowed). Returns
    // the files written or removed. Throws ELocalNetworkAccessPolicy.
    std::vector<std::filesystem::path> WriteLocalNetworkAccess(const std::vector<std::string>& allowList) const;

    // The allow list as the elevated copy receives it: its lines that the policy expresses, in
    // lower case, comma-separated in "--<kSitesOption>=..." arguments (at least one, so an empty
    // list is handed over too), and back from every such argument; empty when there is none.
    static std::vector<std::string> SitesParameters(const std::vector<std::string>& allowList);
    static std::optional<std::vector<std::string>> SitesFromArguments(const std::vector<std::string>& arguments);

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
    // The policy's patterns for `allowList`; the lines left out are logged.
    TLocalNetworkAccessSites TranslateAllowList(const std::vector<std::string>& allowList) const;

    const TIdentity& m_identity;
    TTrustLocations m_locations;
    IElevation& m_elevation;
    std::filesystem::path m_executable;
    TEventLog* m_eventLog = nullptr;
    TClock m_clock;
};

} // namespace vlpt
