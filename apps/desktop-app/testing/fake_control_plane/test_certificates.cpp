// The one source that knows the build folder's certificates: its path is compiled in here only, so
// the compiler cache serves the fake's other objects to a clone at any path.
#include "testing/fake_control_plane/fake_control_plane.hpp"

namespace tessaryn::testing {

TestCertificates test_certificates() {
#ifdef TESSARYN_TEST_CERT_DIR
  const std::filesystem::path dir = TESSARYN_TEST_CERT_DIR;
#else
  const std::filesystem::path dir;
#endif
  return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "foreign.pem",
                          dir / "foreign.key"};
}

}  // namespace tessaryn::testing
