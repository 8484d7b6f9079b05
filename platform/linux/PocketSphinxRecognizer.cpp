#include "platform/linux/PocketSphinxRecognizer.h"

#include <malloc.h>
#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sphinxbase/ngram_model.h>
#include <sys/mman.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/Audio.h"
#include "support/Files.h"
#include "support/Log.h"
#include "support/MainLoop.h"
#include "support/Text.h"

namespace qv {

namespace {

using Options = SpeechRecognizer::Options;
using Report = SpeechRecognizer::Report;
using Handler = SpeechRecognizer::Handler;

// Audio is decoded in slices of half a second, so a cancellation is noticed soon even in a long file.
constexpr size_t sliceSamples = 8000;
// A stopped recognition's utterance is still ended (so its decoder can be kept) up to this long.
constexpr size_t longestEndedWhenStopped = 30 * 16000;
// Partial hypotheses are asked for every tenth of a second of audio: often enough for live words,
// rarely enough not to slow the decoder down.
constexpr size_t partialEverySamples = 1600;

// The library's log arrives a line in many pieces; its errors are kept, the chatter is not. The
// line being gathered lives in a plain array: decoders freed while the program exits still log, after
// a thread's objects with destructors are gone.
void logLibraryMessage(void*, err_lvl_t level, const char* format, ...) {
  thread_local char line[2048];
  thread_local size_t used = 0;
  thread_local bool keep = false;
  if (used == 0) keep = level >= ERR_ERROR;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line + used, sizeof line - used, format, args);
  va_end(args);
  if (n > 0) used = std::min(used + size_t(n), sizeof line - 1);
  if (used == 0 || line[used - 1] != '\n') {
    // A line longer than the array is cut there rather than lost.
    if (used < sizeof line - 1) return;
  }
  const std::string whole(line, line[used - 1] == '\n' ? used - 1 : used);
  used = 0;
  if (keep) errorLog("pocketsphinx: " + whole);
}

// Setting a decoder up touches the library's process-wide state (its log).
std::mutex& setupMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The vocabulary's words, lower-cased, one by one.
std::set<std::string> vocabularyWords(const std::vector<std::string>& vocabulary) {
  std::set<std::string> out;
  for (const auto& entry : vocabulary)
    for (auto& word : text::words(text::lowercased(entry))) out.insert(std::move(word));
  return out;
}

// Calls `visit(word, line)` for each entry of a pronouncing dictionary; `word` is the entry's word
// without the "(2)" of an alternative pronunciation. False when the file cannot be read.
template <class Visit>
bool forEachEntry(const std::filesystem::path& path, Visit visit) {
  const auto text = files::read(path);
  if (!text) return false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t space = line.find_first_of(" \t");
    if (space == 0 || space == std::string_view::npos) continue;
    std::string_view word = line.substr(0, space);
    if (const size_t open = word.find('('); open != std::string_view::npos && open > 0)
      word = word.substr(0, open);
    visit(word, line);
  }
  return true;
}

// The decoder's settings; `dictionary` is the pronouncing dictionary it loads.
cmd_ln_t* makeConfig(const PocketSphinxRecognizer::Model& model, const PocketSphinxRecognizer::Search& search,
                     const std::string& dictionary) {
  const std::string lw = number(search.languageWeight);
  const std::string bestpathLw = number(search.latticeLanguageWeight);
  return cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acoustic.c_str(), "-dict", dictionary.c_str(),
                     "-lw", lw.c_str(), "-bestpathlw", bestpathLw.c_str(), "-fwdflat",
                     search.flatPass ? "yes" : "no", "-bestpath", search.latticePass ? "yes" : "no", nullptr);
}

void quietLibrary() {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    // Without a log file the library also skips dumping its whole configuration on every setup.
    err_set_logfp(nullptr);
    err_set_callback(logLibraryMessage, nullptr);
  });
}

