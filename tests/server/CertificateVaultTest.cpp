// The vault: creation, reopening, replacement of unreadable and expiring authorities, passwords, messages.
#include "server/CertificateVault.h"

#include "shell/FileWriting.h"
#include "shell/Identity.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace vlpt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs TCertificateVault against real files under the temporary folder, with the clock passed in
// so that expiry can be tested without waiting. The suite makes one template vault up front; tests
// that need an existing vault copy it into their own folder instead of generating another
// authority. Results are checked from outside the class: ReadPkcs12 and Der go through OpenSSL, so
// the store returned by OpenVault can be compared byte for byte with what lies on disk. Tests that
// need another password or path change the settings first and build the vault from them
// afterwards.
constexpr const char* kDefaultPassword = "Qm4!zR8#hN2@wL6$jD9^vB3&xK7*pS5%";
// Expected in front of failures met while a vault is being made. A vault that exists but cannot be
// read is reported without it, as the last check of FailureMessages shows.
constexpr const char* kCreatePrefix
    = "Could not create the certificates vault. Try to run the certificates reconfiguration in admin mode. Error:\r\n";

// Encodes the whole signed certificate, so equal strings mean the same certificate and not merely
// the same subject. The private key is not part of the encoding and has to be compared separately.
std::string Der(const TCertificate& certificate)
{
    // Starting from null makes i2d_X509 allocate the buffer itself. The bytes are copied into the
    // string before OPENSSL_free releases them.
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(certificate.Certificate(), &bytes);
    std::string der(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The certificate and key a PKCS#12 file holds for `password`, read with OpenSSL directly.
std::optional<TCertificate> ReadPkcs12(const fs::path& file, const std::string& password)
{
    const std::string bytes = ReadWholeFile(file);
    // d2i_PKCS12 moves the pointer it is given past the data it has read, so it gets this separate
    // variable rather than the string's own pointer.
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* container = d2i_PKCS12(nullptr, &in, static_cast<long>(bytes.size()));
    if (!container)
        return std::nullopt;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    // PKCS12_parse checks the container's integrity code with the password, so a wrong password
    // ends here with a result other than 1. The tests rely on that when they expect an empty
    // optional for a password that no longer fits.
    const int parsed = PKCS12_parse(container, password.c_str(), &key, &certificate, nullptr);
    // Freed before the result is looked at, so both ways out release it. The parsed key and
    // certificate are objects of their own and outlive the container.
    PKCS12_free(container);
    if (parsed != 1)
        return std::nullopt;
    return TCertificate(certificate, key);
}

// The mask keeps the set-user-ID, set-group-ID and sticky bits beside the nine access bits, so
// comparing with an exact mode also fails when one of those is set.
fs::perms Mode(const fs::path& path)
{
    return fs::status(path).permissions() & fs::perms::mask;
}

// Changes one environment variable for the length of a scope and puts the earlier state back in
// the destructor. A null value removes the variable, while an empty string leaves it set but
// empty; the password test needs both.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied before setenv or unsetenv runs, because either may invalidate
        // the pointer getenv returned.
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentVariable()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* m_name;
    // Empty when the variable did not exist, which makes the destructor remove it again. A
    // variable that existed with an empty value is still restored as set.
    std::optional<std::string> m_old;
};

// Gives each test a fresh folder and settings pointing into it, while the template vault is static
// and shared by the suite. The process id in the folder names keeps test processes running side by
// side apart.
class CertificateVault : public testing::Test {
protected:
    // One vault made once: its authority was created at s_created and ends 390 days later.
    static void SetUpTestSuite()
    {
        // Taken once and kept, since the expiry tests count their days from exactly the instant
        // the template's authority was given.
        s_created = std::chrono::system_clock::now();
        s_template = fs::temp_directory_path() / ("vlpt-vault-template-" + std::to_string(getpid()));
        fs::remove_all(s_template);
        TCertificateVault vault(Identity(), {s_template / "vault.db", s_template / "data", kDefaultPassword},
                                [] { return s_created; });
        vault.CreateVault();
    }
    static void TearDownTestSuite() { fs::remove_all(s_template); }

    void SetUp() override
    {
        m_folder = fs::temp_directory_path() / ("vlpt-vault-test-" + std::to_string(getpid()));
        fs::remove_all(m_folder);
        // Only the vault file's folder is made here. The data folder is left for the vault to
        // create, so that the first test can check the mode it receives.
        fs::create_directories(m_folder / "install");
        m_settings = {m_folder / "install" / "vault.db", m_folder / "data", kDefaultPassword};
    }
    void TearDown() override { fs::remove_all(m_folder); }

    // Puts the suite's vault where this test's vault is expected.
    void UseTemplateVault() const { fs::copy_file(s_template / "vault.db", m_settings.VaultFile); }
    // Reads the template file and not this test's vault, so it stays the reference after a test
    // has had its own vault replaced.
    static TCertificate TemplateAuthority() { return *ReadPkcs12(s_template / "vault.db", kDefaultPassword); }

    // The clock is frozen: the lambda holds its own copy of `now` and returns the same instant
    // however often the vault asks.
    TCertificateVault MakeVault(TClockTime now) const
    {
        return TCertificateVault(Identity(), m_settings, [now] { return now; });
    }
    std::string CopyText() const { return ReadWholeFile(m_settings.DataFolder / "vlpt_ca.cer"); }

    static inline TClockTime s_created;
    static inline fs::path s_template;
    fs::path m_folder;
    TVaultSettings m_settings;
};

TEST_F(CertificateVault, FirstOpeningCreatesVaultAndCopyThenReusesThem)
{
    TCertificateVault vault(Identity(), m_settings);
    EXPECT_EQ(vault.AuthorityCopyPath(), m_settings.DataFolder / "vlpt_ca.cer");
    const TCertificateStore first = vault.OpenVault();
    EXPECT_TRUE(vault.CreatedOnLastOpen());
    ASSERT_EQ(first.Count(), 1u);
    ASSERT_TRUE(first.Entry(0).HasPrivateKey());
    // The vault holds the authority's private key, so only its owner may read or write it.
    EXPECT_EQ(Mode(m_settings.VaultFile), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Mode(m_settings.DataFolder), fs::perms::owner_all);
    EXPECT_EQ(CopyText(), first.Entry(0).CertificatePem());
    // The copy is the certificate alone; the private key must not leave the vault with it.
    EXPECT_EQ(CopyText().find("PRIVATE KEY"), std::string::npos);

    // The copy is rewritten at every opening, even when it was removed or changed meanwhile.
    fs::remove(vault.AuthorityCopyPath());
    const TCertificateStore second = vault.OpenVault();
    EXPECT_FALSE(vault.CreatedOnLastOpen());
    // The same bytes show that the second opening read the stored authority rather than making a
    // similar one.
    EXPECT_EQ(Der(second.Entry(0)), Der(first.Entry(0)));
    EXPECT_EQ(CopyText(), first.Entry(0).CertificatePem());
    std::ofstream(vault.AuthorityCopyPath()) << "changed";
    vault.OpenVault();
    EXPECT_EQ(CopyText(), first.Entry(0).CertificatePem());

    // The vault is a standard PKCS#12 file: the openssl tool reads it with the password, no legacy provider.
    const std::string command = "openssl pkcs12 -in '" + m_settings.VaultFile.string() + "' -nokeys -passin 'pass:"
        + kDefaultPassword + "' 2>/dev/null | openssl x509 -noout -fingerprint -sha256 > '"
        + (m_folder / "fingerprint").string() + "'";
    // The shell reports the status of the pipeline's last command. That is enough here, because
    // `openssl x509` fails when the first command hands it no certificate.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(ReadWholeFile(m_folder / "fingerprint").find("Fingerprint="), std::string::npos);
}

TEST_F(CertificateVault, GarbageVaultIsReplacedAndCopyRewritten)
{
    // Opening an output stream does not create missing folders, so the data folder must exist
    // before the old copy can be planted.
    fs::create_directories(m_settings.DataFolder);
    std::ofstream(m_settings.VaultFile) << "not a PKCS#12 file";
    std::ofstream(m_settings.DataFolder / "vlpt_ca.cer") << "old copy";
    TCertificateVault vault = MakeVault(s_created);
    const TCertificateStore store = vault.OpenVault();
    EXPECT_TRUE(vault.CreatedOnLastOpen());
    ASSERT_EQ(store.Count(), 1u);
    EXPECT_EQ(CopyText(), store.Entry(0).CertificatePem());
    const std::optional<TCertificate> written = ReadPkcs12(m_settings.VaultFile, kDefaultPassword);
    ASSERT_TRUE(written);
    // What the caller received and what was stored must be one authority; otherwise the next
    // opening would return a different one.
    EXPECT_EQ(Der(*written), Der(store.Entry(0)));
    EXPECT_EQ(Mode(m_settings.VaultFile), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CertificateVault, VaultOfAnotherPasswordIsReplaced)
{
    UseTemplateVault();
    m_settings.Password = "another password";
    TCertificateVault vault = MakeVault(s_created);
    const TCertificateStore store = vault.OpenVault();
    EXPECT_TRUE(vault.CreatedOnLastOpen());
    // A password that does not fit leads to a new authority, not to an error, and the new vault is
    // locked with the password now in the settings.
    EXPECT_NE(Der(store.Entry(0)), Der(TemplateAuthority()));
    EXPECT_TRUE(ReadPkcs12(m_settings.VaultFile, "another password"));
    EXPECT_FALSE(ReadPkcs12(m_settings.VaultFile, kDefaultPassword));
}

// The authority ends 390 days after s_created; it is replaced when it ends within 15 days.
TEST_F(CertificateVault, AuthorityEndingWithinFifteenDaysIsReplaced)
{
    const struct {
        const char* Name;
        std::chrono::hours EndsIn;
        bool Replaced;
    } kCases[] = {
        {"ends in 14 days", 14 * 24h, true},
        {"ends in 16 days", 16 * 24h, false},
        {"ends in 200 days", 200 * 24h, false},
        {"already ended", -24h, true},
    };
    for (const auto& testCase : kCases) {
        SCOPED_TRACE(testCase.Name);
        // The previous round left a vault at this path, and copy_file throws when its target
        // exists.
        fs::remove(m_settings.VaultFile);
        UseTemplateVault();
        // Sets the clock so that the template's authority has EndsIn left: 14 days gives s_created
        // + 376 days, and -24h gives s_created + 391 days, one day past the end.
        const TClockTime now = s_created + 390 * 24h - testCase.EndsIn;
        TCertificateVault vault = MakeVault(now);
        const TCertificateStore store = vault.OpenVault();
        EXPECT_EQ(vault.CreatedOnLastOpen(), testCase.Replaced);
        EXPECT_EQ(Der(store.Entry(0)) != Der(TemplateAuthority()), testCase.Replaced);
        EXPECT_EQ(CopyText(), store.Entry(0).CertificatePem());
        const std::optional<TCertificate> written = ReadPkcs12(m_settings.VaultFile, kDefaultPassword);
        ASSERT_TRUE(written);
        EXPECT_EQ(Der(*written), Der(store.Entry(0)));
        // ASN1_TIME_cmp_time_t returns 1 when the certificate's end is the later one; 389 days
        // leaves a day of margin below the 390-day life. In the 14-day case the limit is day 376 +
        // 389 = 765, which an authority dated from s_created, ending on day 390, would miss.
        if (testCase.Replaced) {
            // The new authority starts from the clock that replaced it.
            EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(store.Entry(0).Certificate()),
                                           std::chrono::system_clock::to_time_t(now + 389 * 24h)),
                      1);
        }
    }
}

