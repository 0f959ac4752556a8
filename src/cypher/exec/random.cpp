#include "cypher/exec/random.h"

#include <array>
#include <cstring>
#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "types/error.h"

namespace qv::cypher::exec {

namespace {

class ChaChaStream {
 public:
  ChaChaStream() : ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
    if (!ctx_ || RAND_bytes(key.data(), static_cast<int>(key.size())) != 1 ||
        RAND_bytes(iv.data() + 4, static_cast<int>(iv.size()) - 4) != 1 ||
        EVP_EncryptInit_ex(ctx_.get(), EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) {
      types::panic("the random generator could not be keyed");
    }
  }

  std::uint64_t next() {
    if (pos_ + 8 > buffer_.size()) refill();
    std::uint64_t v;
    std::memcpy(&v, buffer_.data() + pos_, 8);
    pos_ += 8;
    return v;
  }

 private:
  void refill() {
    // The keystream is the encryption of zeros.
    std::array<unsigned char, 512> zeros{};
    int out = 0;
    if (EVP_EncryptUpdate(ctx_.get(), buffer_.data(), &out, zeros.data(), static_cast<int>(zeros.size())) != 1 ||
        out != static_cast<int>(buffer_.size())) {
      types::panic("the random generator failed");
    }
    pos_ = 0;
  }

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx_;
  std::array<unsigned char, 512> buffer_{};
  std::size_t pos_ = 512;
};

}  // namespace

std::uint64_t random_u64() {
  thread_local ChaChaStream stream;
  return stream.next();
}

}  // namespace qv::cypher::exec