// An unnamed file in memory with `text`, for the library, which reads files by name; closed with
// the returned handle.
struct MemoryFile {
  explicit MemoryFile(std::string_view text) : fd(::memfd_create("quorvane-dictionary", MFD_CLOEXEC)) {
    if (fd < 0) return;
    for (size_t written = 0; written < text.size();) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        return;
      }
      written += static_cast<size_t>(n);
    }
  }
  ~MemoryFile() {
    if (fd >= 0) ::close(fd);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd); }
  int fd;
};

}  // namespace

// Named, not anonymous: the recognizer's pool holds decoders.
namespace sphinx {

// The language model, loaded once and shared by the decoders loaded with it, with the vocabulary
// words added to it. Scoring a word updates a cache inside the model, so the decoders that share it
// take turns: every call into one of them is made holding `use`.
class Language {
 public:
  Language(const PocketSphinxRecognizer::Model& model, const PocketSphinxRecognizer::Search& search)
      : dictionary_(model.dictionary) {
    std::lock_guard lock(setupMutex());
    quietLibrary();
    config_ = makeConfig(model, search, model.dictionary.string());
    if (config_ == nullptr) return;
    // The model borrows it: it is freed after the model.
    logmath_ = logmath_init(cmd_ln_float32_r(config_, "-logbase"), 0, FALSE);
    if (logmath_ == nullptr) return;
    lm_ = ngram_model_read(config_, model.languageModel.c_str(), NGRAM_AUTO, logmath_);
  }
  ~Language() {
    if (lm_ != nullptr) ngram_model_free(lm_);
    if (logmath_ != nullptr) logmath_free(logmath_);
    if (config_ != nullptr) cmd_ln_free_r(config_);
  }
  Language(const Language&) = delete;
  Language& operator=(const Language&) = delete;

  bool ready() const { return lm_ != nullptr; }
  ngram_model_t* model() const { return lm_; }

  std::mutex use;

  // The words of `vocabulary` that the pronouncing dictionary has.
  std::set<std::string> pronounceable(const std::vector<std::string>& vocabulary) {
    const std::set<std::string> words = vocabularyWords(vocabulary);
    std::lock_guard lock(lexicon_);
    std::set<std::string> unknown;
    for (const auto& word : words)
      if (!pronounceable_.contains(word)) unknown.insert(word);
    if (!unknown.empty()) {
      // Looked up once each: the dictionary is read again only for words not asked about before.
      forEachEntry(dictionary_, [&](std::string_view word, std::string_view) {
        if (auto found = unknown.find(std::string(word)); found != unknown.end()) {
          pronounceable_[*found] = true;
          unknown.erase(found);
        }
      });
      for (const auto& word : unknown) pronounceable_[word] = false;
    }
    std::set<std::string> out;
    for (const auto& word : words)
      if (pronounceable_[word]) out.insert(word);
    return out;
  }

  // Whether the model can serve these pronounceable vocabulary words without words of an earlier
  // vocabulary that the user has since removed. Holding `use`.
  bool suits(const std::set<std::string>& wanted) const {
    return std::includes(wanted.begin(), wanted.end(), added_.begin(), added_.end());
  }

  // The dictionary knows far more words than the language model; a vocabulary word it can
  // pronounce but the model lacks becomes a unigram, so the search can produce it at all. Holding
  // `use`. True when a word was added: the decoders' searches must then be rebuilt.
  bool add(const std::set<std::string>& wanted) {
    bool changed = false;
    for (const auto& word : wanted) {
      if (knows(word)) continue;
      ngram_model_add_word(lm_, word.c_str(), 1.0f);
      added_.insert(word);
      changed = true;
    }
    if (changed) ++version_;
    return changed;
  }

  // Counts the changes of the model's words, so a decoder knows when to rebuild its search. Holding
  // `use`.
  uint64_t version() const { return version_; }

  // The dictionary's entries for the words of the model, added words included: a decoder need not
  // hold the rest, which the search never produces. Holding `use`.
  std::optional<std::string> entries() const {
    std::string out;
    out.reserve(2u << 20);
    if (!forEachEntry(dictionary_, [&](std::string_view word, std::string_view line) {
          if (!knows(std::string(word))) return;
          out.append(line);
          out.push_back('\n');
        }))
      return std::nullopt;
    return out;
  }

