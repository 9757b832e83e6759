// The event-content cipher against vectors of an independent implementation
// (the openssl command line: key from `openssl dgst -md5`, initial vector from
// `openssl enc -des-ede3 -nopad` over eight zero bytes, then
// `openssl enc -des-ede3-cfb8 -nosalt` and `base64 -w0`), and deciphered by a
// separate CFB-8 decryption written here over the bare block cipher, keyed
// with the key and initial vector the command line printed.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/Text.h"
#include "shared/Quillet_Common.h"

using Quillet_Common::EncipherText;

namespace {

const std::string kPassPhrase = "qzmwkpxe7r";

struct TKeyOf {
  std::string PassPhrase;
  const char* KeyHex;  // MD5 of the pass phrase: K1 K2
  const char* IvHex;   // eight zero bytes enciphered under K1 K2 K1
};
const TKeyOf kKeys[] = {
    {kPassPhrase, "ae7888aedc507ee607df437b725090c4", "68197bd64b2dab40"},
    {"", "d41d8cd98f00b204e9800998ecf8427e", "794e12a57734d058"},
};

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Base64 decoding, by hand; false on a foreign character.
bool DecodeBase64(const std::string& text, std::string& out) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t bits = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      uint32_t v = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++pad;
      } else {
        const size_t at = alphabet.find(c);
        if (at == std::string::npos || pad > 0) return false;
        v = static_cast<uint32_t>(at);
      }
      bits = bits << 6 | v;
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

// CFB-8 decryption over the bare TDEA block function: O = E(register);
// P = C xor O[0]; the register shifts in C.
std::string Decipher(const std::string& base64, const TKeyOf& key) {
  std::string cipher;
  if (!DecodeBase64(base64, cipher)) return "<not base64>";
  std::vector<unsigned char> k = FromHex(key.KeyHex);
  k.insert(k.end(), k.begin(), k.begin() + 8);  // K3 = K1
  std::vector<unsigned char> reg = FromHex(key.IvHex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, k.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string plain;
  for (char c : cipher) {
    unsigned char o[8];
    int n = 0;
    EVP_EncryptUpdate(ctx, o, &n, reg.data(), 8);
    plain += static_cast<char>(static_cast<unsigned char>(c) ^ o[0]);
    reg.erase(reg.begin());
    reg.push_back(static_cast<unsigned char>(c));
  }
  EVP_CIPHER_CTX_free(ctx);
  return plain;
}

bool OnlyBase64(const std::string& s) {
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
         std::string::npos;
}

}  // namespace

TEST(EncipherText, MatchesTheOpensslCommandLine) {
  struct Case {
    const char* Name;
    std::string PassPhrase, Text, Expected;
  };
  const std::vector<Case> cases = {
      {"empty text", kPassPhrase, "", ""},
      {"one byte", kPassPhrase, "A", "EA=="},
      {"two bytes", kPassPhrase, "AB", "EA0="},
      {"three bytes", kPassPhrase, "ABC", "EA1H"},
      {"ASCII", kPassPhrase, "Hello, world", "GVw6HilZ3VVF2guC"},
      {"CP949", kPassPhrase, plat::Cp949("안녕하세요 여러분"), "7yygVXWeg76/JimMLewUYCw="},
      {"line break", kPassPhrase, "line1\r\nline2", "PTUfyFBa1t0rJjHi"},
      {"empty pass phrase", "", "Hello, world", "KlspvtBeC5wtsW2R"},
      {"every byte value", kPassPhrase, AllBytes(),
       "UeZwgIjwuBCI88GWKDRwsPc3QpKV+6kac78CEmKDvWs923Eub/5Ok/NoR8YOjFPcR8KcdCa3URw48Y2dCt9vjXZM0d"
       "CwtN+LZ+F7Ha7fsmfNs7bfS4aWOnX9e3tMMyLD9nYkDsjCpYuahxqWbVSBKo1lKEh92FpZCZGMZIBD6DuNj/QxFJh"
       "Dm65HZaNRef+qd6HJMpoT8ZC11vS6k+rE8RVpYUPx4CPuNjVZ6nGLmM0eXxNJk9b0RKDYG5/oG2qRIq6rSqgovM2XR"
       "RSTmBOiBXyS9LAdcjEUqI6GoIJoXCyiKArX1L5aQmJm30Lg6UaVa9YX6MlALuRLjoWPXeNGhw=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(EncipherText(c.Text, c.PassPhrase), c.Expected);
  }
}

TEST(EncipherText, DeciphersToTheInputBytes) {
  std::string longText;
  for (int i = 0; i < 5000; ++i) longText += static_cast<char>('a' + i % 26);
  const std::vector<std::string> texts = {
      "", "x", "xy", "xyz", plat::Cp949("한글 내용입니다"), AllBytes(), longText,
  };
  for (const TKeyOf& key : kKeys) {
    for (const std::string& text : texts) {
      SCOPED_TRACE("pass phrase '" + key.PassPhrase + "', " + std::to_string(text.size()) +
                   " bytes");
      const std::string out = EncipherText(text, key.PassPhrase);
      EXPECT_EQ(out.size(), 4 * ((text.size() + 2) / 3));
      EXPECT_TRUE(OnlyBase64(out));  // no line break at any length
      EXPECT_EQ(Decipher(out, key), text);
    }
  }
}

TEST(EncipherText, SameTextSameOutputSharedPrefixSharedCipher) {
  const std::string a = EncipherText("common prefix, then one end", kPassPhrase);
  EXPECT_EQ(EncipherText("common prefix, then one end", kPassPhrase), a);
  const std::string b = EncipherText("common prefix, and another", kPassPhrase);
  std::string ca, cb;
  ASSERT_TRUE(DecodeBase64(a, ca));
  ASSERT_TRUE(DecodeBase64(b, cb));
  const size_t k = std::string("common prefix, ").size();
  EXPECT_EQ(ca.substr(0, k), cb.substr(0, k));
  EXPECT_NE(ca[k], cb[k]);
}

TEST(EncipherText, UsesThePassPhraseSetAtStartUp) {
  Quillet_Common::SetEventPassPhrase(kPassPhrase);
  EXPECT_EQ(EncipherText("ABC"), "EA1H");
  Quillet_Common::SetEventPassPhrase("");
  EXPECT_EQ(EncipherText("Hello, world"), "KlspvtBeC5wtsW2R");
}
