/*
 * Text and time helpers with no shared state, working on bytes rather than characters.
 * split_phones scans the text with separator_at and trims each piece before keeping it.
 * is_year_month and is_utf8 test lengths before they index, so short or cut-off input gives false.
 */
#include "common/text.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "vqr/base/json_nesting.hpp"

namespace vqr::devserver {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

constexpr std::array<std::string_view, 8> kPhoneSeparators = {
    "/", "\xEF\xBC\x8F", "\xE3\x80\x81", ",", "\xEF\xBC\x8C", ";", "\xEF\xBC\x9B", "\n"};

// The length of the separator at byte i, or 0. Multi-byte separators are compared whole; since a
// UTF-8 lead byte never occurs inside another character, stepping byte by byte cannot match in the
// middle of one.
std::size_t separator_at(std::string_view text, std::size_t i) {
  for (auto sep : kPhoneSeparators) {
    if (text.substr(i, sep.size()) == sep) return sep.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> split_phones(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  std::size_t i = 0;
  // Two separators in a row, or one at either end, produce an empty piece here, which is dropped:
  // "a/ ,b" gives "a" and "b".
  auto flush = [&](std::size_t end) {
    auto piece = trim(text.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  while (i < text.size()) {
    if (auto n = separator_at(text, i)) {
      flush(i);
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  flush(text.size());
  return out;
}

std::string iso_millis(std::int64_t unix_millis) {
  std::time_t secs = static_cast<std::time_t>(unix_millis / 1000);
  int ms = static_cast<int>(unix_millis % 1000);
  // Division truncates toward zero, so times before 1970 borrow a second: -1 gives 0 s and -1 ms,
  // then -1 s and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool is_year_month(std::string_view s) {
  if (s.size() != 7 || s[4] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  int month = (s[5] - '0') * 10 + (s[6] - '0');
  return month >= 1 && month <= 12;
}

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    std::size_t n = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

bool nests_within(std::string_view json_text, std::size_t max_depth) {
  return base::json_nesting_within(json_text, max_depth);
}

}  // namespace vqr::devserver
