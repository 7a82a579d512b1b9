#include <strings.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "adblock/build.h"
#include "adblock/keys.h"
#include "common/log.h"

namespace {

void add_reversed_entry(index_builder *builder, int vector, std::string_view reversed_from,
                        uint32_t rule_no) {
  const std::string reversed(reversed_from.rbegin(), reversed_from.rend());
  builder->add(vector, reversed, rule_no);
}

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The first eight bytes of a key, lower-cased, as a number that orders like
// key_compare wherever two such numbers differ.
uint64_t key_prefix(std::string_view key) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) {
    v = (v << 8) | (i < key.size() ? lower(static_cast<unsigned char>(key[i])) : 0);
  }
  return v;
}

// Vectors with fewer entries than this leave little to give back between
// the steps of their finishing.
constexpr size_t TRIM_ENTRIES = 4096;

void give_back_free_pages() {
#ifdef __GLIBC__
  (void)malloc_trim(0);
#endif
}

// The steps keep the finishing's peak low (a reload finishes beside the
// running filter): the entries go once they are sorted, the sort's records
// once the rules and buckets are laid out, before the keys are, and the key
// texts once the keys are.
void finish_vector(const rule_list &rules, key_entries *entries, key_vector *buckets) {
  const bool large = entries->size() >= TRIM_ENTRIES;
  // Each entry with the first bytes of its key as a number.
  struct sort_entry {
    uint64_t prefix;
    uint32_t at;
    uint32_t rule_no;
  };
  std::vector<sort_entry> order(entries->size());
  for (size_t i = 0; i < entries->size(); i++) {
    const key_entry &e = (*entries)[i];
    order[i] = {key_prefix(entries->key(e.at)), e.at, e.rule_no};
  }
  entries->drop_entries();
  if (large) give_back_free_pages();
  const auto key_of = [&](const sort_entry &e) { return entries->key(e.at); };
  // Equal keys keep the order of filing.
  std::sort(order.begin(), order.end(), [&](const sort_entry &a, const sort_entry &b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = key_compare(key_of(a), key_of(b));
    return c != 0 ? c < 0 : a.rule_no < b.rule_no;
  });
  // The rules and the buckets, each bucket noting where its key's source
  // lies; then the sort's records go before the keys are laid out, and the
  // sources after.
  const auto starts_bucket = [&](size_t i) {
    return i == 0 || key_of(order[i - 1]) != key_of(order[i]);
  };
  size_t bucket_count = 0;
  size_t text_size = 0;
  for (size_t i = 0; i < order.size(); i++) {
    if (!starts_bucket(i)) continue;
    bucket_count++;
    text_size += key_of(order[i]).size();
  }
  buckets->reserve_rules(&rules, order.size());
  for (const sort_entry &e : order) buckets->add_rule(e.rule_no);
  buckets->reserve_buckets(bucket_count);
  for (size_t i = 0; i < order.size(); i++) {
    if (starts_bucket(i)) buckets->add_bucket(order[i].at, static_cast<uint32_t>(i));
  }
  std::vector<sort_entry>().swap(order);
  buckets->lay_out_keys(text_size, [entries](uint32_t at) { return entries->key(at); });
  entries->clear();
  if (large) give_back_free_pages();
  buckets->finish();
}

void finish_group(const rule_list &rules, rule_group *group) {
  index_builder &builder = *group->builder;
  for (int i = 0; i < 4; i++) finish_vector(rules, &builder.entries[i], &group->keys[i]);
  for (int r = 0; r < 2; r++) {
    for (adblock_rule *rule : builder.keyless[r]) {
      if (rule->regex) group->regex_only[r].push_back(rule);
    }
    std::vector<adblock_rule *>().swap(builder.keyless[r]);
    group->option_rules[r].shrink_to_fit();
  }
}

}  // namespace

void adblock_rules_init(rule_group *group) { group->builder = std::make_unique<index_builder>(); }

void adblock_rules_add_normal_index(rule_group *group, adblock_rule *rule, uint32_t rule_no,
                                    std::string_view text, std::string_view regex_str,
                                    const char *file) {
  index_builder &builder = *group->builder;
  const int row = (rule->flags & RULE_WHITE) ? 0 : 1;
  if (rule->flags & RULE_ELEMHIDE) {
    if (text.empty()) {
      if (file != nullptr) fprintf(stderr, "%s: ", file);
      fprintf(stderr, "html rule line=%d not supported\n", rule->line_no);
      return;
    }
    // The bucket's key is all that is kept of the domain (css_bucket_rule).
    add_reversed_entry(&builder, 1, text, rule_no);
    return;
  }
  ks_string prefix, suffix;
  rule_url_keys(text, rule->lltype, &prefix, &suffix);
  const bool keyless = prefix.l == 0 && suffix.l == 0;
  if (prefix.l > 0) builder.add(2 * row, prefix.view(), rule_no);
  if (suffix.l > 0) builder.add(2 * row + 1, suffix.view(), rule_no);
  if (keyless) {
    // The keyless expressions end the lookup when they match; rules that
    // substitute or redirect go where their hooks run.
    if (!(rule->flags & RULE_OPTIONS) && group->kind != KIND_SUBST &&
        group->kind != KIND_REDIRECT) {
      builder.keyless[row].push_back(rule);
    } else {
      // "http://$domain=..." matches every URL of the pages it names.
      if ((rule->flags & RULE_DOMAIN) && regex_str == ".*") {
        if (file != nullptr) fprintf(stderr, "%s: ", file);
        fprintf(stderr,
                "WARN: line=%d, support rule like \"http://$domain=\", but advise to use a "
                "better one instead\n",
                rule->line_no);
      }
      group->option_rules[row].push_back(rule);
    }
  }
}

