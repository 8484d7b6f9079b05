// Why the grapheme helpers keep a per-thread BreakIterator and an ASCII shortcut: compares them with
// creating an iterator per call, on a dictation-sized utterance.
#include <benchmark/benchmark.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <memory>
#include <string>

#include "support/Text.h"

namespace {

const std::string kAscii = "Please send the quarterly numbers to Maria before Friday, and copy the team.";
// The thumb and its skin tone are two code points but one grapheme, so counting code points would
// give a different answer.
const std::string kMixed = "Bitte schick die Zahlen an Zoë vor Freitag \U0001F44D\U0001F3FD und 日本語 auch.";

void BM_GraphemeCountAscii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::text::graphemeCount(kAscii));
}
BENCHMARK(BM_GraphemeCountAscii);

void BM_GraphemeCountMixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::text::graphemeCount(kMixed));
}
BENCHMARK(BM_GraphemeCountMixed);

// The naive alternative: a fresh iterator for every call.
void BM_GraphemeCountFreshIterator(benchmark::State& state) {
  for (auto _ : state) {
    // ICU calls do nothing once the status holds a failure, so one variable serves the whole
    // chain.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // utext_openUTF8 needs a UText that is initialized this way. It then reads the UTF-8 bytes in
    // place, with no copy in UTF-16.
    UText text = UTEXT_INITIALIZER;
    utext_openUTF8(&text, kMixed.data(), static_cast<int64_t>(kMixed.size()), &status);
    it->setText(&text, status);
    size_t n = 0;
    // first() stands at the start, and each next() reaches the end of one grapheme: "ab" has
    // boundaries 0, 1 and 2, which counts 2.
    for (it->first(); it->next() != icu::BreakIterator::DONE;) ++n;
    // Releases what opening the text acquired; it is inside the loop because every iteration opens
    // its own.
    utext_close(&text);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_GraphemeCountFreshIterator);

void BM_WordCountMixed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::text::wordCount(kMixed));
}
BENCHMARK(BM_WordCountMixed);

void BM_Lowercased(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::text::lowercased(kMixed));
}
BENCHMARK(BM_Lowercased);

void BM_ToUtf16(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qv::text::toUtf16(kMixed));
}
BENCHMARK(BM_ToUtf16);

}  // namespace
