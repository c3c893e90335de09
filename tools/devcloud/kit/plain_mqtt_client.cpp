/*
 * Speaks MQTT 5 over one blocking TLS socket, with packets built and parsed by hand. OpenTls()
 * makes the verified connection, Connect() adds the CONNECT exchange on top, and from then on the
 * caller alternates Write() and Read(). Incoming bytes collect in in_, where fill() adds them and
 * Read() removes one whole packet at a time. The static encoders and DecodePublish() touch no
 * connection. Failures come back as util::Result or util::Status with a text from OpenSSL or
 * errno.
 */
#include "kit/plain_mqtt_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace halvern::devkit {
namespace {

// As large as the biggest plaintext a TLS record may carry, so one SSL_read can take a full
// record.
constexpr std::size_t kReadChunk = std::size_t{16} * 1024;
constexpr std::uint8_t kPropertyMessageExpiry = 0x02;
constexpr std::uint8_t kPropertyReceiveMaximum = 0x21;

// The length of a CONNACK property's value, for the fixed-size ones and the strings that come
// before Receive Maximum in mosquitto's CONNACK; 0 for any other.
std::size_t propertySize(std::uint8_t id) {
  switch (id) {
    case 0x11:  // session expiry interval
    case 0x27:  // maximum packet size
      return 4;
    case 0x13:  // server keep alive
    case 0x21:  // receive maximum
    case 0x22:  // topic alias maximum
      return 2;
    case 0x24:  // maximum QoS
    case 0x25:  // retain available
    case 0x28:  // wildcard subscription available
    case 0x29:  // subscription identifiers available
    case 0x2A:  // shared subscription available
      return 1;
    // Without a known size the value cannot be skipped, so Connect() stops looking at this point.
    default:
      return 0;
  }
}

// MQTT's variable byte integer: seven bits per byte, lowest first, with the top bit set when more
// follow. 321 is 2 * 128 + 65 and becomes C1 02. The loop runs at least once, so 0 still gives one
// zero byte.
std::string varInt(std::size_t value) {
  std::string out;
  do {
    auto byte = static_cast<char>(value & 0x7F);
    value >>= 7;
    if (value > 0) byte = static_cast<char>(byte | 0x80);
    out.push_back(byte);
  } while (value > 0);
  return out;
}

// High byte first, as MQTT wants it: 0x1234 becomes 12 34.
std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// "MQTT" becomes 00 04 followed by its four letters. The two-byte prefix can express at most 65535
// bytes.
std::string lengthPrefixed(const std::string& text) {
  return u16(static_cast<std::uint16_t>(text.size())) + text;
}

// The remaining length counts the body alone, not the header byte or itself.
std::string packet(std::uint8_t header, const std::string& body) {
  return std::string(1, static_cast<char>(header)) + varInt(body.size()) + body;
}

std::string sslError(const char* what, SSL* ssl = nullptr, int ret = 0) {
  // Saved first, because the OpenSSL calls below may change errno.
  const int saved = errno;
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
  }
  if (ssl && ret == 0) return std::string(what) + ": connection closed";
  // Reached, for example, when a read times out: OpenSSL queues no error then, and the reason is
  // in errno.
  return std::string(what) + ": " + std::generic_category().message(saved) +
         (ssl ? " (TLS error " + std::to_string(SSL_get_error(ssl, ret)) + ")" : "");
}

}  // namespace

util::Result<std::unique_ptr<PlainMqttClient>> PlainMqttClient::OpenTls(int port, const std::string& caFile,
                                                                        std::chrono::milliseconds ioTimeout) {
  // Owned from the start, so each early return below runs the destructor, which frees whatever has
  // been set up so far.
  std::unique_ptr<PlainMqttClient> c(new PlainMqttClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c->fd_ < 0) return util::Fail("socket failed");
  c->SetReadTimeout(ioTimeout);
  // The same limit for sending; it is set before connect(), which on Linux obeys it too.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ioTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ioTimeout.count() % 1000) * 1000);
  ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Without this, the kernel may hold back a small packet until earlier data is acknowledged,
  // which would lengthen round trips.
  const int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return util::Fail("connect to 127.0.0.1:" + std::to_string(port) + " failed");

  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_ || SSL_CTX_load_verify_locations(c->ctx_, caFile.c_str(), nullptr) != 1)
    return util::Fail(sslError("load CA"));
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  // Adds a check of the certificate's name; the chain check alone would accept any certificate
  // from this CA.
  SSL_set1_host(c->ssl_, "127.0.0.1");
  if (SSL_connect(c->ssl_) != 1) return util::Fail(sslError("TLS handshake"));
  return c;
}

