/*
 * Derives the file key of a password-protected PDF and decrypts its strings and streams.
 * initEncrypt checks the encryption dictionary and tries the password first as the user's, then as
 * the owner's, handing version 5 to initEncryptV5. The resulting FileKey goes into decryptString
 * and decryptStream, which pass it through cryptKey to get the key of one object. Strings are
 * decrypted at once, while streams are wrapped in a ByteSource that decrypts as it is read. Set-up
 * problems come back as failed results; bad string data is raised, and bad stream data is reported
 * by the read that reaches it.
 */
#include "pdf/crypt.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

#include "pdf/failure.h"

namespace pdf {

// Returned by both set-up paths once the password has failed in both roles.
const vesko::Error errBadPassword = vesko::Error::Sentinel("encrypted PDF: invalid password");

// Fills up short passwords and is also the known text that the user key is tested on, so changing
// a byte changes every key of revisions 2 to 4.
const std::array<unsigned char, 32> standardPadding = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A,
};

// Shuffles the 256-entry table under the key. The key must not be empty, since its size is a
// divisor here; the callers below pass at least 5 bytes.
RC4::RC4(std::string_view key) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<unsigned char>(k);
  unsigned char j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<unsigned char>(j + s_[k] + static_cast<unsigned char>(key[k % key.size()]));
    std::swap(s_[k], s_[j]);
  }
}

// Encrypts and decrypts alike, as the key stream is XORed in. The indices are saved at the end so
// that the next call carries on in the stream, which lets Rc4Source work in pieces of any size.
void RC4::Apply(char* data, std::size_t n) {
  unsigned char i = i_, j = j_;
  for (std::size_t k = 0; k < n; ++k) {
    i = static_cast<unsigned char>(i + 1);
    j = static_cast<unsigned char>(j + s_[i]);
    std::swap(s_[i], s_[j]);
    data[k] ^= static_cast<char>(s_[static_cast<unsigned char>(s_[i] + s_[j])]);
  }
  i_ = i;
  j_ = j;
}

