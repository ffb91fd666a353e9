// The record codec: the sample record's text both ways, and the costliest
// 128 KiB texts (the largest single command-line argument) for the parser.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "../tests/codec_support.h"
#include "vadmelp.h"

namespace {

constexpr size_t kArg = 128 * 1024;

std::string sample_text() {
    SAELLogData *r = codec_test::sample_record();
    std::string s = codec_test::take(vadmelp_makestr(r));
    codec_test::free_sample(r);
    return s;
}

void BM_ParseSample(benchmark::State &st) {
    std::string s = sample_text();
    for (auto _ : st) {
        SAELLogData *r = vadmelp_makeSAELLogData(s.c_str());
        benchmark::DoNotOptimize(r);
        codec_test::free_parsed(r);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * s.size()));
}
BENCHMARK(BM_ParseSample);

void BM_SerialiseSample(benchmark::State &st) {
    SAELLogData *r = codec_test::sample_record();
    for (auto _ : st) {
        char *s = vadmelp_makestr(r);
        benchmark::DoNotOptimize(s);
        free(s);
    }
    codec_test::free_sample(r);
}
BENCHMARK(BM_SerialiseSample);

// Hostile texts of 128 KiB.
std::string chain_of_text_keys() {
    // Every value runs to the end, so each key's copy is most of the text.
    std::string t = "numOfNodes=8191;pNodeData=*;";
    for (int i = 0; t.size() < kArg / 2; ++i) t += "pHostName." + std::to_string(i) + "=";
    t.resize(kArg, 'x');
    return t;
}

std::string chain_within_bound() {
    // As above with as many keys as the storage bound for a long text lets
    // through: the costliest text that still gives a record.
    std::string t = "numOfNodes=8191;pNodeData=*;";
    for (int i = 0; i < 45; ++i) t += "pHostName." + std::to_string(i) + "=";
    t.resize(kArg, 'x');
    return t;
}

std::string chain_of_unsigned_keys() {
    // The same for unsigned fields, whose conversion walks the value.
    std::string t = "numOfNodes=8191;pNodeData=*;";
    for (int i = 0; t.size() < kArg / 2; ++i) t += "errLogSeqNum." + std::to_string(i) + "=";
    t.resize(kArg, '7');
    return t;
}

std::string padded_lists() {
    // As many lists as fit, each claiming 8191 items it does not hold.
    std::string t = "numOfNodes=8191;pNodeData=*;";
    for (int i = 0; t.size() < kArg - 64; ++i) {
        std::string x = "." + std::to_string(i) + "=";
        t += "numOfCecMT" + x + "8191;pCecMT" + x + ";";
    }
    return t;
}

std::string all_elements() {
    // Both arrays at their largest: 8191 x 37 element lookups, mostly missing.
    std::string t = "numOfNodes=8191;pNodeData=*;numOfFRULists=8191;pFRUListData=*;";
    for (int i = 0; t.size() < kArg - 32; ++i) t += "pDevMT." + std::to_string(i) + "=v;";
    return t;
}

std::string repeated_key() {
    // One long key again and again: every "=" is checked against the names.
    std::string t;
    while (t.size() < kArg - 32) t += "pLogicControllingMS.8190=";
    return t;
}

std::string equals_only() { return std::string(kArg, '='); }

template <std::string (*Make)()>
void BM_ParseHostile(benchmark::State &st) {
    std::string t = Make();
    int records = 0;
    for (auto _ : st) {
        SAELLogData *r = vadmelp_makeSAELLogData(t.c_str());
        records += r != nullptr;
        codec_test::free_parsed(r);
    }
    st.counters["record"] = static_cast<double>(records) / static_cast<double>(st.iterations());
}
BENCHMARK_TEMPLATE(BM_ParseHostile, chain_of_text_keys)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ParseHostile, chain_within_bound)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ParseHostile, chain_of_unsigned_keys)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ParseHostile, padded_lists)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ParseHostile, all_elements)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ParseHostile, repeated_key)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ParseHostile, equals_only)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
