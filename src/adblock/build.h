// The build phase: parsed rules filed into the filter's groups, and the
// finishing step that sorts them into buckets and builds the indexed
// matcher's tables. Nothing here decides a request (match.h does).
#pragma once

#include <memory>
#include <string_view>

#include "adblock/filter.h"
#include "adblock/rule.h"

void adblock_rules_init(rule_group *group);
// Files a rule under the keys of its pattern `text` (the draft's; the filed
// record keeps no text). `file` names the rule's file in the messages (may be
// null).
// `rule_no`: the rule's number in the filter's rules.
void adblock_rules_add_normal_index(rule_group *group, adblock_rule *rule, uint32_t rule_no,
                                    std::string_view text, std::string_view regex_str,
                                    const char *file);
void https_host_index_add(adblock_filter *filter, adblock_rule *rule, uint32_t rule_no,
                          std::string_view text);
// Takes an accepted rule: its record into the filter's blocks, then the
// filter's list, its group, the https host index. The draft's texts go
// (unless keep_texts).
void filter_accept_rule(adblock_filter *filter, std::unique_ptr<rule_draft> draft);

// Notes what a filed rule means for the refusal of TLS connections at the
// hello: marks a whole-host blocking rule, or notes the hosts an exception
// may concern (host_openers), from its pattern `text`.
// The hosts some rule could act on over https (filter_names_https_host).
void https_named_note(adblock_filter *filter, const adblock_rule *rule, std::string_view text);
void https_named_finish(adblock_filter *filter);
void host_refusal_note(adblock_filter *filter, adblock_rule *rule, std::string_view text);
// Sorts the notes when finishing.
void host_refusal_finish(adblock_filter *filter);

// The generic element-hiding sheet: takes the selector of a line that begins
// with "##", and closes the sheet's open style rule when finishing.
void filter_css_add_generic(adblock_filter *filter, const ks_string *line);
void filter_css_close_generic(adblock_filter *filter);

// Builds the indexed matcher's tables (fast_index.h) at the end of finishing.
void fast_index_build(adblock_filter *filter);
