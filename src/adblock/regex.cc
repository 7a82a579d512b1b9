/*
 * Compiles, matches and substitutes through the contexts held in `gadblock`, which
 * adblock_global_init fills first. The match context carries the resource limits and
 * budget_callout, so both re_is_match and pcre2_replace_all2 run under them. A CPU budget lives in
 * thread-local state: the caller starts it with replace_budget_begin, runs patterns from
 * re_compile_budgeted on the same thread, asks replace_budget_spent, and then calls
 * replace_budget_end, which erases the answer. PCRE2 errors while matching or substituting do not
 * reach the callers as codes: they turn into "no match" or an unchanged copy.
 */
#include "adblock/regex.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "adblock/pcre2_owners.h"
#include "common/log.h"

adblock_global gadblock;

void pcre2_deleter::operator()(pcre2_real_code_8 *p) const { pcre2_code_free(p); }
void pcre2_deleter::operator()(pcre2_real_general_context_8 *p) const {
  pcre2_general_context_free(p);
}
void pcre2_deleter::operator()(pcre2_real_compile_context_8 *p) const {
  pcre2_compile_context_free(p);
}
void pcre2_deleter::operator()(pcre2_real_match_context_8 *p) const { pcre2_match_context_free(p); }

namespace {

// PCRE2's messages are at most this long here.
constexpr size_t RE_ERROR_TEXT_SIZE = 256;

void *engine_malloc(size_t size, void *) { return malloc(size); }
void engine_free(void *p, void *) { free(p); }

thread_local int64_t t_budget_deadline_ns = 0;  // 0: no budget running
thread_local uint32_t t_budget_checks = 0;
thread_local bool t_budget_spent = false;
// The clock is read on one budget check in this many.
constexpr uint32_t BUDGET_CLOCK_EVERY = 64;
// A callout that checks the budget, in front of every budgeted pattern.
constexpr std::string_view BUDGET_CALLOUT = "(?C)";

// CPU time of the calling thread alone, so time spent blocked or preempted does not use up a
// budget. The seconds are widened before the multiplication, as a few seconds in nanoseconds
// already exceed 32 bits.
int64_t thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// PCRE2 goes on matching when this returns 0 and abandons the match with the returned code when it
// is negative. The match context is shared by all threads; the thread-local state is what keeps
// one thread's budget from stopping another's match.
int budget_callout(pcre2_callout_block *, void *) {
  if (t_budget_deadline_ns == 0) return 0;
  // Once spent, a budget stays spent: later budgeted patterns stop at their first callout, without
  // reading the clock, until a new begin or the end.
  if (t_budget_spent) return PCRE2_ERROR_CALLOUT;
  // Checks 1 to 63 pass unread, the 64th reads the clock, then the 128th, so a budget can be
  // overrun by the work between two reads.
  if (++t_budget_checks % BUDGET_CLOCK_EVERY != 0) return 0;
  if (thread_cpu_ns() < t_budget_deadline_ns) return 0;
  t_budget_spent = true;
  return PCRE2_ERROR_CALLOUT;
}

}  // namespace

void replace_budget_begin(int ms) {
  t_budget_spent = false;
  t_budget_checks = 0;
  // The cast comes before the multiplication: 3000 ms is 3,000,000,000 ns, too large for an int.
  t_budget_deadline_ns = thread_cpu_ns() + static_cast<int64_t>(ms) * 1000000;
}

void replace_budget_end() {
  t_budget_deadline_ns = 0;
  t_budget_spent = false;
}

bool replace_budget_spent() { return t_budget_spent; }

// The pattern is compiled twice. The caller's source goes first, so that error offsets count in
// its own text; with the four characters of the callout in front, an error at offset 3 would be
// reported at 7.
pcre2_code_ptr re_compile_budgeted(std::string_view source, uint32_t options, int *error_code,
                                   size_t *error_offset) {
  pcre2_code_ptr plain = re_compile(source, options, error_code, error_offset);
  if (!plain) return plain;  // its own error, at its own offset
  std::string checked(BUDGET_CALLOUT);
  checked.append(source);
  pcre2_code_ptr budgeted = re_compile(checked, options, nullptr, nullptr);
  // A valid source can fail with the callout in front: "(*UTF)" is accepted only at the very start
  // of a pattern. The plain code is then used, with no budget check added to it.
  return budgeted ? std::move(budgeted) : std::move(plain);
}

