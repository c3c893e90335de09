// The cipher format and the token signature checked against implementations that are not ours:
// Python's cryptography package and the openssl command line, run as child processes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "crypto/securer.h"
#include "crypto/signer.h"
#include "crypto/test_keys.h"
#include "util/base64.h"

namespace halvern::crypto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";

struct ChildRun {
  int status;
  std::string out;
};

ChildRun run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Every argument is Base64, so nothing needs shell quoting.
const char* kSealScript = R"PY(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, plain = base64.b64decode(sys.argv[1]), base64.b64decode(sys.argv[2])
nonce = os.urandom(12)
print(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plain, None)).decode())
)PY";

const char* kOpenScript = R"PY(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, sealed = base64.b64decode(sys.argv[1]), base64.b64decode(sys.argv[2])
print(base64.b64encode(AESGCM(key).decrypt(sealed[:12], sealed[12:], None)).decode())
)PY";

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPython)) GTEST_SKIP() << kPython << " is missing";
    std::string tmpl = (fs::temp_directory_path() / "halvern-interop-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    write("seal.py", kSealScript);
    write("open.py", kOpenScript);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string python(const std::string& script, const std::string& a, const std::string& b) {
    const ChildRun r =
        run(std::string(kPython) + " " + (dir_ / script).string() + " " + a + " " + b + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return trimmed(r.out);
  }

  fs::path dir_;
};

const std::string kPlain =
    std::string("{\"messageId\":\"m-1\",\"x\":\"\xc3\xa9\"}") + std::string("\0\x01", 2);

TEST_F(InteropTest, PythonSealsAndWeOpen) {
  const auto securer = NewSecurer().value();
  const std::string sealed = python("seal.py", securer->B64SecretKey(), util::Base64Encode(kPlain));
  const auto plain = securer->Decrypt(sealed);
  ASSERT_TRUE(plain) << plain.error().Text() << " for " << sealed;
  EXPECT_EQ(*plain, kPlain);
}

TEST_F(InteropTest, WeSealAndPythonOpens) {
  const auto securer = NewSecurer().value();
  const std::string sealed = securer->Encrypt(kPlain).value();
  EXPECT_EQ(python("open.py", securer->B64SecretKey(), sealed), util::Base64Encode(kPlain));
}

TEST_F(InteropTest, TokenSignatureVerifiesWithTheOpensslCommandLine) {
  const std::string token = "tenant-token:1700000000";
  const auto signature = SignToken(token, testing::Rsa2048().pkcs8);
  ASSERT_TRUE(signature) << signature.error().Text();

  const fs::path pub = write("pub.pem", testing::Rsa2048().publicKey);
  const fs::path data = write("token.txt", token);
  const fs::path sig = write("token.sig", *util::Base64Decode(*signature));
  const std::string verify =
      "openssl dgst -sha256 -verify " + pub.string() + " -signature " + sig.string() + " ";
  const ChildRun ok = run(verify + data.string() + " 2>&1");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(trimmed(ok.out), "Verified OK");

  const fs::path other = write("other.txt", token + "x");
  EXPECT_NE(run(verify + other.string() + " 2>&1").status, 0);
}

}  // namespace
}  // namespace halvern::crypto