 private:
  bool knows(const std::string& word) const {
    const int32 id = ngram_wid(lm_, word.c_str());
    return id != NGRAM_INVALID_WID && id != ngram_unknown_wid(lm_);
  }

  const std::filesystem::path dictionary_;
  cmd_ln_t* config_ = nullptr;
  logmath_t* logmath_ = nullptr;
  ngram_model_t* lm_ = nullptr;
  std::set<std::string> added_;
  uint64_t version_ = 0;
  std::mutex lexicon_;
  std::map<std::string, bool> pronounceable_;
};

// One loaded decoder: the acoustic model, the language model's words and its own search, over a
// shared language model. Not thread-safe: one recognition at a time.
class Decoder {
 public:
  Decoder(const PocketSphinxRecognizer::Model& model, const PocketSphinxRecognizer::Search& search,
          std::shared_ptr<Language> language, uint64_t generation, std::shared_ptr<std::atomic<int>> alive)
      : language_(std::move(language)), generation_(generation), alive_(std::move(alive)) {
    std::optional<std::string> entries;
    {
      std::lock_guard lock(language_->use);
      entries = language_->entries();
      version_ = language_->version();
    }
    if (!entries) return;
    const MemoryFile dictionary(*entries);
    entries.reset();
    {
      std::lock_guard lock(setupMutex());
      quietLibrary();
      if (dictionary.fd >= 0) init(model, search, dictionary.path());
      // Without a file in memory (or without /proc to name it by) the whole dictionary will do.
      if (decoder_ == nullptr) init(model, search, model.dictionary.string());
    }
    if (decoder_ == nullptr) return;
    std::lock_guard lock(language_->use);
    ready_ = useModel();
    ++*alive_;
  }
  ~Decoder() {
    if (decoder_ != nullptr) {
      --*alive_;
      // Its search lets go of the shared model.
      std::lock_guard lock(language_->use);
      ps_free(decoder_);
    }
    if (config_ != nullptr) cmd_ln_free_r(config_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ready() const { return ready_; }
  const std::shared_ptr<Language>& language() const { return language_; }
  uint64_t generation() const { return generation_; }

  // Whether its dictionary has these words: a word the language model lacked when it was loaded
  // is missing.
  bool suits(const std::set<std::string>& wanted) const {
    for (const auto& word : wanted) {
      char* phones = ps_lookup_word(decoder_, word.c_str());
      if (phones == nullptr) return false;
      ckd_free(phones);
    }
    return true;
  }

  // Adds the words to the shared model if it lacks them, and rebuilds this decoder's search when
  // the model's words have changed since it was built.
  bool prepare(const std::set<std::string>& wanted) {
    std::lock_guard lock(language_->use);
    language_->add(wanted);
    if (version_ == language_->version()) return true;
    version_ = language_->version();
    return useModel();
  }

  std::string hypothesis() {
    std::lock_guard lock(language_->use);
    int32 score = 0;
    const char* text = ps_get_hyp(decoder_, &score);
    return text == nullptr ? std::string() : std::string(text);
  }

  void process(const int16_t* samples, size_t count) {
    std::lock_guard lock(language_->use);
    ps_process_raw(decoder_, samples, count, FALSE, FALSE);
  }

  bool inUtterance() const { return inUtterance_; }
  bool start() {
    std::lock_guard lock(language_->use);
    inUtterance_ = ps_start_utt(decoder_) >= 0;
    return inUtterance_;
  }
  void end() {
    if (!inUtterance_) return;
    std::lock_guard lock(language_->use);
    ps_end_utt(decoder_);
    inUtterance_ = false;
  }

 private:
  void init(const PocketSphinxRecognizer::Model& model, const PocketSphinxRecognizer::Search& search,
            const std::string& dictionary) {
    if (config_ != nullptr) cmd_ln_free_r(config_);
    config_ = makeConfig(model, search, dictionary);
    if (config_ != nullptr) decoder_ = ps_init(config_);
  }

  // Holding the language's `use`.
  bool useModel() {
    return ps_set_lm(decoder_, "words", language_->model()) == 0 && ps_set_search(decoder_, "words") == 0;
  }

  const std::shared_ptr<Language> language_;
  const uint64_t generation_;
  const std::shared_ptr<std::atomic<int>> alive_;
  cmd_ln_t* config_ = nullptr;
  ps_decoder_t* decoder_ = nullptr;
  uint64_t version_ = 0;
  bool inUtterance_ = false;
  bool ready_ = false;
};

}  // namespace sphinx

using sphinx::Decoder;
using sphinx::Language;

namespace {

// Freed memory stays with the process until it is handed back: a decoder is many small blocks.
void giveBackMemory() { ::malloc_trim(0); }

}  // namespace

// The loaded decoders and the language model they share. Nothing is loaded until `warm` or a
// recognition asks; `unload` lets all of it go. A recognition takes an idle decoder, waits for the
// one being loaded, or loads its own when every decoder is busy (below the limit, if there is one;
// at it, it waits for one to come back).
class PocketSphinxRecognizer::Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(Model model, Search search, Decoders decoders)
      : model_(std::move(model)), search_(std::move(search)), decoders_(decoders) {}

