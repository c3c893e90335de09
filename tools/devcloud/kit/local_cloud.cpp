/*
 * Assembles a local cloud from a CA, a mosquitto broker and a bootstrap endpoint. The constructor
 * works in order of dependency: the CA issues the broker's certificate, the running broker
 * supplies the port for the connection template, and the endpoint gets that template to hand out.
 * All clouds in the process share one signing key.
 */
#include "kit/local_cloud.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace halvern::devkit {
namespace {

constexpr int kSigningKeyBits = 2048;
constexpr std::size_t kTokenBytes = 16;
constexpr const char* kAuthTokenKeyName = "token";

// One RSA key for every cloud of the process: making one costs a noticeable moment.
const std::string& signingKeyPem() {
  // A static local is initialised once, even with several threads calling. If the lambda throws,
  // the next call tries again.
  static const std::string kPem = [] {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(kSigningKeyBits), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!key || !bio ||
        PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
      throw std::runtime_error("cannot make the signing key");
    char* data = nullptr;
    // data points into memory owned by the BIO, so the text is copied out before bio is freed on
    // return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }();
  return kPem;
}

}  // namespace

// Each byte gives two digits, high half first: 0xA7 becomes "a7", and the 16 bytes of a token
// become 32 digits.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("no random bytes");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

LocalCloud::LocalCloud(const std::filesystem::path& dir, LocalCloudOptions options)
    : options_(std::move(options)),
      ca_(dir / "ca", "Halvern Local Cloud CA"),
      signingKeyPem_(signingKeyPem()) {
  // Done before the endpoint is built, so that it checks for the same token that Token() returns.
  if (options_.token.empty()) options_.token = "local-token-" + RandomHex(kTokenBytes);
  MosquittoOptions mosquitto;
  mosquitto.persistence = options_.persistence;
  mosquitto.extraConfig = options_.mosquittoExtraConfig;
  broker_ = std::make_unique<Mosquitto>(dir / "mosquitto", ca_, mosquitto);

  ConnectionTemplate connection;
  // The port is known only once the broker exists, and its constructor returns only when that port
  // accepts connections.
  connection.mqttEndpoint = "127.0.0.1:" + std::to_string(broker_->Port());
  // For tenant "acme" the prefix is "halvern/acme", the client ID prefix "acme-broker" and the
  // user name "broker-acme".
  connection.topicPrefix = std::string(kTopicRoot) + "/" + options_.tenant;
  connection.clientIDPrefix = options_.tenant + "-broker";
  connection.username = "broker-" + options_.tenant;
  connection.authTokenKeyName = kAuthTokenKeyName;
  connection.signingKeyPem = signingKeyPem_;
  // "*.localhost" for other tenants' names; clients that refuse a wildcard over a single label
  // find the tenant's own name.
  endpoint_ = std::make_unique<BootstrapEndpoint>(
      ca_, options_.tenant + "." + kServiceDomain,
      std::vector<std::string>{"DNS:*.localhost", "DNS:localhost", "IP:127.0.0.1"}, options_.token,
      std::move(connection));
}

// The endpoint goes first, so it never hands out connections to a broker that has already been
// stopped.
LocalCloud::~LocalCloud() {
  endpoint_.reset();
  broker_.reset();
}

// "+" stands for exactly one topic level: "halvern/acme/+/responses" matches
// "halvern/acme/b1/responses" but nothing deeper.
std::string LocalCloud::ResponseFilter() const {
  return std::string(kTopicRoot) + "/" + options_.tenant + "/+/responses";
}

}  // namespace halvern::devkit
