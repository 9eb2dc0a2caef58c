/*
 * Computes SHA-256 digests as lowercase hex through OpenSSL's EVP interface, for bytes in memory
 * or a whole file. Both free functions feed a Sha256 object with add and finish it with hex. File
 * contents pass through in blocks, so memory use doesn't grow with file size.
 */
#include "digest/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

// If this throws, the already built context_ member still frees md.
Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::add(const void* bytes, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(context_->md, bytes, size);
}

// Finalizes the OpenSSL context, so call it once, after the last add.
std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->md, digest, &length);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xA3 gives "a3".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

std::string sha256Hex(const std::string& bytes) {
  Sha256 digest;
  digest.add(bytes);
  return digest.hex();
}

namespace {

bool fail(const std::string& path, const std::string& why, std::string* error) {
  *error = path + ": " + why;
  return false;
}

}  // namespace

// Fills digest only on success and error only on failure.
bool sha256OfFile(const std::string& path, FileDigest* digest, std::string* error) {
  // O_NONBLOCK: opening a pipe without a writer would otherwise wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(path, std::strerror(errno), error);
  struct stat status {};
  // Checks the open descriptor, not the path, so the file tested is the one read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return fail(path, "not a regular file", error);
  }
  Sha256 sha;
  std::vector<char> block(std::size_t{1} << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      const int saved = errno;
      ::close(fd);
      return fail(path, std::strerror(saved), error);
    }
    if (n == 0) break;
    sha.add(block.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  digest->bytes = total;
  digest->sha256 = sha.hex();
  return true;
}
