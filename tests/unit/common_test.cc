// String buffer, text helpers and hash map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_ptr.h"
#include "common/hashmap.h"
#include "common/ks_string.h"
#include "common/log.h"
#include "common/text.h"

namespace {

using namespace std::string_literals;

// Builds the string from the view, so its size comes from l and NUL bytes inside the text survive.
// The reverse and unescape tests depend on that.
std::string text_of(const ks_string &ks) { return std::string(ks.view()); }

// ---- ks_string growth ----

TEST(KsString, GrowthIsPowerOfTwoOfRequiredSize) {
  struct row {
    uint32_t required;
    uint32_t capacity;
  };
  // A request that is already a power of two is kept (64 gives 64), and anything else goes up to
  // the next one (65 gives 128).
  const row rows[] = {{1, 1}, {2, 2}, {3, 4}, {64, 64}, {65, 128}, {4097, 8192}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.required);
    ks_string ks;
    ks_resize(&ks, r.required);
    EXPECT_EQ(ks.m, r.capacity);
    ASSERT_NE(ks.s, nullptr);
    EXPECT_EQ(ks.s[0], 0) << "a new buffer must read as empty text";
    // Asks for one byte less, but never zero. In the row for 65 the request is 64, which a fresh
    // buffer would meet with 64 bytes, yet the capacity must stay at 128.
    ks_resize(&ks, r.required - 1 > 0 ? r.required - 1 : 1);
    EXPECT_EQ(ks.m, r.capacity) << "the storage never shrinks";
  }
}

TEST(KsString, AppendAndPrintfCapacities) {
  ks_string a;
  // 63 characters and the terminator fill 64 bytes exactly, so the single byte appended next has
  // to double the storage.
  ks_append(&a, std::string(63, 'x'));
  EXPECT_EQ(a.m, 64u);
  ks_append(&a, "y", 1);
  EXPECT_EQ(a.m, 128u) << "required size 65";
  EXPECT_EQ(a.l, 64u);
  EXPECT_EQ(a.s[a.l], 0);

  // The formatted append asks for one byte more than the sized append.
  struct row {
    int length;
    uint32_t capacity;
  };
  // The required size is length + 2: 62 needs 64 and stays there, 63 needs 65 and gets 128, and an
  // empty result still needs 2.
  for (const row &r : {row{62, 64}, row{63, 128}, row{0, 2}}) {
    SCOPED_TRACE(r.length);
    ks_string ks;
    EXPECT_EQ(ks_printf(&ks, "%s", std::string(r.length, 'p').c_str()), r.length);
    EXPECT_EQ(ks.m, r.capacity);
    EXPECT_EQ(ks.l, static_cast<uint32_t>(r.length));
    EXPECT_EQ(strlen(ks.s), static_cast<size_t>(r.length));
  }
}

TEST(KsString, PrintfAppendsAndReformatsWhenRoomIsShort) {
  ks_string ks;
  ks_append(&ks, "abc");
  // Three characters plus the terminator use all four bytes, which sets up the case of no free
  // room for the formatted append.
  ASSERT_EQ(ks.m, 4u);
  // No room at all: the first pass only measures, the second writes.
  EXPECT_EQ(ks_printf(&ks, "-%d-%s", 42, "tail"), 8);
  EXPECT_EQ(text_of(ks), "abc-42-tail");
  EXPECT_EQ(ks.m, 16u);  // 3 + 8 + 2 = 13 -> 16
  // Enough room: formatted in place, capacity unchanged.
  EXPECT_EQ(ks_printf(&ks, "!"), 1);
  // The text was 11 long in 16 bytes, so the one new character and its terminator fit in the 5
  // bytes left.
  EXPECT_EQ(text_of(ks), "abc-42-tail!");
  EXPECT_EQ(ks.m, 16u);
}

TEST(KsString, ReuseKeepsStorage) {
  ks_string ks;
  ks_append(&ks, std::string(100, 'a'));
  char *storage = ks.s;
  // Setting l to zero is enough to empty the buffer: the next append writes from index l and the
  // block stays allocated. The old 100 characters needed 101 bytes, hence the capacity of 128.
  ks.l = 0;
  ks_append(&ks, "b", 1);
  EXPECT_EQ(ks.s, storage);
  EXPECT_EQ(ks.m, 128u);
  EXPECT_EQ(text_of(ks), "b");
}