util::Result<std::unique_ptr<PlainMqttClient>> PlainMqttClient::Connect(int port, const std::string& caFile,
                                                                        const std::string& clientID,
                                                                        std::chrono::milliseconds ioTimeout) {
  auto opened = OpenTls(port, caFile, ioTimeout);
  if (!opened) return util::Fail(opened.error());
  auto& c = *opened;

  // Protocol version 5, clean start, keep-alive 0, no properties.
  const std::string connect = packet(
      0x10, lengthPrefixed("MQTT") + "\x05\x02" + u16(0) + std::string(1, '\0') + lengthPrefixed(clientID));
  // For client ID "a" the bytes are 10 0E, 00 04 "MQTT", 05 02, 00 00, 00, 00 01 "a": a body of 14
  // bytes. The zero property length is added as a one-character string, since a zero inside a
  // literal would end it.
  if (auto st = c->Write(connect); !st) return util::Fail(st.error());
  auto connack = c->Read();
  if (!connack) return util::Fail(connack.error());
  // Type 2 is CONNACK. Its body needs at least flags, a reason code, where 0 means accepted, and
  // one byte of property length.
  if (connack->Type() != 2 || connack->body.size() < 3 || connack->body[1] != 0)
    return util::Fail("CONNECT refused");
  // Flags, reason code, then the properties: look for Receive Maximum among them.
  const std::string& b = connack->body;
  std::size_t length = 0;
  std::size_t pos = 2;
  for (int shift = 0; pos < b.size() && shift <= 21; shift += 7) {
    const auto byte = static_cast<std::uint8_t>(b[pos++]);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  // Cut to the body, so a property length that claims too much cannot lead the loop past the end.
  // A body of 00 00 03 21 00 14 gives length 3, pos 3 and end 6, and the property 21 sets the
  // maximum to 0x0014, or 20.
  const std::size_t end = std::min(b.size(), pos + length);
  while (pos < end) {
    const auto id = static_cast<std::uint8_t>(b[pos++]);
    const std::size_t size = propertySize(id);
    if (size == 0 || pos + size > end) break;  // one we do not know: the default stands
    if (id == kPropertyReceiveMaximum)
      c->receiveMaximum_ = (static_cast<std::uint8_t>(b[pos]) << 8) | static_cast<std::uint8_t>(b[pos + 1]);
    pos += size;
  }
  // c is a reference into opened, so the pointer has to be moved out explicitly.
  return std::move(c);
}

// SSL_set_fd() leaves the descriptor in the caller's hands, so it is closed here, after the SSL
// object that uses it is gone.
PlainMqttClient::~PlainMqttClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

util::Status PlainMqttClient::Subscribe(const std::string& filter) {
  // Packet identifier 1, no properties, QoS 1.
  if (auto st = Write(packet(0x82, u16(1) + std::string(1, '\0') + lengthPrefixed(filter) + '\x01')); !st)
    return st;
  auto suback = Read();
  if (!suback) return util::Fail(suback.error());
  // Type 9 is SUBACK. Its last byte is the reason code for the single filter: 0 to 2 is the QoS
  // granted, 0x80 and above a refusal.
  if (suback->Type() != 9 || suback->body.empty() || static_cast<std::uint8_t>(suback->body.back()) >= 0x80)
    return util::Fail("SUBSCRIBE to " + filter + " refused");
  return {};
}

util::Status PlainMqttClient::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The error queue and errno are cleared before each try, so that the EINTR test and sslError()
    // see only what this call left behind. A retry passes the same bytes again, as done has not
    // moved.
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (n <= 0 && errno == EINTR) continue;
    if (n <= 0) return util::Fail(sslError("TLS write", ssl_, n));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// 1500 ms becomes 1 s and 500000 us. Zero means no limit to the socket, so a read would then wait
// forever.
void PlainMqttClient::SetReadTimeout(std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void PlainMqttClient::SetReadAhead(bool on) { SSL_set_read_ahead(ssl_, on ? 1 : 0); }

// need is the total that in_ must hold, not the amount to add. A read may bring more than that,
// and the surplus stays for the next packet. The time limit applies to each receive, not to the
// whole call.
util::Status PlainMqttClient::fill(std::size_t need) {
  char chunk[kReadChunk];
  while (in_.size() < need) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_, chunk, sizeof chunk);
    // A signal interrupts a read on a socket with a receive time limit even under SA_RESTART.
    if (n <= 0 && errno == EINTR) continue;
    if (n <= 0) return util::Fail(sslError("TLS read", ssl_, n));
    in_.append(chunk, static_cast<std::size_t>(n));
  }
  return {};
}