namespace {

// Incremental MD5 through the EVP interface.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  // The object owns its context, so a copy would free it twice.
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // Ends the computation; an Md5 takes no more data after this.
  std::string Final() {
    unsigned char out[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string md5(std::string_view s) {
  Md5 h;
  h.Update(s);
  return h.Final();
}

// A missing or non-integer entry reads as 0. The callers rely on this: 0 selects the default key
// length and is refused as a revision.
std::int64_t intOr0(const Object& o) {
  const std::int64_t* p = o.asInt();
  return p ? *p : 0;
}

// AES-128-CBC decryption without padding removal, block by block.
class AesCbc {
 public:
  AesCbc() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~AesCbc() { EVP_CIPHER_CTX_free(ctx_); }
  AesCbc(const AesCbc&) = delete;
  AesCbc& operator=(const AesCbc&) = delete;

  // Returns an error text when the cipher refuses the key.
  std::string Init(std::string_view key, const unsigned char iv[16]) {
    // The key size selects the cipher, and a size other than 16 or 32 bytes is an error.
    const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 32 ? EVP_aes_256_cbc() : nullptr;
    if (cipher == nullptr) return fmt::format("invalid key size {}", key.size());
    if (EVP_DecryptInit_ex(ctx_, cipher, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
      return "cipher initialisation failed";
    }
    // With padding on, OpenSSL would hold back the last block of each call. The callers need every
    // block at once and remove the padding themselves.
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return {};
  }
  // Decrypts whole blocks in place.
  void Decrypt(char* data, std::size_t n) { Decrypt(data, data, n); }
  // Decrypts whole blocks from `in` to `out`.
  void Decrypt(const char* in, char* out, std::size_t n) {
    // The context carries the chaining value from call to call, so a long text may be decrypted in
    // consecutive parts, as long as n is a multiple of 16.
    int outl = 0;
    EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out), &outl,
                      reinterpret_cast<const unsigned char*>(in), static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The padding count of a final block, or -1 when it is not valid.
int paddingOf(std::string_view block) {
  // The count is read from the last byte, so the block must not be empty. A text ending in byte 5
  // has 5 bytes to drop, and 0 or 17 is refused.
  int p = static_cast<unsigned char>(block.back());
  if (p < 1 || p > 16 || static_cast<std::size_t>(p) > block.size()) return -1;
  return p;
}

// Decrypts in place whatever the inner source delivers, including bytes that arrive together with
// an end or error status.
class Rc4Source : public ByteSource {
 public:
  Rc4Source(std::string_view key, std::unique_ptr<ByteSource> raw) : rc4_(key), raw_(std::move(raw)) {}
  ReadResult Read(std::span<char> dst) override {
    ReadResult r = raw_->Read(dst);
    rc4_.Apply(dst.data(), r.n);
    return r;
  }

 private:
  RC4 rc4_;
  std::unique_ptr<ByteSource> raw_;
};

// Hands out AES-CBC decrypted data, decrypting the stream in chunks. The
// last whole block read is held back until the next chunk arrives, so that
// the final block is known and its padding removed.
class CbcSource : public ByteSource {
 public:
  static constexpr std::size_t kChunk = 16384;

  CbcSource(std::unique_ptr<ByteSource> raw) : raw_(std::move(raw)) {}
  // Must run once before the first Read, since it takes the first 16 bytes of the stream as the IV
  // and leaves the source at the encrypted data.
  std::string Init(std::string_view key) {
    unsigned char iv[16] = {};
    ReadResult r = ReadFull(*raw_, std::span<char>(reinterpret_cast<char*>(iv), 16));
    (void)r;  // a short stream leaves the rest of the IV zero
    return cbc_.Init(key, iv);
  }

  ReadResult Read(std::span<char> dst) override {
    // A loop, because a fill can leave nothing to hand out, for example when the last block is all
    // padding. Once done_ is set, every further call returns the same final status.
    while (outPos_ >= outEnd_) {
      if (done_) return end_;
      fill();
    }
    std::size_t n = std::min(dst.size(), outEnd_ - outPos_);
    std::memcpy(dst.data(), out_.data() + outPos_, n);
    outPos_ += n;
    return ReadResult::Ok(n);
  }

 private:
  // Reads the next chunk and decrypts its whole blocks but the last.
  void fill() {
    if (in_.empty()) {
      in_.resize(kChunk + 32);
      out_.resize(kChunk + 32);
    }
    // New data goes behind the bytes carried over, so the encrypted text stays contiguous from one
    // fill to the next.
    std::size_t have = carry_;
    ReadResult last = ReadResult::Ok(0);
    while (have < kChunk) {
      ReadResult r = raw_->Read(std::span<char>(in_.data() + have, kChunk - have));
      // Counted before the status is looked at, so bytes that come with the end of the stream are
      // kept.
      have += r.n;
      if (!r.ok()) {
        last = std::move(r);
        break;
      }
    }
    const bool ended = !last.ok();
    const std::size_t whole = have / 16 * 16;
    // A full chunk of 16384 bytes decrypts 16368 and carries 16, because that block might be the
    // final one. At the end nothing is held back: 40 bytes decrypt 32 and carry 8.
    const std::size_t ready = ended ? whole : (whole >= 16 ? whole - 16 : 0);
    cbc_.Decrypt(in_.data(), out_.data(), ready);
    outPos_ = 0;
    outEnd_ = ready;
    carry_ = have - ready;
    // The undecrypted tail moves to the front, where the next fill expects it.
    std::memmove(in_.data(), in_.data() + ready, carry_);
    if (!ended) return;
    done_ = true;
    // Padding is removed only after a clean end on a block boundary. With 32 bytes ready and a
    // last byte of 5, 27 are handed out; with none ready the stream is simply empty.
    if (last.status == ReadResult::kEof && carry_ == 0) {
      if (ready > 0) {
        int p = paddingOf(std::string_view(out_.data() + ready - 16, 16));
        if (p < 0) {
          // The blocks before the bad one are still delivered, and the error follows them.
          outEnd_ = ready - 16;
          end_ = ReadResult::Err(0, "malformed PDF: invalid AES padding");
          return;
        }
        outEnd_ = ready - static_cast<std::size_t>(p);
      }
      end_ = ReadResult::Eof(0);
    } else if (last.status == ReadResult::kEof) {
      // A partial block is left over. The whole blocks are handed out first, then this error.
      end_ = ReadResult::Err(0, "unexpected EOF");
    } else {
      end_ = std::move(last);
      // The bytes that came with the error are already counted in have, so the stored status must
      // not claim them again.
      end_.n = 0;
    }
  }

  std::unique_ptr<ByteSource> raw_;
  AesCbc cbc_;
  std::vector<char> in_, out_;
  std::size_t carry_ = 0;  // bytes of in_ read but not yet decrypted
  std::size_t outPos_ = 0, outEnd_ = 0;
  bool done_ = false;
  ReadResult end_ = ReadResult::Eof(0);
};

}  // namespace

// Version 4 is accepted in one form only: streams and strings name the same crypt filter, and that
// filter uses AESV2. AuthEvent and Length may be absent, but if present they must be DocOpen and
// 16.
bool okayV4(const Object& enc) {
  const Object& cf = enc.get("CF");
  if (cf.asDict() == nullptr) return false;
  const name* stmf = enc.get("StmF").asName();
  const name* strf = enc.get("StrF").asName();
  if (stmf == nullptr || strf == nullptr || stmf->s != strf->s) return false;
  const Object& filter = cf.get(stmf->s);
  const Object& auth = filter.get("AuthEvent");
  if (!auth.isNull()) {
    const name* a = auth.asName();
    if (a == nullptr || a->s != "DocOpen") return false;
  }
  const Object& len = filter.get("Length");
  if (!len.isNull()) {
    const std::int64_t* l = len.asInt();
    if (l == nullptr || *l != 16) return false;
  }
  const name* cfm = filter.get("CFM").asName();
  return cfm != nullptr && cfm->s == "AESV2";
}

namespace {

// Always gives 32 bytes: "abc" is followed by the first 29 bytes of the padding, an empty password
// is the padding itself, and anything past 32 bytes is cut off.
std::string padPassword(std::string_view password) {
  std::string pw(password.substr(0, 32));
  pw.append(reinterpret_cast<const char*>(standardPadding.data()), 32 - pw.size());
  return pw;
}

// The file key of revisions 2 to 4 for a (user) password.
std::string fileKeyR4(std::string_view password, std::string_view o, std::uint32_t p, std::string_view id,
                      std::int64_t r, std::size_t keyLen, bool encryptMetadata) {
  // The order of the updates is part of the format: password, O, permissions, then document ID.
  // Any other order gives a different key.
  Md5 h;
  h.Update(padPassword(password));
  h.Update(o);
  // The permissions go in with the lowest byte first, whatever the machine's byte order:
  // 0xFFFFFFFC is hashed as FC FF FF FF.
  const unsigned char pb[4] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                               static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 24)};
  h.Update(pb, 4);
  h.Update(id);
  // Revision 4 leaves the metadata stream in clear when asked to, and says
  // so in the key.
  if (r >= 4 && !encryptMetadata) {
    const unsigned char ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    h.Update(ff, 4);
  }
  std::string key = h.Final();
  if (r >= 3) {
    // Each round hashes only the first keyLen bytes of the previous digest, so the key length
    // affects the value and not just the final cut.
    for (int i = 0; i < 50; ++i) key = md5(std::string_view(key).substr(0, keyLen));
    key.resize(keyLen);
  } else {
    // Revision 2 keys are 5 bytes, whatever length the dictionary gives.
    key.resize(5);
  }
  return key;
}

// Whether `key` is the one the user password gives, by the test against U.
bool userKeyMatches(const std::string& key, std::string_view u, std::string_view id, std::int64_t r) {
  // Here U is the padding encrypted under the key, and all 32 bytes must match.
  if (r == 2) {
    std::string buf(reinterpret_cast<const char*>(standardPadding.data()), 32);
    RC4(key).Apply(buf.data(), buf.size());
    return buf == u;
  }
  Md5 uh;
  uh.Update(standardPadding.data(), standardPadding.size());
  uh.Update(id);
  std::string buf = uh.Final();
  RC4(key).Apply(buf.data(), buf.size());
  std::string k2 = key;
  // The plain key was used just above as round 0; these 19 rounds XOR every key byte with the
  // round number.
  for (int i = 1; i <= 19; ++i) {
    for (std::size_t j = 0; j < key.size(); ++j) k2[j] = static_cast<char>(key[j] ^ i);
    RC4(k2).Apply(buf.data(), buf.size());
  }
  // Only the first 16 bytes of U hold the result, so the others are not compared.
  return buf == u.substr(0, 16);
}

// The user password that the owner password `password` unlocks: O holds it
// encrypted under a key made from the owner password.
std::string userPasswordFromOwner(std::string_view password, std::string_view o, std::int64_t r,
                                  std::size_t keyLen) {
  std::string key = md5(padPassword(password));
  if (r >= 3) {
    // Unlike the loop in fileKeyR4, this one hashes the full 16-byte digest each time and cuts the
    // key afterwards.
    for (int i = 0; i < 50; ++i) key = md5(key);
    key.resize(keyLen);
  } else {
    key.resize(5);
  }
  std::string buf(o);
  if (r == 2) {
    RC4(key).Apply(buf.data(), buf.size());
    return buf;
  }
  std::string k2 = key;
  // O was encrypted with round keys 0 to 19, so they are undone from 19 down to 0, where 0 is the
  // key itself.
  for (int i = 19; i >= 0; --i) {
    for (std::size_t j = 0; j < key.size(); ++j) k2[j] = static_cast<char>(key[j] ^ i);
    RC4(k2).Apply(buf.data(), buf.size());
  }
  // The result is still padded to 32 bytes, which padPassword later passes through unchanged.
  return buf;
}

// The length follows the chosen hash: 32, 48 or 64 bytes.
std::string shaDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The password hash of revisions 5 and 6 over password, salt and the extra
// user data (the 48 bytes of U when the owner password is tested).
std::string hashR6(std::string_view password, std::string_view salt, std::string_view udata, std::int64_t r) {
  std::string k = shaDigest(EVP_sha256(), std::string(password) + std::string(salt) + std::string(udata));
  if (r == 5) return k;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string k1, e;
  for (int i = 0;; ++i) {
    // The digest from the previous round goes between password and user data, so each round
    // depends on all the earlier ones.
    std::string block = std::string(password) + k + std::string(udata);
    k1.clear();
    // 64 copies make the length a multiple of 16 whatever the password's length, which encryption
    // without padding needs.
    for (int j = 0; j < 64; ++j) k1 += block;
    e.assign(k1.size(), '\0');
    int outl = 0;
    // The first 16 bytes of k are the key and the next 16 the IV; even the shortest digest, 32
    // bytes, covers both.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(k.data()),
                       reinterpret_cast<const unsigned char*>(k.data() + 16));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(e.data()), &outl,
                      reinterpret_cast<const unsigned char*>(k1.data()), static_cast<int>(k1.size()));
    // The first 16 bytes as a number modulo 3 (256 is 1 modulo 3).
    unsigned sum = 0;
    for (int j = 0; j < 16; ++j) sum += static_cast<unsigned char>(e[j]);
    const EVP_MD* md = sum % 3 == 0 ? EVP_sha256() : sum % 3 == 1 ? EVP_sha384() : EVP_sha512();
    k = shaDigest(md, e);
    // At least 64 rounds run. The 64th stops if the last byte is at most 32, the 65th if it is at
    // most 33, and so on, so the loop ends by round 287, when the limit reaches 255.
    if (i + 1 >= 64 && static_cast<unsigned char>(e.back()) <= static_cast<unsigned>(i + 1 - 32)) break;
  }
  EVP_CIPHER_CTX_free(ctx);
  // The last digest may have 48 or 64 bytes, but both the comparison and the AES-256 key take 32.
  k.resize(32);
  return k;
}

// AES-256 without chaining from a zero IV over 32 bytes: unwraps UE or OE.
std::string unwrapKey(const std::string& kek, std::string_view wrapped) {
  const unsigned char iv[16] = {};
  AesCbc cbc;
  if (!cbc.Init(kek, iv).empty()) return {};
  std::string out(wrapped);
  cbc.Decrypt(out.data(), out.size());
  return out;
}

// Like okayV4, but for AESV3, and without looking at AuthEvent or Length.
bool okayV5(const Object& enc) {
  const Object& cf = enc.get("CF");
  const name* stmf = enc.get("StmF").asName();
  const name* strf = enc.get("StrF").asName();
  if (cf.asDict() == nullptr || stmf == nullptr || strf == nullptr || stmf->s != strf->s) return false;
  const name* cfm = cf.get(stmf->s).get("CFM").asName();
  return cfm != nullptr && cfm->s == "AESV3";
}

// Set-up of revisions 5 and 6 (AES-256): the user password, then the owner
// password, each unwraps the file key.
vesko::Result<FileKey> initEncryptV5(const Object& enc, std::string_view password) {
  if (!okayV5(enc)) return vesko::Fail("unsupported encryption: AES-256");
  std::int64_t r = intOr0(enc.get("R"));
  if (r != 5 && r != 6) return vesko::Fail(fmt::format("unsupported PDF: encryption revision R={}", r));
  const std::string* o = enc.get("O").asString();
  const std::string* u = enc.get("U").asString();
  const std::string* oe = enc.get("OE").asString();
  const std::string* ue = enc.get("UE").asString();
  // The sizes are checked before the fixed offsets below are used. O and U may be longer than 48
  // bytes, as the excess is not read.
  if (o == nullptr || u == nullptr || oe == nullptr || ue == nullptr || o->size() < 48 || u->size() < 48 ||
      oe->size() != 32 || ue->size() != 32) {
    return vesko::Fail("malformed PDF: missing O= or U= encryption parameters");
  }
  // Bytes of the password past 127 are ignored.
  std::string_view pw = password.substr(0, 127);
  std::string_view uv(*u), ov(*o);
  // U holds a 32-byte hash, 8 bytes of salt for this test and 8 bytes of salt for the key that
  // unwraps UE. Separate salts keep the stored hash from being the unwrapping key.
  if (hashR6(pw, uv.substr(32, 8), "", r) == uv.substr(0, 32)) {
    return FileKey{unwrapKey(hashR6(pw, uv.substr(40, 8), "", r), *ue), true};
  }
  // O has the same layout, but its hashes also take in the first 48 bytes of U, which ties the
  // owner entry to this user entry.
  if (hashR6(pw, ov.substr(32, 8), uv.substr(0, 48), r) == ov.substr(0, 32)) {
    return FileKey{unwrapKey(hashR6(pw, ov.substr(40, 8), uv.substr(0, 48), r), *oe), true};
  }
  return vesko::Fail(errBadPassword);
}

}  // namespace