// ---- ks_getline ----

// Reads the lines of `content` until end of input; each line is read into a
// buffer reset by the caller, as the rule-file loops do.
std::vector<std::string> read_lines(const std::string &content) {
  // The cast is only for the fmemopen signature, since mode "r" never writes to the string. The
  // stream reads straight from content, which must outlive it. The empty input row passes a size
  // of zero and still needs a valid stream.
  FILE *f = fmemopen(const_cast<char *>(content.data()), content.size(), "r");
  EXPECT_NE(f, nullptr);
  std::vector<std::string> lines;
  ks_string ks;
  // Wraps fgets in the callback form that ks_getline takes. fgets writes at most room - 1
  // characters and a terminator, and returns null when nothing is left to read.
  auto reader = [](char *dest, int room, FILE *stream) { return fgets(dest, room, stream); };
  for (;;) {
    // ks_getline appends, so without this reset each line would also contain all the lines before
    // it.
    ks.l = 0;
    // A last line without a newline still returns 0 and is collected; only the following call,
    // which finds nothing to read, ends the loop.
    if (ks_getline(&ks, reader, f) != 0) break;
    EXPECT_EQ(ks.s[ks.l], 0);
    lines.emplace_back(ks.s, ks.l);
  }
  fclose(f);
  return lines;
}

TEST(KsString, GetlineLineEnds) {
  struct row {
    const char *name;
    std::string content;
    std::vector<std::string> lines;
  };
  const row rows[] = {
      {"crlf then last line without newline", "a\r\nb", {"a", "b"}},
      {"empty crlf line", "\r\n", {""}},
      {"lone cr inside a line stays", "a\rb\n", {"a\rb"}},
      {"cr at end of input without lf stays", "a\r", {"a\r"}},
      {"lf only", "x\n\ny\n", {"x", "", "y"}},
      {"empty input", "", {}},
      {"line longer than the first read",
       std::string(1000, 'L') + "\nz",
       {std::string(1000, 'L'), "z"}},
  };
  // A carriage return is dropped only when a line feed follows it directly: "a\r\nb" gives "a" and
  // "b", while "a\r" at the end of input keeps its last byte. The 1000 character row must come
  // back as one line even though it takes more than one read.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(read_lines(r.content), r.lines);
  }
}

TEST(KsString, GetlineAppendsToWhatIsThere) {
  std::string content = "one\ntwo\n";
  FILE *f = fmemopen(content.data(), content.size(), "r");
  ASSERT_NE(f, nullptr);
  auto reader = [](char *dest, int room, FILE *stream) { return fgets(dest, room, stream); };
  ks_string ks;
  ASSERT_EQ(ks_getline(&ks, reader, f), 0);
  // There is no reset between the two calls, so the second line lands right behind the first, with
  // the newline of each removed.
  ASSERT_EQ(ks_getline(&ks, reader, f), 0);
  EXPECT_EQ(text_of(ks), "onetwo");
  EXPECT_EQ(ks_getline(&ks, reader, f), -1);
  EXPECT_EQ(text_of(ks), "onetwo") << "end of input leaves the text alone";
  // The last call read nothing but still had to reserve its room first. With l at 6, m must be at
  // least 206.
  EXPECT_GE(ks.m - ks.l, 200u) << "at least 200 bytes are kept free ahead of each read";
  fclose(f);
}

// ---- trim, search, replace, reverse, unescape ----