TEST_F(CertificateVault, PasswordSettingDefaultsToTheBuildValueAndIsOverridable)
{
    {
        EnvironmentVariable unset("VLPT_VAULT_PASSWORD", nullptr);
        EXPECT_EQ(VaultPassword(), kDefaultPassword);
    }
    {
        // An empty value counts as no setting, so it cannot produce a vault with an empty
        // password.
        EnvironmentVariable empty("VLPT_VAULT_PASSWORD", "");
        EXPECT_EQ(VaultPassword(), kDefaultPassword);
    }
    // Stays in force to the end of the test, unlike the two above, whose blocks restore the
    // environment before the next one starts.
    EnvironmentVariable overridden("VLPT_VAULT_PASSWORD", "s3cret-for-this-machine");
    EXPECT_EQ(VaultPassword(), "s3cret-for-this-machine");

    // A vault written with the overridden setting opens with it and only with it.
    m_settings.Password = VaultPassword();
    TCertificateVault vault(Identity(), m_settings);
    const TCertificateStore store = vault.OpenVault();
    EXPECT_TRUE(ReadPkcs12(m_settings.VaultFile, "s3cret-for-this-machine"));
    EXPECT_FALSE(ReadPkcs12(m_settings.VaultFile, kDefaultPassword));
    // CreatedOnLastOpen speaks of the latest opening only: the first one made the vault, this one
    // must find it.
    vault.OpenVault();
    EXPECT_FALSE(vault.CreatedOnLastOpen());
}