  const Model& model() const { return model_; }

  // Starts loading decoders for `vocabulary` in the background, as many as are to be kept warm
  // beyond those idle or already on their way (and within the limit).
  void warm(std::vector<std::string> vocabulary) {
    int missing = 0;
    {
      std::lock_guard lock(mutex_);
      const int present = static_cast<int>(idle_.size()) + loading_;
      missing = decoders_.warm - present;
      if (decoders_.most > 0) missing = std::min(missing, decoders_.most - present - busy_);
      if (missing <= 0) return;
      loading_ += missing;
    }
    // Loads take turns: the first one is ready as soon as it would be alone.
    for (int i = 0; i < missing; ++i) loadIdle(vocabulary);
  }

  // Lets go of the idle decoders and of the language model; busy ones go when their recognitions
  // end. The memory is handed back on a thread of its own, as freeing takes a moment.
  void unload() {
    std::vector<std::unique_ptr<Decoder>> idle;
    std::shared_ptr<Language> language;
    {
      std::lock_guard lock(mutex_);
      ++generation_;
      idle.swap(idle_);
      language = std::move(language_);
    }
    if (idle.empty() && !language) return;
    std::thread([idle = std::move(idle), language = std::move(language)]() mutable {
      idle.clear();
      language.reset();
      giveBackMemory();
    }).detach();
  }