// Nothing leaves in_ until a packet is complete. After a timeout the bytes so far are kept, and
// the next call parses them again from the start.
util::Result<PlainMqttClient::Packet> PlainMqttClient::Read() {
  if (auto st = fill(2); !st) return util::Fail(st.error());
  std::size_t length = 0;
  std::size_t pos = 1;
  for (int shift = 0;; shift += 7) {
    // The length takes at most four bytes, at shifts 0, 7, 14 and 21; a fifth is an error.
    if (shift > 21) return util::Fail("malformed remaining length");
    if (auto st = fill(pos + 1); !st) return util::Fail(st.error());
    const auto byte = static_cast<std::uint8_t>(in_[pos++]);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (auto st = fill(pos + length); !st) return util::Fail(st.error());
  // For 40 02 00 07, pos is 2 and length 2, so the header is 0x40 and the body 00 07.
  Packet p{static_cast<std::uint8_t>(in_[0]), in_.substr(pos, length)};
  in_.erase(0, pos + length);
  return p;
}

std::string PlainMqttClient::EncodePublish(const std::string& topic, const std::string& payload,
                                           std::uint16_t packetID,
                                           std::optional<std::uint32_t> expirySeconds) {
  std::string properties;
  // An expiry of 60 seconds gives 02 00 00 00 3C behind a length byte of 05. Without one the list
  // is empty, but its length byte 00 is still sent.
  if (expirySeconds) {
    const std::uint32_t e = *expirySeconds;
    properties = {static_cast<char>(kPropertyMessageExpiry), static_cast<char>(e >> 24),
                  static_cast<char>((e >> 16) & 0xFF), static_cast<char>((e >> 8) & 0xFF),
                  static_cast<char>(e & 0xFF)};
  }
  // 0x32 is type 3 with QoS 1, the level at which a packet identifier is required; MQTT does not
  // allow 0 for it.
  return packet(0x32,
                lengthPrefixed(topic) + u16(packetID) + varInt(properties.size()) + properties + payload);
}

// A body of just the identifier means success in MQTT 5: packet 7 is acknowledged with 40 02 00
// 07.
std::string PlainMqttClient::EncodePuback(std::uint16_t packetID) { return packet(0x40, u16(packetID)); }

util::Result<PlainMqttClient::ReceivedPublish> PlainMqttClient::DecodePublish(const Packet& p) {
  if (p.Type() != kPublish) return util::Fail("not a PUBLISH");
  const std::string& b = p.body;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  if (b.size() < 2) return util::Fail("short PUBLISH");
  ReceivedPublish out;
  // The position just after the topic: for "a/b" the length is 3 and pos becomes 5.
  std::size_t pos = 2 + ((std::size_t{byte(0)} << 8) | byte(1));
  if (b.size() < pos) return util::Fail("short PUBLISH");
  out.topic = b.substr(2, pos - 2);
  // Bits 1 and 2 of the header hold the QoS. At QoS 0 no identifier is sent, so these bytes must
  // not be skipped.
  if (((p.header >> 1) & 0x03) != 0) {
    if (b.size() < pos + 2) return util::Fail("short PUBLISH");
    out.packetID = static_cast<std::uint16_t>((byte(pos) << 8) | byte(pos + 1));
    pos += 2;
  }
  // Only the length of the properties is read, in order to step over them; their contents are not
  // returned.
  std::size_t properties = 0;
  for (int shift = 0;; shift += 7) {
    if (pos >= b.size() || shift > 21) return util::Fail("short PUBLISH");
    const std::uint8_t v = byte(pos++);
    properties |= static_cast<std::size_t>(v & 0x7F) << shift;
    if ((v & 0x80) == 0) break;
  }
  if (b.size() < pos + properties) return util::Fail("short PUBLISH");
  // The payload has no length of its own and is whatever remains. When nothing does, the result is
  // an empty string.
  out.payload = b.substr(pos + properties);
  return out;
}

}  // namespace halvern::devkit
