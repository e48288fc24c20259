#pragma once

// A small deterministic generator. The generated data must be the same for a
// seed on every machine and standard library, which rules out the standard
// distributions (their algorithms are unspecified).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vqr::devserver {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  // A stream derived from this seed and a label, so that adding draws to one
  // part of the data does not shift every other part.
  static Rng stream(std::uint64_t seed, std::uint64_t label) {
    Rng r(seed ^ (label * 0x9E3779B97F4A7C15ULL));
    r.next();
    return r;
  }

  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [lo, hi].
  std::int64_t range(std::int64_t lo, std::int64_t hi) {
    auto span = static_cast<std::uint64_t>(hi - lo) + 1;
    return lo + static_cast<std::int64_t>(next() % span);
  }

  // True with the given chance in percent.
  bool percent(int p) { return range(0, 99) < p; }

  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(range(0, static_cast<std::int64_t>(items.size()) - 1))];
  }

  std::string digits(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + range(0, 9)));
    return s;
  }

 private:
  std::uint64_t state_;
};

}  // namespace vqr::devserver
