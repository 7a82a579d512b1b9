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
                        adblock_rule *rule) {
  const std::string reversed(reversed_from.rbegin(), reversed_from.rend());
  builder->add(vector, reversed, rule);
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

void finish_vector(index_builder *builder, int vector, key_vector *buckets) {
  std::vector<key_entry> *entries = &builder->entries[vector];
  const auto key_of = [&](uint32_t index) { return builder->key(vector, (*entries)[index]); };
  struct sort_key {
    uint64_t prefix;
    uint32_t index;
  };
  std::vector<sort_key> order(entries->size());
  for (size_t i = 0; i < entries->size(); i++) {
    order[i] = {key_prefix(key_of(static_cast<uint32_t>(i))), static_cast<uint32_t>(i)};
  }
  // Equal keys keep the order of filing.
  std::sort(order.begin(), order.end(), [&](const sort_key &a, const sort_key &b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = key_compare(key_of(a.index), key_of(b.index));
    return c != 0 ? c < 0 : a.index < b.index;
  });
  // Two passes over the order, sizes then buckets, each bucket's rules
  // gathered in one reused run: no second copy of the whole vector, which
  // a reload would hold beside the running filter.
  const auto same = [&](size_t i, size_t j) {
    return key_of(order[i].index) == key_of(order[j].index);
  };
  size_t bucket_count = 0;
  size_t text_size = 0;
  for (size_t i = 0; i < order.size(); i++) {
    if (i > 0 && same(i - 1, i)) continue;
    bucket_count++;
    text_size += (*entries)[order[i].index].length;
  }
  buckets->reserve(bucket_count, order.size(), text_size);
  std::vector<adblock_rule *> run;
  for (size_t i = 0; i < order.size();) {
    run.clear();
    size_t j = i;
    for (; j < order.size() && same(i, j); j++) run.push_back((*entries)[order[j].index].rule);
    buckets->add_bucket(key_of(order[i].index), run);
    i = j;
  }
  buckets->finish();
  std::vector<key_entry>().swap(*entries);
  std::string().swap(builder->text[vector]);
}

void finish_group(rule_group *group) {
  index_builder &builder = *group->builder;
  for (int i = 0; i < 4; i++) {
    finish_vector(&builder, i, &group->keys[i]);
  }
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

void adblock_rules_add_normal_index(rule_group *group, adblock_rule *rule, std::string_view text,
                                    std::string_view regex_str, const char *file) {
  index_builder &builder = *group->builder;
  const int row = (rule->flags & RULE_WHITE) ? 0 : 1;
  if (rule->flags & RULE_ELEMHIDE) {
    if (text.empty()) {
      if (file != nullptr) fprintf(stderr, "%s: ", file);
      fprintf(stderr, "html rule line=%d not supported\n", rule->line_no);
      return;
    }
    // The bucket's key is all that is kept of the domain (css_bucket_rule).
    add_reversed_entry(&builder, 1, text, rule);
    return;
  }
  ks_string prefix, suffix;
  rule_url_keys(text, rule->lltype, &prefix, &suffix);
  const bool keyless = prefix.l == 0 && suffix.l == 0;
  if (prefix.l > 0) builder.add(2 * row, prefix.view(), rule);
  if (suffix.l > 0) builder.add(2 * row + 1, suffix.view(), rule);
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

void https_host_index_add(adblock_filter *filter, adblock_rule *rule, std::string_view text) {
  index_builder &builder = *filter->groups[KIND_HTTPS_HOSTS].builder;
  const auto add_keys = [&](std::string_view text) {
    ks_string prefix, suffix;
    rule_keys(text, &prefix, &suffix);
    if (prefix.l > 0) builder.add(0, prefix.view(), rule);
    if (suffix.l > 0) builder.add(1, suffix.view(), rule);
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

const char *text_store::keep(std::string_view text) {
  if (text.size() > BLOCK_SIZE / 4) {
    std::unique_ptr<char[]> own = std::make_unique_for_overwrite<char[]>(text.size());
    memcpy(own.get(), text.data(), text.size());
    // Before the last block, which stays the one being filled.
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
    return blocks_.size() == 1 ? (used_ = BLOCK_SIZE, blocks_.back().get())
                               : blocks_[blocks_.size() - 2].get();
  }
  if (BLOCK_SIZE - used_ < text.size()) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(BLOCK_SIZE));
    used_ = 0;
  }
  char *at = blocks_.back().get() + used_;
  memcpy(at, text.data(), text.size());
  used_ += text.size();
  return at;
}

void filter_accept_rule(adblock_filter *filter, std::unique_ptr<rule_draft> draft) {
  adblock_rule *r = filter->rules.add();
  *r = std::move(static_cast<adblock_rule &>(*draft));
  if (r->flags & RULE_ELEMHIDE) {
    // The selector takes the place of the pre-check, which such a rule has
    // not. The rules of one 'd1,d2##selector' line share one copy.
    const std::string_view selector = draft->regex_str.view();
    if (selector != filter->last_selector) {
      filter->last_selector = selector.empty()
                                  ? std::string_view()
                                  : std::string_view(filter->texts.keep(selector), selector.size());
    }
    r->quick.release();
    r->quick.kind = QUICK_SELECTOR;
    r->quick.length = static_cast<uint32_t>(filter->last_selector.size());
    if (!filter->last_selector.empty()) r->quick.set_borrowed(filter->last_selector.data());
  } else if (r->quick.length > 0 && !r->quick.borrowed) {
    r->quick.set_borrowed(filter->texts.keep(r->quick.view()));
  }
  r->file_no = filter->current_file;
  const std::string_view text = draft->text.view();
  // One filing for both schemes: a request passes over the rules of the
  // other scheme (rule_for_scheme) where it meets them.
  adblock_rules_add_normal_index(&filter->groups[rule_kind_of(r)], r, text, draft->regex_str.view(),
                                 filter_file_name(filter, r->file_no));
  if (r->flags & RULE_HTTPS) https_host_index_add(filter, r, text);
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
  for (int kind = 0; kind < KIND_COUNT; kind++) finish_group(&filter->groups[kind]);
  std::vector<kept_rule_texts>().swap(filter->kept_texts);
  filter->last_selector = {};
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
