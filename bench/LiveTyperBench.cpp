// How long working out a live correction takes for the longest text it is tried on (400 words): it runs
// on the main thread between two live results, so it has to stay well under a millisecond.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "insertion/LiveTyper.h"

namespace {

const std::vector<std::string> kVocabulary = {
    "the",    "meeting", "is",     "moved",  "to",    "Friday",
    "and",    "we",      "should", "send",   "Anna",  "the",
    "report", "before",  "lunch",  "so",     "that",  "she",
    "can",    "read",    "it",     "on",     "her",   "way",
    "Zoë",    "café",    "naïve",  "日本語", "emoji", "\U0001F44D\U0001F3FD",
};

std::vector<std::string> words(size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) out.push_back(kVocabulary[random() % kVocabulary.size()]);
  return out;
}

std::string joined(const std::vector<std::string>& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i > 0) out += ' ';
    out += w[i];
  }
  return out;
}

// A copy with every `every`-th word replaced by another, starting at `first`.
std::string revised(std::vector<std::string> w, size_t first, size_t every) {
  for (size_t i = first; i < w.size(); i += every) w[i] = w[i] == "revised" ? "changed" : "revised";
  return joined(w);
}

const std::vector<std::string> kWords = words(400, 7);
const std::string kOld = joined(kWords);
// Three words differ, as when the recognizer settles on a name or a tense.
const std::string kFew = revised(kWords, 97, 130);
// One word in five differs: a revision too large to fix in place, found out only at the end.
const std::string kMany = revised(kWords, 2, 5);

void BM_HunksFewWordsDiffer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::LiveTyper::hunks(kOld, kFew));
}
BENCHMARK(BM_HunksFewWordsDiffer)->Unit(benchmark::kMicrosecond);

void BM_HunksManyWordsDiffer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::LiveTyper::hunks(kOld, kMany));
}
BENCHMARK(BM_HunksManyWordsDiffer)->Unit(benchmark::kMicrosecond);

}  // namespace