  // A decoder for one recognition, ready for `vocabulary`; none when no decoder could be loaded or
  // when `stopped` turned true while waiting.
  // `who` names the recognition until it calls `release`.
  std::unique_ptr<Decoder> acquire(const void* who, const std::vector<std::string>& vocabulary,
                                   const std::function<bool()>& stopped) {
    std::unique_ptr<Decoder> decoder;
    {
      std::unique_lock lock(mutex_);
      const auto giveUp = std::chrono::steady_clock::now() + busyWait;
      for (;;) {
        if (stopped()) return nullptr;
        if (!idle_.empty()) {
          decoder = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        // The one being loaded comes sooner than one loaded here, and so does a busy one whose
        // recognition was stopped (it only ends its utterance, however slow the machine is that
        // moment); any other busy one often comes back at once, so it is worth a short wait. At the
        // limit, one coming back is the only way.
        if (loading_ > 0 || anyLentStopped() || (decoders_.most > 0 && busy_ >= decoders_.most)) {
          changed_.wait(lock);
        } else if (busy_ > 0 && changed_.wait_until(lock, giveUp) == std::cv_status::no_timeout) {
          continue;
        } else {
          break;
        }
      }
      ++busy_;
      lent_.emplace_back(who, stopped);
    }
    if (decoder) {
      const auto wanted = decoder->language()->pronounceable(vocabulary);
      bool suits = decoder->suits(wanted);
      if (suits) {
        std::lock_guard lock(mutex_);
        suits = decoder->language() == language_;
      }
      if (suits) {
        std::lock_guard lock(decoder->language()->use);
        suits = decoder->language()->suits(wanted);
      }
      if (!suits) decoder.reset();
    }
    if (!decoder) decoder = load(vocabulary);
    if (!decoder || !decoder->ready() || !decoder->prepare(decoder->language()->pronounceable(vocabulary))) {
      decoder.reset();
      giveBackMemory();
      release(who, nullptr);
      return nullptr;
    }
    return decoder;
  }

  // Hands a decoder back after a recognition (none when it was unusable; `keep` false when it
  // must not serve again).
  void release(const void* who, std::unique_ptr<Decoder> decoder, bool keep = true) {
    // Ending an utterance left open by a cancellation takes a moment: not under the lock.
    if (decoder && keep) decoder->end();
    std::unique_ptr<Decoder> spare;
    {
      std::lock_guard lock(mutex_);
      --busy_;
      std::erase_if(lent_, [&](const auto& lent) { return lent.first == who; });
      if (decoder && !keep) {
        spare = std::move(decoder);
      } else if (decoder) {
        // As many as are kept warm stay: one for a user's recognitions, which come one at a time; a
        // second one, loaded for a recognition that ran beside another, goes, as does one loaded
        // before an unload.
        if (static_cast<int>(idle_.size()) < decoders_.warm && decoder->generation() == generation_ &&
            decoder->language() == language_) {
          idle_.push_back(std::move(decoder));
        } else {
          spare = std::move(decoder);
        }
      }
      changed_.notify_all();
    }
    if (spare) {
      spare.reset();
      giveBackMemory();
    }
  }

  // Wakes recognitions waiting for a decoder, so a cancelled one notices.
  void interrupt() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }

  int loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
  }

  int held() const { return *alive_; }

  int busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
  }

  int languages() const {
    std::lock_guard lock(mutex_);
    return languages_;
  }

 private:
  static constexpr auto busyWait = std::chrono::milliseconds(500);

  // Loads a decoder to keep idle, on a thread of its own; counted in `loading_` already.
  void loadIdle(std::vector<std::string> vocabulary) {
    std::thread([self = shared_from_this(), vocabulary = std::move(vocabulary)] {
      auto decoder = self->load(vocabulary);
      std::unique_ptr<Decoder> unwanted;
      {
        std::lock_guard lock(self->mutex_);
        --self->loading_;
        if (decoder && decoder->generation() == self->generation_) {
          self->idle_.push_back(std::move(decoder));
        } else {
          unwanted = std::move(decoder);  // let go while it loaded
        }
        self->changed_.notify_all();
      }
      if (unwanted) {
        unwanted.reset();
        giveBackMemory();
      }
    }).detach();
  }

  // Holding `mutex_`.
  bool anyLentStopped() const {
    return std::any_of(lent_.begin(), lent_.end(), [](const auto& lent) { return lent.second(); });
  }

  // A decoder over the current language model; the model is loaded first when there is none, or
  // when it holds vocabulary words the user has since removed. Loads take turns.
  std::unique_ptr<Decoder> load(const std::vector<std::string>& vocabulary) {
    std::lock_guard loading(loadMutex_);
    std::shared_ptr<Language> language;
    uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      language = language_;
      generation = generation_;
    }
    if (language) {
      const auto wanted = language->pronounceable(vocabulary);
      std::lock_guard lock(language->use);
      if (!language->suits(wanted)) language.reset();
    }
    if (!language) {
      language = std::make_shared<Language>(model_, search_);
      if (!language->ready()) return nullptr;
      std::lock_guard lock(mutex_);
      ++languages_;
      // After an unload meanwhile, this one serves the recognition that asked, and goes after it.
      if (generation == generation_) language_ = language;
    }
    {
      // The vocabulary's words are in the model before the decoder's dictionary is made from it.
      const auto wanted = language->pronounceable(vocabulary);
      std::lock_guard lock(language->use);
      language->add(wanted);
    }
    auto decoder = std::make_unique<Decoder>(model_, search_, language, generation, alive_);
    if (!decoder->ready()) return nullptr;
    std::lock_guard lock(mutex_);
    ++loaded_;
    return decoder;
  }

  const Model model_;
  const Search search_;
  const Decoders decoders_;
  mutable std::mutex mutex_;
  std::mutex loadMutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Decoder>> idle_;
  // The recognitions holding (or loading) a busy decoder, each with its question "was I stopped?".
  std::vector<std::pair<const void*, std::function<bool()>>> lent_;
  std::shared_ptr<Language> language_;
  // Counts the unloads: a decoder loaded before the last one is not kept.
  uint64_t generation_ = 0;
  int loading_ = 0;
  int busy_ = 0;
  int loaded_ = 0;
  int languages_ = 0;
  // The decoders in memory, wherever they are.
  const std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
};

