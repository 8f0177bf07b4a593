#include "engine/crypto.hpp"

#include "base/failure.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <type_traits>

namespace zivodozu::engine::crypto {
namespace {

struct Library {
  decltype(&::HMAC) hmac = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  decltype(&::EVP_EncodeBlock) encode_block = nullptr;
};

const Library& library() {
  static const Library loaded = [] {
    void* lib = dlopen(CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      throw OtherFailure(std::string("libcrypto could not be loaded: ") + (why ? why : CRYPTO_SONAME));
    }
    Library c;
    auto find = [&](const char* name, auto& target) {
      void* symbol = dlsym(lib, name);
      if (!symbol) throw OtherFailure(std::string("libcrypto could not be loaded: missing symbol ") + name);
      target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(symbol);
    };
    find("HMAC", c.hmac);
    find("EVP_Digest", c.digest);
    find("EVP_sha256", c.sha256);
    find("EVP_EncodeBlock", c.encode_block);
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
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = DIGITS[b >> 4];
    out[2 * i + 1] = DIGITS[b & 0x0F];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = library().encode_block(reinterpret_cast<unsigned char*>(encoded.data()), bytes_of(bytes),
                                      static_cast<int>(bytes.size()));
  encoded.resize(static_cast<size_t>(length));
  return encoded;
}

}  // namespace zivodozu::engine::crypto
