// The run's fixed test certificates: made by the fixture, read back from PEM by the test programs.
#include "support/TestAuthority.h"

#include "server/CertificateAuthority.h"
#include "shell/FileWriting.h"
#include "support/TempFolder.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <stdlib.h>

#include <array>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vlpt::test {

namespace fs = std::filesystem;

namespace {

struct TBioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

fs::path AuthorityFile(const fs::path& folder, int index)
{
    return folder / ("authority-" + std::to_string(index) + ".pem");
}

fs::path ServerFile(const fs::path& folder)
{
    return folder / "server.pem";
}

// A certificate followed by its private key, both PEM.
TCertificate ReadCertificateWithKey(const fs::path& file)
{
    const std::string text = ReadWholeFile(file);
    std::unique_ptr<BIO, TBioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = certificate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    TCertificate read(certificate, key);
    if (!certificate || !key)
        throw std::runtime_error(file.string() + " holds no certificate with its private key");
    return read;
}

// A localhost certificate from an alternative-names folder of its own, removed afterwards.
TCertificate IssueLocalhost(const TCertificate& authority)
{
    const TTempFolder folder("test-certificates");
    return IssueServerCertificate(authority, folder.Path());
}

struct TMadeCertificates {
    std::vector<TCertificate> Authorities;
    TCertificate Server;
};

TMadeCertificates MakeAll()
{
    // The keys are made side by side: each takes seconds.
    std::vector<std::future<TCertificate>> making;
    for (int index = 0; index < kTestAuthorityCount; ++index)
        making.push_back(std::async(std::launch::async, [] { return CreateAuthority(); }));
    TMadeCertificates made;
    for (auto& authority : making)
        made.Authorities.push_back(authority.get());
    made.Server = IssueLocalhost(made.Authorities[0]);
    return made;
}

const TMadeCertificates& RunCertificates()
{
    static const TMadeCertificates certificates = [] {
        const fs::path folder = VLPT_TEST_AUTHORITY_DIR;
        std::error_code error;
        if (!fs::exists(ServerFile(folder), error))
            return MakeAll();
        TMadeCertificates read;
        for (int index = 0; index < kTestAuthorityCount; ++index)
            read.Authorities.push_back(ReadCertificateWithKey(AuthorityFile(folder, index)));
        read.Server = ReadCertificateWithKey(ServerFile(folder));
        return read;
    }();
    return certificates;
}

} // namespace

void MakeTestCertificates(const fs::path& folder)
{
    const TMadeCertificates made = MakeAll();
    CreateFolders(folder, fs::perms(0755));
    // Readable by every user: the unprivileged pass of the tests reads them too. Nothing outside
    // the tests trusts these authorities, and no test installs them in a real trust store.
    const fs::perms mode = fs::perms(0644);
    // The server certificate is the marker that the set is complete: it is written last, and
    // removed first so that a half-replaced set is never taken for a whole one.
    std::error_code ignored;
    fs::remove(ServerFile(folder), ignored);
    for (int index = 0; index < kTestAuthorityCount; ++index) {
        const TCertificate& authority = made.Authorities[static_cast<std::size_t>(index)];
        WriteFileReplacing(AuthorityFile(folder, index), authority.CertificatePem() + authority.PrivateKeyPem(), mode);
    }
    WriteFileReplacing(ServerFile(folder), made.Server.CertificatePem() + made.Server.PrivateKeyPem(), mode);
}

const TCertificate& TestAuthority(int index)
{
    if (index < 0 || index >= kTestAuthorityCount)
        throw std::out_of_range("There are " + std::to_string(kTestAuthorityCount) + " test authorities");
    return RunCertificates().Authorities[static_cast<std::size_t>(index)];
}

const TCertificate& TestServerCertificate()
{
    return RunCertificates().Server;
}

TCertificate CertificateFromPem(const std::string& pem)
{
    std::unique_ptr<BIO, TBioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!certificate)
        throw std::runtime_error("The text holds no PEM certificate");
    return TCertificate(certificate, nullptr);
}

std::string EncryptForCertificate(const std::string& pem, const std::string& text)
{
    const TCertificate certificate = CertificateFromPem(pem);
    STACK_OF(X509)* recipients = sk_X509_new_null();
    sk_X509_push(recipients, certificate.Certificate());
    std::unique_ptr<BIO, TBioFree> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    CMS_ContentInfo* cms = CMS_encrypt(recipients, in.get(), EVP_aes_256_cbc(), CMS_BINARY);
    sk_X509_free(recipients);
    unsigned char* der = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms, &der) : -1;
    CMS_ContentInfo_free(cms);
    if (length <= 0)
        throw std::runtime_error("The text could not be encrypted for the certificate");
    std::string base64(static_cast<std::size_t>(4 * ((length + 2) / 3) + 1), '\0');
    base64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der, length)));
    OPENSSL_free(der);
    return base64;
}

} // namespace vlpt::test
