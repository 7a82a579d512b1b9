// Rule files and the enciphered bundle: the cipher, the entry table, the
// reader's result codes, the two loaders, and the bundle tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/bulkfile.h"
#include "adblock/rule_files.h"
#include "common/settings.h"

namespace {

namespace fs = std::filesystem;

using bytes = std::vector<uint8_t>;
using key_bytes = std::array<uint8_t, BULK_KEY_SIZE>;

key_bytes built_in_key() {
  key_bytes key;
  bulk_key_from_table(BUNDLE_KEY_TABLE, key);
  return key;
}

bytes to_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }

std::span<const uint8_t> as_span(std::string_view text) {
  return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

void put_le32(bytes &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The cipher as published with the algorithm (n > 1 enciphers, n < -1
// deciphers), kept apart from the code under test.
#define REF_DELTA 0x9e3779b9
#define REF_MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z)))
void reference_btea(uint32_t *v, int n, const uint32_t key[4]) {
  uint32_t y, z, sum;
  unsigned p, rounds, e;
  if (n > 1) {
    rounds = 6 + 52 / n;
    sum = 0;
    z = v[n - 1];
    do {
      sum += REF_DELTA;
      e = (sum >> 2) & 3;
      for (p = 0; p < static_cast<unsigned>(n - 1); p++) {
        y = v[p + 1];
        z = v[p] += REF_MX;
      }
      y = v[0];
      z = v[n - 1] += REF_MX;
    } while (--rounds);
  } else if (n < -1) {
    n = -n;
    rounds = 6 + 52 / n;
    sum = rounds * REF_DELTA;
    y = v[0];
    do {
      e = (sum >> 2) & 3;
      for (p = n - 1; p > 0; p--) {
        z = v[p - 1];
        y = v[p] -= REF_MX;
      }
      z = v[n - 1];
      y = v[0] -= REF_MX;
      sum -= REF_DELTA;
    } while (--rounds);
  }
}

// Enciphers whole words with the reference cipher: the file bytes.
bytes reference_encipher(std::vector<uint32_t> words, const key_bytes &key) {
  uint32_t k[4];
  for (int i = 0; i < 4; i++) k[i] = le32(key.data() + 4 * i);
  reference_btea(words.data(), static_cast<int>(words.size()), k);
  bytes out(4 * words.size());
  for (size_t i = 0; i < words.size(); i++) put_le32(out, 4 * i, words[i]);
  return out;
}

std::vector<uint32_t> counting_words(size_t n) {
  std::vector<uint32_t> words(n);
  for (size_t i = 0; i < n; i++) words[i] = 0x01020304u * static_cast<uint32_t>(i + 1) ^ 0x5a5a5a5a;
  return words;
}

const key_bytes TEST_KEY = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,
                            0xff, 0xfe, 0xfc, 0xf8, 0xf0, 0xe0, 0xc0, 0x80};

TEST(Xxtea, KnownAnswerZeroKeyTwoWords) {
  std::vector<uint32_t> v = {0, 0};
  const key_bytes zero{};
  xxtea_encipher_words(v, zero);
  EXPECT_EQ(v[0], 0x053704abu);
  EXPECT_EQ(v[1], 0x575d8c80u);
  xxtea_decipher_words(v, zero);
  EXPECT_EQ(v, (std::vector<uint32_t>{0, 0}));
}

TEST(Xxtea, MatchesReferenceForManyBlockSizes) {
  // 52/n changes the number of cycles: 32 at n = 2, 6 from n = 53 on.
  for (size_t n : {2, 3, 4, 5, 13, 26, 27, 52, 53, 54, 255, 1024}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    std::vector<uint32_t> v = counting_words(n);
    const std::vector<uint32_t> plain = v;
    xxtea_encipher_words(v, TEST_KEY);
    std::vector<uint32_t> ref = plain;
    uint32_t k[4];
    for (int i = 0; i < 4; i++) k[i] = le32(TEST_KEY.data() + 4 * i);
    reference_btea(ref.data(), static_cast<int>(n), k);
    EXPECT_EQ(v, ref);
    EXPECT_NE(v, plain);
    xxtea_decipher_words(v, TEST_KEY);
    EXPECT_EQ(v, plain);
  }
}

TEST(Xxtea, OneWordIsLeftAlone) {
  std::vector<uint32_t> v = {0x12345678};
  xxtea_encipher_words(v, TEST_KEY);
  EXPECT_EQ(v[0], 0x12345678u);
}

TEST(Xxtea, EncryptDecryptRoundTrip) {
  const std::string text = "||ads.example.com^\r\nexample.org##.banner\n@@||example.net/ok.js";
  for (size_t length :
       {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{8}, size_t{9}, text.size()}) {
    SCOPED_TRACE("length=" + std::to_string(length));
    const std::string_view plain(text.data(), length);
    size_t enc_length = 0;
    const malloc_ptr<uint8_t> enc = xxtea_encrypt(as_span(plain), TEST_KEY, &enc_length);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc_length, 4 * ((length + 3) / 4 + 1));
    size_t out_length = 12345;
    const malloc_ptr<char> dec = xxtea_decrypt({enc.get(), enc_length}, TEST_KEY, &out_length);
    ASSERT_TRUE(dec);
    EXPECT_EQ(out_length, length);
    EXPECT_EQ(std::string_view(dec.get(), out_length), plain);
    EXPECT_EQ(dec.get()[out_length], 0);
  }
  size_t untouched = 7;
  EXPECT_FALSE(xxtea_encrypt({}, TEST_KEY, &untouched));
  EXPECT_EQ(untouched, 7u);
}

TEST(Xxtea, LengthTrailerBounds) {
  // Three words: the trailer L must lie in [4n - 7, 4n - 4] = [5, 8].
  const struct {
    uint32_t trailer;
    bool valid;
  } cases[] = {{0, false}, {4, false}, {5, true},           {6, true},
               {8, true},  {9, false}, {0xfffffffd, false}, {0xffffffff, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE("trailer=" + std::to_string(c.trailer));
    std::vector<uint32_t> words = {0x64636261, 0x68676665, c.trailer};  // "abcdefgh"
    const bytes file = reference_encipher(words, TEST_KEY);
    size_t out_length = 99;
    const malloc_ptr<char> plain = xxtea_decrypt(file, TEST_KEY, &out_length);
    EXPECT_EQ(static_cast<bool>(plain), c.valid);
    if (c.valid) {
      EXPECT_EQ(out_length, c.trailer);
      EXPECT_EQ(std::string_view(plain.get(), out_length), std::string_view("abcdefgh", c.trailer));
    } else {
      EXPECT_EQ(out_length, 99u);
    }
  }
}

TEST(Xxtea, ShortInputsAreRejected) {
  const uint8_t data[4] = {1, 2, 3, 4};
  for (size_t length = 0; length <= 4; length++) {
    SCOPED_TRACE("length=" + std::to_string(length));
    size_t out_length = 42;
    EXPECT_FALSE(xxtea_decrypt({data, length}, TEST_KEY, &out_length));
    EXPECT_EQ(out_length, 42u);
  }
}

TEST(Xxtea, PartialLastWordIsZeroPadded) {
  // Find a ciphertext whose last byte is zero: dropping that byte must not
  // change what it deciphers to.
  for (uint32_t seed = 0; seed < 5000; seed++) {
    const std::vector<uint32_t> words = {seed, 0x0badf00d, 8};
    const bytes file = reference_encipher(words, TEST_KEY);
    if (file.back() != 0) continue;
    size_t out_length = 0;
    const malloc_ptr<char> plain =
        xxtea_decrypt({file.data(), file.size() - 1}, TEST_KEY, &out_length);
    ASSERT_TRUE(plain);
    ASSERT_EQ(out_length, 8u);
    EXPECT_EQ(le32(reinterpret_cast<const uint8_t *>(plain.get())), seed);
    return;
  }
  FAIL() << "no ciphertext ending in a zero byte found";
}

TEST(Xxtea, KeyBytesAfterTheFirstZeroDoNotCount) {
  const key_bytes short_key = {'k', 'e', 'y', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const key_bytes padded = {'k', 'e', 'y', 0, 'j', 'u', 'n', 'k', 1, 2, 3, 4, 5, 6, 7, 8};
  key_bytes other_last = TEST_KEY;
  other_last[15] ^= 1;  // no zero byte: all sixteen bytes count
  const std::string_view text = "||example.com^";
  size_t length = 0;
  const malloc_ptr<uint8_t> enc = xxtea_encrypt(as_span(text), short_key, &length);
  ASSERT_TRUE(enc);
  size_t out_length = 0;
  const malloc_ptr<char> dec = xxtea_decrypt({enc.get(), length}, padded, &out_length);
  ASSERT_TRUE(dec);
  EXPECT_EQ(std::string_view(dec.get(), out_length), text);

  const malloc_ptr<uint8_t> enc2 = xxtea_encrypt(as_span(text), TEST_KEY, &length);
  const malloc_ptr<char> dec2 = xxtea_decrypt({enc2.get(), length}, other_last, &out_length);
  EXPECT_TRUE(!dec2 || std::string_view(dec2.get(), out_length) != text);
}

TEST(BulkKey, TakesTheEvenPositions) {
  uint8_t table[BULK_KEY_TABLE_SIZE];
  for (size_t i = 0; i < sizeof table; i++) table[i] = static_cast<uint8_t>(i * 3 + 1);
  key_bytes key;
  bulk_key_from_table(table, key);
  for (size_t i = 0; i < BULK_KEY_SIZE; i++) EXPECT_EQ(key[i], table[2 * i]) << i;
}

// A temporary directory per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/qm-bundle-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(const std::string &name) const { return (dir_ / name).string(); }
  std::string write(const std::string &name, std::span<const uint8_t> content) const {
    const std::string p = path(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()),
              static_cast<std::streamsize>(content.size()));
    EXPECT_TRUE(out.good()) << p;
    return p;
  }
  std::string write(const std::string &name, std::string_view content) const {
    return write(name, as_span(content));
  }
  fs::path dir_;
};

bytes pack(const std::vector<std::pair<std::string, std::string>> &entries) {
  std::vector<bulk_entry> list;
  for (const auto &[name, data] : entries) list.push_back({name, as_span(data)});
  ks_string out;
  EXPECT_EQ(bulk_pack(list, &out), BULK_OK);
  return bytes(out.s, out.s + out.l);
}

bytes encipher(const bytes &plain, const key_bytes &key = built_in_key()) {
  size_t length = 0;
  const malloc_ptr<uint8_t> enc = xxtea_encrypt(plain, key, &length);
  EXPECT_TRUE(enc);
  return enc ? bytes(enc.get(), enc.get() + length) : bytes{};
}

std::string read_bundle(const std::string &path, int *rc, std::string *err = nullptr) {
  ks_string out;
  testing::internal::CaptureStderr();
  *rc = bulk_read_file(path.c_str(), BULK_RULES_ENTRY, &out);
  const std::string captured = testing::internal::GetCapturedStderr();
  if (err != nullptr) *err = captured;
  return std::string(out.view());
}

using BulkReadFile = TempDir;

TEST_F(BulkReadFile, RoundTripOfAWrittenBundle) {
  const std::string rules = "||ads.example.com^\r\n! comment\n\nexample.org##.ad\n";
  const std::string other(3000, 'x');
  const std::vector<bulk_entry> entries = {
      {"0.txt", as_span(other)}, {"1.txt", as_span(rules)}, {"1.txt.bak", as_span("old")}};
  ks_string file;
  ASSERT_EQ(bulk_write(entries, built_in_key(), &file), BULK_OK);
  const std::string p = write("qm.dat", file.view());
  int rc = 1;
  std::string err;
  EXPECT_EQ(read_bundle(p, &rc, &err), rules);
  EXPECT_EQ(rc, BULK_OK);
  EXPECT_EQ(err, "");

  ks_string out;
  EXPECT_EQ(bulk_read_file(p.c_str(), "0.txt", &out), BULK_OK);
  EXPECT_EQ(out.view(), other);
  EXPECT_EQ(bulk_read_file(p.c_str(), "1.txt.bak", &out), BULK_OK);
  EXPECT_EQ(out.view(), "old");
  EXPECT_EQ(out.s[out.l], 0);
}

TEST_F(BulkReadFile, FileErrors) {
  ASSERT_EQ(mkdir(path("a-directory").c_str(), 0755), 0);
  int rc = 0;
  read_bundle(path("missing.dat"), &rc);
  EXPECT_EQ(rc, BULK_OPEN);
  read_bundle(path("a-directory"), &rc);
  EXPECT_EQ(rc, BULK_READ);
}

TEST_F(BulkReadFile, SizeLimit) {
  // Sparse files: only the size matters for the limit.
  const struct {
    off_t size;
    int expected;
  } cases[] = {{static_cast<off_t>(BULK_FILE_MAX) + 1, BULK_TOO_LARGE},
               {static_cast<off_t>(BULK_FILE_MAX), BULK_DECRYPT}};
  for (const auto &c : cases) {
    SCOPED_TRACE("size=" + std::to_string(c.size));
    const std::string p = path("big.dat");
    const unique_fd fd(open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(ftruncate(fd.get(), c.size), 0);
    int rc = 0;
    std::string err;
    read_bundle(p, &rc, &err);
    if (c.expected == BULK_TOO_LARGE) {
      EXPECT_EQ(rc, BULK_TOO_LARGE);
      EXPECT_EQ(err, "");
    } else {
      // Zeros decipher to some length word; only -6 or -7 are possible.
      EXPECT_TRUE(rc == BULK_DECRYPT || rc == BULK_MALFORMED) << rc;
    }
  }
}

TEST_F(BulkReadFile, UndecipherableFilesReportTheirLength) {
  const bytes good = encipher(pack({{"1.txt", "||example.com^\n"}}));
  key_bytes wrong = built_in_key();
  wrong[3] ^= 0x40;
  const struct {
    const char *name;
    bytes content;
  } cases[] = {
      {"empty", {}},
      {"three bytes", {1, 2, 3}},
      {"truncated by a word", bytes(good.begin(), good.end() - 4)},
      {"truncated by a byte", bytes(good.begin(), good.end() - 1)},
      {"other key", encipher(pack({{"1.txt", "||example.com^\n"}}), wrong)},
      {"plain text", to_bytes("||example.com^\n||example.org^\n")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("qm.dat", c.content);
    int rc = 0;
    std::string err;
    EXPECT_EQ(read_bundle(p, &rc, &err), "");
    // A wrong length word is -6; one that falls in range by chance fails on
    // the magic (-7).
    ASSERT_TRUE(rc == BULK_DECRYPT || rc == BULK_MALFORMED) << rc;
    if (rc == BULK_DECRYPT) {
      EXPECT_EQ(err, "data directory error olen=" + std::to_string(c.content.size()) + "\n");
    }
  }
  const std::string p = write("empty.dat", std::string_view());
  int rc = 0;
  std::string err;
  read_bundle(p, &rc, &err);
  EXPECT_EQ(rc, BULK_DECRYPT);
  EXPECT_EQ(err, "data directory error olen=0\n");
}

// Plaintext bundles, each enciphered and read back as "1.txt".
TEST_F(BulkReadFile, EntryTable) {
  const bytes good = pack({{"0.txt", "zero"}, {"1.txt", "one"}});
  auto with = [&](auto change) {
    bytes b = good;
    change(b);
    return b;
  };
  const size_t h2 = BULK_HEADER_SIZE;  // second header
  // The plaintext cut at `size`, both entries' data moved inside what is left.
  auto cut = [&](size_t size) {
    bytes b = good;
    put_le32(b, 8, 12);
    put_le32(b, h2 + 4, 3);
    put_le32(b, h2 + 8, 12);
    b.resize(size);
    return b;
  };
  const struct {
    const char *name;
    bytes plain;
    int expected;
    const char *text;
  } cases[] = {
      {"good", good, BULK_OK, "one"},
      {"only another name", pack({{"2.txt", "two"}}), BULK_MALFORMED, ""},
      {"name differs in case", pack({{"1.TXT", "one"}}), BULK_MALFORMED, ""},
      {"name is a prefix", pack({{"1.txt2", "one"}}), BULK_MALFORMED, ""},
      {"first magic wrong", with([](bytes &b) { b[0] ^= 1; }), BULK_MALFORMED, ""},
      {"table ends: magic", with([&](bytes &b) { b[h2 + 3] ^= 0x80; }), BULK_MALFORMED, ""},
      {"table ends: zero length", with([&](bytes &b) { put_le32(b, h2 + 4, 0); }), BULK_MALFORMED,
       ""},
      {"header cut before the name", cut(h2 + 12), BULK_MALFORMED, ""},
      {"header cut in the name", cut(h2 + 14), BULK_MALFORMED, ""},
      {"header cut at its end", cut(h2 + BULK_HEADER_SIZE - 1), BULK_MALFORMED, ""},
      {"header whole", cut(h2 + BULK_HEADER_SIZE), BULK_OK, "0.t"},
      {"data past the end",
       with([&](bytes &b) { put_le32(b, h2 + 8, static_cast<uint32_t>(b.size() - 2)); }),
       BULK_MALFORMED, ""},
      {"data ends at the end",
       with([&](bytes &b) { put_le32(b, h2 + 8, static_cast<uint32_t>(b.size() - 3)); }), BULK_OK,
       "one"},
      {"offset wraps", with([&](bytes &b) { put_le32(b, h2 + 8, 0xfffffffe); }), BULK_MALFORMED,
       ""},
      {"length too large", with([&](bytes &b) { put_le32(b, h2 + 4, 0xffffffff); }), BULK_MALFORMED,
       ""},
      {"an earlier entry points outside",
       with([](bytes &b) { put_le32(b, 8, static_cast<uint32_t>(b.size())); }), BULK_MALFORMED, ""},
      {"data inside the table", with([&](bytes &b) { put_le32(b, h2 + 8, 12); }), BULK_OK, "0.t"},
      {"unterminated name",
       [] {
         bytes b(BULK_HEADER_SIZE + 1, 'a');
         put_le32(b, 0, BULK_MAGIC);
         put_le32(b, 4, 1);
         put_le32(b, 8, 0);
         return b;
       }(),
       BULK_MALFORMED, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ks_string direct;
    EXPECT_EQ(bulk_find_entry(c.plain, BULK_RULES_ENTRY, &direct), c.expected);
    const std::string p = write("qm.dat", encipher(c.plain));
    int rc = 0;
    EXPECT_EQ(read_bundle(p, &rc), c.text);
    EXPECT_EQ(rc, c.expected);
  }
}

TEST(BulkWrite, RejectsWhatCannotBeABundle) {
  const std::string name127(127, 'n');
  const std::string name128(128, 'n');
  const struct {
    const char *name;
    std::string_view entry;
    std::string_view data;
    int expected;
  } cases[] = {
      {"empty name", "", "x", BULK_MALFORMED},
      {"name of 128 bytes", name128, "x", BULK_MALFORMED},
      {"name with a zero byte", std::string_view("a\0b", 3), "x", BULK_MALFORMED},
      {"empty data", "1.txt", "", BULK_MALFORMED},
      {"name of 127 bytes", name127, "x", BULK_OK},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const bulk_entry entries[] = {{c.entry, as_span(c.data)}};
    ks_string out;
    EXPECT_EQ(bulk_write(entries, built_in_key(), &out), c.expected);
    if (c.expected == BULK_OK) {
      ks_string found;
      size_t length = 0;
      const malloc_ptr<char> plain =
          xxtea_decrypt({reinterpret_cast<const uint8_t *>(out.s), out.l}, built_in_key(), &length);
      ASSERT_TRUE(plain);
      EXPECT_EQ(bulk_find_entry({reinterpret_cast<const uint8_t *>(plain.get()), length}, c.entry,
                                &found),
                BULK_OK);
      EXPECT_EQ(found.view(), c.data);
    }
  }
}

using BulkWriteLimit = TempDir;

TEST_F(BulkWriteLimit, LargestBundleIsExactlyTheLimit) {
  // Two headers (the entry and the end of the table) and a length word.
  const size_t largest = BULK_FILE_MAX - 2 * BULK_HEADER_SIZE - 4;
  const std::string text(largest, 'r');
  const bulk_entry fits[] = {{BULK_RULES_ENTRY, as_span(text)}};
  ks_string file;
  ASSERT_EQ(bulk_write(fits, built_in_key(), &file), BULK_OK);
  EXPECT_EQ(file.l, BULK_FILE_MAX);
  const std::string p = write("qm.dat", file.view());
  int rc = 0;
  EXPECT_EQ(read_bundle(p, &rc), text);
  EXPECT_EQ(rc, BULK_OK);

  const std::string more(largest + 1, 'r');
  const bulk_entry too_big[] = {{BULK_RULES_ENTRY, as_span(more)}};
  EXPECT_EQ(bulk_write(too_big, built_in_key(), &file), BULK_TOO_LARGE);
}

using lines = std::vector<std::pair<std::string, int>>;

lines collect_plain(const std::string &path, int *rc) {
  lines got;
  *rc = load_plain_rules(path.c_str(), [&](ks_string *line, int line_no) {
    EXPECT_NE(line->s, nullptr);
    EXPECT_EQ(line->s[line->l], 0);
    got.emplace_back(std::string(line->view()), line_no);
    line->l = 0;  // receivers may change the line
  });
  return got;
}

lines collect_enciphered(const std::string &path, int *rc) {
  lines got;
  *rc = load_enciphered_rules(path.c_str(), [&](ks_string *line, int line_no) {
    EXPECT_NE(line->s, nullptr);
    EXPECT_EQ(line->s[line->l], 0);
    got.emplace_back(std::string(line->view()), line_no);
    ks_append(line, "changed");
  });
  return got;
}

using PlainRules = TempDir;

TEST_F(PlainRules, LinesAndNumbers) {
  const std::string long_line(5000, 'L');
  const struct {
    const char *name;
    std::string content;
    lines expected;
  } cases[] = {
      {"empty file", "", {}},
      {"last line without a line feed", "a\nb", {{"a", 1}, {"b", 2}}},
      {"windows line ends", "a\r\nb\r\n", {{"a", 1}, {"b", 2}}},
      {"comments and empty lines count",
       "! title\n\n||ads.example.com^\n\r\n  \nexample.org##.ad",
       {{"! title", 1},
        {"", 2},
        {"||ads.example.com^", 3},
        {"", 4},
        {"  ", 5},
        {"example.org##.ad", 6}}},
      {"a lone carriage return stays", "a\rb\nc", {{"a\rb", 1}, {"c", 2}}},
      {"only a line feed", "\n", {{"", 1}}},
      {"long line", long_line + "\nx\n", {{long_line, 1}, {"x", 2}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("rules.txt", c.content);
    int rc = 1;
    EXPECT_EQ(collect_plain(p, &rc), c.expected);
    EXPECT_EQ(rc, 0);
  }
  int rc = 0;
  EXPECT_EQ(collect_plain(path("missing.txt"), &rc), lines{});
  EXPECT_EQ(rc, -1);
}

using EncipheredRules = TempDir;

TEST_F(EncipheredRules, LinesSplitAtLineFeedsOnly) {
  const struct {
    const char *name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"no final line feed", "a\nb", {"a", "b"}},
      {"final line feed gives an empty last line", "a\nb\n", {"a", "b", ""}},
      {"carriage returns stay", "a\r\nb\r\n", {"a\r", "b\r", ""}},
      {"one line", "||example.com^", {"||example.com^"}},
      {"only a line feed", "\n", {"", ""}},
      {"empty lines", "a\n\n\nb", {"a", "", "", "b"}},
      {"a zero byte ends its line", std::string("ab\0cd\nef", 8), {"ab", "ef"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("qm.dat", encipher(pack({{"1.txt", c.text}})));
    int rc = 1;
    lines expected;
    int line_no = 0;
    for (const std::string &line : c.expected) expected.emplace_back(line, ++line_no);
    EXPECT_EQ(collect_enciphered(p, &rc), expected);
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(EncipheredRules, FailuresHandOverNothing) {
  const struct {
    const char *name;
    bytes content;
    int expected;
  } cases[] = {
      {"other entry name", encipher(pack({{"2.txt", "a\nb\n"}})), BULK_MALFORMED},
      {"empty file", {}, BULK_DECRYPT},
      {"not enciphered", to_bytes("||example.com^\n"), BULK_DECRYPT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("qm.dat", c.content);
    int rc = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(collect_enciphered(p, &rc), lines{});
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.expected);
  }
  int rc = 0;
  EXPECT_EQ(collect_enciphered(path("missing.dat"), &rc), lines{});
  EXPECT_EQ(rc, BULK_OPEN);
}

using RuleLoaders = TempDir;

// The public loaders feed the real filter: the rules count, and a decision
// names the line the loader numbered.
TEST_F(RuleLoaders, FillTheFilter) {
  adblock_global_init();
  const std::string text =
      "! title\n||ads.example.com^\r\n\n||tracker.example.net^$script\nexample.org##.ad";
  const std::string plain = write("rules.txt", text);
  const std::string bundle = write("qm.dat", encipher(pack({{"1.txt", text}})));
  const struct {
    const char *name;
    int (*load)(adblock_filter *, const char *);
    std::string path;
    int result;
    int rules;
    int line;
  } cases[] = {
      {"plain", load_plain_rules, plain, 0, 3, 2},
      {"enciphered", load_enciphered_rules, bundle, 0, 3, 2},
      {"plain, missing", load_plain_rules, path("missing.txt"), -1, 0, 0},
      {"enciphered, missing", load_enciphered_rules, path("missing.dat"), BULK_OPEN, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    adblock_filter *filter = adblock_filter_create();
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(c.load(filter, c.path.c_str()), c.result);
    EXPECT_EQ(adblock_filter_rule_count(filter), c.rules);
    EXPECT_EQ(adblock_filter_finish(filter), 0);
    adblock_request request;
    ks_append(&request.url, "http://ads.example.com/banner.gif");
    request.flags = TYPE_DOMAINS;
    adblock_request_prepare(&request);
    const int decision = filter_should_block(filter, &request);
    if (c.rules > 0) {
      EXPECT_EQ(decision, FILTER_BLOCK) << filter_decision_name(decision);
      EXPECT_EQ(request.line, c.line);
      // The file is the plain file's path, or the bundle's entry.
      EXPECT_STREQ(filter_file_name(filter, request.file_no),
                   c.path == plain ? plain.c_str() : "1.txt");
    } else {
      EXPECT_NE(decision, FILTER_BLOCK);
    }
    adblock_request_release(&request);
    adblock_filter_free(filter);
  }
}

// The bundle tool, run as a rule server would run it.
class BundleTool : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    tool_ = std::string(QM_BINARY_DIR) + "/quillmere-bundle";
    if (access(tool_.c_str(), X_OK) != 0) GTEST_SKIP() << "not built: " << tool_;
  }
  int run(const std::string &args, std::string *err) {
    const std::string err_path = path("stderr");
    const std::string command =
        QM_TEST_EMULATOR " '" + tool_ + "' " + args + " 2>'" + err_path + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(err_path);
    err->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string q(const std::string &name) { return "'" + path(name) + "'"; }
  std::string tool_;
};

TEST_F(BundleTool, MakesABundleTheProxyReads) {
  const std::string rules = "||ads.example.com^\r\nexample.org##.ad\n";
  write("rules.txt", rules);
  std::string err;
  ASSERT_EQ(run("-o " + q("qm.dat") + " " + q("rules.txt"), &err), 0) << err;
  int rc = 1;
  EXPECT_EQ(read_bundle(path("qm.dat"), &rc), rules);
  EXPECT_EQ(rc, BULK_OK);
  struct stat st;
  ASSERT_EQ(stat(path("qm.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_EQ(run("-n 2.txt -o " + q("other.dat") + " " + q("rules.txt"), &err), 0) << err;
  read_bundle(path("other.dat"), &rc);
  EXPECT_EQ(rc, BULK_MALFORMED);
  ks_string out;
  EXPECT_EQ(bulk_read_file(path("other.dat").c_str(), "2.txt", &out), BULK_OK);
  EXPECT_EQ(out.view(), rules);
}

TEST_F(BundleTool, ErrorsLeaveThePublishedFileAlone) {
  write("rules.txt", "||old.example.com^\n");
  std::string err;
  ASSERT_EQ(run("-o " + q("qm.dat") + " " + q("rules.txt"), &err), 0) << err;
  write("empty.txt", "");
  write("huge.txt", std::string(BULK_FILE_MAX - 2 * BULK_HEADER_SIZE - 3, 'x'));
  write("over.txt", std::string(BULK_FILE_MAX + 1, 'x'));
  const struct {
    const char *name;
    std::string args;
    int status;
    const char *message;
  } cases[] = {
      {"missing input", "-o " + q("qm.dat") + " " + q("missing.txt"), 1, "cannot read"},
      {"empty input", "-o " + q("qm.dat") + " " + q("empty.txt"), 1, "no rule text"},
      {"bundle too large", "-o " + q("qm.dat") + " " + q("huge.txt"), 1, "over 1048576 bytes"},
      {"input over the limit", "-o " + q("qm.dat") + " " + q("over.txt"), 1, "over 1048576 bytes"},
      {"output directory missing", "-o " + q("no/such/qm.dat") + " " + q("rules.txt"), 1,
       "cannot write"},
      {"no output", q("rules.txt"), 2, "usage:"},
      {"name too long", "-n " + std::string(128, 'n') + " -o " + q("qm.dat") + " " + q("rules.txt"),
       2, "entry name"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args, &err), c.status);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    int rc = 1;
    EXPECT_EQ(read_bundle(path("qm.dat"), &rc), "||old.example.com^\n");
    EXPECT_EQ(rc, BULK_OK);
  }
  // Nothing but the fixtures is left behind: no temporary files.
  size_t files = 0;
  for (const auto &entry : fs::directory_iterator(dir_)) {
    (void)entry;
    files++;
  }
  EXPECT_EQ(files, 6u);  // rules, qm.dat, empty, huge, over, stderr
}

}  // namespace
