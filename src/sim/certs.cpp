#include "sim/certs.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <stdexcept>

namespace dm::sim {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("certificate generation failed: " + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr, std::string("extension ") + OBJ_nid2sn(nid));
  check(X509_add_ext(cert, ext.get(), -1) == 1, "adding extension");
}

Cert newCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("dm-armsim"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCa) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing " + commonName);
  return cert;
}

template <class Write>
void writePem(const std::filesystem::path& file, mode_t mode, Write write) {
  const std::filesystem::path temporary = file.string() + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + temporary.string());
  ::chmod(temporary.c_str(), mode);
  const bool ok = write(out);
  const bool closed = std::fclose(out) == 0;
  if (!ok || !closed) throw std::runtime_error("cannot write " + temporary.string());
  std::filesystem::rename(temporary, file);
}

CertFiles filesIn(const std::filesystem::path& dir) {
  return {(dir / "ca.pem").string(), (dir / "server.pem").string(), (dir / "server-key.pem").string()};
}

}  // namespace

CertFiles generateCertificates(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const CertFiles files = filesIn(dir);
  Key caKey = newKey();
  Cert ca = newCert(caKey.get(), "dm-armsim test CA", nullptr, nullptr, true);
  Key serverKey = newKey();
  Cert server = newCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
  writePem(files.keyFile, 0600, [&](FILE* out) {
    return PEM_write_PrivateKey(out, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  writePem(files.certFile, 0644, [&](FILE* out) { return PEM_write_X509(out, server.get()) == 1; });
  writePem(files.caFile, 0644, [&](FILE* out) { return PEM_write_X509(out, ca.get()) == 1; });
  return files;
}

CertFiles ensureCertificates(const std::filesystem::path& dir) {
  const CertFiles files = filesIn(dir);
  if (std::filesystem::exists(files.caFile) && std::filesystem::exists(files.certFile) &&
      std::filesystem::exists(files.keyFile)) {
    return files;
  }
  return generateCertificates(dir);
}

}  // namespace dm::sim
