#pragma once
// TLS material for the simulator: a throw-away certificate authority and a server certificate for
// 127.0.0.1 and localhost that it signs. Clients trust the CA file; verification stays on.
#include <filesystem>
#include <string>

namespace dm::sim {

struct CertFiles {
  std::string caFile;    // PEM certificate of the authority: give this to clients
  std::string certFile;  // PEM server certificate
  std::string keyFile;   // PEM private key of the server certificate
};

/// The files ca.pem, server.pem and server-key.pem in `dir`: reused when all three exist, otherwise created
/// (the folder too; keys readable by the owner only). Throws std::runtime_error naming the file on failure.
CertFiles ensureCertificates(const std::filesystem::path& dir);

/// Creates a new CA and server certificate in `dir`, replacing any there.
CertFiles generateCertificates(const std::filesystem::path& dir);

}  // namespace dm::sim
