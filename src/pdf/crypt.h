// The standard security handler: file keys from the user password, and the
// decryption of strings and streams with RC4 or AES-128-CBC.
#ifndef VESKO_PDF_CRYPT_H_
#define VESKO_PDF_CRYPT_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pdf/object.h"
#include "pdf/source.h"

namespace pdf {

// "encrypted PDF: invalid password": the password is not the user password.
extern const vesko::Error errBadPassword;

// The 32-byte password padding of the standard security handler.
extern const std::array<unsigned char, 32> standardPadding;

// RC4 keystream generator (OpenSSL 3 only offers it from its legacy
// provider). Keys of 1 to 256 bytes.
class RC4 {
 public:
  explicit RC4(std::string_view key);
  // XORs `data` in place with the next keystream bytes.
  void Apply(char* data, std::size_t n);

 private:
  std::array<unsigned char, 256> s_;
  unsigned char i_ = 0, j_ = 0;
};

// The result of a successful set-up: the file key and whether AES is used.
struct FileKey {
  std::string key;
  bool useAES = false;
};

// Checks the encryption dictionary `enc` (taken as stored) against the
// trailer `trailer` and computes the file key for `password`, taken as the
// user password and then as the owner password. Revisions 2 to 4 (RC4 and
// AES-128) and 5 and 6 (AES-256) are read. Returns the key or one of the
// set-up errors (errBadPassword when the password is neither).
vesko::Result<FileKey> initEncrypt(const Object& enc, const Object& trailer, std::string_view password);

// True when a V 4 encryption dictionary uses one AESV2 crypt filter for both
// strings and streams.
bool okayV4(const Object& enc);

// The key of one indirect object (for AES-256, the file key itself).
std::string cryptKey(std::string_view key, bool useAES, objptr ptr);

// The decrypted form of a string of the indirect object `ptr`. Raises on AES
// data that is too short or badly padded.
std::string decryptString(std::string_view key, bool useAES, objptr ptr, std::string_view s);

// A reader of the decrypted data of the stream `ptr`.
std::unique_ptr<ByteSource> decryptStream(std::string_view key, bool useAES, objptr ptr,
                                          std::unique_ptr<ByteSource> raw);

}  // namespace pdf

#endif  // VESKO_PDF_CRYPT_H_
