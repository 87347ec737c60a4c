// The key of the next start's server certificate, made ahead and kept encrypted in a file.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace vlpt {

// Making an RSA key is the slowest step of a start; the certificate is issued fresh at every
// start, but its key can be made once the server listens, for the next start. The file holds one
// RSA 2048 key as PKCS#8 PEM encrypted (AES-256) with the vault password, mode 0600.
// Plain value; any thread, one at a time per file (the single-instance guard sees to it).
class TServerKeyFile {
public:
    TServerKeyFile(std::filesystem::path path, std::string password);

    // The key kept in the file; null when there is none, it cannot be read, or it is no RSA 2048
    // key (a new one is then made on the start path, as without this file).
    std::shared_ptr<EVP_PKEY> Load() const;

    // Makes a new key and replaces the file's by rename. `cancelled` is asked now and then while
    // the key is made; true abandons it. False when abandoned or when the file cannot be written.
    bool MakeNext(const std::function<bool()>& cancelled) const;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
    std::string m_password;
};

} // namespace vlpt
