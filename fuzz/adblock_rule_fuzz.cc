// One rule line into a fresh filter, which is then finished and freed.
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
  adblock_filter_free(filter);
  return 0;
}
