/*
 * Checks MD5, SHA-1, HMAC, RC4 and the chunked file reader against fixed expected values and
 * against the openssl command line tool. The helpers come first: toHex and fromHex move between
 * bytes and text, opensslHex runs openssl and picks the digest out of its output, and patternBytes
 * makes repeatable input. The tests then go from digests over memory to keyed digests, files and
 * the stream cipher. Several of them reuse one object or output on purpose, so the order of calls
 * inside a test is part of what it checks.
 */
#include "SAL/Utils/Digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SAL/Utils/Base64.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

using namespace SAL;

namespace {

// Writes two lower-case digits a byte, high half first, so 0x0b becomes "0b". The length is passed
// in, so zero bytes inside a raw digest are converted like the others.
std::string toHex(const void* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string toHex(const aString& s) { return toHex(s.c_str(), size_t(s.length())); }

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads two digits at a time. An odd last digit is dropped, because the loop needs a full pair,
// and std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The first word of openssl's output, lower-case.
std::string opensslHex(const std::vector<std::string>& args) {
  int status = -1;
  std::string out = testsupport::programOutput(args, &status);
  // The message reads args[1], so callers have to pass at least the program and a subcommand.
  EXPECT_EQ(status, 0) << "openssl failed: " << args[1];
  // With "dgst -r" the digest comes first and the file name after a blank. If there is no blank or
  // line end, end is npos and substr keeps the whole output.
  const size_t end = out.find_first_of(" \r\n");
  return lower(out.substr(0, end));
}

// A linear congruential generator whose unsigned arithmetic wraps at 32 bits, so the same n and
// seed give the same bytes on each run. It takes bits 16 to 23 of the state, since the lowest bits
// of such a generator repeat after very short periods.
std::string patternBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = char(x >> 16);
  }
  return s;
}

}  // namespace

// --- MD5 / SHA-1 over memory -------------------------------------------------------------

TEST(DigestTest, Md5Rfc1321Vectors) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The entry points have to agree on each text: the string form, the pointer form with hex
  // output, the same with raw output, and the one that fills a plain 16-byte array. The same out
  // is passed three times, so a call that appended instead of replacing would show up here.
  for (const Case& c : cases) {
    aString out;
    MD5::hexDigest(aString(c.text), out);
    EXPECT_STREQ(out.c_str(), c.hex) << c.text;
    MD5::digestString(c.text, out, true);
    EXPECT_STREQ(out.c_str(), c.hex) << c.text;
    MD5::digestString(c.text, out, false);
    EXPECT_EQ(out.length(), 16);
    EXPECT_EQ(toHex(out), c.hex);
    uint8_t raw[16];
    MD5::digest(c.text, raw);
    EXPECT_EQ(toHex(raw, 16), c.hex);
  }
  // A null text counts as empty.
  uint8_t raw[16];
  // The cast gives the null a text pointer type, which selects the two-argument form without a
  // length.
  MD5::digest(static_cast<const char*>(nullptr), raw);
  EXPECT_EQ(toHex(raw, 16), "d41d8cd98f00b204e9800998ecf8427e");
  // Bytes with embedded NULs are digested by length.
  const char bytes[] = {'a', '\0', 'b'};
  aString hex;
  // Read as a C string, these bytes would end after the first one and give the digest of "a",
  // 0cc175b9c0f1b6a831c399e269772661. The explicit 3 keeps the zero and the 'b' in.
  MD5::hexDigest(bytes, 3, hex);
  EXPECT_STREQ(hex.c_str(), "70350f6027bce3713f6b76473084309b") << "md5 of a\\0b";
}

