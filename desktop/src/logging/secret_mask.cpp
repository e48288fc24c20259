#include "logging/secret_mask.hpp"

#include <array>
#include <cctype>
#include <optional>

namespace vqr::desktop::logging {

namespace {

// A hand-written scan rather than regular expressions: log lines may be tens
// of kilobytes, backtracking matchers recurse per character, and every byte
// here is looked at a bounded number of times.

enum class KeyKind { None, Header, Secret, Bearer };

constexpr std::string_view kMask = "***";
constexpr std::string_view kQuotedMask = "\"***\"";
// Longer words are never keys; the bound keeps classifying a word cheap.
constexpr std::size_t kLongestKey = 64;

constexpr std::array<std::string_view, 6> kHeaderKeys = {
    "authorization", "proxyauthorization", "cookie", "cookie2", "setcookie", "setcookie2"};
constexpr std::array<std::string_view, 5> kSecretEndings = {"password", "passwd", "token", "secret",
                                                            "apikey"};

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

KeyKind classify(std::string_view word) {
  if (word.size() > kLongestKey) return KeyKind::None;
  std::string name;
  for (const char c : word) {
    if (c != '-' && c != '_') name.push_back(lower(c));
  }
  for (std::string_view key : kHeaderKeys) {
    if (name == key) return KeyKind::Header;
  }
  if (name == "bearer") return KeyKind::Bearer;
  for (std::string_view ending : kSecretEndings) {
    if (name.ends_with(ending)) return KeyKind::Secret;
  }
  return KeyKind::None;
}

// A quote as it opens or closes a string: `"`, `'`, or `\"` inside a JSON
// text that is itself the content of a string.
struct Quote {
  char ch = '"';
  bool escaped = false;
  std::size_t size() const { return escaped ? 2 : 1; }
  bool operator==(const Quote&) const = default;
};

class Masker {
 public:
  explicit Masker(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  std::size_t reads() const { return reads_; }

  std::string run() {
    std::size_t at = 0;
    while (at < text_.size()) {
      if (is_word(ch(at))) {
        std::size_t end = at;
        while (end < text_.size() && is_word(ch(end))) ++end;
        const KeyKind kind = classify(text_.substr(at, end - at));
        at = kind == KeyKind::None ? end : after_key(at, end, kind);
      } else if (text_.substr(at, 3) == "://") {
        at = after_scheme(at + 3);
      } else {
        ++at;
      }
    }
    out_.append(text_.substr(copied_));
    return std::move(out_);
  }

 private:
  std::size_t size() const { return text_.size(); }
  // Every read of the text goes through here, so that the scan's work can be
  // counted.
  char ch(std::size_t at) const {
    ++reads_;
    return text_[at];
  }

  // Copies the text up to `from`, writes `with` for [from, to) and returns `to`.
  std::size_t replace(std::size_t from, std::size_t to, std::string_view with) {
    if (to <= from) return from;
    out_.append(text_.substr(copied_, from - copied_));
    out_ += with;
    copied_ = to;
    return to;
  }

  std::size_t skip_blanks(std::size_t at) const {
    while (at < size() && is_blank(ch(at))) ++at;
    return at;
  }

  std::optional<Quote> quote_at(std::size_t at) const {
    if (at >= size()) return std::nullopt;
    if (ch(at) == '"' || ch(at) == '\'') return Quote{ch(at), false};
    if (ch(at) == '\\' && at + 1 < size() && ch(at + 1) == '"') return Quote{'"', true};
    return std::nullopt;
  }

  // The quote just before a key, when the same quote also follows it.
  std::optional<Quote> quote_around(std::size_t key_at, std::size_t key_end) const {
    if (key_at == 0) return std::nullopt;
    Quote before{ch(key_at - 1), false};
    if (before.ch != '"' && before.ch != '\'') return std::nullopt;
    before.escaped = before.ch == '"' && key_at >= 2 && ch(key_at - 2) == '\\';
    const auto after = quote_at(key_end);
    if (after && *after == before) return before;
    return std::nullopt;
  }

  // Where the string that starts at `at` (after its opening quote) closes,
  // or the end of the text. In an escaped string `\"` closes and `\\\"` is a
  // quote inside it.
  std::size_t string_end(std::size_t at, Quote quote) const {
    while (at < size()) {
      if (ch(at) != '\\') {
        if (!quote.escaped && ch(at) == quote.ch) return at;
        ++at;
        continue;
      }
      if (!quote.escaped) {
        at += 2;
        continue;
      }
      std::size_t run = 0;
      while (at + run < size() && ch(at + run) == '\\') ++run;
      if (run == 1 && at + 1 < size() && ch(at + 1) == '"') return at;
      at += run;
    }
    return size();
  }

  // Up to the end of the line, or to the first of `stops` before it.
  std::size_t line_end(std::size_t at, std::string_view stops = {}) const {
    for (; at < size(); ++at) {
      const char c = ch(at);
      if (c == '\r' || c == '\n' || stops.find(c) != std::string_view::npos) break;
      if (c == '\\' && at + 1 < size() && (ch(at + 1) == 'r' || ch(at + 1) == 'n')) break;
    }
    return at;
  }

  // Up to a blank, a quote (an escaped one included) or one of `stops`.
  std::size_t word_end(std::size_t at, std::string_view stops) const {
    while (at < size() && !std::isspace(static_cast<unsigned char>(ch(at))) &&
           stops.find(ch(at)) == std::string_view::npos && !quote_at(at))
      ++at;
    return at;
  }

  // The end of the object or array that opens at `at`, strings skipped.
  std::size_t nested_end(std::size_t at) const {
    std::size_t depth = 0;
    while (at < size()) {
      if (auto quote = quote_at(at); quote && quote->ch == '"') {
        at = string_end(at + quote->size(), *quote) + quote->size();
        continue;
      }
      const char c = ch(at++);
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at;
    }
    return size();
  }

  std::size_t mask_string(std::size_t at, Quote quote) {
    const std::size_t from = at + quote.size();
    const std::size_t to = string_end(from, quote);
    replace(from, to, kMask);
    return to;
  }

  // An unquoted value after a quoted key: JSON's number, object or array, or
  // anything else, up to where a JSON member would end. What follows the
  // masked value is never a word, which the mask's closing quote would
  // otherwise turn into a quoted key.
  std::size_t mask_bare_value(std::size_t at, KeyKind kind) {
    if (at >= size()) return at;
    for (std::string_view literal : {"null", "true", "false"}) {
      const std::size_t end = at + literal.size();
      if (text_.substr(at, literal.size()) == literal && (end == size() || !is_word(ch(end))))
        return end;
    }
    const bool nested = ch(at) == '{' || ch(at) == '[';
    const std::size_t end =
        line_end(nested ? nested_end(at) : at, kind == KeyKind::Header ? "" : ",}]");
    return replace(at, end, kQuotedMask);
  }

  // Masks the value that follows the key at [key_at, key_end), if any, and
  // returns where the scan goes on.
  std::size_t after_key(std::size_t key_at, std::size_t key_end, KeyKind kind) {
    const auto quote = quote_around(key_at, key_end);
    std::size_t at = skip_blanks(key_end + (quote ? quote->size() : 0));
    const char separator = at < size() ? ch(at) : '\0';
    if (separator == ':' || separator == '=') {
      at = skip_blanks(at + 1);
      if (auto value_quote = quote_at(at)) return mask_string(at, *value_quote);
      if (quote) return mask_bare_value(at, kind);
      const bool to_line_end = kind == KeyKind::Header || separator == ':';
      return replace(at, to_line_end ? line_end(at) : word_end(at, "&;,"), kMask);
    }
    if (quote && separator == ',') {
      at = skip_blanks(at + 1);
      if (quote_at(at) == quote) return mask_string(at, *quote);
      return key_end;
    }
    if (kind == KeyKind::Bearer && at > key_end && !quote) {
      return replace(at, word_end(at, ",;"), kMask);
    }
    return key_end;
  }

  // After "://": the user information before the host, if there is one.
  std::size_t after_scheme(std::size_t at) {
    std::size_t user_end = std::string_view::npos;
    for (std::size_t end = at; end < size(); ++end) {
      const char c = ch(end);
      if (std::isspace(static_cast<unsigned char>(c)) ||
          std::string_view("/?#\"'<>\\").find(c) != std::string_view::npos)
        break;
      if (c == '@') user_end = end;
    }
    if (user_end == std::string_view::npos) return at;
    return replace(at, user_end, kMask);
  }

  const std::string_view text_;
  std::string out_;
  std::size_t copied_ = 0;
  mutable std::size_t reads_ = 0;
};

}  // namespace

std::string mask_secrets(std::string_view text, std::size_t* reads) {
  Masker masker(text);
  std::string out = masker.run();
  if (reads != nullptr) *reads = masker.reads();
  return out;
}

}  // namespace vqr::desktop::logging
