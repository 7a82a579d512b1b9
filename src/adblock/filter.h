// The filter record: rules filed under literal keys of their patterns,
// finished into sorted buckets. The build phase (build.h) fills it, the match
// phase (match.h) reads it; neither calls the other.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adblock/rule.h"
#include "common/ks_string.h"

// A key filed while loading: where its text lies in the builder's key texts
// of its vector (block << 16 | offset in the block, a varint of its length
// first) and the number of its rule in adblock_filter::rules. A rule is filed
// at most once in a vector, so the numbers of one key's entries give the
// order of filing.
struct key_entry {
  uint32_t at = 0;
  uint32_t rule_no = 0;
};

// The accepted rules of a filter in filing order. Their records live in
// blocks of BLOCK_SIZE, so that a record costs no allocation of its own and
// the records lie together rather than among the parser's scratch; a rule is
// found by its number, without a list of pointers beside the blocks.
class rule_list {
 public:
  static constexpr size_t BLOCK_SIZE = 1024;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  adblock_rule *operator[](size_t i) const { return &blocks_[i / BLOCK_SIZE][i % BLOCK_SIZE]; }
  adblock_rule *back() const { return (*this)[count_ - 1]; }
  // A fresh record after the last.
  adblock_rule *add() {
    if (count_ % BLOCK_SIZE == 0) blocks_.push_back(std::make_unique<adblock_rule[]>(BLOCK_SIZE));
    return &blocks_.back()[count_++ % BLOCK_SIZE];
  }

  class iterator {
   public:
    iterator(const rule_list *list, size_t i) : list_(list), i_(i) {}
    adblock_rule *operator*() const { return (*list_)[i_]; }
    iterator &operator++() {
      i_++;
      return *this;
    }
    bool operator!=(const iterator &other) const { return i_ != other.i_; }

   private:
    const rule_list *list_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, count_}; }

 private:
  std::vector<std::unique_ptr<adblock_rule[]>> blocks_;
  size_t count_ = 0;
};

// One key and its rules, as key_vector gives it: a view into the vector's
// storage, which names the rules by their numbers in the filter's rules.
struct key_bucket {
  const char *key_data = nullptr;
  uint32_t key_length = 0;
  uint32_t rule_count = 0;
  const uint32_t *first_no = nullptr;
  uint32_t first = 0;  // the index of first_no in the vector's rules
  const rule_list *list = nullptr;

  std::string_view key() const { return {key_data, key_length}; }
  adblock_rule *rule(size_t k) const { return (*list)[first_no[k]]; }

  class rule_iterator {
   public:
    rule_iterator(const uint32_t *no, const rule_list *list) : no_(no), list_(list) {}
    adblock_rule *operator*() const { return (*list_)[*no_]; }
    rule_iterator &operator++() {
      no_++;
      return *this;
    }
    bool operator!=(const rule_iterator &other) const { return no_ != other.no_; }

   private:
    const uint32_t *no_;
    const rule_list *list_;
  };
  struct rule_range {
    const uint32_t *first_no;
    uint32_t count;
    const rule_list *list;
    rule_iterator begin() const { return {first_no, list}; }
    rule_iterator end() const { return {first_no + count, list}; }
  };
  // The bucket's rules, in filing order.
  rule_range rules() const { return {first_no, rule_count, list}; }
};

// The buckets of one vector of keys, sorted by key. A bucket costs 8 bytes:
// where its key starts in the vector's text and where its rules start in the
// vector's rules; the next bucket's (one more at the end) tells where they end.
// A rule costs 4 bytes: its number in the filter's rules.
class key_vector {
 public:
  size_t size() const { return heads_.empty() ? 0 : heads_.size() - 1; }
  bool empty() const { return size() == 0; }
  key_bucket operator[](size_t b) const {
    const head &h = heads_[b];
    const head &next = heads_[b + 1];
    return {text_.data() + h.key_at,
            next.key_at - h.key_at,
            next.first - h.first,
            rules_.data() + h.first,
            h.first,
            list_};
  }
  std::string_view key(size_t b) const {
    return {text_.data() + heads_[b].key_at, heads_[b + 1].key_at - heads_[b].key_at};
  }
  // Where a bucket's key lies in the vector's text (the indexed matcher
  // keeps it to compare a key without reading the bucket).
  uint32_t key_at(size_t b) const { return heads_[b].key_at; }
  const char *text_data() const { return text_.data(); }
  // Every bucket's rules, bucket after bucket: how many, and the i-th.
  size_t rule_total() const { return rules_.size(); }
  adblock_rule *rule_at(size_t i) const { return (*list_)[rules_[i]]; }