namespace {

using Pool = PocketSphinxRecognizer::Pool;

// The audio waiting for a recognition's thread.
struct Feed {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable room;  // the recognition took some of the audio, or ended
  std::vector<int16_t> pending;
  size_t decoding = 0;  // taken from `pending`, not yet through the decoder
  bool ended = false;
  bool stopped = false;
  bool finished = false;  // the recognition's thread is done with the feed
};

class PsLiveRequest final : public SpeechRecognizer::LiveRequest {
 public:
  explicit PsLiveRequest(Options options) : options(std::move(options)) {}

  void append(const float* samples, size_t count) override {
    std::lock_guard lock(feed->mutex);
    if (feed->ended || feed->stopped) return;
    for (size_t i = 0; i < count; ++i) feed->pending.push_back(Audio::pcm16(samples[i]));
    feed->wake.notify_one();
  }

  void endAudio() override {
    std::lock_guard lock(feed->mutex);
    feed->ended = true;
    feed->wake.notify_one();
  }

  bool waitForRoom(double seconds, std::chrono::milliseconds limit) override {
    const auto most = static_cast<size_t>(std::max(0.0, seconds) * 16000);
    std::unique_lock lock(feed->mutex);
    return feed->room.wait_for(lock, limit, [&] {
      return feed->stopped || feed->finished || feed->pending.size() + feed->decoding < most;
    });
  }