pcre2_code_ptr re_compile(std::string_view source, uint32_t options, int *error_code,
                          size_t *error_offset) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code_ptr re(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                  options, &code, &offset, gadblock.pcre2_compile_ctx.get()));
  // Both outputs are written on success too, so failure is told by the null result and not by the
  // code.
  if (error_code != nullptr) *error_code = code;
  if (error_offset != nullptr) *error_offset = offset;
  return re;
}

std::string re_error_text(int error_code) {
  PCRE2_UCHAR buffer[RE_ERROR_TEXT_SIZE];
  // Takes compile errors (positive) and match errors (negative) alike; a code PCRE2 does not know
  // gives the fallback text.
  if (pcre2_get_error_message(error_code, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char *>(buffer);
}

namespace {

// The calling thread's match-data block, kept between matches and grown to
// the pairs of the pattern at hand: a match writes only its own pairs, so one
// block serves every pattern of the thread (and saves an allocation a match).
constexpr uint32_t MATCH_DATA_MIN_PAIRS = 16;

pcre2_match_data *thread_match_data(const re_code *code) {
  thread_local pcre2_match_data_ptr block;
  thread_local uint32_t block_pairs = 0;
  uint32_t captures = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures) != 0) return nullptr;
  // One pair more than the groups, as pair 0 is the whole match. A pattern with 3 groups needs 4
  // pairs and fits the minimum block of 16; one with 20 groups makes the block grow to 21.
  if (!block || block_pairs < captures + 1) {
    const uint32_t pairs = std::max(captures + 1, MATCH_DATA_MIN_PAIRS);
    block.reset(pcre2_match_data_create(pairs, gadblock.pcre2_ctx.get()));
    // After a failed allocation the size goes back to 0 with the block, and the next call tries
    // again.
    block_pairs = block ? pairs : 0;
  }
  return block.get();
}

}  // namespace

int re_is_match(const re_code *code, const char *subject, int length, int rule_line,
                re_source source) {
  // Traced ahead of the checks below, hence the guards for a null subject and a negative length.
  ADBLOCK_TRACE("begin_re_is_match rule=%d source=%d len=%d content=%.*s\n", rule_line, source,
                length, length > 0 ? length : 0, subject != nullptr ? subject : "");
  QM_FATAL_CHECK(code != nullptr && subject != nullptr && length > 0);
  pcre2_match_data *md = thread_match_data(code);
  QM_FATAL_CHECK(md != nullptr);
  // The result is the highest group that matched plus one: 1 for a pattern without groups. PCRE2
  // returns 0 only when the block has too few pairs, which thread_match_data rules out, so 0 is
  // free to mean "no match".
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), static_cast<PCRE2_SIZE>(length),
                       0, 0, md, gadblock.pcre2_match_ctx.get());
  if (rc < 0) {
    if (rc != PCRE2_ERROR_NOMATCH) {
      log_printf(LEVEL_WARNING, "Matching warn rule=%d rc=%d buf=%s\n", rule_line, rc,
                 re_error_text(rc).c_str());
      log_printf(LEVEL_WARNING, "Matching warn len=%d content=%s\n", length, subject);
    }
    rc = 0;
  }
  ADBLOCK_TRACE("end_re_is_match rule=%d source=%d len=%d content=%.*s\n", rule_line, source,
                length, length, subject);
  return rc;
}