  class iterator {
   public:
    iterator(const key_vector *v, size_t b) : v_(v), b_(b) {}
    key_bucket operator*() const { return (*v_)[b_]; }
    iterator &operator++() {
      b_++;
      return *this;
    }
    bool operator!=(const iterator &other) const { return b_ != other.b_; }

   private:
    const key_vector *v_;
    size_t b_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // Building (adblock_filter_finish), in steps that let the keys' sources go
  // before the vector is complete: room for the rules of `list` and each
  // rule's number in bucket order; room for the buckets and each bucket, in
  // key order, with the index of its first rule and where its key's source
  // lies (`source`, the caller's); the keys' texts laid out from their
  // sources (key_of(source) gives a key); then the end.
  void reserve_rules(const rule_list *list, size_t rules);
  void add_rule(uint32_t rule_no) { rules_.push_back(rule_no); }
  void reserve_buckets(size_t buckets);
  void add_bucket(uint32_t source, uint32_t first) { heads_.push_back({source, first}); }
  template <typename KeyOf>
  void lay_out_keys(size_t text_size, const KeyOf &key_of) {
    reserve_text(text_size);
    for (head &h : heads_) {
      const std::string_view key = key_of(h.key_at);
      h.key_at = static_cast<uint32_t>(text_.size());
      text_.insert(text_.end(), key.begin(), key.end());
    }
  }
  void finish();

 private:
  struct head {
    uint32_t key_at = 0;
    uint32_t first = 0;
  };
  void reserve_text(size_t text);

  std::vector<head> heads_;
  std::vector<uint32_t> rules_;  // numbers in *list_
  std::vector<char> text_;
  const rule_list *list_ = nullptr;
};

// The keys filed in one vector while loading, consumed by
// adblock_filter_finish. Entries and key texts lie in blocks allocated as
// they fill: the builder holds no growth slack and never copies itself as it
// grows, which a reload, building beside the running filter, would pay.
class key_entries {
 public:
  static constexpr uint32_t ENTRY_BLOCK = 8192;      // entries a block
  static constexpr uint32_t TEXT_BLOCK = 64 * 1024;  // key text a block; a longer key has its own

  size_t size() const { return count_; }
  const key_entry &operator[](size_t i) const { return entries_[i / ENTRY_BLOCK][i % ENTRY_BLOCK]; }
  std::string_view key(uint32_t at) const {
    const auto *p = reinterpret_cast<const unsigned char *>(texts_[at >> 16].get() + (at & 0xffff));
    size_t length = 0;
    for (int shift = 0;; shift += 7) {
      const unsigned char b = *p++;
      length |= static_cast<size_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
    return {reinterpret_cast<const char *>(p), length};
  }
  void add(std::string_view key, uint32_t rule_no);
  // The entries are no longer needed (their texts still are).
  void drop_entries() { std::vector<std::unique_ptr<key_entry[]>>().swap(entries_); }
  void clear() { *this = key_entries(); }

 private:
  std::vector<std::unique_ptr<key_entry[]>> entries_;
  std::vector<std::unique_ptr<char[]>> texts_;
  size_t count_ = 0;
  uint32_t text_used_ = TEXT_BLOCK;  // in the last text block
};

struct index_builder {
  key_entries entries[4];

