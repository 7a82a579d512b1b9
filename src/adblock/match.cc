/*
 * Finds the run of buckets filed under a key by binary search, and logs lookups that hit their
 * bound. Ranges are half-open, so a key without buckets gives first == last and callers visit
 * nothing.
 */
#include "adblock/match.h"

#include "adblock/keys.h"
#include "common/log.h"

std::pair<size_t, size_t> buckets_prefix_range(const key_vector &buckets, std::string_view subject,
                                               size_t length) {
  return buckets_equal_range(buckets, subject.substr(0, length));
}

std::pair<size_t, size_t> buckets_equal_range(const key_vector &buckets, std::string_view key) {
  // The first bucket whose key is not below `key`.
  size_t first = 0;
  // Needs buckets sorted by key_compare. Of five, half is 2: if bucket 2 is below `key`, first
  // becomes 3 and two remain.
  for (size_t count = buckets.size(); count > 0;) {
    const size_t half = count / 2;
    if (key_compare(buckets.key(first + half), key) < 0) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  size_t last = first;
  while (last < buckets.size() && key_compare(buckets.key(last), key) == 0) ++last;
  return {first, last};
}

void bucket_visit_limit_reached() {
  log_printf(LEVEL_WARNING, "rule lookup visited %d buckets, stopped with no match\n",
             MAX_BUCKET_VISITS);
}

void host_candidates_exceeded() {
  log_printf(LEVEL_WARNING, "host name of more than %d labels, stopped with no match\n",
             MAX_HOST_CANDIDATES);
}
