// Vault creation, loading and renewal over OpenSSL's PKCS#12.
#include "server/CertificateVault.h"

#include "shell/FileWriting.h"
#include "shell/Identity.h"
#include "shell/Owned.h"
#include "shell/Text.h"

#include "BuildSettings.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <system_error>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr const char* kCreatePrefix
    = "Could not create the certificates vault. Try to run the certificates reconfiguration in admin mode. Error:\r\n";
constexpr const char* kCopyFailed = "Could not create the CA certificate copy.";
constexpr const char* kVaultWriteFailed = "Could not create the certificates vault.";
constexpr const char* kOpenFailed
    = "Could not open the certificate vault. Please verify if another process is using it.";
constexpr const char* kReloadFailed = "Could not create the certificate vault";
constexpr auto kRenewalMargin = 15 * 24h;
constexpr auto kVaultMode = fs::perms::owner_read | fs::perms::owner_write;
constexpr auto kCopyMode = kVaultMode | fs::perms::group_read | fs::perms::others_read;

using TPkcs12 = TOwned<PKCS12, PKCS12_free>;

void FreeCertificateStack(STACK_OF(X509) * stack)
{
    sk_X509_pop_free(stack, X509_free);
}
using TCertificateStack = TOwned<STACK_OF(X509), FreeCertificateStack>;

// A step's failure inside CreateVault, carrying the text that follows the common prefix.
class ECreateStep : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string Pkcs12Bytes(const TCertificate& authority, const std::string& password, const std::string& friendlyName)
{
    // OpenSSL 3's defaults: AES-256-CBC with PBKDF2 for key and certificates, a SHA-256 MAC.
    TPkcs12 container(PKCS12_create(password.c_str(), friendlyName.c_str(), authority.PrivateKey(),
                                    authority.Certificate(), nullptr, 0, 0, 0, 0, 0));
    if (!container)
        return {};
    const int length = i2d_PKCS12(container.get(), nullptr);
    if (length <= 0)
        return {};
    std::string bytes(static_cast<std::size_t>(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    if (i2d_PKCS12(container.get(), &out) != length)
        return {};
    return bytes;
}

// The store held by `bytes`, or an empty store when they are not a vault this password opens.
TCertificateStore LoadPkcs12(const std::string& bytes, const std::string& password)
{
    TCertificateStore store;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    TPkcs12 container(d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size())));
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* others = nullptr;
    if (!container || PKCS12_parse(container.get(), password.c_str(), &key, &certificate, &others) != 1) {
        ERR_clear_error();
        return store;
    }
    TCertificateStack otherOwner(others);
    TCertificate authority(certificate, key);
    if (authority.Empty() || !authority.HasPrivateKey()
        || X509_check_private_key(authority.Certificate(), authority.PrivateKey()) != 1) {
        ERR_clear_error();
        return store;
    }
    store.Add(std::move(authority));
    while (otherOwner && sk_X509_num(otherOwner.get()) > 0)
        store.Add(TCertificate(sk_X509_shift(otherOwner.get()), nullptr));
    return store;
}

// The new vault: a private file beside the vault's path, renamed over it once complete, so another
// process opening the vault meanwhile never reads a part of it. Removed when not committed.
class TNewVaultFile {
public:
    explicit TNewVaultFile(const fs::path& vault) : m_vault(vault), m_temporary(vault.string() + ".XXXXXX")
    {
        m_descriptor = TFileDescriptor(::mkstemp(m_temporary.data()));
        if (!m_descriptor || ::fchmod(m_descriptor.Get(), 0600) != 0) {
            const std::string reason = std::strerror(errno);
            Discard();
            throw ECreateStep("Cannot create file \"" + vault.string() + "\". " + reason);
        }
    }
    ~TNewVaultFile() { Discard(); }
    TNewVaultFile(const TNewVaultFile&) = delete;
    TNewVaultFile& operator=(const TNewVaultFile&) = delete;

    // Writes `bytes` and puts the file in the vault's place; false on any failure.
    bool Commit(const std::string& bytes)
    {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t count = ::write(m_descriptor.Get(), bytes.data() + written, bytes.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return false;
            written += static_cast<std::size_t>(count);
        }
        const bool synced = ::fsync(m_descriptor.Get()) == 0;
        // Closed either way; a failing close (a full disk on some file systems) fails it too.
        const bool closed = m_descriptor.Close() == 0;
        if (!synced || !closed || ::rename(m_temporary.c_str(), m_vault.c_str()) != 0)
            return false;
        m_temporary.clear();
        return true;
    }

private:
    void Discard()
    {
        m_descriptor.Close();
        if (!m_temporary.empty() && m_temporary.find("XXXXXX") == std::string::npos)
            ::unlink(m_temporary.c_str());
        m_temporary.clear();
    }

    fs::path m_vault;
    std::string m_temporary;
    TFileDescriptor m_descriptor;
};

