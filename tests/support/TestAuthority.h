// The fixed certificates of a test run: two authorities and a localhost server certificate, made
// once per ctest run by the fixture "test.authority" (an RSA 4096 key takes seconds) and read by
// every test program that needs "an authority" rather than a new one.
#pragma once

#include "server/Certificate.h"

#include <filesystem>
#include <string>

namespace vlpt::test {

inline constexpr int kTestAuthorityCount = 2;

// Makes the run's certificates and writes them into `folder`, each file replaced whole so that a
// reader never sees half of one: "authority-N.pem" (certificate and private key) for each
// authority, "server.pem" (the localhost certificate issued by authority 0, with its key).
// Throws on failure.
void MakeTestCertificates(const std::filesystem::path& folder);

// Authority `index` (0 .. kTestAuthorityCount - 1) with its private key. Read from this build's
// fixture folder; made in memory when the folder holds none (a test program started by hand).
// Any thread; made or read once and kept for the whole program. Throws when a file is unreadable.
const TCertificate& TestAuthority(int index = 0);

// The localhost server certificate with its key, issued by TestAuthority(0). As TestAuthority.
const TCertificate& TestServerCertificate();

// The certificate of PEM text, without a key (as the program exports its authority, or a page
// receives its session certificate). Throws when the text holds none.
TCertificate CertificateFromPem(const std::string& pem);

// Base64 of a CMS enveloped-data message of `text` for the certificate of PEM text `pem`: a
// password sealed for a session certificate, as a page sends it. Throws when `pem` holds none.
std::string EncryptForCertificate(const std::string& pem, const std::string& text);

} // namespace vlpt::test
