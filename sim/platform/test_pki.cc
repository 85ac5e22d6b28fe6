/*
 * Builds two unrelated sets of certificates with OpenSSL, each an authority plus a server and a
 * client certificate signed by it, and hands them over as PEM files or PEM texts. MakeTestPki
 * fills in the paths first, then creates each authority before the certificates that need its key.
 * The kParts table links the members of TestPki to file names and drives both the path building
 * and the reading back. Helpers throw on failure, and MakeTestPki turns that into an INTERNAL
 * status with an empty value. MakeTestPkiTexts runs the same steps in a temporary folder.
 */
#include "sim/platform/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace yv::platsim {
namespace {

// Both offsets count from the current time, so the window spans ten days and one hour. The start
// in the past keeps a peer whose clock is slightly behind from finding the certificate not yet
// valid.
constexpr long kValidFromSeconds = -3600;
constexpr long kValidForSeconds = 10L * 24 * 3600;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Raised inside this file and turned into the result's status.
class PkiError : public std::runtime_error {
 public:
  explicit PkiError(const std::string& what) : std::runtime_error(what + ": " + OpenSslError()) {}

 private:
  static std::string OpenSslError() {
    char buf[256] = "unknown error";
    // ERR_get_error removes the oldest entry of the thread's error queue; with an empty queue the
    // preset text stays.
    if (unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
    return buf;
  }
};

void Check(int ok, const char* what) {
  // Success is any positive value, not just 1: X509_sign returns the signature's size.
  if (ok <= 0) throw PkiError(what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw PkiError("EVP_EC_gen");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context supplies what the value text refers to: "hash" is computed from the subject's
  // public key, and "keyid:always" copies the issuer's key identifier. The public key must
  // therefore be set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw PkiError(std::string("extension ") + value);
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the extension is freed here in either case, before Check can
  // throw.
  X509_EXTENSION_free(ext);
  Check(ok, "X509_add_ext");
}

// A certificate for `key` named `cn`; self-signed when `issuer` is null, else a server's (or with `client`, a
// TLS client's).
Cert NewCert(const EVP_PKEY* key, const std::string& cn, long serial, X509* issuer, EVP_PKEY* issuer_key,
             bool client = false) {
  Cert cert(X509_new());
  if (!cert) throw PkiError("X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  Check(X509_set_version(cert.get(), 2), "X509_set_version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial), "serial");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidFromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidForSeconds);
  Check(X509_set_pubkey(cert.get(), const_cast<EVP_PKEY*>(key)), "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("yvterm tests"), -1,
                                   -1, 0),
        "subject");
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                   0),
        "subject");
  // A self-signed certificate is its own signer. Its subject must be complete by now, because the
  // next step copies it as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)), "issuer");
  // The authority gets this identifier too; without it "keyid:always" would fail for the
  // certificates it signs.
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    if (client) {
      AddExtension(cert.get(), signer, NID_ext_key_usage, "clientAuth");
    } else {
      AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
      AddExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    }
  }
  // Signing comes last because the signature covers every field and extension set above.
  Check(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : const_cast<EVP_PKEY*>(key), EVP_sha256()),
        "X509_sign");
  return cert;
}

std::string Pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  Check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::string Pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so servers can load it without a
  // prompt.
  Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// Each part of the set and its file name.
struct Part {
  std::string TestPki::*member;
  const char* file;
};
constexpr Part kParts[] = {
    {&TestPki::ca_cert, "ca.pem"},
    {&TestPki::server_cert, "server.pem"},
    {&TestPki::server_key, "server.key"},
    {&TestPki::client_cert, "client.pem"},
    {&TestPki::client_key, "client.key"},
    {&TestPki::other_ca_cert, "other-ca.pem"},
    {&TestPki::other_server_cert, "other-server.pem"},
    {&TestPki::other_server_key, "other-server.key"},
    {&TestPki::other_client_cert, "other-client.pem"},
    {&TestPki::other_client_key, "other-client.key"},
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so the check below also catches late write errors as well as a
  // failed open.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

SimResult<TestPkiFiles> MakeTestPki(const std::string& dir) {
  SimResult<TestPkiFiles> result;
  try {
    TestPkiFiles& f = result.value;
    for (const auto& [member, name] : kParts) f.*member = dir + "/" + name;
    struct Set {
      const std::string& ca_path;
      const std::string& cert_path;
      const std::string& key_path;
      const std::string& client_cert_path;
      const std::string& client_key_path;
      const char* ca_name;
    };
    const Set sets[] = {{f.ca_cert, f.server_cert, f.server_key, f.client_cert, f.client_key, "yvterm test authority"},
                        {f.other_ca_cert, f.other_server_cert, f.other_server_key, f.other_client_cert,
                         f.other_client_key, "another test authority"}};
    // The serial runs on across both sets: 1 to 3 for the first, 4 to 6 for the second, so no
    // authority issues the same serial twice.
    long serial = 1;
    for (const Set& p : sets) {
      Key ca_key = NewKey();
      Cert ca = NewCert(ca_key.get(), p.ca_name, serial++, nullptr, nullptr);
      Key server_key = NewKey();
      Cert server = NewCert(server_key.get(), "localhost", serial++, ca.get(), ca_key.get());
      Key client_key = NewKey();
      Cert client = NewCert(client_key.get(), "test client", serial++, ca.get(), ca_key.get(), /*client=*/true);
      Write(p.ca_path, Pem(ca.get()));
      Write(p.cert_path, Pem(server.get()));
      Write(p.key_path, Pem(server_key.get()));
      Write(p.client_cert_path, Pem(client.get()));
      Write(p.client_key_path, Pem(client_key.get()));
    }
  } catch (const std::exception& e) {
    result.status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    // Drops the paths on failure, though files written before the error stay in `dir`.
    result.value = {};
  }
  return result;
}

SimResult<TestPkiTexts> MakeTestPkiTexts() {
  SimResult<TestPkiTexts> result;
  std::string dir = (std::filesystem::temp_directory_path() / "yv-test-pki-XXXXXX").string();
  // mkdtemp replaces the six X characters in place and creates the folder, hence the writable
  // string.
  if (::mkdtemp(dir.data()) == nullptr) {
    result.status = grpc::Status(grpc::StatusCode::INTERNAL, "mkdtemp failed");
    return result;
  }
  SimResult<TestPkiFiles> files = MakeTestPki(dir);
  if (files.ok()) {
    for (const auto& [member, name] : kParts) result.value.*member = ReadTextFile(files.value.*member);
  } else {
    result.status = files.status;
  }
  std::error_code ignored;
  // Runs after success and failure alike; the error_code overload does not throw, so a failed
  // removal leaves the result unchanged.
  std::filesystem::remove_all(dir, ignored);
  return result;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace yv::platsim