TEST(KsString, Trim) {
  struct row {
    std::string in, out;
  };
  const row rows[] = {
      {" x y \t\n", "x y"}, {"   ", ""}, {"", ""}, {"\v\fa\r", "a"}, {"ab", "ab"}, {"ab  ", "ab"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    ks_string ks(r.in);
    ks_trim(&ks);
    EXPECT_EQ(text_of(ks), r.out);
    // An empty input may leave the buffer without storage, so the terminator is checked only when
    // there is a block to look at.
    if (ks.s) {
      EXPECT_EQ(ks.s[ks.l], 0);
    }
  }
  // Trimming must also cope with a buffer that was never given any text, and leave its length at
  // zero.
  ks_string never_allocated;
  ks_trim(&never_allocated);
  EXPECT_EQ(never_allocated.l, 0u);
}

TEST(KsString, Reverse) {
  struct row {
    std::string in, out;
  };
  // The s suffix keeps the NUL inside the last row; a plain literal would be cut there. The
  // reversal must therefore go by length and not stop at the first NUL.
  const row rows[] = {
      {"www.example.com", "moc.elpmaxe.www"}, {"a", "a"}, {"", ""}, {"ab\0c"s, "c\0ba"s}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    ks_string ks(r.in);
    ks_reverse(&ks);
    EXPECT_EQ(text_of(ks), r.out);
  }
}

TEST(KsString, UnescapeU) {
  struct row {
    std::string in, out;
  };
  const row rows[] = {
      {"x\\u003cy", "x\0<y"s},       {"\\u4e2d", "\x4e\x2d"},
      {"a\\u12", "a\\u12"},      // too short
      {"\\u12g4", "\\u12g4"},    // not four digits
      {"\\u00411", "\\u00411"},  // five digits are read
      {"\\\\u0041", "\\\0A"s},   // a backslash cannot be escaped
      {"\\u0041\\u0042", "\0A\0B"s}, {"ab", "ab"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.in);
    ks_string ks(r.in);
    ks_unescape_u(&ks);
    EXPECT_EQ(text_of(ks), r.out);
    // The text gets shorter when an escape is replaced, so the terminator has to move to the new
    // end.
    EXPECT_EQ(ks.s[ks.l], 0);
  }
}

// ---- helpers on plain strings ----

TEST(TextHelpers, StripTrailingChar) {
  // An array and not a pointer to a literal, because the function edits the text in place. It
  // returns 1 if a character was removed and 0 otherwise.
  char dir[] = "/opt/x//";
  EXPECT_EQ(strip_trailing_char(dir, '/'), 1);
  EXPECT_STREQ(dir, "/opt/x/") << "only one character goes";
  char empty[] = "";
  EXPECT_EQ(strip_trailing_char(empty, '/'), 0);
  char other[] = "abc";
  EXPECT_EQ(strip_trailing_char(other, '/'), 0);
  EXPECT_STREQ(other, "abc");
}

TEST(TextHelpers, CopyBounded) {
  struct row {
    int size, count, result;
    const char *dest;  // after the copy; the initial content is "########"
  };
  const row rows[] = {
      {1, 5, 0, ""},          {0, 5, 0, "########"}, {-1, 5, 0, "########"}, {8, 0, 0, "########"},
      {8, -3, 0, "########"}, {4, 5, 3, "abc"},      {8, 5, 5, "abcde"},     {6, 5, 5, "abcde"},
  };
  // The size includes the terminator, so size 4 with count 5 copies "abc" and returns 3. Size 1
  // has room for the terminator alone: it empties dest and returns 0. A size or count of zero or
  // less also returns 0 but leaves dest untouched, so the result alone does not tell whether dest
  // was written.
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << "size " << r.size << " count " << r.count);
    char dest[9] = "########";
    EXPECT_EQ(copy_bounded(dest, r.size, "abcdefgh", r.count), r.result);
    EXPECT_STREQ(dest, r.dest);
  }
}

TEST(TextHelpers, PrefixEqualNocase) {
  // Zero means equal, as with strcmp. The first argument is the whole name that must be matched,
  // and the count limits how much of the second may be used.
  EXPECT_EQ(prefix_equal_nocase("host", "HOST: x", 4), 0);
  // Three characters cannot hold all of "host", so this is no match although those three agree.
  EXPECT_NE(prefix_equal_nocase("host", "HOST: x", 3), 0);
  EXPECT_EQ(prefix_equal_nocase("host", "Host", 40), 0) << "count beyond the literal";
  EXPECT_NE(prefix_equal_nocase("host", "hose", 4), 0);
  // A count of zero is a mismatch here, unlike strncasecmp, which returns 0 for it.
  EXPECT_NE(prefix_equal_nocase("host", "host", 0), 0);
  const std::string long_name(100, 'k');
  EXPECT_EQ(prefix_equal_nocase(long_name.c_str(), std::string(100, 'K').c_str(), 100), 0);
}

