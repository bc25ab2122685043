#include "pdf/crypt.h"

#include <openssl/evp.h>
#include <openssl/md5.h>

#include <cstring>

#include "pdf/failure.h"

namespace pdf {

const vesko::Error errBadPassword = vesko::Error::Sentinel("encrypted PDF: invalid password");

const std::array<unsigned char, 32> standardPadding = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A,
};

RC4::RC4(std::string_view key) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<unsigned char>(k);
  unsigned char j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<unsigned char>(j + s_[k] + static_cast<unsigned char>(key[k % key.size()]));
    std::swap(s_[k], s_[j]);
  }
}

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
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  void Update(std::string_view s) { Update(s.data(), s.size()); }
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
    if (key.size() != 16) return fmt::format("invalid key size {}", key.size());
    if (EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), iv) != 1) {
      return "cipher initialisation failed";
    }
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
    return {};
  }
  // Decrypts whole blocks in place.
  void Decrypt(char* data, std::size_t n) {
    int outl = 0;
    EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(data), &outl,
                      reinterpret_cast<const unsigned char*>(data), static_cast<int>(n));
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// The padding count of a final block, or -1 when it is not valid.
int paddingOf(std::string_view block) {
  int p = static_cast<unsigned char>(block.back());
  if (p < 1 || p > 16 || static_cast<std::size_t>(p) > block.size()) return -1;
  return p;
}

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

// Hands out AES-CBC decrypted data one block at a time. One block is read
// ahead so that the final block is known and its padding removed.
class CbcSource : public ByteSource {
 public:
  CbcSource(std::unique_ptr<ByteSource> raw) : raw_(std::move(raw)) {}
  std::string Init(std::string_view key) {
    unsigned char iv[16] = {};
    ReadResult r = ReadFull(*raw_, std::span<char>(reinterpret_cast<char*>(iv), 16));
    (void)r;  // a short stream leaves the rest of the IV zero
    return cbc_.Init(key, iv);
  }

  ReadResult Read(std::span<char> dst) override {
    if (pendPos_ >= pend_.size()) {
      if (done_) return finalResult();
      if (!fetch()) return finalResult();
    }
    std::size_t n = std::min(dst.size(), pend_.size() - pendPos_);
    std::memcpy(dst.data(), pend_.data() + pendPos_, n);
    pendPos_ += n;
    return ReadResult::Ok(n);
  }

 private:
  // Makes the next decrypted block pending; false at the end or on failure.
  bool fetch() {
    if (!primed_) {
      primed_ = true;
      next_ = readBlock();
      if (!haveNext_) {
        done_ = true;
        return false;
      }
    }
    std::string cur = std::move(next_);
    next_ = readBlock();
    if (!haveNext_) {
      done_ = true;
      if (end_.status == ReadResult::kEof) {
        int p = paddingOf(cur);
        if (p < 0) {
          end_ = ReadResult::Err(0, "malformed PDF: invalid AES padding");
          return false;
        }
        cur.resize(cur.size() - static_cast<std::size_t>(p));
      }
    }
    pend_ = std::move(cur);
    pendPos_ = 0;
    return true;
  }
  std::string readBlock() {
    std::string b(16, '\0');
    ReadResult r = ReadFull(*raw_, b);
    if (!r.ok()) {
      haveNext_ = false;
      end_ = std::move(r);
      end_.n = 0;
      return {};
    }
    cbc_.Decrypt(b.data(), 16);
    haveNext_ = true;
    return b;
  }
  ReadResult finalResult() const { return end_; }

  std::unique_ptr<ByteSource> raw_;
  AesCbc cbc_;
  std::string pend_, next_;
  std::size_t pendPos_ = 0;
  bool primed_ = false, haveNext_ = false, done_ = false;
  ReadResult end_ = ReadResult::Eof(0);
};

}  // namespace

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

vesko::Result<FileKey> initEncrypt(const Object& encIn, const Object& trailer, std::string_view password) {
  static const Object kEmpty = Object(dict{});
  const Object& enc = encIn.asDict() != nullptr ? encIn : kEmpty;

  const Object& filter = enc.get("Filter");
  const name* fname = filter.asName();
  if (fname == nullptr || fname->s != "Standard") {
    return vesko::Fail(fmt::format("unsupported PDF: encryption filter {}", objfmt(filter)));
  }
  std::int64_t n = intOr0(enc.get("Length"));
  if (n == 0) n = 40;
  if (n % 8 != 0 || n > 128 || n < 40) {
    return vesko::Fail(fmt::format("malformed PDF: {}-bit encryption key", n));
  }
  std::int64_t v = intOr0(enc.get("V"));
  if (v != 1 && v != 2 && (v != 4 || !okayV4(enc))) {
    return vesko::Fail(fmt::format("unsupported PDF: encryption version V={}; {}", v, objfmt(enc)));
  }
  const array* ids = trailer.get("ID").asArray();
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
  auto p = static_cast<std::uint32_t>(intOr0(enc.get("P")));

  // File key.
  std::string pw(password.substr(0, 32));
  pw.append(reinterpret_cast<const char*>(standardPadding.data()), 32 - pw.size());
  Md5 h;
  h.Update(pw);
  h.Update(*o);
  const unsigned char pb[4] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                               static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 24)};
  h.Update(pb, 4);
  h.Update(id);
  std::string key = h.Final();
  std::size_t keyLen = static_cast<std::size_t>(n / 8);
  if (r >= 3) {
    for (int i = 0; i < 50; ++i) key = md5(std::string_view(key).substr(0, keyLen));
    key.resize(keyLen);
  } else {
    key.resize(5);
  }

  if (key.empty() || key.size() > 256) {
    return vesko::Fail(fmt::format("malformed PDF: invalid RC4 key: invalid key size {}", key.size()));
  }

  // User password test.
  if (r == 2) {
    std::string buf(reinterpret_cast<const char*>(standardPadding.data()), 32);
    RC4(key).Apply(buf.data(), buf.size());
    if (buf != *u) return vesko::Fail(errBadPassword);
  } else {
    Md5 uh;
    uh.Update(standardPadding.data(), standardPadding.size());
    uh.Update(id);
    std::string buf = uh.Final();
    RC4(key).Apply(buf.data(), buf.size());
    std::string k2 = key;
    for (int i = 1; i <= 19; ++i) {
      for (std::size_t j = 0; j < key.size(); ++j) k2[j] = static_cast<char>(key[j] ^ i);
      RC4(k2).Apply(buf.data(), buf.size());
    }
    if (buf != std::string_view(*u).substr(0, 16)) return vesko::Fail(errBadPassword);
  }
  return FileKey{std::move(key), v == 4};
}

std::string cryptKey(std::string_view key, bool useAES, objptr ptr) {
  Md5 h;
  h.Update(key);
  const unsigned char b[5] = {static_cast<unsigned char>(ptr.id), static_cast<unsigned char>(ptr.id >> 8),
                              static_cast<unsigned char>(ptr.id >> 16), static_cast<unsigned char>(ptr.gen),
                              static_cast<unsigned char>(ptr.gen >> 8)};
  h.Update(b, 5);
  if (useAES) h.Update("sAlT");
  std::string d = h.Final();
  d.resize(std::min<std::size_t>(key.size() + 5, 16));
  return d;
}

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
  if (!useAES) return std::make_unique<Rc4Source>(k, std::move(raw));
  auto src = std::make_unique<CbcSource>(std::move(raw));
  std::string err = src->Init(k);
  if (!err.empty()) Raise("AES: " + err);
  return src;
}

}  // namespace pdf