// An exclusive advisory lock on the vault's folder: two processes that open a missing or
// unreadable vault at once (a start beside a reinstallation) must not both replace it.
class TVaultLock {
public:
    explicit TVaultLock(const fs::path& vault)
    {
        fs::path folder = vault.parent_path();
        if (folder.empty())
            folder = ".";
        // A folder that cannot be made is reported by the creation that follows.
        try {
            CreatePrivateFolders(folder);
        } catch (const std::exception&) {
        }
        m_descriptor = TFileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (m_descriptor) {
            while (::flock(m_descriptor.Get(), LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }

private:
    // Closing it releases the lock.
    TFileDescriptor m_descriptor;
};

} // namespace

std::string VaultPassword()
{
    const char* overridden = std::getenv("VLPT_VAULT_PASSWORD");
    if (overridden && *overridden)
        return overridden;
    return build::kDefaultVaultPassword;
}

TCertificateVault::TCertificateVault(const TIdentity& identity, TVaultSettings settings, TClock clock)
    : m_identity(identity)
    , m_settings(std::move(settings))
    , m_clock(clock ? std::move(clock) : TClock([] { return std::chrono::system_clock::now(); }))
{
}

fs::path TCertificateVault::AuthorityCopyPath() const
{
    return m_settings.DataFolder / (AsciiLower(m_identity.InternalName) + "_ca.cer");
}

void TCertificateVault::WriteAuthorityCopy(const TCertificate& authority) const
{
    const std::string pem = authority.CertificatePem();
    // A copy that already holds these bytes with our mode is left alone: no write at every start.
    std::error_code error;
    const fs::path path = AuthorityCopyPath();
    const auto status = fs::symlink_status(path, error);
    if (!error && fs::is_regular_file(status) && (status.permissions() & fs::perms::mask) == kCopyMode
        && fs::file_size(path, error) == pem.size() && !error) {
        std::ifstream existing(path, std::ios::binary);
        std::string bytes(pem.size(), '\0');
        if (existing.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && bytes == pem)
            return;
    }
    WriteFileReplacing(path, pem, kCopyMode);
}

void TCertificateVault::DeleteVaultAndCopy() const
{
    std::error_code ignored;
    fs::remove(m_settings.VaultFile, ignored);
    fs::remove(AuthorityCopyPath(), ignored);
}

void TCertificateVault::CreateVault()
{
    const TVaultLock lock(m_settings.VaultFile);
    CreateVaultLocked();
}

void TCertificateVault::CreateVaultLocked()
{
    try {
        const fs::path vaultFolder = m_settings.VaultFile.parent_path();
        if (!vaultFolder.empty())
            CreatePrivateFolders(vaultFolder);
        CreatePrivateFolders(m_settings.DataFolder);

        TNewVaultFile file(m_settings.VaultFile);

        TCertificate authority = CreateAuthority({.Identity = &m_identity, .Now = m_clock()});

        try {
            WriteAuthorityCopy(authority);
        } catch (const std::exception&) {
            throw ECreateStep(kCopyFailed);
        }

        const std::string bytes = Pkcs12Bytes(authority, m_settings.Password, m_identity.ProductName + " CA Root");
        ERR_clear_error();
        if (bytes.empty() || !file.Commit(bytes))
            throw ECreateStep(kVaultWriteFailed);
    } catch (const std::exception& failure) {
        throw EVault(std::string(kCreatePrefix) + failure.what());
    }
}

TCertificateStore TCertificateVault::OpenVault()
{
    m_createdOnLastOpen = false;
    const TVaultLock lock(m_settings.VaultFile);
    return OpenVaultLocked(true);
}

TCertificateStore TCertificateVault::OpenVaultLocked(bool mayRenew)
{
    std::error_code error;
    if (!fs::exists(m_settings.VaultFile, error)) {
        CreateVaultLocked();
        m_createdOnLastOpen = true;
    }

    std::string bytes;
    try {
        bytes = ReadWholeFile(m_settings.VaultFile);
    } catch (const std::system_error&) {
        throw EVault(kOpenFailed);
    }

    TCertificateStore store = LoadPkcs12(bytes, m_settings.Password);
    if (store.Count() == 0) {
        DeleteVaultAndCopy();
        CreateVaultLocked();
        m_createdOnLastOpen = true;
        try {
            store = LoadPkcs12(ReadWholeFile(m_settings.VaultFile), m_settings.Password);
        } catch (const std::system_error&) {
        }
        if (store.Count() == 0)
            throw EVault(kReloadFailed);
    }

    try {
        CreatePrivateFolders(m_settings.DataFolder);
        WriteAuthorityCopy(store.Entry(0));
    } catch (const std::exception&) {
        throw EVault(kCopyFailed);
    }

    const std::time_t renewBefore = std::chrono::system_clock::to_time_t(m_clock() + kRenewalMargin);
    // A new authority always lasts longer than the margin; renewing once is enough even when the
    // clock is odd, so a second renewal is never attempted.
    if (mayRenew && ASN1_TIME_cmp_time_t(X509_get0_notAfter(store.Entry(0).Certificate()), renewBefore) < 0) {
        store = TCertificateStore();
        DeleteVaultAndCopy();
        return OpenVaultLocked(false);
    }
    return store;
}

} // namespace vlpt