TEST(TextHelpers, CopySpanAndFindCrlf) {
  // The copy is a malloc block that the caller must free, so malloc_ptr takes it over. Seven bytes
  // are copied, including the inner NUL, and an eighth is added as terminator.
  malloc_ptr<char> copy(copy_span("abc\0def", 7));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy.get(), 8), "abc\0def\0"s);

  struct row {
    std::string bytes;
    int found;  // offset, -1 for none
  };
  const row rows[] = {{"ab\r\ncd", 2}, {"\r", -1},   {"", -1},
                      {"a\rb\r\n", 3}, {"\n\r", -1}, {"\r\r\n", 1}};
  // The result points into the given bytes and is turned into an offset for the comparison. In
  // "\r\r\n" the pair starts at offset 1, so a carriage return that fails to pair must not swallow
  // the next one.
  for (const row &r : rows) {
    SCOPED_TRACE(r.bytes);
    const char *p = find_crlf(r.bytes.data(), static_cast<int>(r.bytes.size()));
    EXPECT_EQ(p == nullptr ? -1 : static_cast<int>(p - r.bytes.data()), r.found);
  }
  // The line feed must lie inside the span.
  const char cut[] = "ab\r\n";
  EXPECT_EQ(find_crlf(cut, 3), nullptr);
}

TEST(TextHelpers, BlanksAreSpaceAndTabOnly) {
  const struct {
    std::string_view text, trimmed;
  } rows[] = {{" \ta b\t ", "a b"}, {"\t\t", ""}, {"", ""}, {"\r x \n", "\r x \n"}};
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.text));
    // Carriage return and line feed stay, whereas ks_trim removes them along with vertical tab and
    // form feed.
    EXPECT_EQ(trim_blanks(r.text), r.trimmed);
  }
}

// ---- owners ----

