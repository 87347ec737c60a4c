// The next start's server key on OpenSSL: RSA generation and encrypted PKCS#8 PEM.
#include "server/ServerKeyFile.h"

#include "shell/FileWriting.h"
#include "shell/Owned.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

// Keeps an RSA private key on disk between runs: MakeNext generates it, encrypts it into a memory
// buffer and writes that to the path, and Load decrypts it with the same password. Expected
// failures come back as null or false, and failed key operations clear OpenSSL's per-thread error
// queue so that stale entries don't confuse later calls.
constexpr int kKeyBits = 2048;
// Files beyond this are no key of ours.
constexpr std::size_t kMaxFileSize = 16 * 1024;
constexpr auto kKeyMode = fs::perms::owner_read | fs::perms::owner_write;

int KeepGenerating(EVP_PKEY_CTX* generator)
{
    const auto* cancelled = static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(generator));
    // Returning 0 makes OpenSSL abandon the generation, so EVP_PKEY_keygen fails and MakeNext
    // returns false. An empty function means no cancelling.
    return (*cancelled && (*cancelled)()) ? 0 : 1;
}

} // namespace

TServerKeyFile::TServerKeyFile(fs::path path, std::string password)
    : m_path(std::move(path))
    , m_password(std::move(password))
{
}

std::shared_ptr<EVP_PKEY> TServerKeyFile::Load() const
{
    std::error_code error;
    // symlink_status doesn't follow links, so a symbolic link is refused even when it leads to a
    // regular file.
    if (!fs::is_regular_file(fs::symlink_status(m_path, error)) || error)
        return nullptr;
    std::string pem;
    try {
        pem = ReadWholeFile(m_path, kMaxFileSize);
    } catch (const std::exception&) {
        return nullptr;
    }
    // The BIO reads pem's own buffer without copying it, so pem must outlive it.
    TOwned<BIO, BIO_free> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!input)
        return nullptr;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(input.get(), nullptr, nullptr, const_cast<char*>(m_password.c_str()));
    ERR_clear_error();
    // Owned before the checks, so a key of another type or size is freed on return.
    std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
    if (!owned || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != kKeyBits)
        return nullptr;
    return owned;
}

bool TServerKeyFile::MakeNext(const std::function<bool()>& cancelled) const
{
    TOwned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> generator(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!generator || EVP_PKEY_keygen_init(generator.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_keygen_bits(generator.get(), kKeyBits) <= 0) {
        ERR_clear_error();
        return false;
    }
    // Only the pointer is stored; that suffices because generation runs within this call, while
    // the caller's function still exists.
    EVP_PKEY_CTX_set_app_data(generator.get(), const_cast<std::function<bool()>*>(&cancelled));
    EVP_PKEY_CTX_set_cb(generator.get(), KeepGenerating);
    EVP_PKEY* made = nullptr;
    if (EVP_PKEY_keygen(generator.get(), &made) <= 0) {
        ERR_clear_error();
        return false;
    }
    TOwned<EVP_PKEY, EVP_PKEY_free> key(made);
    TOwned<BIO, BIO_free> output(BIO_new(BIO_s_mem()));
    if (!output
        || PEM_write_bio_PKCS8PrivateKey(output.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                         const_cast<char*>(m_password.c_str())) != 1) {
        ERR_clear_error();
        return false;
    }
    char* data = nullptr;
    // data points into the BIO's buffer, so output must live until the write is done.
    const long size = BIO_get_mem_data(output.get(), &data);
    try {
        WriteFileReplacing(m_path, std::string_view(data, static_cast<std::size_t>(size)), kKeyMode);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

} // namespace vlpt
