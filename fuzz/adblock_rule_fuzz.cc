// One rule line into a fresh filter, which is then finished, asked whether
// it refuses TLS connections to a few names (among them the line itself, as a
// hostile server name), and freed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adblock/adblock.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  adblock_global_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  adblock_filter *filter = adblock_filter_create();
  if (filter == nullptr) return 0;
  ks_string line(std::string_view(reinterpret_cast<const char *>(data), size));
  (void)adblock_filter_add_line(filter, &line, 1);
  (void)adblock_filter_finish(filter);
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  int32_t rule_line = 0;
  for (std::string_view name : {text, std::string_view("ads.example.com"), std::string_view("a")}) {
    (void)filter_refuses_host(filter, name, &rule_line);
  }
  adblock_filter_free(filter);
  return 0;
}
