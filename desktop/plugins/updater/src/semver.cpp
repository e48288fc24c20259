/*
 * Turns version text into a SemVer and back, and orders two of them. Parsing peels the text from
 * the right: build metadata first, then the pre-release, then the three numbers. The first rule
 * broken yields a release error quoting the whole text. Ordering relies on what parsing
 * guarantees, notably that numeric identifiers carry no leading zeros.
 */
#include "semver.hpp"

#include <charconv>

namespace vqr::updater {
namespace {

Error bad(std::string_view text, std::string_view why) {
  return make_error(ErrorKind::kRelease,
                    "invalid semantic version `" + std::string(text) + "`: " + std::string(why));
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Values above 2^64-1 fail, because std::from_chars reports them as out of range; "0" passes but
// "01" does not.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Splits on '.', requiring every identifier to be non-empty and well formed.
bool split_identifiers(std::string_view s, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Catches "rc..1" and also a trailing dot, where `start` equals the length and the remainder
    // is empty.
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // The '+' is cut before '-' is sought, since build metadata may itself contain '-':
  // "1.2.3-rc.1+b-5" gives build "b-5", pre {"rc", "1"} and numbers "1.2.3".
  std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    std::vector<std::string> ids;
    if (!split_identifiers(rest.substr(plus + 1), ids)) return bad(text, "bad build metadata");
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), v.pre)) return bad(text, "bad pre-release");
    for (const auto& id : v.pre)
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return bad(text, "leading zero in a numeric pre-release identifier");
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = rest.find('.');
    std::string_view num = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) return bad(text, "expected MAJOR.MINOR.PATCH");
    if (!parse_number(num, *parts[i])) return bad(text, "expected MAJOR.MINOR.PATCH");
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
  if (a.pre.empty()) return std::strong_ordering::greater;
  if (b.pre.empty()) return std::strong_ordering::less;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      // Compare as numbers of any length: shorter is smaller (no leading zeros).
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      // At equal length, text order is numeric order; "9" against "10" was already decided by
      // length.
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters or '-': "1.0.0-1" comes before
      // "1.0.0-rc".
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: "1.0.0-rc" is below
  // "1.0.0-rc.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace vqr::updater