TEST_F(CertificateVault, OpensTheDefaultPasswordVault)
{
    UseTemplateVault();
    TCertificateVault vault = MakeVault(s_created);
    const TCertificateStore store = vault.OpenVault();
    EXPECT_FALSE(vault.CreatedOnLastOpen());
    EXPECT_EQ(Der(store.Entry(0)), Der(TemplateAuthority()));
    // Der covers the certificate only, so the key is compared here. EVP_PKEY_eq can also return
    // negative values, hence the check for exactly 1.
    EXPECT_EQ(EVP_PKEY_eq(store.Entry(0).PrivateKey(), TemplateAuthority().PrivateKey()), 1);
}

// A start beside a reinstallation: both open the missing vault at once and must end up with one
// and the same authority, never replacing the vault the other is still making.
TEST_F(CertificateVault, ConcurrentOpeningsOfAMissingVaultShareOneAuthority)
{
    std::string first;
    std::string second;
    // Each side builds its own TCertificateVault, so agreement cannot come from state held in one
    // shared object. Each thread writes only its own string, and both are read after the join.
    std::thread other([&] { second = Der(TCertificateVault(Identity(), m_settings).OpenVault().Entry(0)); });
    first = Der(TCertificateVault(Identity(), m_settings).OpenVault().Entry(0));
    other.join();
    EXPECT_EQ(first, second);
    const std::optional<TCertificate> written = ReadPkcs12(m_settings.VaultFile, kDefaultPassword);
    ASSERT_TRUE(written);
    EXPECT_EQ(Der(*written), first);
    EXPECT_EQ(CopyText(), written->CertificatePem());
}