  const Options options;
  const std::shared_ptr<Feed> feed = std::make_shared<Feed>();
};

// The 16-bit samples of a 16 kHz mono WAV file; none when it is something else.
std::optional<std::vector<int16_t>> readWav(const std::filesystem::path& path) {
  auto bytes = files::read(path, 1u << 30);
  if (!bytes || bytes->size() < 12 || bytes->compare(0, 4, "RIFF") != 0 || bytes->compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  const std::string& b = *bytes;
  auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  bool format = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const size_t size = u32(at + 4);
    const size_t body = at + 8;
    if (b.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= b.size()) {
      format = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 16000 && u16(body + 14) == 16;
    } else if (b.compare(at, 4, "data") == 0) {
      if (!format) return std::nullopt;
      const size_t end = std::min(b.size(), body + size);
      std::vector<int16_t> samples;
      samples.reserve((end - body) / 2);
      for (size_t i = body; i + 1 < end; i += 2) samples.push_back(static_cast<int16_t>(u16(i)));
      return samples;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// One recognition: a decoder from the pool on a thread of its own, fed from `feed`.
class Job {
 public:
  Job(std::shared_ptr<Pool> pool, Options options, Handler handler, std::shared_ptr<Feed> feed,
      std::optional<std::filesystem::path> file, std::string problem = {})
      : pool_(std::move(pool)),
        options_(std::move(options)),
        handler_(std::move(handler)),
        feed_(std::move(feed)),
        file_(std::move(file)),
        problem_(std::move(problem)) {}

  static void launch(std::shared_ptr<Job> job) {
    std::thread([job] { job->run(); }).detach();
  }

  // Once this returns no report follows; the thread then ends on its own soon.
  void cancel() {
    {
      std::lock_guard lock(reportMutex_);
      cancelled_ = true;
    }
    {
      std::lock_guard lock(feed_->mutex);
      feed_->stopped = true;
      feed_->wake.notify_one();
      feed_->room.notify_all();
    }
    pool_->interrupt();
  }

 private:
  void run() {
    // However it ends, a source waiting for room goes on.
    struct Finished {
      Feed& feed;
      ~Finished() {
        std::lock_guard lock(feed.mutex);
        feed.finished = true;
        feed.decoding = 0;
        feed.room.notify_all();
      }
    } finished{*feed_};
    if (!problem_.empty()) return report({std::nullopt, problem_});
    if (file_) {
      auto samples = readWav(*file_);
      if (!samples) return report({std::nullopt, "the recording could not be read"});
      std::lock_guard lock(feed_->mutex);
      feed_->pending = std::move(*samples);
      feed_->ended = true;
    }
    std::unique_ptr<Decoder> decoder =
        pool_->acquire(this, options_.contextualStrings, [this] { return stopped(); });
    if (!decoder) {
      if (!stopped()) report({std::nullopt, "the speech model could not be loaded"});
      return;
    }
    if (!decoder->start()) {
      pool_->release(this, std::move(decoder), false);
      return report({std::nullopt, "the recognizer could not start"});
    }
    std::optional<std::string> final = decode(*decoder);
    // Ending a long utterance runs the search's last passes over all of it: for a stopped one that
    // is a core busy for nothing, so its decoder is let go instead of kept.
    pool_->release(this, std::move(decoder), final || decodedSamples_ < longestEndedWhenStopped);
    if (final) report({SpeechRecognizer::Result{std::move(*final), true}, std::nullopt});
  }

  // Decodes the feed as it arrives until its end; the final hypothesis, or none when stopped.
  std::optional<std::string> decode(Decoder& decoder) {
    std::string lastPartial;
    size_t sinceHypothesis = 0;
    std::vector<int16_t> chunk;
    for (;;) {
      bool ended;
      {
        std::unique_lock lock(feed_->mutex);
        feed_->wake.wait(lock, [&] { return !feed_->pending.empty() || feed_->ended || feed_->stopped; });
        if (feed_->stopped) return std::nullopt;
        chunk.swap(feed_->pending);
        feed_->pending.clear();
        feed_->decoding = chunk.size();
        ended = feed_->ended;
      }
      for (size_t at = 0; at < chunk.size(); at += sliceSamples) {
        if (stopped()) return std::nullopt;
        const size_t count = std::min(sliceSamples, chunk.size() - at);
        decoder.process(chunk.data() + at, count);
        decoded(count);
        sinceHypothesis += count;
        if (options_.partialResults && sinceHypothesis >= partialEverySamples) {
          sinceHypothesis = 0;
          std::string partial = decoder.hypothesis();
          if (!partial.empty() && partial != lastPartial) {
            lastPartial = partial;
            report({SpeechRecognizer::Result{std::move(partial), false}, std::nullopt});
          }
        }
      }
      chunk.clear();
      if (ended) break;
    }
    decoder.end();
    return decoder.hypothesis();
  }

  bool stopped() {
    std::lock_guard lock(feed_->mutex);
    return feed_->stopped;
  }

  void decoded(size_t count) {
    decodedSamples_ += count;
    std::lock_guard lock(feed_->mutex);
    feed_->decoding -= std::min(count, feed_->decoding);
    feed_->room.notify_all();
  }

  void report(const Report& report) {
    // Held while the handler runs, so `cancel` returning means no report is under way.
    std::lock_guard lock(reportMutex_);
    if (cancelled_) return;
    handler_(report);
  }

  const std::shared_ptr<Pool> pool_;
  const Options options_;
  const Handler handler_;
  const std::shared_ptr<Feed> feed_;
  size_t decodedSamples_ = 0;  // on the recognition's thread
  const std::optional<std::filesystem::path> file_;
  const std::string problem_;
  std::recursive_mutex reportMutex_;
  bool cancelled_ = false;
};

class PsRecognition final : public SpeechRecognizer::Recognition {
 public:
  explicit PsRecognition(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  ~PsRecognition() override { job_->cancel(); }
  void cancel() override { job_->cancel(); }

 private:
  std::shared_ptr<Job> job_;
};

class PsRecognizer final : public SpeechRecognizer::Recognizer {
 public:
  explicit PsRecognizer(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::string locale() const override { return "en-US"; }
  bool isAvailable() const override {
    const auto& model = pool_->model();
    std::error_code ec;
    return std::filesystem::is_directory(model.acoustic, ec) &&
           std::filesystem::is_regular_file(model.languageModel, ec) &&
           std::filesystem::is_regular_file(model.dictionary, ec);
  }
  bool supportsOnDeviceRecognition() const override { return true; }

  std::shared_ptr<SpeechRecognizer::LiveRequest> liveRequest(Options options) override {
    return std::make_shared<PsLiveRequest>(std::move(options));
  }

  std::shared_ptr<SpeechRecognizer::Recognition> recognize(
      std::shared_ptr<SpeechRecognizer::LiveRequest> request, Handler handler) override {
    auto live = std::dynamic_pointer_cast<PsLiveRequest>(request);
    auto job = live
                   ? std::make_shared<Job>(pool_, live->options, std::move(handler), live->feed, std::nullopt)
                   : std::make_shared<Job>(pool_, Options{}, std::move(handler), std::make_shared<Feed>(),
                                           std::nullopt, "the audio was meant for another recognizer");
    Job::launch(job);
    return std::make_shared<PsRecognition>(job);
  }

  std::shared_ptr<SpeechRecognizer::Recognition> recognizeFile(std::filesystem::path file, Options options,
                                                               Handler handler) override {
    auto job = std::make_shared<Job>(pool_, std::move(options), std::move(handler), std::make_shared<Feed>(),
                                     std::move(file));
    Job::launch(job);
    return std::make_shared<PsRecognition>(job);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer() : PocketSphinxRecognizer(Model{}) {}

PocketSphinxRecognizer::PocketSphinxRecognizer(Model model)
    : PocketSphinxRecognizer(std::move(model), Search{}) {}

PocketSphinxRecognizer::PocketSphinxRecognizer(Model model, Search search)
    : PocketSphinxRecognizer(std::move(model), std::move(search), Decoders{}) {}

PocketSphinxRecognizer::PocketSphinxRecognizer(Model model, Search search, Decoders decoders)
    : pool_(std::make_shared<Pool>(std::move(model), std::move(search), decoders)) {}

// Recognitions still running keep the pool, and so their decoders, until they end.
PocketSphinxRecognizer::~PocketSphinxRecognizer() = default;

int PocketSphinxRecognizer::decodersLoaded() const { return pool_->loaded(); }

int PocketSphinxRecognizer::decodersHeld() const { return pool_->held(); }

int PocketSphinxRecognizer::decodersBusy() const { return pool_->busy(); }

int PocketSphinxRecognizer::languageModelsLoaded() const { return pool_->languages(); }

void PocketSphinxRecognizer::load(std::vector<std::string> words) { pool_->warm(std::move(words)); }

void PocketSphinxRecognizer::unload() { pool_->unload(); }

void PocketSphinxRecognizer::requestAuthorization(std::function<void(Authorization)> done) {
  mainLoop().post([done = std::move(done)] { done(Authorization::authorized); });
}

std::shared_ptr<SpeechRecognizer::Recognizer> PocketSphinxRecognizer::recognizer(
    std::optional<std::string> locale) {
  if (!isUsEnglish(locale ? *locale : systemLocale())) return nullptr;
  return std::make_shared<PsRecognizer>(pool_);
}

std::string PocketSphinxRecognizer::systemLocale() {
  const icu::Locale& locale = icu::Locale::getDefault();
  std::string id = locale.getLanguage();
  if (id.empty()) return "";
  if (const std::string country = locale.getCountry(); !country.empty()) id += "-" + country;
  return id;
}

bool PocketSphinxRecognizer::isUsEnglish(std::string_view locale) {
  std::string id(locale.substr(0, locale.find_first_of(".@")));
  std::replace(id.begin(), id.end(), '_', '-');
  id = text::lowercased(id);
  return id == "en" || id == "en-us" || id.starts_with("en-us-");
}

}  // namespace qv
