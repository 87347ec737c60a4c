// The certificate vault: the authority and its key in a password-protected PKCS#12 file.
#pragma once

#include "server/Certificate.h"
#include "server/CertificateAuthority.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace vlpt {

struct TIdentity;

// The failures of opening and creating the vault; the text is the one shown to the user.
class EVault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the vault lives and how it is protected.
struct TVaultSettings {
    std::filesystem::path VaultFile;   // "VaultFileName", else vault.db (see TConfigManager::VaultFilePath)
    std::filesystem::path DataFolder;  // holds the authority copy and "san"
    std::string Password;              // see VaultPassword()
};

// The vault password: VLPT_VAULT_PASSWORD when set and not empty, else the build's default.
std::string VaultPassword();

// Main thread only (the start-up sequence, the installation, "session_certificate" requests).
class TCertificateVault {
public:
    using TClock = std::function<TClockTime()>;

    // `clock` gives "now" for the authority's validity and its renewal; empty means the system clock.
    TCertificateVault(const TIdentity& identity, TVaultSettings settings, TClock clock = {});

    // The vault's contents (entry 0: the authority with its key). Creates the vault when it is
    // missing, replaces it when it cannot be read or its authority ends within 15 days, and
    // rewrites the authority copy. Throws EVault with the user-facing text.
    TCertificateStore OpenVault();

    // Makes a new authority and writes the vault (mode 0600) and the authority copy.
    // Throws EVault with the user-facing text.
    void CreateVault();

    // True when the last OpenVault made a new authority (the vault was missing, unreadable or
    // expiring), so trust in it still has to be installed.
    bool CreatedOnLastOpen() const { return m_createdOnLastOpen; }

    const std::filesystem::path& VaultFile() const { return m_settings.VaultFile; }
    // The data folder + "<lower-case internal name>_ca.cer".
    std::filesystem::path AuthorityCopyPath() const;

private:
    // Both expect the vault folder's lock to be held by the caller.
    TCertificateStore OpenVaultLocked(bool mayRenew);
    void CreateVaultLocked();
    void WriteAuthorityCopy(const TCertificate& authority) const;
    void DeleteVaultAndCopy() const;

    const TIdentity& m_identity;
    TVaultSettings m_settings;
    TClock m_clock;
    bool m_createdOnLastOpen = false;
};

} // namespace vlpt
