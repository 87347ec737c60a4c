// System trust anchors: the anchor file and the distribution's update tool.
#include "server/SystemTrustStore.h"

#include "server/ChildProcess.h"
#include "shell/FileWriting.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

constexpr auto kAnchorMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
    | fs::perms::others_read;

bool IsRealRoot(const fs::path& root)
{
    return root.empty() || fs::path(root).lexically_normal() == "/";
}

} // namespace

std::string FingerprintPrefix(const TCertificate& certificate, std::size_t digits)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (certificate.Empty() || X509_digest(certificate.Certificate(), EVP_sha256(), digest.data(), &length) != 1)
        return {};
    std::string text;
    for (unsigned int i = 0; i < length && text.size() < digits; ++i) {
        char pair[3] = {};
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text.substr(0, digits);
}

TSystemTrustStore::TSystemTrustStore(fs::path systemRoot) : m_systemRoot(std::move(systemRoot)) {}

std::optional<TAnchorForm> TSystemTrustStore::Form() const
{
    const fs::path root = m_systemRoot.empty() ? fs::path("/") : m_systemRoot;
    const bool real = IsRealRoot(root);
    std::error_code error;

    const fs::path debian = root / "usr/local/share/ca-certificates";
    if (fs::is_directory(debian, error)) {
        std::vector<std::string> command{"/usr/sbin/update-ca-certificates"};
        if (!real) {
            // The tool takes every folder it works on as an option, so a stand-in root stays confined.
            const std::pair<const char*, const char*> folders[] = {
                {"--certsconf", "etc/ca-certificates.conf"},      {"--certsdir", "usr/share/ca-certificates"},
                {"--localcertsdir", "usr/local/share/ca-certificates"}, {"--etccertsdir", "etc/ssl/certs"},
                {"--hooksdir", "etc/ca-certificates/update.d"},
            };
            for (const auto& [option, folder] : folders) {
                command.emplace_back(option);
                command.push_back((root / folder).string());
            }
        }
        return TAnchorForm{debian, ".crt", command};
    }
    // These tools cannot be confined to a stand-in root: there the anchor is only written.
    const fs::path fedora = root / "etc/pki/ca-trust/source/anchors";
    if (fs::is_directory(fedora, error))
        return TAnchorForm{fedora, ".pem", real ? std::vector<std::string>{"/usr/bin/update-ca-trust", "extract"}
                                                : std::vector<std::string>{}};
    const fs::path arch = root / "etc/ca-certificates/trust-source/anchors";
    if (fs::is_directory(arch, error))
        return TAnchorForm{arch, ".crt", real ? std::vector<std::string>{"/usr/bin/trust", "extract-compat"}
                                              : std::vector<std::string>{}};
    return std::nullopt;
}

std::optional<fs::path> TSystemTrustStore::AddAuthority(const TCertificate& authority, const std::string& baseName) const
{
    const std::optional<TAnchorForm> form = Form();
    if (!form)
        return std::nullopt;
    const fs::path file = fs::absolute(form->Folder / (baseName + "-" + FingerprintPrefix(authority) + form->Extension));
    try {
        WriteFileReplacing(file, authority.CertificatePem(), kAnchorMode);
    } catch (const std::exception& failure) {
        throw ESystemTrustStore(failure.what());
    }
    if (!IsRealRoot(m_systemRoot) && form->Extension == ".crt" && !form->UpdateCommand.empty()) {
        std::error_code ignored;
        fs::create_directories(m_systemRoot / "etc/ssl/certs", ignored);
    }
    if (form->UpdateCommand.empty())
        return file;
    const TProcessResult result = RunProcess(form->UpdateCommand);
    if (!result.Succeeded())
        throw ESystemTrustStore(form->UpdateCommand.front() + " failed: " + result.Output);
    return file;
}

} // namespace vlpt
