#include "Quillet_Common.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace Quillet_Common {

namespace {

// Written once at start-up before the connection threads exist, read only
// afterwards; wiped at program end.
struct TPassPhrase {
  std::string Text;
  ~TPassPhrase() { OPENSSL_cleanse(Text.data(), Text.size()); }
} GPassPhrase;

using TCipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The key material of one call, wiped however the call ends.
struct TKeyMaterial {
  std::array<unsigned char, 24> Key{};  // K1 K2 K1
  std::array<unsigned char, 8> Iv{};
  ~TKeyMaterial() {
    OPENSSL_cleanse(Key.data(), Key.size());
    OPENSSL_cleanse(Iv.data(), Iv.size());
  }
};

// Key = MD5 of the pass phrase as K1 K2, with K3 = K1; parity bits left as
// they are.
bool DeriveKey(const std::string& passPhrase, TKeyMaterial& m) {
  unsigned int length = 0;
  const bool hashed =
      EVP_Digest(passPhrase.data(), passPhrase.size(), m.Key.data(), &length, EVP_md5(), nullptr);
  if (!hashed || length != 16) return false;
  std::copy(m.Key.begin(), m.Key.begin() + 8, m.Key.begin() + 16);
  return true;
}

// The initial vector: eight zero bytes enciphered as one block under the key.
bool DeriveIv(TKeyMaterial& m) {
  TCipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, m.Key.data(), nullptr) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  const unsigned char zeros[8] = {};
  int out = 0;
  return EVP_EncryptUpdate(ctx.get(), m.Iv.data(), &out, zeros, sizeof zeros) == 1 && out == 8;
}

}  // namespace

void SetEventPassPhrase(const std::string& passPhrase) {
  OPENSSL_cleanse(GPassPhrase.Text.data(), GPassPhrase.Text.size());
  GPassPhrase.Text = passPhrase;
}

std::string EncipherText(const std::string& S) { return EncipherText(S, GPassPhrase.Text); }

std::string EncipherText(const std::string& S, const std::string& passPhrase) {
  try {
    if (S.size() > (size_t{1} << 30)) return "";  // the library counts in int
    TKeyMaterial m;
    if (!DeriveKey(passPhrase, m) || !DeriveIv(m)) return "";

    TCipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cfb8(), nullptr, m.Key.data(), m.Iv.data()) != 1)
      return "";
    // The library frees a context with its key schedule wiped.
    std::string cipher(S.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(cipher.data());
    int n = 0, tail = 0;
    if (EVP_EncryptUpdate(ctx.get(), out, &n, reinterpret_cast<const unsigned char*>(S.data()),
                          static_cast<int>(S.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + n, &tail) != 1 ||
        static_cast<size_t>(n + tail) != S.size())
      return "";

    std::string text(4 * ((S.size() + 2) / 3) + 1, '\0');  // room for the closing NUL
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), out,
                                  static_cast<int>(cipher.size()));
    if (written < 0 || static_cast<size_t>(written) != text.size() - 1) return "";
    text.resize(static_cast<size_t>(written));
    return text;
  } catch (...) {
    return "";
  }
}

}  // namespace Quillet_Common