TEST(Owners, DescriptorCloseSaysWhetherItWorked) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  unique_fd reader(pipe_fds[0]);
  unique_fd writer(pipe_fds[1]);
  // Saved now because the owner gives up its number on close, and the fcntl check below needs it.
  const int number = writer.get();
  EXPECT_EQ(writer.close(), 0);
  EXPECT_FALSE(writer);
  EXPECT_EQ(fcntl(number, F_GETFD), -1) << "the descriptor is closed";
  EXPECT_EQ(writer.close(), 0) << "nothing left to close";
  // A number that is no open descriptor: the failure comes back.
  const int unused = reader.get();
  // release() takes the number away from the reader, so its destructor will not close it a second
  // time.
  ASSERT_EQ(::close(reader.release()), 0);
  // The number was closed just above, and nothing may open a descriptor in between, or the kernel
  // could hand out the same number again and the close would succeed.
  unique_fd stale(unused);
  EXPECT_EQ(stale.close(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Owners, AtomicBlockIsFreedOnceWhoeverReleasesIt) {
  // Under the sanitizers a second free or a leak fails this test.
  atomic_malloc_ptr<char> block;
  EXPECT_EQ(block.get(), nullptr);
  // release() passes the raw block on, so from here only the atomic owner is responsible for
  // freeing it.
  block.reset(malloc_array<char>(16).release());
  ASSERT_NE(block.get(), nullptr);
  block.reset(malloc_array<char>(8).release());  // the first one is freed
  block.reset();
  EXPECT_EQ(block.get(), nullptr);
  block.reset();
  block.reset(malloc_array<char>(4).release());  // freed by the destructor
}

// ---- hashmap ----

int32_t constant_hash(const void *) { return 7; }

// Shared by the tests that count comparisons. It is never reset on its own, so a test must set it
// to zero before the calls it measures.
int g_equals_calls = 0;
bool counting_str_equals(const void *a, const void *b) {
  g_equals_calls++;
  return hashmapStrEquals(a, b);
}

// In daemon mode each level goes to the system log at its own priority.
TEST(Log, SyslogPriorityOfEachLevel) {
  struct row {
    int32_t level;
    int priority;
  } rows[] = {{LEVEL_ERROR, LOG_ERR},    {LEVEL_WARNING, LOG_WARNING}, {LEVEL_AD, LOG_NOTICE},
              {LEVEL_INFO, LOG_INFO},    {LEVEL_DEBUG, LOG_DEBUG},     {-1, LOG_DEBUG},
              {LEVEL_ERROR + 1, LOG_ERR}};
  // The last two rows lie outside the range of levels and take the priority of the nearest end:
  // below it is debug, above it is error.
  for (const row &r : rows) {
    SCOPED_TRACE(r.level);
    EXPECT_EQ(log_syslog_priority(r.level), r.priority);
  }
}

TEST(Hashmap, HashOfBytes) {
  // The hash starts from the length, then multiplies by 31 and adds each byte: 2 * 31 + 97 = 159,
  // and 159 * 31 + 98 = 5027.
  EXPECT_EQ(hashmapHash("ab", 2), 5027);
  EXPECT_EQ(hashmapHash("", 0), 0);
  // Bytes count as signed whatever the platform's char is: 0x80 adds -128 and 0xff adds -1, which
  // gives -2047.
  const unsigned char high[] = {0x80, 0xff};
  // ((2 * 31 - 128) * 31 - 1)
  EXPECT_EQ(hashmapHash(high, 2), (2 * 31 - 128) * 31 - 1);
  EXPECT_EQ(hashmapStrHash("ab"), 5027);
  // Wraps in 32 bits rather than saturating.
  const std::string long_text(64, 'z');
  // Computed in unsigned arithmetic, where overflow wraps by definition; signed overflow would be
  // undefined. The start value is the length of the text.
  uint32_t h = 64;
  for (char c : long_text) h = h * 31 + static_cast<uint32_t>(c);
  EXPECT_EQ(hashmapStrHash(long_text.c_str()), static_cast<int32_t>(h));
}

TEST(Hashmap, InitialBucketCounts) {
  struct row {
    uint32_t capacity, buckets;
  };
  // The count is the first power of two above capacity * 4 / 3. Capacity 3 gives 4 and so 8
  // buckets, and 3072 gives 4096 and so 8192. Zero still gets one bucket.
  const row rows[] = {{0, 1}, {1, 2}, {3, 8}, {6, 16}, {2048, 4096}, {3072, 8192}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.capacity);
    hashmap_ptr map = hashmapCreateForStrings(r.capacity);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->bucket_count, r.buckets);
    EXPECT_EQ(map->size, 0u);
  }
  EXPECT_EQ(hashmapCreateForStrings(0xffffffffu), nullptr)
      << "a capacity beyond a 32-bit bucket count fails instead of wrapping";
}

TEST(Hashmap, EmptyMapAndFirstEntryGrowth) {
  hashmap_ptr map = hashmapCreateForStrings(0);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(hashmapGet(map.get(), "absent"), nullptr);
  int v = 1;
  // Put returns the value that was stored before, so null here means the key was new.
  EXPECT_EQ(hashmapPut(map.get(), "k", &v), nullptr);
  EXPECT_EQ(map->size, 1u);
  EXPECT_EQ(map->bucket_count, 2u) << "size 1 exceeds 3 * 1 / 4 = 0";
  EXPECT_EQ(hashmapGet(map.get(), "k"), &v);
}

