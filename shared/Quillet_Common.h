// The event-content cipher: the enciphered, Base64 form of a text that the
// msgsent and chatsent event records carry. Its key derivation, cipher, mode,
// initial vector and encoding are shared with the log manager that reads the
// records back: MD5 of the pass phrase as a two-key triple-DES key, CFB with
// 8-bit segments, the initial vector the encryption of eight zero bytes,
// Base64 without line breaks.
#pragma once

#include <string>

namespace Quillet_Common {

// Sets the pass phrase that EncipherText(S) uses. Main thread, at start-up,
// before any thread that enciphers exists.
void SetEventPassPhrase(const std::string& passPhrase);

// The Base64 form of the enciphered bytes of S under the pass phrase set at
// start-up; the empty text when anything fails. Any thread; shares nothing
// between calls.
std::string EncipherText(const std::string& S);
// The same under the given pass phrase.
std::string EncipherText(const std::string& S, const std::string& passPhrase);

}  // namespace Quillet_Common
