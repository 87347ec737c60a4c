// Test certificates from the certificate authority.
#include "TestCertificates.h"

#include "server/CertificateAuthority.h"

#include <filesystem>

#include <stdlib.h>

namespace vlpt::test {

const TTestCertificates& TestCertificates()
{
    static const TTestCertificates certificates = [] {
        TTestCertificates made;
        made.Authority = CreateAuthority();
        char pattern[] = "/tmp/vlpt-certs-XXXXXX";
        const std::filesystem::path folder = mkdtemp(pattern);
        made.ServerStore.Add(IssueServerCertificate(made.Authority, folder));
        std::filesystem::remove_all(folder);
        made.AuthorityStore.Add(made.Authority);
        return made;
    }();
    return certificates;
}

} // namespace vlpt::test