vesko::Result<FileKey> initEncrypt(const Object& encIn, const Object& trailer, std::string_view password) {
  static const Object kEmpty = Object(dict{});
  // Anything but a dictionary is treated as an empty one, so it ends in the filter error below.
  const Object& enc = encIn.asDict() != nullptr ? encIn : kEmpty;

  const Object& filter = enc.get("Filter");
  const name* fname = filter.asName();
  if (fname == nullptr || fname->s != "Standard") {
    return vesko::Fail(fmt::format("unsupported PDF: encryption filter {}", objfmt(filter)));
  }
  std::int64_t v = intOr0(enc.get("V"));
  // Branches off before the Length and ID checks, which apply to the older scheme only.
  if (v == 5) return initEncryptV5(enc, password);
  std::int64_t n = intOr0(enc.get("Length"));
  // Length is in bits and defaults to 40. Accepted values are multiples of 8 from 40 to 128, so
  // keys have 5 to 16 bytes and fit into an MD5 digest.
  if (n == 0) n = 40;
  if (n % 8 != 0 || n > 128 || n < 40) {
    return vesko::Fail(fmt::format("malformed PDF: {}-bit encryption key", n));
  }
  if (v != 1 && v != 2 && (v != 4 || !okayV4(enc))) {
    return vesko::Fail(fmt::format("unsupported PDF: encryption version V={}; {}", v, objfmt(enc)));
  }
  const array* ids = trailer.get("ID").asArray();
  // The first ID string is hashed into the key, so without it no password could be tested.
  if (ids == nullptr || ids->empty() || (*ids)[0].asString() == nullptr) {
    return vesko::Fail("malformed PDF: missing ID in trailer");
  }
  const std::string& id = *(*ids)[0].asString();
  std::int64_t r = intOr0(enc.get("R"));
  if (r < 2) return vesko::Fail(fmt::format("malformed PDF: encryption revision R={}", r));
  if (r > 4) return vesko::Fail(fmt::format("unsupported PDF: encryption revision R={}", r));
  const std::string* o = enc.get("O").asString();
  const std::string* u = enc.get("U").asString();
  if (o == nullptr || u == nullptr || o->size() != 32 || u->size() != 32) {
    return vesko::Fail("malformed PDF: missing O= or U= encryption parameters");
  }
  // Permissions are often stored as a negative number; the cast keeps the low 32 bits, so -4
  // becomes 0xFFFFFFFC.
  auto p = static_cast<std::uint32_t>(intOr0(enc.get("P")));
  const bool* em = enc.get("EncryptMetadata").asBool();
  // A missing or non-boolean entry counts as true.
  const bool encryptMetadata = em == nullptr || *em;
  const std::size_t keyLen = static_cast<std::size_t>(n / 8);

  // The password as the user password, then as the owner password.
  std::string key = fileKeyR4(password, *o, p, id, r, keyLen, encryptMetadata);
  if (userKeyMatches(key, *u, id, r)) return FileKey{std::move(key), v == 4};
  // The owner password gives no file key directly: it recovers the user password from O, and the
  // usual derivation and test then run on that.
  std::string user = userPasswordFromOwner(password, *o, r, keyLen);
  key = fileKeyR4(user, *o, p, id, r, keyLen, encryptMetadata);
  if (userKeyMatches(key, *u, id, r)) return FileKey{std::move(key), v == 4};
  return vesko::Fail(errBadPassword);
}

