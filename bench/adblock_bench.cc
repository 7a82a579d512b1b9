// Micro benchmarks of the filter rule engine on a generated rule set: loading
// (parse, translate, file, finish), pattern translation, and both decision
// stages for a request that passes, one that a domain rule blocks and one that
// a keyless rule blocks, and the refusal test of a TLS server name (a name a
// whole-host rule refuses, one an exception keeps open, one no rule names).
// The figures of the real lists come from
// quillmere-filter --timing (bench/filter-bench).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "adblock/adblock.h"
#include "adblock/pattern.h"
#include "http/content_type.h"
#include "http/filter_request.h"

namespace {

constexpr int GENERATED_HOSTS = 20000;
constexpr int GENERATED_PATHS = 2000;

std::vector<std::string> generated_rules() {
  std::vector<std::string> rules;
  for (int i = 0; i < GENERATED_HOSTS; i++) {
    rules.push_back("||ads" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com^");
  }
  for (int i = 0; i < GENERATED_PATHS; i++) {
    rules.push_back("/banner" + std::to_string(i) + "/*");
    rules.push_back("/track" + std::to_string(i) + ".js$script,third-party");
  }
  rules.push_back("@@||ads7.example7.com/ok^");
  return rules;
}

adblock_filter *load(const std::vector<std::string> &rules) {
  adblock_filter *filter = adblock_filter_create();
  int line_no = 0;
  for (const std::string &r : rules) {
    ks_string line(r);
    (void)adblock_filter_add_line(filter, &line, ++line_no);
  }
  (void)adblock_filter_finish(filter);
  return filter;
}

void BM_LoadGenerated(benchmark::State &state) {
  adblock_global_init();
  const std::vector<std::string> rules = generated_rules();
  for (auto _ : state) adblock_filter_free(load(rules));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rules.size()));
}
BENCHMARK(BM_LoadGenerated)->Unit(benchmark::kMillisecond);

void BM_TranslatePattern(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(translate_url_pattern("||ads.example.com/banner/*.gif^"));
  }
}
BENCHMARK(BM_TranslatePattern);

void decide(benchmark::State &state, const char *host, const char *target,
            const char *content_type) {
  adblock_global_init();
  static adblock_filter *filter = load(generated_rules());
  for (auto _ : state) {
    adblock_request request;
    http_fill_filter_request(&request, false, host, target, "", "http://news.example.org/");
    int decision = filter_should_block(filter, &request);
    if (decision == FILTER_DEFER) {
      http_classify_content_type(&request, content_type);
      decision = filter_should_block(filter, &request);
    }
    benchmark::DoNotOptimize(decision);
    adblock_request_release(&request);
  }
}
BENCHMARK_CAPTURE(decide, pass, "www.example.net", "/articles/2024/index.html", "text/css");
BENCHMARK_CAPTURE(decide, domain_block, "ads7.example7.com", "/x/y.png", "image/png");
BENCHMARK_CAPTURE(decide, keyless_block, "cdn.example.net", "/banner1234/a.gif", "image/gif");
BENCHMARK_CAPTURE(decide, response_block, "cdn.example.net", "/track77.js",
                  "application/javascript");

void refuses_host(benchmark::State &state, const char *name) {
  adblock_global_init();
  static adblock_filter *filter = load(generated_rules());
  for (auto _ : state) {
    int32_t line = 0;
    benchmark::DoNotOptimize(filter_refuses_host(filter, name, &line));
  }
}
BENCHMARK_CAPTURE(refuses_host, refused, "cdn.ads12.example12.com");
BENCHMARK_CAPTURE(refuses_host, kept_open, "ads7.example7.com");
BENCHMARK_CAPTURE(refuses_host, unnamed, "www.news.example.org");

}  // namespace

BENCHMARK_MAIN();
