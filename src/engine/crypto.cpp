/*
 * Binds four functions of the system's crypto library into a static table on first use, and every
 * digest and encoding call here reads that table. sha256 and hmac_sha256 fill a buffer of
 * EVP_MAX_MD_SIZE and keep only the size the library reports. Base64 decoding is done by hand,
 * without the library.
 */
#include "engine/crypto.hpp"

#include "base/failure.hpp"
#include "engine/shared_library.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zivodozu::engine::crypto {
namespace {

// Each pointer takes its type from the library's own declaration, so calls through it use the
// declared signature; all are null until library() fills them.
struct Library {
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_EncodeBlock) encode_block = nullptr;
};

const Library& library() {
  // A function-local static is initialised once, and that first initialisation is thread-safe; if
  // it throws, the next call tries to load the library again.
  static const Library loaded = [] {
    SharedLibrary lib(CRYPTO_SONAME, "libcrypto");
    Library c;
    lib.bind("HMAC", c.hmac);
    lib.bind("EVP_Digest", c.digest);
    lib.bind("EVP_sha256", c.sha256);
    lib.bind("EVP_EncodeBlock", c.encode_block);
    return c;
  }();
  return loaded;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string sha256(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const Library& c = library();
  c.digest(bytes.data(), bytes.size(), out, &size, c.sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const Library& c = library();
  c.hmac(c.sha256(), key.data(), static_cast<int>(key.size()), bytes_of(message), message.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string hex(std::string_view bytes) {
  static const char* DIGITS = "0123456789abcdef";
  // Each byte gives two digits, high nibble first: 0xA5 gives "a5".
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = DIGITS[b >> 4];
    out[2 * i + 1] = DIGITS[b & 0x0F];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 8 characters, so 9 are allocated, and the resize drops
  // the NUL.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = library().encode_block(reinterpret_cast<unsigned char*>(encoded.data()), bytes_of(bytes),
                                      static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

namespace {

// Both alphabets map onto the same values; -1 marks any other character.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text, Base64Reading reading) {
  const bool lenient = reading == Base64Reading::Lenient;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // bits counts gathered bits not yet emitted: two characters give 12, so one byte goes out and 4
  // remain.
  std::uint32_t acc = 0;
  int bits = 0;
  int quad = 0;  // characters of the current group of four
  int pads = 0;
  for (char c : text) {
    if (c == '=') {
      if (!lenient) return out;
      // For "QQ==", two data characters and two pads fill the group, and the second "=" ends the
      // data with one byte out.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    int v = base64_value(c);
    if (v < 0) {
      if (lenient || c == '\n' || c == '\r' || c == ' ') continue;
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    quad = (quad + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Only lenient reading fails on a group of one to three characters left at the end; strict keeps
  // the bytes already assembled.
  if (lenient && quad != 0) return std::nullopt;
  return out;
}

}  // namespace zivodozu::engine::crypto