namespace {

// Returns 1 when the substitution ran, even if nothing matched, and otherwise a negative PCRE2
// code with `dst` holding a copy of `src`.
int replace_all(const re_code *code, const ks_string *src, const ks_string *replacement,
                ks_string *dst) {
  dst->clear();
  QM_FATAL_CHECK(code != nullptr);
  QM_FATAL_CHECK(src->s != nullptr && src->l > 0);
  QM_FATAL_CHECK(replacement->s != nullptr);
  QM_FATAL_CHECK(src->s != dst->s);
  if (dst->s == nullptr) ks_resize(dst, src->l + 1);
  int rc = PCRE2_ERROR_NOMEMORY;
  if (dst->s != nullptr) {
    constexpr uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    PCRE2_SIZE out_length = dst->m;
    // Captures by reference, so that the second call sees the storage and capacity that ks_resize
    // left in `dst`.
    const auto substitute = [&] {
      return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(src->s), src->l, 0, options,
                              nullptr, gadblock.pcre2_match_ctx.get(),
                              reinterpret_cast<PCRE2_SPTR>(replacement->s), replacement->l,
                              reinterpret_cast<PCRE2_UCHAR *>(dst->s), &out_length);
    };
    rc = substitute();
    // With the overflow option PCRE2 reports the size it needs, final zero included. A result of
    // 20 bytes in a 16-byte buffer gives 21 here, and the second run then succeeds and sets
    // out_length to 20.
    if (rc == PCRE2_ERROR_NOMEMORY && out_length <= UINT32_MAX) {
      ks_resize(dst, static_cast<uint32_t>(out_length));
      out_length = dst->m;
      rc = substitute();
    }
    if (rc >= 0) {
      dst->l = static_cast<uint32_t>(out_length);
      dst->s[dst->l] = 0;
      return 1;
    }
  }
  // A failed run may have left partial output in `dst`, so it is emptied before the copy.
  dst->clear();
  ks_append(dst, src->s, src->l);
  return rc;
}

}  // namespace

int pcre2_replace_all2(const re_code *code, const ks_string *src, const ks_string *replacement,
                       ks_string *dst, int rule_line, re_source source) {
  ADBLOCK_TRACE("begin_pcre2_replace_all2 rule=%d source=%d content=%.*s\n", rule_line, source,
                static_cast<int>(replacement->l), replacement->c_str());
  int result = replace_all(code, src, replacement, dst);
  if (result < 0) {
    // A spent budget is reported once, by the caller that set it.
    if (!replace_budget_spent())
      log_printf(LEVEL_WARNING, "replace stopped at rule line=%d: %s, text left unchanged\n",
                 rule_line, re_error_text(result).c_str());
    result = 0;
  }
  ADBLOCK_TRACE("end_pcre2_replace_all2 rule=%d source=%d content=%.*s\n", rule_line, source,
                static_cast<int>(replacement->l), replacement->c_str());
  return result;
}

void adblock_global_init() {
  if (gadblock.pcre2_ctx) return;  // already set up
  gadblock.pcre2_ctx.reset(pcre2_general_context_create(engine_malloc, engine_free, nullptr));
  if (gadblock.pcre2_ctx) {
    // The compile and match contexts take their allocator from the general context, so that one is
    // created first.
    gadblock.pcre2_compile_ctx.reset(pcre2_compile_context_create(gadblock.pcre2_ctx.get()));
  }
  QM_ASSERT(NULL != gadblock.pcre2_ctx.get() && NULL != gadblock.pcre2_compile_ctx.get(),
            SRC_ADBLOCK);
  // Inverts greediness: "a+" takes as little as it can and "a+?" as much as it can.
  gadblock.compile_options = PCRE2_UNGREEDY;
  gadblock.pcre2_match_ctx.reset(pcre2_match_context_create(gadblock.pcre2_ctx.get()));
  if (gadblock.pcre2_match_ctx) {
    pcre2_match_context *match = gadblock.pcre2_match_ctx.get();
    pcre2_set_depth_limit(match, RE_DEPTH_LIMIT);
    pcre2_set_match_limit(match, RE_MATCH_LIMIT);
    pcre2_set_heap_limit(match, RE_HEAP_LIMIT_KIB);
    // Installed for every match; outside a budget the callout returns 0 at once.
    pcre2_set_callout(match, budget_callout, nullptr);
  }
  gadblock.ring_fd = ring_log_open();
}

void adblock_global_free() {
  gadblock.pcre2_match_ctx.reset();
  gadblock.pcre2_compile_ctx.reset();
  // With this pointer null, adblock_global_init does its work again when called.
  gadblock.pcre2_ctx.reset();
}
