/*
 * Prepares the data for a cheap check that runs before a rule's full expression.
 * quick_pattern_build stores either the body of a wildcard pattern or, for a regular expression,
 * the literal runs that regex_required_literals finds in every match. That scan is cautious: it
 * drops what may be absent and gives up on syntax it does not follow. A rule without usable data
 * is left as QUICK_ALWAYS.
 */
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adblock/pattern.h"
#include "adblock/quick_match.h"
#include "adblock/rule.h"

namespace {

constexpr size_t NONE = SIZE_MAX;

// End of the group or class that starts at `i`, or NONE.
size_t skip_class(std::string_view x, size_t i) {
  size_t j = i + 1;
  if (j < x.size() && x[j] == '^') j++;
  // A ']' right after '[' or '[^' is a member of the class, not its end: '[]a]' is one class of
  // two characters.
  if (j < x.size() && x[j] == ']') j++;
  while (j < x.size()) {
    if (x[j] == '\\') {
      j += 2;
    } else if (x[j] == '[' && j + 1 < x.size() && x[j + 1] == ':') {
      const size_t close = x.find(":]", j + 2);
      if (close == std::string_view::npos) return NONE;
      j = close + 2;
    } else if (x[j] == ']') {
      return j + 1;
    } else {
      j++;
    }
  }
  return NONE;
}

// Returns the index just past the matching ')': for '(a(b)c)d' that is 7. Escapes and classes are
// stepped over whole, as a parenthesis in them does not count.
size_t skip_group(std::string_view x, size_t i) {
  int depth = 0;
  size_t j = i;
  while (j < x.size()) {
    const char c = x[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[') {
      j = skip_class(x, j);
      if (j == NONE) return NONE;
    } else if (c == '(') {
      depth++;
      j++;
    } else if (c == ')') {
      depth--;
      j++;
      if (depth == 0) return j;
    } else {
      j++;
    }
  }
  return NONE;
}

// A counted quantifier "{n}", "{n,}" or "{n,m}" at i: its end and minimum.
bool counted_quantifier(std::string_view x, size_t i, size_t *end, unsigned *min) {
  size_t j = i + 1;
  unsigned n = 0;
  const size_t digits = j;
  while (j < x.size() && x[j] >= '0' && x[j] <= '9')
    n = n * 10 + static_cast<unsigned>(x[j++] - '0');
  // Without a digit after the brace this is no count, and the caller takes the '{' as a literal.
  if (j == digits) return false;
  if (j < x.size() && x[j] == ',') {
    j++;
    while (j < x.size() && x[j] >= '0' && x[j] <= '9') j++;
  }
  if (j >= x.size() || x[j] != '}') return false;
  *end = j + 1;
  *min = n;
  return true;
}

}  // namespace

bool regex_required_literals(std::string_view x, std::string *out_packed) {
  std::vector<std::string> runs;
  std::string run;
  bool literal_last = false;
  const auto flush = [&] {
    if (!run.empty()) runs.push_back(run);
    run.clear();
    literal_last = false;
  };
  const auto literal = [&](char c) {
    run += c;
    literal_last = true;
  };
  // A quantifier after the last atom; a minimum of 0 takes that atom out.
  const auto quantified = [&](bool optional) {
    // Only the last character belongs to the quantifier: 'abc*d' gives the runs 'ab' and 'd'.
    // After '+' the character stays, but the run still ends, since what follows need not be
    // adjacent to its first copy.
    if (literal_last && optional) run.pop_back();
    flush();
  };
  size_t i = 0;
  const auto skip_mode = [&] {
    // A '?' or '+' behind a quantifier makes it lazy or possessive and is no quantifier of its
    // own.
    if (i < x.size() && (x[i] == '?' || x[i] == '+')) i++;
  };
  while (i < x.size()) {
    const char c = x[i];
    if (c == '\\') {
      if (i + 1 >= x.size()) return false;
      const char d = x[i + 1];
      const bool alnum = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9');
      if (!alnum) {
        literal(d);
      } else if (strchr("dDwWsSbBhHvVAzZGKRXnrtfea", d) != nullptr) {
        // These match varying or unprintable characters, or a position, so they end the run and
        // add nothing.
        flush();
      } else {
        return false;  // escapes with arguments, back references, \Q...
      }
      i += 2;
    } else if (c == '[') {
      i = skip_class(x, i);
      if (i == NONE) return false;
      flush();
    } else if (c == '(') {
      if (i + 1 < x.size() && x[i + 1] == '*') return false;
      if (i + 1 < x.size() && x[i + 1] == '?') {
        const char k = i + 2 < x.size() ? x[i + 2] : 0;
        const char k2 = i + 3 < x.size() ? x[i + 3] : 0;
        if (!(k == ':' || k == '=' || k == '!' || (k == '<' && (k2 == '=' || k2 == '!')))) {
          return false;  // option settings and the like change what follows
        }
      }
      // The content of a group is ignored, as it may be optional, hold alternatives or be a
      // negative lookaround: 'ab(c|d)ef' gives 'ab' and 'ef'.
      i = skip_group(x, i);
      if (i == NONE) return false;
      flush();
    } else if (c == ')' || c == '|') {
      // With an alternation at the top level, no literal is needed by both sides.
      return false;
    } else if (c == '.' || c == '^' || c == '$') {
      flush();
      i++;
    } else if (c == '*' || c == '?') {
      quantified(true);
      i++;
      skip_mode();
    } else if (c == '+') {
      quantified(false);
      i++;
      skip_mode();
    } else if (c == '{') {
      size_t end = 0;
      unsigned min = 0;
      if (counted_quantifier(x, i, &end, &min)) {
        quantified(min == 0);
        i = end;
        skip_mode();
      } else {
        literal(c);
        i++;
      }
    } else {
      literal(c);
      i++;
    }
  }
  flush();
  out_packed->clear();
  for (const std::string &r : runs) {
    // Each run is packed behind one length byte, 'ads' as 3 and then its letters. A run cut to the
    // limit is still required, being a prefix of one that is.
    const size_t n = r.size() < QUICK_MAX_LITERAL ? r.size() : QUICK_MAX_LITERAL;
    *out_packed += static_cast<char>(n);
    out_packed->append(r, 0, n);
  }
  return true;
}

void quick_pattern_build(quick_pattern *quick, std::string_view text, const url_translation &tr) {
  // Set first, so that each early return below leaves a consistent pattern with no data.
  quick->kind = QUICK_ALWAYS;
  quick->literal = 0;
  quick->release();
  quick->length = 0;
  std::string packed;
  std::string_view data;
  if (tr.flags & RULE_REGEX) {
    if (!regex_required_literals(tr.regex, &packed) || packed.empty()) return;
    if (packed.size() > UINT16_MAX) return;
    quick->kind = QUICK_LITERALS;
    data = packed;
  } else {
    const wildcard_form form = split_wildcard(text);
    if (form.body.size() > QUICK_MAX_BODY) return;
    quick->kind = QUICK_WILDCARD;
    quick->lltype = static_cast<uint8_t>(form.lltype);
    quick->end = form.end ? 1 : 0;
    const bool star = form.body.find('*') != std::string_view::npos;
    // A star gives -1 and clears both sure and literal. 'ads^' counts one separator, so it can be
    // sure but not literal.
    const long separators = star ? -1 : std::count(form.body.begin(), form.body.end(), '^');
    quick->sure = !star && separators <= static_cast<long>(QUICK_SURE_MAX_SEPARATORS) &&
                          form.body.size() <= QUICK_SURE_MAX_BODY
                      ? 1
                      : 0;
    quick->literal = !star && separators == 0 && !form.body.empty() &&
                             form.body.size() <= QUICK_MAX_SEGMENT_TOKENS
                         ? 1
                         : 0;
    data = form.body;
  }
  if (!data.empty()) {
    char *own = quick->make_owned(data.size());
    if (own == nullptr) {
      quick->kind = QUICK_ALWAYS;
      return;
    }
    // Lower-cased: the checks run on the lower-cased URL.
    for (size_t i = 0; i < data.size(); i++) {
      const char c = data[i];
      // The length bytes of packed runs pass through here too; they stay intact only while they
      // lie outside 65 to 90, the codes of 'A' to 'Z'.
      own[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  quick->length = static_cast<uint32_t>(data.size());
}