  void add(int vector, std::string_view key, uint32_t rule_no) {
    entries[vector].add(key, rule_no);
  }
  std::vector<adblock_rule *> keyless[2];
};

struct group_fast_index;
struct group_fast_index_deleter {
  void operator()(group_fast_index *p) const;
};
struct filter_fast_index;
struct filter_fast_index_deleter {
  void operator()(filter_fast_index *p) const;
};

// Vectors of keys: [0] prefix keys of exception rules, [1] their suffix keys,
// [2] and [3] the same for blocking rules. Row r (0 exception, 1 blocking)
// uses vectors 2r and 2r+1.
struct rule_group {
  key_vector keys[4];
  std::vector<adblock_rule *> option_rules[2];
  // Keyless rules without options, whose expressions are tried in order.
  std::vector<const adblock_rule *> regex_only[2];
  int32_t kind = 0;
  std::unique_ptr<index_builder> builder;
  // Keyless lists of the indexed matcher (fast_index.h); null for groups it skips.
  std::unique_ptr<group_fast_index, group_fast_index_deleter> fast;
};

// The hosts that exception rules may concern, by the part of the host their
// pattern names, for filter_refuses_host. Lower-cased, sorted, without
// repeats once the filter is finished.
struct host_openers {
  std::vector<std::string> suffixes;      // the host itself or a parent of it
  std::vector<std::string> label_starts;  // text at the start of one of its labels
  std::vector<std::string> substrings;    // text anywhere in it
  // Exceptions whose pattern names no part of a host (a path, a query, a
  // regular expression): they keep no host open at the hello.
  int32_t hostless = 0;
};

// Texts kept for the filter's life, packed into blocks of BLOCK_SIZE bytes
// (a longer text gets a block of its own), each block in a slot of the text
// block table (text_blocks.h) while the store lives.
class text_store {
 public:
  static constexpr size_t BLOCK_SIZE = size_t{1} << TEXT_BLOCK_OFFSET_BITS;
  text_store() = default;
  ~text_store();
  text_store(const text_store &) = delete;
  text_store &operator=(const text_store &) = delete;
  // A copy of `text` (not terminated): its reference (text_at gives its
  // bytes), 0 for an empty text.
  uint32_t keep(std::string_view text);

 private:
  // A new block of `size` bytes in a slot of its own.
  uint32_t add_block(size_t size);

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<uint32_t> slots_;  // by block
  size_t used_ = BLOCK_SIZE;     // in the last block of BLOCK_SIZE
  uint32_t last_slot_ = 0;       // of that block
};

struct adblock_filter {
  // The accepted rules in filing order.
  rule_list rules;
  // The pre-check texts and selectors of the accepted rules, packed
  // (quick_pattern::set_borrowed).
  text_store texts;
  // The names of the rule files, in loading order (adblock_filter_begin_file),
  // and the file_no of the rules added now.
  std::vector<std::string> files;
  uint8_t current_file = 0;
  // Every rule is filed once, in the group of its kind, for both schemes: a
  // request passes over the rules written for the other scheme
  // (rule_scheme_allows), so each group holds, in filing order, exactly the
  // rules that a group of the request's scheme alone would hold.
  // groups[KIND_HTTPS_HOSTS] is the https host index.
  rule_group groups[KIND_COUNT];
  ks_string css;
  int32_t generic_count = 0;
  int32_t css_run = 0;
  int32_t finished = 0;
  // 1: decisions use the plain procedure only (the reference for the indexed
  // matcher, which gives the same decisions).
  int32_t reference = 0;
  // 1: the drafts' texts of the rules stay in kept_texts (by filing order)
  // until finishing, for tests that look at them; by default they go once
  // the rule is filed, so that their storage is reused while loading instead
  // of leaving holes behind.
  int32_t keep_texts = 0;
  std::vector<kept_rule_texts> kept_texts;
  // The selector of the last element-hiding rule filed, in `texts`.
  std::string_view last_selector;
  uint32_t last_selector_ref = 0;
  host_openers openers;
  // The hosts some rule names that could act on an https URL there
  // (build_https_named.cc): lower-cased, sorted and without repeats once
  // the filter is finished, one '\0' after each, with their offsets.
  // 0: the set is not collected (only the `named` setting asks for it).
  int32_t collect_named = 1;
  std::string named_draft_text;  // while loading: each host and a '\0'
  std::vector<uint32_t> named_draft_at;
  std::string named_text;
  std::vector<uint32_t> named_at;
  // Keys of the indexed matcher, built by adblock_filter_finish.
  std::unique_ptr<filter_fast_index, filter_fast_index_deleter> fast;
};

// A traversal that visits this many buckets stops with no match: far more
// than any real rule list files under the prefixes of one subject, and a
// bound on the work one request can cause.
inline constexpr int MAX_BUCKET_VISITS = 9999;
// A host name with more candidate suffixes than this stops with no match: no
// real name has that many labels (DNS allows 127), and each costs a lookup.
inline constexpr int MAX_HOST_CANDIDATES = 10000;
