/*
 * Checks the password set-up and the decryption of strings and streams, both through whole sample
 * files and through inputs built by hand. The file tests open an encrypted copy, dump what it
 * holds and compare the dump with that of the unencrypted sample, so a wrong key or a misread
 * string shows up as a text difference. The direct tests hand parsed or assembled dictionaries to
 * initEncrypt, and encrypt their own data with OpenSSL before passing it to decryptString and
 * decryptStream. Error messages are compared as complete texts, so rewording one means changing
 * its test.
 */
#include "pdf/crypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pdf/failure.h"
#include "pdf/pdf_test_util.h"
#include "pdf/test_builder.h"

namespace pdf {
namespace {

using testing::DumpDocument;
using testing::OpenFile;
using testing::Raised;
using testing::TestdataPath;

TEST(CryptTest, EncryptedCopiesReadLikeThePlainFile) {
  auto plain = OpenFile(TestdataPath("sample.pdf"));
  ASSERT_TRUE(plain) << plain.error().text();
  const std::string want = DumpDocument(**plain);
  // Without these two checks an empty or broken reference dump could match equally broken dumps of
  // the copies. One looks for page text, the other for a string with bytes beyond ASCII.
  ASSERT_NE(want.find("Hello from page one"), std::string::npos);
  ASSERT_NE(want.find("Vesko sample \xE2\x9C\x93"), std::string::npos);
  struct Case {
    std::string file;
    std::size_t keyLen;
    bool aes;
  };
  // keyLen counts bytes: 40-bit RC4 gives 5 and the 128-bit ciphers give 16. The last file expects
  // an empty key, as it is not encrypted; it compares object streams on their own, apart from
  // decryption.
  for (const Case& c : std::vector<Case>{{"sample-rc4-40.pdf", 5, false},
                                         {"sample-rc4-128.pdf", 16, false},
                                         {"sample-aes-128.pdf", 16, true},
                                         {"sample-aes-128-objstm.pdf", 16, true},
                                         {"sample-objstm.pdf", 0, false}}) {
    auto r = OpenFile(TestdataPath(c.file));
    // A file that fails to open ends the whole test here, because r is dereferenced next. The
    // EXPECT lines below let the remaining files run.
    ASSERT_TRUE(r) << c.file << ": " << r.error().text();
    EXPECT_EQ((*r)->key().size(), c.keyLen) << c.file;
    EXPECT_EQ((*r)->useAES(), c.aes) << c.file;
    EXPECT_EQ(DumpDocument(**r), want) << c.file;
  }
}

TEST(CryptTest, UserPassword) {
  // No callback is passed, so the password error must come back without anyone being asked.
  auto r = OpenFile(TestdataPath("sample-aes-128-user.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encrypted PDF: invalid password");
  EXPECT_TRUE(r.error().Is(errBadPassword));

  std::vector<std::string> answers = {"wrong", "owner", "secret"};
  std::size_t asked = 0;
  // Both variables are captured by reference, so the later parts reuse the callback by assigning a
  // new list and setting asked back to 0. Once the list is used up it returns an empty string.
  auto cb = [&]() { return asked < answers.size() ? answers[asked++] : std::string(); };
  r = OpenFile(TestdataPath("sample-aes-128-user.pdf"), cb);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(asked, 2u);  // the owner password opens it too
  // Reading a string proves more than a successful opening: the key recovered through the owner
  // password must also give readable contents.
  EXPECT_EQ((*r)->Trailer().Key("Info").Key("Subject").Text(), "plain ascii");

  // A wrong answer is followed by an empty one, and cb would go on returning empty strings after
  // that. The opening has to end with the password error instead of asking without end.
  asked = 0;
  answers = {"wrong", ""};
  r = OpenFile(TestdataPath("sample-aes-128-user.pdf"), cb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encrypted PDF: invalid password");

  // Only the first 32 bytes of a password count.
  answers = {"0123456789abcdef0123456789abcdef and more"};
  // The answer is 41 bytes long, and the part that counts ends just before " and more".
  asked = 0;
  r = OpenFile(TestdataPath("sample-aes-128-longpw.pdf"), cb);
  ASSERT_TRUE(r) << r.error().text();
}

// The pages and the document information, which every copy shares (the
// AES-256 copies also mark their catalog with an extension level).
std::string PagesAndInfo(const Reader& r) {
  std::string out;
  // Dump appends to out, so the two parts end up in one string, in the same order for each
  // document compared.
  testing::Dump(r.Trailer().Key("Root").Key("Pages"), out);
  testing::Dump(r.Trailer().Key("Info"), out);
  return out;
}

TEST(CryptTest, Aes256ReadsLikeThePlainFile) {
  auto plain = OpenFile(TestdataPath("sample.pdf"));
  ASSERT_TRUE(plain) << plain.error().text();
  const std::string want = PagesAndInfo(**plain);
  ASSERT_NE(want.find("Hello from page one"), std::string::npos);
  // Revision 6 and 5 with an empty user password, revision 6 with the user
  // password "user" and the owner password "owner".
  struct Case {
    std::string file;
    std::vector<std::string> answers;
  };
  // An empty answers list makes cb return an empty string at once. The user-password file appears
  // twice, so that both the user and the owner password are shown to lead to the same contents.
  for (const Case& c : std::vector<Case>{{"sample-aes-256.pdf", {}},
                                         {"sample-aes-256-r5.pdf", {}},
                                         {"sample-aes-256-user.pdf", {"user"}},
                                         {"sample-aes-256-user.pdf", {"wrong", "owner"}}}) {
    std::size_t asked = 0;
    auto cb = [&]() { return asked < c.answers.size() ? c.answers[asked++] : std::string(); };
    auto r = OpenFile(TestdataPath(c.file), cb);
    ASSERT_TRUE(r) << c.file << ": " << r.error().text();
    // AES-256 uses a 32-byte file key in revision 5 as well as 6, whichever password opened the
    // file.
    EXPECT_EQ((*r)->key().size(), 32u);
    EXPECT_TRUE((*r)->useAES());
    EXPECT_EQ(PagesAndInfo(**r), want) << c.file;
  }
  // The same file without a callback must fail, which shows that the openings above depended on
  // the answers given.
  auto r = OpenFile(TestdataPath("sample-aes-256-user.pdf"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "encrypted PDF: invalid password");
}

// qpdf --encrypt "" owner 128 --use-aes=y --cleartext-metadata: the key
// says the metadata is left in clear.
TEST(CryptTest, EncryptMetadataFalse) {
  auto plain = OpenFile(TestdataPath("sample.pdf"));
  ASSERT_TRUE(plain) << plain.error().text();
  // In revision 4 the EncryptMetadata flag is part of the digest that yields the file key. If it
  // were ignored, the key would differ and the empty password would be refused.
  auto r = OpenFile(TestdataPath("sample-aes-128-cleartext-metadata.pdf"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(DumpDocument(**r), DumpDocument(**plain));
}

// The strings of an indirect Encrypt dictionary are read as stored.
TEST(CryptTest, EncryptDictionaryIsNotDecrypted) {
  for (const std::string name : {"sample-aes-128.pdf", "sample-rc4-128.pdf", "sample-aes-256.pdf"}) {
    auto r = OpenFile(TestdataPath(name));
    ASSERT_TRUE(r) << r.error().text();
    // A raised Failure is caught inside the loop so that it is reported with the file's name and
    // the next file is still checked.
    try {
      Value enc = (*r)->Trailer().Key("Encrypt");
      EXPECT_EQ(enc.Key("Filter").Name(), "Standard") << name;
      // AES decryption would shorten these strings: 16 bytes go to the initialization vector and
      // at least one to padding. A 32-byte value would shrink to 15 bytes or fewer and a 48-byte
      // one to 31 or fewer, both below the bound.
      EXPECT_GE(enc.Key("O").RawString().size(), 32u) << name;
      EXPECT_GE(enc.Key("U").RawString().size(), 32u) << name;
    } catch (const Failure& f) {
      ADD_FAILURE() << name << ": " << f.what();
    }
  }
}

// Runs the real object reader over a literal, so the cases below can be written in PDF syntax.
Object Parse(const std::string& text) {
  class Src : public ByteSource {
   public:
    explicit Src(std::string s) : s_(std::move(s)) {}
    // Hands over the text in one read and reports the end on the next. done_ is set whatever n
    // was, so the text has to fit into the first buffer offered.
    ReadResult Read(std::span<char> dst) override {
      if (done_) return ReadResult::Eof(0);
      done_ = true;
      std::size_t n = std::min(dst.size(), s_.size());
      std::copy_n(s_.data(), n, dst.data());
      return ReadResult::Ok(n);
    }
    std::string s_;
    bool done_ = false;
  };
  buffer b(std::make_unique<Src>(text), 0);
  // A text such as "5" stops right at its last token, so the reader meets the end of the input
  // while still reading the object.
  b.eofAllowed = true;
  return b.readObject();
}

TEST(CryptTest, SetUpChecksInOrder) {
  // 64 hex digits make the 32 bytes that O and U need to get past the length check.
  const std::string o32 = "<" + std::string(64, '0') + ">";
  const std::string trailer = "<</ID [<00112233>]>>";
  struct Case {
    std::string enc;
    std::string trailer;
    std::string want;
  };
  // Several cases break more than one rule, and the message shows which check comes first. The V 4
  // cases have an empty trailer yet report the version, so that check precedes the one for ID; the
  // V 2 cases without ID also lack R, O and U, yet report the ID. Dictionaries inside messages
  // list their keys in sorted order, not in the order written.
  const std::vector<Case> cases = {
      {"5", trailer, "unsupported PDF: encryption filter <nil>"},
      {"<</Filter /Other>>", trailer, "unsupported PDF: encryption filter /Other"},
      {"<</Filter /Standard /Length 36 /V 2>>", trailer, "malformed PDF: 36-bit encryption key"},
      {"<</Filter /Standard /Length 136 /V 2>>", trailer, "malformed PDF: 136-bit encryption key"},
      {"<</Filter /Standard /V 5 /Length 256>>", trailer, "unsupported encryption: AES-256"},
      {"<</Filter /Standard /V 5 /R 6 /CF <</StdCF <</CFM /AESV3>>>> /StmF /StdCF /StrF /StdCF>>", trailer,
       "malformed PDF: missing O= or U= encryption parameters"},
      {"<</Filter /Standard /V 5 /R 4 /CF <</StdCF <</CFM /AESV3>>>> /StmF /StdCF /StrF /StdCF>>", trailer,
       "unsupported PDF: encryption revision R=4"},
      {"<</Filter /Standard /Length 0>>", trailer,
       "unsupported PDF: encryption version V=0; <</Filter /Standard /Length 0>>"},
      {"<</Filter /Standard /V 4 /CF <</StdCF <</CFM /V2>>>> /StmF /StdCF /StrF /StdCF>>", "<<>>",
       "unsupported PDF: encryption version V=4; <</CF <</StdCF <</CFM /V2>>>> /Filter /Standard /StmF /StdCF "
       "/StrF /StdCF /V 4>>"},
      {"<</Filter /Standard /V 4 /CF <</A <</CFM /AESV2>>>> /StmF /A /StrF /B>>", "<<>>",
       "unsupported PDF: encryption version V=4; <</CF <</A <</CFM /AESV2>>>> /Filter /Standard /StmF /A /StrF /B "
       "/V 4>>"},
      {"<</Filter /Standard /V 2>>", "<<>>", "malformed PDF: missing ID in trailer"},
      {"<</Filter /Standard /V 2>>", "<</ID [1]>>", "malformed PDF: missing ID in trailer"},
      {"<</Filter /Standard /V 2 /R 1>>", trailer, "malformed PDF: encryption revision R=1"},
      {"<</Filter /Standard /V 2 /R 5>>", trailer, "unsupported PDF: encryption revision R=5"},
      {"<</Filter /Standard /V 2 /R 3 /O (short) /U " + o32 + ">>", trailer,
       "malformed PDF: missing O= or U= encryption parameters"},
      {"<</Filter /Standard /V 2 /R 3 /O " + o32 + " /U " + o32 + ">>", trailer, "encrypted PDF: invalid password"},
      {"<</Filter /Standard /V 4 /R 4 /CF <</StdCF <</CFM /AESV2 /AuthEvent /DocOpen /Length 16>>>> /StmF /StdCF "
       "/StrF /StdCF /O " + o32 + " /U " + o32 + ">>",
       trailer, "encrypted PDF: invalid password"},
  };
  for (const Case& c : cases) {
    auto k = initEncrypt(Parse(c.enc), Parse(c.trailer), "");
    ASSERT_FALSE(k) << c.enc;
    EXPECT_EQ(k.error().text(), c.want) << c.enc;
  }
}

TEST(CryptTest, Revision2UsesAFiveByteKeyWhateverTheLength) {
  // Build a matching U for R 2 with a 128-bit Length: the key is the first
  // five bytes of the digest.
  const std::string id = "0123456789abcdef";
  const std::string o(32, 'o');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  // An empty password is padded to 32 bytes, which makes it the padding itself.
  EVP_DigestUpdate(ctx, standardPadding.data(), 32);
  EVP_DigestUpdate(ctx, o.data(), 32);
  // P is -4, or 0xFFFFFFFC as 32 bits, and enters the digest with its low byte first. It must
  // agree with the P entry of enc below.
  const unsigned char p[4] = {0xFC, 0xFF, 0xFF, 0xFF};
  EVP_DigestUpdate(ctx, p, 4);
  EVP_DigestUpdate(ctx, id.data(), id.size());
  unsigned char digest[16];
  EVP_DigestFinal_ex(ctx, digest, nullptr);
  EVP_MD_CTX_free(ctx);
  std::string key(reinterpret_cast<char*>(digest), 5);
  // For revision 2, U is the padding encrypted with the file key. Apply works in place, so u
  // starts as the padding and ends as the value to store.
  std::string u(reinterpret_cast<const char*>(standardPadding.data()), 32);
  RC4(key).Apply(u.data(), u.size());

  dict enc{{"Filter", Object(name{"Standard"})}, {"V", Object(std::int64_t{2})}, {"R", Object(std::int64_t{2})},
           {"Length", Object(std::int64_t{128})}, {"O", Object(o)}, {"U", Object(u)},
           {"P", Object(std::int64_t{-4})}};
  dict trailer{{"ID", Object(array{Object(id)})}};
  auto k = initEncrypt(Object(enc), Object(trailer), "");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->key, key);
  EXPECT_FALSE(k->useAES);
  // An object key is five bytes longer than the file key but at most 16: 5 gives 10, 16 stays 16,
  // and 11 reaches 16 exactly.
  EXPECT_EQ(cryptKey(k->key, false, objptr{7, 0}).size(), 10u);
  EXPECT_EQ(cryptKey(std::string(16, 'k'), false, objptr{7, 0}).size(), 16u);
  EXPECT_EQ(cryptKey(std::string(11, 'k'), true, objptr{7, 0}).size(), 16u);
}

// Returns the vector followed by the ciphertext, the layout PDF uses. The key and iv must be 16
// bytes each, since OpenSSL is given bare pointers.
std::string AesEncrypt(const std::string& key, const std::string& iv, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // With padding off, the caller adds the pad bytes and can therefore make invalid ones. The plain
  // text must then be a whole number of 16-byte blocks, and the update call alone writes the full
  // output.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size(), '\0');
  int n = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return iv + out;
}

TEST(CryptTest, AesStrings) {
  const std::string fileKey(16, 'K');
  const objptr ptr{12, 0};
  const std::string k = cryptKey(fileKey, true, ptr);
  const std::string iv(16, 'I');
  // The cases run from a lone vector, through a block of nothing but padding (16 bytes of 0x10),
  // to 11 letters plus five bytes of 0x05. The failures are 10 bytes, less than a vector; a last
  // byte of 0, outside the valid 1 to 16; and 19 bytes, which leave a partial block.
  EXPECT_EQ(decryptString(fileKey, true, ptr, iv), "");
  EXPECT_EQ(decryptString(fileKey, true, ptr, AesEncrypt(k, iv, std::string(16, '\x10'))), "");
  EXPECT_EQ(decryptString(fileKey, true, ptr, AesEncrypt(k, iv, "hello world\x05\x05\x05\x05\x05")), "hello world");
  EXPECT_EQ(Raised([&] { decryptString(fileKey, true, ptr, "0123456789"); }),
            "Encrypted text shorter that AES block size");
  EXPECT_EQ(Raised([&] { decryptString(fileKey, true, ptr, AesEncrypt(k, iv, std::string(16, '\x00'))); }),
            "malformed PDF: invalid AES padding");
  EXPECT_EQ(Raised([&] { decryptString(fileKey, true, ptr, iv + "abc"); }),
            "malformed PDF: AES text is not a whole number of blocks");
}

TEST(CryptTest, AesStreams) {
  const std::string fileKey(16, 'K');
  const objptr ptr{3, 0};
  const std::string k = cryptKey(fileKey, true, ptr);
  const std::string iv(16, 'v');
  std::string plain(40, 'x');
  std::string padded = plain + std::string(8, '\x08');
  auto run = [&](const std::string& raw) -> std::string {
    // The source reads from *f by reference, so f is declared first and outlives src.
    auto f = std::make_shared<MemoryReaderAt>(raw);
    auto src = decryptStream(fileKey, true, ptr, std::make_unique<SectionSource>(*f, 0, f->size()));
    auto all = ReadAll(*src, 1 << 20);
    return all ? *all : "error: " + all.error().text();
  };
  EXPECT_EQ(run(AesEncrypt(k, iv, padded)), plain);
  EXPECT_EQ(run(iv), "");
  // A stream with three stray bytes reports an unexpected end through the read result, whereas a
  // string of uneven length raises a message of its own.
  EXPECT_EQ(run(AesEncrypt(k, iv, padded) + "abc"), "error: unexpected EOF");
  // Streams decrypted in several chunks, with the final block on either
  // side of a chunk's end.
  for (std::size_t len : {16384 - 17, 16384 - 16, 16384 - 1, 16384, 16384 + 15, 50000}) {
    SCOPED_TRACE(len);
    std::string text(len, '\0');
    for (std::size_t i = 0; i < len; ++i) text[i] = static_cast<char>('a' + i % 26);
    // The pad is 1 to 16, never 0, so text that already fills its last block gains another. A
    // length of 16383 gets 1 byte and makes 16384, while 16384 gets 16 and makes 16400.
    const std::size_t pad = 16 - len % 16;
    EXPECT_EQ(run(AesEncrypt(k, iv, text + std::string(pad, static_cast<char>(pad)))), text);
    EXPECT_EQ(run(AesEncrypt(k, iv, text + std::string(pad, '\0'))), "error: malformed PDF: invalid AES padding");
  }
}

TEST(CryptTest, Rc4KnownVector) {
  // The keystream of the key "Key" encrypting "Plaintext".
  std::string s = "Plaintext";
  RC4("Key").Apply(s.data(), s.size());
  // The expected bytes contain no zero, so comparing with a plain literal covers the full length
  // of nine.
  EXPECT_EQ(s, "\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3");
}

}  // namespace
}  // namespace pdf