TEST(Hashmap, GrowsAtThe3073rdEntryOf2048) {
  hashmap_ptr map = hashmapCreateForStrings(2048);
  ASSERT_NE(map, nullptr);
  std::vector<std::string> keys;
  // All keys are built before the first put. The map keeps pointers into these strings, and a
  // vector that grew later would move them.
  for (int i = 0; i < 3073; i++) keys.push_back("host" + std::to_string(i) + ".example");
  for (int i = 0; i < 3072; i++) {
    ASSERT_EQ(hashmapPut(map.get(), keys[i].c_str(), &keys[i]), nullptr);
  }
  EXPECT_EQ(map->size, 3072u);
  // 3072 is exactly three quarters of 4096, and growth needs the size to go above that limit, so
  // the next entry triggers it.
  EXPECT_EQ(map->bucket_count, 4096u);
  ASSERT_EQ(hashmapPut(map.get(), keys[3072].c_str(), &keys[3072]), nullptr);
  EXPECT_EQ(map->size, 3073u);
  EXPECT_EQ(map->bucket_count, 8192u);
  // Every entry is still found after the rehash, through a different pointer.
  for (const std::string &key : keys) {
    std::string copy = key;
    ASSERT_EQ(hashmapGet(map.get(), copy.c_str()), &key) << key;
  }
  // Each entry sits in the bucket its stored hash selects.
  uint32_t counted = 0;
  // Walking every chain and counting shows that the rehash neither lost nor doubled an entry,
  // which lookups alone would not reveal.
  for (uint32_t i = 0; i < map->bucket_count; i++) {
    for (hashmap_entry *e = map->buckets[i]; e != nullptr; e = e->next) {
      counted++;
      // The bucket count is a power of two, so the mask works as a modulo. The cast to unsigned
      // matters because stored hashes can be negative.
      EXPECT_EQ(static_cast<uint32_t>(e->hash) & (map->bucket_count - 1), i);
    }
  }
  EXPECT_EQ(counted, 3073u);
}

TEST(Hashmap, GrowthReusesEntriesPushedOntoNewHeads) {
  // One hash for every key: all entries share one chain.
  hashmap_ptr map = hashmapCreate(2, constant_hash, hashmapStrEquals);
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->bucket_count, 4u);
  const char *keys[] = {"a", "b", "c"};
  for (const char *k : keys) hashmapPut(map.get(), k, const_cast<char *>(k));
  ASSERT_EQ(map->bucket_count, 4u);  // 3 = 3 * 4 / 4: no growth yet

  // Lists the entries bucket by bucket in chain order. The entry address is kept next to the key
  // so that the lists from before and after the growth can show whether the same nodes are still
  // in use.
  auto chain = [&] {
    std::vector<std::pair<const hashmap_entry *, std::string>> out;
    for (uint32_t i = 0; i < map->bucket_count; i++) {
      for (hashmap_entry *e = map->buckets[i]; e != nullptr; e = e->next) {
        out.emplace_back(e, static_cast<const char *>(e->key));
      }
    }
    return out;
  };
  auto before = chain();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(before[0].second, "a") << "new entries go to the end of the chain";
  EXPECT_EQ(before[2].second, "c");

  // The fourth entry exceeds the limit of 3 for 4 buckets, so the table doubles. With one hash for
  // all keys they again share a single bucket, and the order shows how they were moved.
  hashmapPut(map.get(), "d", const_cast<char *>("d"));
  ASSERT_EQ(map->bucket_count, 8u);
  auto after = chain();
  ASSERT_EQ(after.size(), 4u);
  // The chain was appended to ("d" last), then each entry pushed onto the new head.
  EXPECT_EQ(after[0].second, "d");
  EXPECT_EQ(after[1].second, "c");
  EXPECT_EQ(after[2].second, "b");
  EXPECT_EQ(after[3].second, "a");
  EXPECT_EQ(after[3].first, before[0].first) << "entries are moved, not reallocated";
  EXPECT_EQ(after[2].first, before[1].first);
  EXPECT_EQ(after[1].first, before[2].first);
}

TEST(Hashmap, EqualKeyReplacesValueInPlace) {
  hashmap_ptr map = hashmapCreateForStrings(4);
  ASSERT_NE(map, nullptr);
  // Two strings with equal text at different addresses, so the match has to come from comparing
  // the text.
  std::string first_key = "example.com";
  std::string second_key = "example.com";
  int v1 = 1, v2 = 2;
  EXPECT_EQ(hashmapPut(map.get(), first_key.c_str(), &v1), nullptr);
  EXPECT_EQ(hashmapPut(map.get(), second_key.c_str(), &v2), &v1);
  EXPECT_EQ(map->size, 1u);
  EXPECT_EQ(hashmapGet(map.get(), "example.com"), &v2);
  // The entry keeps the key pointer it was first stored with.
  const hashmap_entry *found = nullptr;
  // The map holds one entry, so the only bucket that is not empty leads to it.
  for (uint32_t i = 0; i < map->bucket_count; i++) {
    if (map->buckets[i] != nullptr) found = map->buckets[i];
  }
  ASSERT_NE(found, nullptr);
  // The first key must therefore stay alive as long as its entry, while a key used for a
  // replacement is not kept.
  EXPECT_EQ(found->key, first_key.c_str());
}