// Only EVault is turned into text; another exception type escapes and fails the test. The fallback
// text matches none of the expected messages, so an action that succeeds shows up as a mismatch.
std::string MessageOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const EVault& failure) {
        return failure.what();
    }
    return "(no failure)";
}

TEST_F(CertificateVault, FailureMessages)
{
    // The authority copy's path is taken by a folder, so the copy cannot be written.
    fs::create_directories(m_settings.DataFolder / "vlpt_ca.cer" / "inside");
    EXPECT_EQ(MessageOf([&] { MakeVault(s_created).CreateVault(); }),
              std::string(kCreatePrefix) + "Could not create the CA certificate copy.");
    // Clears the obstacle, so that the next case fails for its own reason and not because of the
    // copy again.
    fs::remove_all(m_settings.DataFolder);

    // The complete vault cannot take the vault's place: a folder has its name.
    m_settings.VaultFile = m_folder / "install" / "taken";
    fs::create_directories(m_settings.VaultFile / "inside");
    EXPECT_EQ(MessageOf([&] { MakeVault(s_created).CreateVault(); }),
              std::string(kCreatePrefix) + "Could not create the certificates vault.");
    // The single entry is the folder "taken" itself. A leftover working file, or a vault.db from
    // the first case, would raise the count to two.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder / "install"), fs::directory_iterator()), 1)
        << "the new vault's file is left behind";

    // The vault's folder cannot be made: its parent is a file.
    std::ofstream(m_folder / "plain-file") << "x";
    {
        // The blocked path goes into a copy of the settings, because the final check still needs
        // m_settings to name the folder "taken", which exists but cannot be read as a vault.
        TVaultSettings blocked = m_settings;
        blocked.VaultFile = m_folder / "plain-file" / "sub" / "vault.db";
        const std::string folderFailure
            = MessageOf([&] { TCertificateVault(Identity(), blocked, [] { return s_created; }).OpenVault(); });
        // Only the prefix and the presence of some further text are required, so the wording of
        // the cause is left open.
        EXPECT_EQ(folderFailure.rfind(kCreatePrefix, 0), 0u) << folderFailure;
        EXPECT_GT(folderFailure.size(), std::string(kCreatePrefix).size());
    }

    // The vault file cannot be created: its name is longer than the file system allows.
    {
        TVaultSettings tooLong = m_settings;
        // Usual Linux file systems allow 255 bytes in one name, so 300 characters are refused. The
        // message must quote this final path, followed by the system's own error text.
        tooLong.VaultFile = m_folder / "install" / std::string(300, 'v');
        EXPECT_EQ(MessageOf([&] { TCertificateVault(Identity(), tooLong, [] { return s_created; }).CreateVault(); }),
                  std::string(kCreatePrefix) + "Cannot create file \"" + tooLong.VaultFile.string()
                      + "\". File name too long");
    }

    // An existing vault that cannot be read.
    EXPECT_EQ(MessageOf([&] { MakeVault(s_created).OpenVault(); }),
              "Could not open the certificate vault. Please verify if another process is using it.");
}

} // namespace
} // namespace vlpt
