/*
 * Mints keys and certificates by running the openssl command line. A constructor puts a P-256 key
 * and a CA certificate into its directory, self-signed or signed with the key of a parent; Issue()
 * then signs leaves with those files, while SelfSigned() needs no CA object. The object holds only
 * paths, so the files must stay in place for as long as it issues or serves as a parent. Each
 * openssl run goes through mustRun(), which blocks until the program ends and turns a failure into
 * an exception.
 */
#include "kit/local_ca.h"

#include <stdexcept>

#include "kit/files.h"
#include "kit/peer_process.h"

namespace halvern::devkit {
namespace {

// Long enough for a local cloud left running for weeks; every start mints a new CA anyway.
constexpr const char* kValidDays = "30";

std::string joinAltNames(const std::vector<std::string>& altNames) {
  std::string out;
  for (const auto& n : altNames) out += (out.empty() ? "" : ",") + n;
  return out;
}

// A run killed by a signal counts as failed too, as RunProgram() returns -1 for it. The log is
// appended to, so the message can also hold the output of earlier runs in the same directory.
void mustRun(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  if (RunProgram(argv, log) != 0) {
    throw std::runtime_error("openssl failed: " + ReadFile(log));
  }
}

}  // namespace

// dir_ is declared before the two paths and so is initialised first; they are built from the
// member, as the parameter has been moved from by then.
LocalCA::LocalCA(std::filesystem::path dir, const std::string& commonName)
    : dir_(std::move(dir)), caCert_(dir_ / "ca.crt"), caKey_(dir_ / "ca.key") {
  std::filesystem::create_directories(dir_);
  // With -x509 the new key signs its own certificate in one step. -nodes leaves the key
  // unencrypted, so later signing runs need no passphrase.
  mustRun({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           caKey_.string(),
           "-out",
           caCert_.string(),
           "-days",
           kValidDays,
           "-subj",
           "/CN=" + commonName,
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"},
          dir_ / "openssl.log");
}

LocalCA::LocalCA(std::filesystem::path dir, const std::string& commonName, const LocalCA& parent)
    : dir_(std::move(dir)), caCert_(dir_ / "ca.crt"), caKey_(dir_ / "ca.key") {
  std::filesystem::create_directories(dir_);
  auto csr = dir_ / "ca.csr";
  auto ext = dir_ / "ca.ext";
  // "openssl x509 -req" does not take extensions over from the request by default, so they come
  // from this file. Without CA:TRUE, verifiers would refuse the certificate as an issuer.
  WriteFile(ext, "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  auto log = dir_ / "openssl.log";
  mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           caKey_.string(), "-out", csr.string(), "-subj", "/CN=" + commonName},
          log);
  // Signing reads the parent's key from disk, and -CAcreateserial lets openssl create the parent's
  // serial number file when there is none yet.
  mustRun({"openssl", "x509", "-req", "-in", csr.string(), "-CA", parent.caCert_.string(), "-CAkey",
           parent.caKey_.string(), "-CAcreateserial", "-out", caCert_.string(), "-days", kValidDays,
           "-extfile", ext.string()},
          log);
}

// The name becomes both the common name and the stem of the files, so issuing the same name again
// replaces the earlier pair.
LocalCA::Issued LocalCA::Issue(const std::string& name, const std::vector<std::string>& altNames) const {
  Issued out{dir_ / (name + ".crt"), dir_ / (name + ".key")};
  auto csr = dir_ / (name + ".csr");
  auto ext = dir_ / (name + ".ext");
  WriteFile(ext, "subjectAltName=" + joinAltNames(altNames) +
                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n");
  auto log = dir_ / "openssl.log";
  mustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           out.key.string(), "-out", csr.string(), "-subj", "/CN=" + name},
          log);
  mustRun({"openssl", "x509", "-req", "-in", csr.string(), "-CA", caCert_.string(), "-CAkey", caKey_.string(),
           "-CAcreateserial", "-out", out.cert.string(), "-days", kValidDays, "-extfile", ext.string()},
          log);
  return out;
}

// Issuer and subject are the same here, so a client accepts the certificate only if it trusts this
// very file. With no separate signing step, the names can go straight in through -addext.
LocalCA::Issued LocalCA::SelfSigned(const std::filesystem::path& dir, const std::string& name,
                                    const std::vector<std::string>& altNames) {
  std::filesystem::create_directories(dir);
  Issued out{dir / (name + ".crt"), dir / (name + ".key")};
  mustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", out.key.string(), "-out", out.cert.string(), "-days", kValidDays, "-subj",
           "/CN=" + name, "-addext", "subjectAltName=" + joinAltNames(altNames)},
          dir / "openssl.log");
  return out;
}

}  // namespace halvern::devkit
