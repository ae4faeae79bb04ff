#pragma once

// What the transcript index benchmarks share: a data folder for the index and a generated
// corpus with a natural word distribution. The vocabulary is made of pronounceable words whose
// frequencies follow Zipf's law (the word of rank r is drawn with weight 1 / r^1.07; frequent
// words are short), utterances hold 3 to 30 words with some punctuation, and queries are
// 1 to 3 words of the same distribution, each cut to a prefix of at least 3 characters.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "shell/app_handle.h"
#include "transcript_search/transcript_index.h"

namespace velkora::bench {

class FolderApp : public AppHandle {
 public:
  explicit FolderApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path app_data_dir() const override { return dir_; }
  void emit(std::string_view, const json&) override {}

 private:
  std::filesystem::path dir_;
};

class TranscriptCorpus {
 public:
  explicit TranscriptCorpus(uint64_t seed = 20240514, size_t vocabulary = 40000) : rng_(seed) {
    static constexpr const char* kOnsets[] = {"",  "b", "c",  "d",  "f",  "g",  "h",  "j",
                                              "k", "l", "m",  "n",  "p",  "r",  "s",  "t",
                                              "v", "w", "st", "tr", "ch", "sh", "br", "pl"};
    static constexpr const char* kVowels[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai"};
    static constexpr const char* kCodas[] = {"", "", "n", "r", "s", "t", "l", "nd", "ng", "ck"};
    std::set<std::string> seen;
    while (words_.size() < vocabulary) {
      // Frequent words are short ones, as in speech.
      const size_t rank = words_.size();
      const int max_syllables = rank < 150 ? 1 : rank < 3000 ? 2 : 4;
      const int syllables = 1 + static_cast<int>(rng_() % static_cast<uint64_t>(max_syllables));
      std::string word;
      for (int s = 0; s < syllables; ++s) {
        word += pick(kOnsets);
        word += pick(kVowels);
        word += pick(kCodas);
      }
      if (seen.insert(word).second)
        words_.push_back(word);
    }
    double total = 0;
    for (size_t r = 1; r <= words_.size(); ++r) {
      total += 1.0 / std::pow(static_cast<double>(r), 1.07);
      cdf_.push_back(total);
    }
    for (double& c : cdf_)
      c /= total;
  }

  std::string word() {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    const size_t index =
        static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
    return words_[std::min(index, words_.size() - 1)];
  }

  std::string utterance_text() {
    const int count = 3 + static_cast<int>(rng_() % 28);
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string w = word();
      if (i == 0)
        w[0] = static_cast<char>(w[0] - 'a' + 'A');
      if (i > 0)
        text += rng_() % 9 == 0 ? ", " : " ";
      text += w;
    }
    text += rng_() % 5 == 0 ? "?" : ".";
    return text;
  }

  std::vector<transcript_search::UtteranceIn> transcript(size_t count) {
    std::vector<transcript_search::UtteranceIn> out;
    out.reserve(count);
    int64_t at = 0;
    for (size_t i = 0; i < count; ++i) {
      const int64_t length = 800 + static_cast<int64_t>(rng_() % 6000);
      std::optional<std::string> speaker;
      if (rng_() % 5 != 0)
        speaker = "Speaker " + std::to_string(1 + rng_() % 4);
      out.push_back({at, at + length, std::move(speaker), utterance_text()});
      at += length + static_cast<int64_t>(rng_() % 400);
    }
    return out;
  }

  // What a user types: 1 to 3 words, each possibly unfinished.
  std::string query() {
    const int terms = 1 + static_cast<int>(rng_() % 3);
    std::string text;
    for (int i = 0; i < terms; ++i) {
      const std::string w = word();
      const size_t shortest = std::min<size_t>(3, w.size());
      const size_t length = shortest + rng_() % (w.size() - shortest + 1);
      if (i > 0)
        text += ' ';
      text += w.substr(0, length);
    }
    return text;
  }

 private:
  template <size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[rng_() % N];
  }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

}  // namespace velkora::bench
