// System trust anchors: the anchor file and the distribution's update tool.
#include "server/SystemTrustStore.h"

#include "server/ChildProcess.h"
#include "shell/FileWriting.h"
#include "shell/Owned.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace vlpt {

namespace fs = std::filesystem;

namespace {

constexpr auto kAnchorMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read
    | fs::perms::others_read;

constexpr std::size_t kFingerprintDigits = 16;
// An anchor is one PEM certificate; anything larger is not one of ours and is not read.
constexpr std::size_t kMaxAnchorSize = 64 * 1024;

bool IsRealRoot(const fs::path& root)
{
    return root.empty() || fs::path(root).lexically_normal() == "/";
}

std::string AnchorName(const TCertificate& authority, const std::string& baseName, const std::string& extension)
{
    return baseName + "-" + FingerprintPrefix(authority, kFingerprintDigits) + extension;
}

// "<baseName>-" + 16 lower-case hexadecimal digits + `extension`: the names anchors of ours get.
bool HasAnchorName(std::string_view name, const std::string& baseName, const std::string& extension)
{
    const std::string prefix = baseName + "-";
    if (name.size() != prefix.size() + kFingerprintDigits + extension.size() || !name.starts_with(prefix)
        || !name.ends_with(extension))
        return false;
    const std::string_view digits = name.substr(prefix.size(), kFingerprintDigits);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The contents of `path` when it is a regular file no larger than kMaxAnchorSize. A link is not
// followed and a FIFO or device is not waited on: the folder may hold anything.
std::optional<std::string> ReadRegularFile(const fs::path& path)
{
    const TFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    const int descriptor = file.Get();
    if (descriptor < 0)
        return std::nullopt;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)
        || static_cast<std::size_t>(status.st_size) > kMaxAnchorSize)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > kMaxAnchorSize)
            return std::nullopt;
    }
}

// The certificate of a PEM text that holds exactly one.
std::optional<TCertificate> SingleCertificate(const std::string& pem)
{
    TOwned<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::optional<TCertificate> single;
    std::size_t count = 0;
    while (bio) {
        X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!certificate)
            break;
        single = TCertificate(certificate, nullptr);
        ++count;
    }
    ERR_clear_error();
    return count == 1 ? single : std::nullopt;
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

bool TSystemTrustStore::IsAnchorName(std::string_view name, const std::string& baseName, const std::string& extension)
{
    return HasAnchorName(name, baseName, extension);
}

std::vector<std::string> TSystemTrustStore::AnchorFolders()
{
    return {"/usr/local/share/ca-certificates", "/etc/pki/ca-trust/source/anchors",
            "/etc/ca-certificates/trust-source/anchors", "/etc/pki/trust/anchors"};
}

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
        // After a removal: a plain update leaves the removed anchor's link and hash link behind
        // whenever it added nothing new.
        std::vector<std::string> refresh = command;
        refresh.insert(refresh.begin() + 1, "--fresh");
        return TAnchorForm{debian, ".crt", command, refresh};
    }
    // These tools cannot be confined to a stand-in root: there the anchor is only written.
    // Their update rebuilds the extracted stores from the anchors, removed ones included.
    const fs::path fedora = root / "etc/pki/ca-trust/source/anchors";
    if (fs::is_directory(fedora, error)) {
        const auto command = real ? std::vector<std::string>{"/usr/bin/update-ca-trust", "extract"}
                                  : std::vector<std::string>{};
        return TAnchorForm{fedora, ".pem", command, command};
    }
    const fs::path arch = root / "etc/ca-certificates/trust-source/anchors";
    if (fs::is_directory(arch, error)) {
        const auto command = real ? std::vector<std::string>{"/usr/bin/trust", "extract-compat"}
                                  : std::vector<std::string>{};
        return TAnchorForm{arch, ".crt", command, command};
    }
    // openSUSE's own update-ca-certificates (not Debian's) rebuilds its stores through p11-kit.
    const fs::path suse = root / "etc/pki/trust/anchors";
    if (fs::is_directory(suse, error)) {
        const auto command = real ? std::vector<std::string>{"/usr/sbin/update-ca-certificates"}
                                  : std::vector<std::string>{};
        return TAnchorForm{suse, ".pem", command, command};
    }
    return std::nullopt;
}

std::optional<TAnchorInstallation> TSystemTrustStore::AddAuthority(const TCertificate& authority,
                                                                   const std::string& baseName,
                                                                   const TOwnAuthority& own) const
{
    const std::optional<TAnchorForm> form = Form();
    if (!form)
        return std::nullopt;
    const std::string name = AnchorName(authority, baseName, form->Extension);
    TAnchorInstallation installation{fs::absolute(form->Folder / name), {}};
    try {
        WriteFileReplacing(installation.Anchor, authority.CertificatePem(), kAnchorMode);
    } catch (const std::exception& failure) {
        throw ESystemTrustStore(failure.what());
    }

    // The new anchor is in place before the earlier ones go, so the authority in use is never
    // missing. Collected first: the folder is not changed while it is read.
    std::vector<fs::path> earlier;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(form->Folder, error)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName == name || !HasAnchorName(entryName, baseName, form->Extension))
            continue;
        const std::optional<std::string> text = ReadRegularFile(entry.path());
        const std::optional<TCertificate> certificate = text ? SingleCertificate(*text) : std::nullopt;
        if (certificate && AnchorName(*certificate, baseName, form->Extension) == entryName && own && own(*certificate)
            && X509_cmp(certificate->Certificate(), authority.Certificate()) != 0)
            earlier.push_back(entry.path());
    }
    std::string failures;
    for (const fs::path& file : earlier) {
        std::error_code removeError;
        if (fs::remove(file, removeError) || !removeError) {
            installation.Removed.push_back(fs::absolute(file));
        } else {
            failures += (failures.empty() ? "" : "\r\n") + std::string("Could not remove the trust anchor \"")
                + file.string() + "\": " + removeError.message();
        }
    }

    if (!IsRealRoot(m_systemRoot) && form->Extension == ".crt" && !form->UpdateCommand.empty()) {
        std::error_code ignored;
        fs::create_directories(m_systemRoot / "etc/ssl/certs", ignored);
    }
    const auto& command = installation.Removed.empty() ? form->UpdateCommand : form->RefreshCommand;
    if (!command.empty()) {
        const TProcessResult result = RunProcess(command);
        if (!result.Succeeded())
            throw ESystemTrustStore(command.front() + " failed: " + result.Output);
    }
    if (!failures.empty())
        throw ESystemTrustStore(failures);
    return installation;
}

bool TSystemTrustStore::IsWithdrawnAnchor(const fs::path& file, const std::string& baseName,
                                          const fs::path& current) const
{
    const std::optional<TAnchorForm> form = Form();
    if (!form || !file.is_absolute())
        return false;
    const fs::path path = file.lexically_normal();
    if (path == current.lexically_normal() || path.parent_path() != fs::absolute(form->Folder).lexically_normal()
        || !HasAnchorName(path.filename().string(), baseName, form->Extension))
        return false;
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

} // namespace vlpt
