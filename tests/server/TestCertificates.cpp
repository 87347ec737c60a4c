// Test certificates: the run's fixed authority and its localhost certificate.
#include "TestCertificates.h"

#include "support/TestAuthority.h"

namespace vlpt::test {

const TTestCertificates& TestCertificates()
{
    static const TTestCertificates certificates = [] {
        TTestCertificates made;
        made.Authority = TestAuthority();
        made.ServerStore.Add(TestServerCertificate());
        made.AuthorityStore.Add(made.Authority);
        return made;
    }();
    return certificates;
}

} // namespace vlpt::test