TEST(Hashmap, EqualsIsCalledOnlyForEqualMixedHashes) {
  hashmap_ptr map = hashmapCreate(16, hashmapStrHash, counting_str_equals);
  ASSERT_NE(map, nullptr);
  const char *stored[] = {"alpha", "beta", "gamma", "delta"};
  int values[4] = {};
  for (int i = 0; i < 4; i++) hashmapPut(map.get(), stored[i], &values[i]);

  // The puts above may have called equals themselves, so counting starts here.
  g_equals_calls = 0;
  EXPECT_EQ(hashmapGet(map.get(), stored[1]), &values[1]);
  EXPECT_EQ(g_equals_calls, 0) << "the same pointer matches without equals";

  // Same text at another address: the pointer shortcut cannot apply, and the equal hash leads to
  // exactly one comparison.
  std::string copy = "gamma";
  EXPECT_EQ(hashmapGet(map.get(), copy.c_str()), &values[2]);
  EXPECT_EQ(g_equals_calls, 1);

  g_equals_calls = 0;
  // No stored key has the hash of this text, so even an entry met in the same bucket is ruled out
  // without a comparison.
  EXPECT_EQ(hashmapGet(map.get(), "epsilon"), nullptr);
  EXPECT_EQ(g_equals_calls, 0);
}

TEST(Hashmap, CollidingKeysStayApart) {
  // Equal hashes, different texts: equality decides.
  hashmap_ptr map = hashmapCreate(0, constant_hash, hashmapStrEquals);
  ASSERT_NE(map, nullptr);
  std::vector<std::string> keys;
  // Starting from one bucket, 50 entries make the table grow several times, yet all stay in a
  // single chain because the hash is constant.
  for (int i = 0; i < 50; i++) keys.push_back("k" + std::to_string(i));
  for (auto &k : keys) EXPECT_EQ(hashmapPut(map.get(), k.c_str(), &k), nullptr);
  EXPECT_EQ(map->size, 50u);
  // The temporary string has its own address, so each lookup must find its key by text among the
  // others in the chain.
  for (auto &k : keys) EXPECT_EQ(hashmapGet(map.get(), std::string(k).c_str()), &k);
  EXPECT_EQ(hashmapGet(map.get(), "k50"), nullptr);
}

TEST(Hashmap, LockIsUsableAcrossCalls) {
  hashmap_ptr map = hashmapCreateForStrings(1);
  ASSERT_NE(map, nullptr);
  hashmapLock(map.get());
  EXPECT_FALSE(map->lock.try_lock()) << "hashmapLock holds the map's mutex";
  // Called with the lock held, so hashmapPut must not take it itself; locking is left to the
  // caller.
  hashmapPut(map.get(), "k", nullptr);
  hashmapUnlock(map.get());
  EXPECT_TRUE(map->lock.try_lock());
  // The successful try_lock made this test the holder, and a mutex must not be destroyed while it
  // is held.
  map->lock.unlock();
}

// EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
// output, so the abort does not end the test run. The pattern accepts any number at the end, so
// edits that shift the assertion do not break it.
TEST(HashmapDeathTest, NullFunctionsAreProgrammingErrors) {
  EXPECT_DEATH(hashmapCreate(1, nullptr, hashmapStrEquals),
               "^Assertion failed: hash != NULL \\(src/common/hashmap: hashmapCreate: [0-9]+\\)\n");
  EXPECT_DEATH(
      hashmapCreate(1, hashmapStrHash, nullptr),
      "^Assertion failed: equals != NULL \\(src/common/hashmap: hashmapCreate: [0-9]+\\)\n");
  EXPECT_DEATH(hashmapCreate(1, nullptr, nullptr), "hash != NULL") << "hash is checked first";
}

}  // namespace