// Gives each object its own key by hashing the file key with the object's number and generation.
std::string cryptKey(std::string_view key, bool useAES, objptr ptr) {
  // AES-256 files use the file key itself for every object.
  if (useAES && key.size() == 32) return std::string(key);
  Md5 h;
  h.Update(key);
  // Three low bytes of the number and two of the generation, lowest first: object 10, generation 0
  // gives 0A 00 00 00 00.
  const unsigned char b[5] = {static_cast<unsigned char>(ptr.id), static_cast<unsigned char>(ptr.id >> 8),
                              static_cast<unsigned char>(ptr.id >> 16), static_cast<unsigned char>(ptr.gen),
                              static_cast<unsigned char>(ptr.gen >> 8)};
  h.Update(b, 5);
  if (useAES) h.Update("sAlT");
  std::string d = h.Final();
  // A 5-byte file key gives a 10-byte object key, and from 11 bytes up the result is the full 16,
  // the size AES needs here.
  d.resize(std::min<std::size_t>(key.size() + 5, 16));
  return d;
}

// RC4 keeps the length. With AES the first 16 bytes are the IV and the padding is dropped, so 48
// bytes ending in a padding count of 5 give 27.
std::string decryptString(std::string_view key, bool useAES, objptr ptr, std::string_view s) {
  std::string k = cryptKey(key, useAES, ptr);
  if (!useAES) {
    std::string out(s);
    RC4(k).Apply(out.data(), out.size());
    return out;
  }
  if (s.size() < 16) Raise("Encrypted text shorter that AES block size");
  std::string out(s.substr(16));
  if (out.size() % 16 != 0) Raise("malformed PDF: AES text is not a whole number of blocks");
  AesCbc cbc;
  std::string err = cbc.Init(k, reinterpret_cast<const unsigned char*>(s.data()));
  if (!err.empty()) Raise("AES: " + err);
  cbc.Decrypt(out.data(), out.size());
  // An IV with no blocks after it is accepted and gives an empty string.
  if (!out.empty()) {
    int p = paddingOf(out);
    if (p < 0) Raise("malformed PDF: invalid AES padding");
    out.resize(out.size() - static_cast<std::size_t>(p));
  }
  return out;
}

std::unique_ptr<ByteSource> decryptStream(std::string_view key, bool useAES, objptr ptr,
                                          std::unique_ptr<ByteSource> raw) {
  std::string k = cryptKey(key, useAES, ptr);
  // The key is used up in the constructor, so the source doesn't depend on k after this returns.
  if (!useAES) return std::make_unique<Rc4Source>(k, std::move(raw));
  auto src = std::make_unique<CbcSource>(std::move(raw));
  // Reads the IV from the raw source straight away, so a refused key is raised here and not at the
  // first read.
  std::string err = src->Init(k);
  if (!err.empty()) Raise("AES: " + err);
  return src;
}

}  // namespace pdf