TEST(DigestTest, Sha1Fips180Vectors) {
  aString out;
  ASSERT_TRUE(SHA1::digest("abc", 3, out));
  EXPECT_EQ(toHex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  ASSERT_TRUE(SHA1::digest(two, std::strlen(two), out));
  EXPECT_EQ(toHex(out), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  ASSERT_TRUE(SHA1::digest("", 0, out));
  EXPECT_EQ(toHex(out), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  // One million "a" fed 1000 at a time; final starts the object over.
  SHA1 sha;
  // 1000 is not a multiple of the 64-byte SHA-1 block (15 * 64 = 960, 40 left over), so the object
  // has to carry a partial block from one update to the next.
  const std::string block(1000, 'a');
  for (int i = 0; i < 1000; ++i) sha.update(block.data(), 1000);
  uint8_t d[20];
  sha.final(d);
  EXPECT_EQ(toHex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // There is no reset between final and this update. The digest of "abc" comes out just if final
  // has cleared the earlier million bytes.
  sha.update("ab", 2);
  sha.update("c", 1);
  sha.final(d);
  EXPECT_EQ(toHex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  sha.update("xyz", 3);
  // Throws away the pending "xyz", so the next final gives the digest of an empty message.
  sha.reset();
  sha.final(d);
  EXPECT_EQ(toHex(d, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// --- HMAC ---------------------------------------------------------------------------------

TEST(DigestTest, HmacRfc2202Vectors) {
  std::string key25;
  for (int i = 1; i <= 25; ++i) key25 += char(i);
  // 80 bytes is longer than the 64-byte block of both digests, which makes the last two cases go
  // through the hashing of the key.
  const std::string aa80(80, '\xaa');
  struct Case {
    std::string key;
    std::string data;
    const char* md5;
    const char* sha1;
    std::string sha1Key;  // where the SHA-1 case's key differs
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d",
       "b617318655057264e28bc0b6fb378c8ef146be00", std::string(20, '\x0b')},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79", ""},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6",
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3", std::string(20, '\xaa')},
      {key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79",
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da", ""},
      {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c",
       "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04", std::string(20, '\x0c')},
      {aa80, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112", ""},
      {aa80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e", "e8e99d0f45237d786d6bbaa7965c7808bbff1a91", ""},
  };
  for (const Case& c : cases) {
    aString out;
    HMAC::compute(HMAC::md5Descriptor(), c.key.data(), c.key.size(), c.data.data(), c.data.size(), out, true);
    EXPECT_STREQ(out.c_str(), c.md5) << c.data;
    // The vectors use 16-byte keys for MD5 and 20-byte keys for SHA-1 in some cases. An empty
    // sha1Key means that both digests share the key.
    const std::string& k = c.sha1Key.empty() ? c.key : c.sha1Key;
    HMAC::sha1(k.data(), k.size(), c.data.data(), c.data.size(), out, true);
    EXPECT_STREQ(out.c_str(), c.sha1) << c.data;
    HMAC::sha1(k.data(), k.size(), c.data.data(), c.data.size(), out, false);
    EXPECT_EQ(out.length(), 20);
    EXPECT_EQ(toHex(out), c.sha1);
  }
  // An empty key is a valid key.
  aString out;
  HMAC::compute(HMAC::md5Descriptor(), "", 0, "", 0, out, true);
  EXPECT_STREQ(out.c_str(), "74e6f7298a9c2d168935f58c001bad88");
  // A null key pointer is accepted together with length 0, and gives the same kind of result as
  // the empty string above.
  HMAC::sha1(nullptr, 0, "", 0, out, true);
  EXPECT_STREQ(out.c_str(), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

// HMAC replaces a key longer than the block by its digest and uses a shorter or equal one as it
// is, padded with zeros. The lengths 64 and 65 sit on both sides of that limit: with 65 bytes, the
// key and its digest must give the same code, with 64 they must not.
TEST(DigestTest, HmacKeysLongerThanTheBlockAreHashedFirst) {
  for (const DigestDescriptor* md : {HMAC::md5Descriptor(), HMAC::sha1Descriptor()}) {
    const char* data = "payload";
    for (size_t len : {size_t(64), size_t(65)}) {
      const std::string key = patternBytes(len, unsigned(len));
      // The key's digest as the key.
      aString hashed;
      if (md == HMAC::md5Descriptor()) {
        uint8_t d[16];
        MD5::digest(key.data(), key.size(), d);
        hashed.assign(reinterpret_cast<const char*>(d), 16);
      } else {
        // The SHA-1 call fills an aString itself, while the MD5 form used above writes to an array
        // and needs the assign with an explicit length, as a digest may contain zero bytes.
        SHA1::digest(key.data(), key.size(), hashed);
      }
      aString withKey, withHash;
      HMAC::compute(md, key.data(), key.size(), data, 7, withKey, true);
      HMAC::compute(md, hashed.c_str(), size_t(hashed.length()), data, 7, withHash, true);
      if (len > 64)
        EXPECT_EQ(withKey, withHash) << md->name << " key " << len;
      else
        EXPECT_NE(withKey, withHash) << md->name << " key " << len;
    }
  }
  EXPECT_EQ(HMAC::md5Descriptor()->md_size, 16);
  EXPECT_EQ(HMAC::sha1Descriptor()->md_size, 20);
  EXPECT_EQ(HMAC::md5Descriptor()->block_size, 64);
}

TEST(DigestTest, HmacIncrementalStateAndEmptySlot) {
  HMAC* state = nullptr;
  HMAC::init(&state, "Jefe", 4, HMAC::md5Descriptor());
  ASSERT_NE(state, nullptr);
  // A second init on the same slot replaces (and frees) the first state.
  HMAC::init(&state, "Jefe", 4, HMAC::sha1Descriptor());
  ASSERT_NE(state, nullptr);
  const char* data = "what do ya want for nothing?";
  const size_t total = std::strlen(data);
  // Feeds the 28 bytes as five pieces of 5 and a last one of 3. The std::min keeps the last piece
  // from running past the end of the text.
  for (size_t at = 0; at < total; at += 5) HMAC::update(&state, data + at, std::min<size_t>(5, total - at));
  uint8_t out[48];
  unsigned len = 0;
  HMAC::final(&state, out, &len);
  // Stops the test here if the length is wrong, since the next line reads len bytes from out. A
  // length of 20 also shows that the SHA-1 state took the place of the MD5 one, which would give
  // 16.
  ASSERT_EQ(len, 20u);
  EXPECT_EQ(toHex(out, len), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  HMAC::destroy(&state);
  EXPECT_EQ(state, nullptr);

  // An empty slot: update does nothing, final reports length 0.
  HMAC::update(&state, "x", 1);
  // A value that final cannot leave by chance: the 0 below has to be written by the call.
  len = 99;
  HMAC::final(&state, out, &len);
  EXPECT_EQ(len, 0u);
  HMAC::destroy(&state);  // harmless
}

TEST(DigestTest, Akav2PasswordMatchesOpensslMac) {
  // RES (8 bytes) followed by IK and CK (16 bytes each).
  std::string key;
  // 40 bytes, 0xA0 to 0xC7, which is 8 + 16 + 16. They differ from each other, so a key part taken
  // from the wrong place changes the result.
  for (int i = 0; i < 40; ++i) key += char(0xA0 + i);
  aString raw;
  httpDigestAkav2Password(key.data(), key.size(), raw);
  ASSERT_EQ(raw.length(), 16);

  testsupport::TempDir dir("digest_test");
  const std::string in = dir.write("akav2.txt", "http-digest-akav2-password");
  // The expected value is an HMAC-MD5 over the fixed text in the file, with the whole 40-byte
  // string as the key. It is passed as hexkey because the bytes are not printable text.
  const std::string expected = opensslHex(
      {"openssl", "mac", "-digest", "MD5", "-macopt", "hexkey:" + toHex(key.data(), key.size()), "-in", in, "HMAC"});
  EXPECT_EQ(toHex(raw), expected);

  // The password is the Base64 of the 16 bytes.
  aString password;
  Base64::encode(raw.c_str(), raw.length(), password);
  // Base64 writes four characters for every three bytes begun, padding included: 16 bytes make 6
  // groups, so 24 characters.
  EXPECT_EQ(password.length(), 24);
  std::vector<uint8_t> bytes = fromHex(expected);
  aString again;
  Base64::encode(bytes.data(), int(bytes.size()), again);
  EXPECT_EQ(password, again);
}

// --- files --------------------------------------------------------------------------------

TEST(DigestTest, ChunkSizeFollowsFileSize) {
  // The rows fix the limits of the rule. Small files are read in one piece; from there a tenth of
  // the size is rounded up to a multiple of 1024 and held between 4096 and 32768. So 50000 gives
  // 5000 and then 5120, 20000 is lifted to 4096, and 1048576 is cut to 32768. An unknown size (-1)
  // takes the largest chunk, and 0 still gets a usable 128.
  struct Case {
    int64_t size;
    int chunk;
  } cases[] = {
      {-1, 32768}, {0, 128}, {1, 1}, {100, 100}, {3000, 3000}, {5000, 4096}, {20000, 4096},
      {50000, 5120}, {100000, 10240}, {1048576, 32768}, {int64_t(1) << 40, 32768},
  };
  for (const Case& c : cases) EXPECT_EQ(digestFileChunkSize(c.size), c.chunk) << c.size;
}

TEST(DigestTest, DigestFileReadsInChunks) {
  testsupport::TempDir dir("digest_test");
  // Stands in for a digest: it records the length of each piece that digestFile hands over and
  // ignores the bytes, so the test sees how the file was split.
  struct Counter {
    std::vector<size_t> chunks;
    static void update(void* ctx, const void*, size_t n) { static_cast<Counter*>(ctx)->chunks.push_back(n); }
  };
  {
    Counter c;
    digestFile(&c, Counter::update, dir.write("small", patternBytes(100, 1)).c_str());
    EXPECT_EQ(c.chunks, std::vector<size_t>{100});
  }
  {
    Counter c;
    digestFile(&c, Counter::update, dir.write("big", patternBytes(1048576, 2)).c_str());
    // Parentheses make 32 elements of 32768 here, whereas the braces in the first block make one
    // element of value 100. The file is an exact multiple of the chunk, so this also shows that no
    // empty piece follows the last one.
    EXPECT_EQ(c.chunks, std::vector<size_t>(32, 32768));
  }
  {
    Counter c;
    digestFile(&c, Counter::update, dir.write("odd", patternBytes(70000, 3)).c_str());
    // 70000 / 10 = 7000 -> 7168 a chunk: nine full chunks and a short one.
    std::vector<size_t> expected(9, 7168);
    // Nine chunks cover 64512 bytes, so the last piece has 5488.
    expected.push_back(70000 - 9 * 7168);
    EXPECT_EQ(c.chunks, expected);
  }
  {
    Counter c;
    digestFile(&c, Counter::update, nullptr);
    digestFile(&c, Counter::update, (dir.path() + "/missing").c_str());
    digestFile(&c, Counter::update, dir.write("empty", "").c_str());
    // A null path, a missing file and an empty file have the same outcome: the callback is not
    // called, not even with length 0.
    EXPECT_TRUE(c.chunks.empty());
  }
}

TEST(DigestTest, FileDigestsMatchOpensslDgst) {
  testsupport::TempDir dir("digest_test");
  const std::string files[] = {
      dir.write("empty.bin", ""),
      dir.write("hundred.bin", patternBytes(100, 4)),
      dir.write("large.bin", patternBytes(1048576 + 4321, 5)),
  };
  for (const std::string& f : files) {
    aString md5hex, md5raw, sha1hex;
    EXPECT_TRUE(MD5::fileDigest(f.c_str(), md5hex, true));
    EXPECT_TRUE(MD5::fileDigest(f.c_str(), md5raw, false));
    EXPECT_TRUE(SHA1::fileHexDigest(f.c_str(), sha1hex));
    EXPECT_EQ(std::string(md5hex.c_str()), opensslHex({"openssl", "dgst", "-md5", "-r", f})) << f;
    EXPECT_EQ(toHex(md5raw), std::string(md5hex.c_str()));
    EXPECT_EQ(std::string(sha1hex.c_str()), opensslHex({"openssl", "dgst", "-sha1", "-r", f})) << f;

    // A file fed into an own SHA-1 object after other data.
    SHA1 sha;
    sha.update("prefix", 6);
    EXPECT_TRUE(SHA1::updateFromFile(sha, f.c_str()));
    uint8_t d[20];
    sha.final(d);
    // Builds what the SHA-1 object has seen, the prefix and then the file, so that openssl can
    // digest it in one go. The copy below opens it for appending, so it must hold just the prefix
    // at that point.
    const std::string joined = dir.write("joined.bin", "prefix" + std::string());
    FILE* fp = std::fopen(joined.c_str(), "ab");
    FILE* src = std::fopen(f.c_str(), "rb");
    ASSERT_TRUE(fp && src);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, src)) > 0) std::fwrite(buf, 1, n, fp);
    std::fclose(src);
    // Closing flushes the buffered tail to disk; openssl, a separate process, would otherwise read
    // a shorter file.
    std::fclose(fp);
    EXPECT_EQ(toHex(d, 20), opensslHex({"openssl", "dgst", "-sha1", "-r", joined})) << f;
  }
  // An unreadable file: MD5 of nothing, and SHA-1 still answers its empty digest.
  aString out;
  // The result is true for a missing file too, so callers cannot use it to tell a missing file
  // from an empty one.
  EXPECT_TRUE(MD5::fileDigest((dir.path() + "/missing").c_str(), out, true));
  EXPECT_STREQ(out.c_str(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(SHA1::fileHexDigest((dir.path() + "/missing").c_str(), out));
  EXPECT_STREQ(out.c_str(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// --- RC4 ----------------------------------------------------------------------------------

TEST(DigestTest, Rc4Rfc6229KeyStreams) {
  struct Case {
    std::string keyHex;
    struct {
      int offset;
      const char* hex;
    } rows[4];
  } cases[] = {
      {"0102030405",
       {{0, "b2396305f03dc027ccc3524a0a1118a8"},
        {240, "28cb1132c96ce286421dcaadb8b69eae"},
        {1536, "d8729db41882259bee4f825325f5a130"},
        {4096, "ff25b58995996707e51fbdf08b34d875"}}},
      {"0102030405060708090a0b0c0d0e0f10",
       {{0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {240, "065902e4b620f6cc36c8589f66432f2b"},
        {1536, "ffa0b514647ec04f6306b892ae661181"},
        {4096, "a36a4c301ae8ac13610ccbc12256cacc"}}},
  };
  for (const Case& c : cases) {
    // The key sits in a buffer of exactly its length: reading past it would
    // be caught by the address sanitizer.
    const std::vector<uint8_t> keyBytes = fromHex(c.keyHex);
    std::unique_ptr<uint8_t[]> key(new uint8_t[keyBytes.size()]);
    std::memcpy(key.get(), keyBytes.data(), keyBytes.size());
    RC4 rc4;
    rc4.setKey(key.get(), int(keyBytes.size()));
    // RC4 combines its key stream with the input by exclusive or, so zeros as input give the key
    // stream itself. 4112 is the highest offset checked, 4096, plus the 16 bytes of that row.
    std::vector<uint8_t> zeros(4112, 0), stream(4112, 0);
    // In uneven pieces: the cipher state carries over between calls.
    int done = 0;
    // The pieces add up to 4112. The row at offset 240 lies inside the third piece, which starts
    // at 16, so it is right just if the state survived the first two calls.
    for (int piece : {1, 15, 300, 3796}) {
      rc4.process(stream.data() + done, zeros.data() + done, piece);
      done += piece;
    }
    ASSERT_EQ(done, 4112);
    for (const auto& row : c.rows) EXPECT_EQ(toHex(stream.data() + row.offset, 16), row.hex) << c.keyHex;
  }
}

TEST(DigestTest, Rc4EncryptsInPlaceAndRoundTrips) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipherHex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case& c : cases) {
    RC4 enc;
    enc.setKey(c.key, int(std::strlen(c.key)));
    std::string buf = c.plain;
    // Source and target are the same buffer, so each byte has to be read before its place is
    // overwritten.
    enc.process(buf.data(), buf.data(), int(buf.size()));
    EXPECT_EQ(toHex(buf.data(), buf.size()), c.cipherHex);
    // Decrypting is the same operation with the key stream started again. It needs a freshly keyed
    // object, as enc has already moved on by the length of the text.
    RC4 dec;
    dec.setKey(c.key, int(std::strlen(c.key)));
    dec.process(buf.data(), buf.data(), int(buf.size()));
    EXPECT_EQ(buf, c.plain);
  }
  // A new key restarts the stream; a null or empty key and an empty length change nothing.
  RC4 rc4;
  rc4.setKey("Key", 3);
  uint8_t b[9] = {};
  // None of the next four calls may move or rekey the stream. If one did, the text below would not
  // encrypt to the same bytes as in the first case of the table.
  rc4.process(b, b, 0);
  rc4.process(b, b, -5);
  rc4.setKey(nullptr, 3);
  rc4.setKey("Other", 0);
  std::string text = "Plaintext";
  rc4.process(text.data(), text.data(), int(text.size()));
  EXPECT_EQ(toHex(text.data(), text.size()), "bbf316e8d940af0ad3");
  // Without this call the second encryption would go on at the tenth byte of the key stream and
  // give a different result.
  rc4.setKey("Key", 3);
  text = "Plaintext";
  rc4.process(text.data(), text.data(), int(text.size()));
  EXPECT_EQ(toHex(text.data(), text.size()), "bbf316e8d940af0ad3");
}