void https_host_index_add(adblock_filter *filter, adblock_rule *rule, uint32_t rule_no,
                          std::string_view text) {
  index_builder &builder = *filter->groups[KIND_HTTPS_HOSTS].builder;
  const auto add_keys = [&](std::string_view text) {
    ks_string prefix, suffix;
    rule_keys(text, &prefix, &suffix);
    if (prefix.l > 0) builder.add(0, prefix.view(), rule_no);
    if (suffix.l > 0) builder.add(1, suffix.view(), rule_no);
  };
  if (!(rule->flags & RULE_ELEMHIDE)) {
    add_keys(text);
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    add_keys(text.substr(start,
                         comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

void key_entries::add(std::string_view key, uint32_t rule_no) {
  if (count_ % ENTRY_BLOCK == 0) entries_.push_back(std::make_unique<key_entry[]>(ENTRY_BLOCK));
  unsigned char length[10];
  size_t length_bytes = 0;
  for (size_t n = key.size();; n >>= 7) {
    length[length_bytes++] = static_cast<unsigned char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    if (n <= 0x7f) break;
  }
  const size_t need = length_bytes + key.size();
  if (need > TEXT_BLOCK - text_used_) {
    // A key longer than a block has one of its own, and the next key starts
    // a new block.
    texts_.push_back(std::make_unique_for_overwrite<char[]>(std::max<size_t>(need, TEXT_BLOCK)));
    text_used_ = 0;
  }
  // 65536 blocks are 4 GiB of keys: more than a process on a router can hold.
  QM_FATAL_CHECK(texts_.size() <= 0x10000);
  char *to = texts_.back().get() + text_used_;
  memcpy(to, length, length_bytes);
  memcpy(to + length_bytes, key.data(), key.size());
  entries_.back()[count_ % ENTRY_BLOCK] = {
      static_cast<uint32_t>(texts_.size() - 1) << 16 | text_used_, rule_no};
  count_++;
  text_used_ =
      need >= TEXT_BLOCK - text_used_ ? TEXT_BLOCK : text_used_ + static_cast<uint32_t>(need);
}

text_store::~text_store() {
  for (const uint32_t slot : slots_) text_block_give_back(slot);
}

uint32_t text_store::add_block(size_t size) {
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
  // Every slot taken: over 4 GiB of rule texts alive.
  const uint32_t slot = text_block_take(blocks_.back().get());
  QM_FATAL_CHECK(slot != 0);
  slots_.push_back(slot);
  return slot;
}

uint32_t text_store::keep(std::string_view text) {
  if (text.empty()) return 0;
  if (text.size() > BLOCK_SIZE / 4) {
    const uint32_t slot = add_block(text.size());
    memcpy(blocks_.back().get(), text.data(), text.size());
    return text_ref(slot, 0);
  }
  if (BLOCK_SIZE - used_ < text.size()) {
    last_slot_ = add_block(BLOCK_SIZE);
    used_ = 0;
  }
  const uint32_t ref = text_ref(last_slot_, static_cast<uint32_t>(used_));
  memcpy(const_cast<char *>(text_at(ref)), text.data(), text.size());
  used_ += text.size();
  return ref;
}

void filter_accept_rule(adblock_filter *filter, std::unique_ptr<rule_draft> draft) {
  adblock_rule *r = filter->rules.add();
  *r = std::move(static_cast<adblock_rule &>(*draft));
  if (r->flags & RULE_ELEMHIDE) {
    // The selector takes the place of the pre-check, which such a rule has
    // not. The rules of one 'd1,d2##selector' line share one copy.
    const std::string_view selector = draft->regex_str.view();
    if (selector != filter->last_selector) {
      filter->last_selector_ref = filter->texts.keep(selector);
      filter->last_selector =
          selector.empty() ? std::string_view()
                           : std::string_view(text_at(filter->last_selector_ref), selector.size());
    }
    r->quick.release();
    r->quick.kind = QUICK_SELECTOR;
    r->quick.length = static_cast<uint32_t>(filter->last_selector.size());
    if (!filter->last_selector.empty()) r->quick.set_borrowed(filter->last_selector_ref);
  } else if (r->quick.length > 0 && !r->quick.borrowed) {
    r->quick.set_borrowed(filter->texts.keep(r->quick.view()));
  }
  r->file_no = filter->current_file;
  const std::string_view text = draft->text.view();
  // One filing for both schemes: a request passes over the rules of the
  // other scheme (rule_for_scheme) where it meets them.
  const uint32_t rule_no = static_cast<uint32_t>(filter->rules.size() - 1);
  adblock_rules_add_normal_index(&filter->groups[rule_kind_of(r)], r, rule_no, text,
                                 draft->regex_str.view(), filter_file_name(filter, r->file_no));
  if (r->flags & RULE_HTTPS) https_host_index_add(filter, r, rule_no, text);
  if (rule_for_https(r) && filter->collect_named) https_named_note(filter, r, text);
  host_refusal_note(filter, r, text);
  if (filter->keep_texts) {
    filter->kept_texts.push_back({std::move(draft->text), std::move(draft->regex_str)});
  }
}

namespace {

// One rule line through the parser, then filed.
filter_line_result add_rule_line(adblock_filter *filter, ks_string *line, int line_no) {
  std::unique_ptr<rule_draft> rule;
  switch (parse_rule_line(line, line_no, filter_file_name(filter, filter->current_file), &rule)) {
    case RULE_PARSE_ACCEPTED:
      filter_accept_rule(filter, std::move(rule));
      return FILTER_LINE_ACCEPTED;
    case RULE_PARSE_EMPTY:
      return FILTER_LINE_EMPTY;
    case RULE_PARSE_REJECTED:
      break;
  }
  return FILTER_LINE_REJECTED;
}

}  // namespace

filter_line_result adblock_filter_add_line(adblock_filter *filter, ks_string *line, int line_no) {
  const std::string_view v = line->view();
  const size_t p = v.find("##");
  if (p == std::string_view::npos) return add_rule_line(filter, line, line_no);
  if (p == 0) {
    filter_css_add_generic(filter, line);
    return FILTER_LINE_ACCEPTED;
  }
  const size_t first_comma = v.find(',');
  if (first_comma == std::string_view::npos || first_comma > p) {
    return add_rule_line(filter, line, line_no);
  }
  // 'd1,d2,...,dn##selector': one rule per domain.
  const std::string_view selector = v.substr(p);
  size_t from = 0;
  for (size_t comma = first_comma; comma != std::string_view::npos && comma < p;
       comma = v.find(',', from)) {
    ks_string one(v.substr(from, comma - from));
    ks_append(&one, selector);
    (void)add_rule_line(filter, &one, line_no);
    from = comma + 1;
  }
  if (from != p) {
    ks_string rest(v.substr(from));
    (void)add_rule_line(filter, &rest, line_no);
  }
  return FILTER_LINE_ACCEPTED;
}

void adblock_filter_begin_file(adblock_filter *filter, const char *name) {
  if (filter->files.size() >= MAX_RULE_FILES) {
    filter->current_file = 0;
    return;
  }
  filter->files.emplace_back(name != nullptr ? name : "");
  filter->current_file = static_cast<uint8_t>(filter->files.size());
}

const char *filter_file_name(const adblock_filter *filter, int32_t file_no) {
  if (file_no <= 0 || static_cast<size_t>(file_no) > filter->files.size()) return nullptr;
  return filter->files[static_cast<size_t>(file_no) - 1].c_str();
}

adblock_filter *adblock_filter_create() {
  auto filter = std::make_unique<adblock_filter>();
  for (int kind = 0; kind < KIND_COUNT; kind++) {
    rule_group &g = filter->groups[kind];
    g.kind = kind;
    adblock_rules_init(&g);
  }
  return filter.release();
}

void adblock_filter_collect_https_named(adblock_filter *filter, bool collect) {
  filter->collect_named = collect ? 1 : 0;
}

void adblock_filter_free(adblock_filter *filter) { std::unique_ptr<adblock_filter> owner(filter); }

int adblock_filter_rule_count(const adblock_filter *filter) {
  return static_cast<int>(filter->rules.size());
}

filter_finish_result adblock_filter_finish(adblock_filter *filter) {
  if (filter->finished) return FILTER_FINISH_AGAIN;
  filter_css_close_generic(filter);
  for (int kind = 0; kind < KIND_COUNT; kind++) {
    finish_group(filter->rules, &filter->groups[kind]);
  }
  std::vector<kept_rule_texts>().swap(filter->kept_texts);
  filter->last_selector = {};
  filter->last_selector_ref = 0;
#ifdef __GLIBC__
  // The entries are freed, in blocks among the records; their pages go back
  // before the indexed matcher's tables are laid out, so that the build's
  // peak is not the filter and its scratch at once.
  malloc_trim(0);
#endif
  fast_index_build(filter);
  host_refusal_finish(filter);
  https_named_finish(filter);
  filter->finished = 1;
#ifdef __GLIBC__
  // Loading leaves megabytes of freed scratch (rule texts, entries, sort
  // vectors) inside the heap; hand the whole free pages back to the system.
  malloc_trim(0);
#endif
  return FILTER_FINISH_OK;
}
