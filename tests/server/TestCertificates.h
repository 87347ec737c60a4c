// The certificates of server tests: the run's fixed authority and a localhost server certificate.
#pragma once

#include "server/Certificate.h"

namespace vlpt::test {

struct TTestCertificates {
    TCertificate Authority;
    // The server certificate store: the localhost certificate with its key.
    TCertificateStore ServerStore;
    // The authority store: entry 0 is the authority with its key.
    TCertificateStore AuthorityStore;
};

// The run's fixed authority (TestAuthority) and its localhost certificate; kept for the whole program.
const TTestCertificates& TestCertificates();

} // namespace vlpt::test
