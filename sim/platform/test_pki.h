// Throw-away certificate authorities and server certificates for TLS tests, made with OpenSSL at
// run time (EC P-256, SHA-256, valid from an hour ago for ten days). Part of yv_platsim_testing.
//
// `ca` signs `server` and `client`; `other_ca` signs `other_server` and `other_client`. Both server
// certificates name "localhost" and 127.0.0.1; the client certificates are for TLS clients. A client that
// trusts only `ca` must refuse a server started with `other_server`, and a server that admits only clients
// of `ca` must refuse `other_client`. Thread-safe (no shared state).
#ifndef YV_SIM_PLATFORM_TEST_PKI_H_
#define YV_SIM_PLATFORM_TEST_PKI_H_

#include <string>

#include "sim/platform/sim_control_client.h"

namespace yv::platsim {

// The ten parts of a test PKI: as file paths (TestPkiFiles) or as PEM texts (TestPkiTexts).
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
  std::string other_ca_cert;
  std::string other_server_cert;
  std::string other_server_key;
  std::string other_client_cert;
  std::string other_client_key;
};
using TestPkiFiles = TestPki;  // PEM file paths
using TestPkiTexts = TestPki;  // PEM texts

// Writes the ten PEM files into the existing folder `dir` (ca.pem, server.pem, server.key, client.pem,
// client.key, and the same with "other-" before each name). Errors: OpenSSL failures, unwritable files.
SimResult<TestPkiFiles> MakeTestPki(const std::string& dir);

// The same set as PEM text, made in a temporary folder that is removed again.
SimResult<TestPkiTexts> MakeTestPkiTexts();

// The contents of a file; empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_TEST_PKI_H_
