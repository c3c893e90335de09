#include "crypto/securer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "util/base64.h"

namespace halvern::crypto {
namespace {

SecurerPtr mustNew() {
  auto s = NewSecurer();
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

std::string bytes(std::string_view sealed) { return *util::Base64Decode(sealed); }

TEST(SecurerTest, NewSecurerMakesA32ByteKeyWithPaddedBase64Text) {
  const auto s = mustNew();
  EXPECT_EQ(s->B64SecretKey().size(), 44u);
  EXPECT_TRUE(s->B64SecretKey().ends_with("=") && !s->B64SecretKey().ends_with("=="));
  EXPECT_EQ(bytes(s->B64SecretKey()).size(), 32u);
  EXPECT_NE(mustNew()->B64SecretKey(), s->B64SecretKey());
}

TEST(SecurerTest, SealsWithAFreshNonceAndOpensToThePlaintext) {
  const auto s = mustNew();
  const std::string plain = std::string("{\"messageId\":\"m\"}") + std::string("\0\xff", 2);
  const auto a = s->Encrypt(plain);
  const auto b = s->Encrypt(plain);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(bytes(*a).size(), 28 + plain.size());
  EXPECT_EQ(s->Decrypt(*a).value(), plain);
  EXPECT_EQ(s->Decrypt(*b).value(), plain);

  const auto empty = s->Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(s->Decrypt(*empty).value(), "");
}

TEST(SecurerTest, FromKeyKeepsTheTextAndOpensWhatTheSameKeySealed) {
  const auto original = mustNew();
  const auto copy = NewSecurerFromKey(original->B64SecretKey());
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ((*copy)->B64SecretKey(), original->B64SecretKey());
  EXPECT_EQ((*copy)->Decrypt(original->Encrypt("hello").value()).value(), "hello");
}

TEST(SecurerTest, FromKeyRefusesBadKeys) {
  const std::pair<std::string, std::string> cases[] = {
      {util::Base64Encode(std::string(16, 'k')), "expected 32-byte key, got 16"},
      {util::Base64Encode(std::string(33, 'k')), "expected 32-byte key, got 33"},
      {"", "expected 32-byte key, got 0"},
      {std::string(43, 'A') + "!", "decode base64 key: illegal base64 data at input byte 43"},
      {std::string(43, 'A'), "decode base64 key: illegal base64 data at input byte 43"},
  };
  for (const auto& [key, want] : cases) {
    const auto s = NewSecurerFromKey(key);
    ASSERT_FALSE(s) << key;
    EXPECT_EQ(s.error().Text(), want);
  }
}

TEST(SecurerTest, DecryptRefusesBadCiphertextsWithoutPlaintext) {
  const auto s = mustNew();
  const std::string sealed = bytes(s->Encrypt("secret payload").value());

  EXPECT_EQ(s->Decrypt(util::Base64Encode(std::string(11, 'x'))).error().Text(),
            "payload too short: 11 bytes");
  EXPECT_EQ(s->Decrypt("").error().Text(), "payload too short: 0 bytes");
  for (const std::size_t n : {12u, 20u, 27u}) {
    EXPECT_EQ(s->Decrypt(util::Base64Encode(std::string(n, 'x'))).error().Text(),
              "decrypt: message authentication failed")
        << n;
  }
  EXPECT_TRUE(s->Decrypt("not base64!").error().Text().starts_with("decode base64: illegal base64 data"));
  EXPECT_EQ(s->Decrypt(util::Base64Encode(sealed.substr(0, sealed.size() - 1))).error().Text(),
            "decrypt: message authentication failed");

  // Every single-byte change, in nonce, ciphertext and tag, fails authentication.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string tampered = sealed;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    const auto r = s->Decrypt(util::Base64Encode(tampered));
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Text(), "decrypt: message authentication failed");
  }
  EXPECT_EQ(mustNew()->Decrypt(util::Base64Encode(sealed)).error().Text(),
            "decrypt: message authentication failed");
}

TEST(SecurerTest, OneSecurerServesManyThreads) {
  const auto s = mustNew();
  std::vector<std::jthread> workers;
  workers.reserve(4);
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string plain = std::to_string(t) + ":" + std::to_string(i);
        const auto sealed = s->Encrypt(plain);
        if (!sealed || s->Decrypt(*sealed).value_or("") != plain) ++failures;
      }
    });
  }
  workers.clear();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SecurerTest, LargePlaintextRoundTrips) {
  const auto s = mustNew();
  std::string big(512 << 10, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  EXPECT_EQ(s->Decrypt(s->Encrypt(big).value()).value(), big);
}

}  // namespace
}  // namespace halvern::crypto
