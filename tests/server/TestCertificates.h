// The certificates of server tests: one authority per test program and a localhost server certificate.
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

// Made on first use (an RSA 4096 authority takes a moment) and kept for the whole program.
const TTestCertificates& TestCertificates();

} // namespace vlpt::test
