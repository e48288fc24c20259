/*
 * Checks decoding and verification of signatures that test keys make at run time. A signature here
 * is the Base64 form of a text of four lines; the helpers unwrap it, change one line and wrap it
 * again, so that a case can spoil one part of an otherwise good signature. The expected messages
 * keep three outcomes apart: another key, a failed verification and a text that cannot be decoded.
 */
#include <gtest/gtest.h>

#include "minisign.hpp"
#include "support.hpp"

namespace vqr::updater {
namespace {

using testing::Bytes;

// Rewrites line `index` (0-based) of a Base64 signature file.
std::string edit_line(const std::string& sig_b64, std::size_t index,
                      const std::function<std::string(const std::string&)>& edit) {
  std::string text = testing::unbase64(sig_b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Collects the lines that end in a newline, without it: "a\nb\n" gives "a" and "b". They are
  // joined again with a newline after each, so lines that are not edited come back unchanged.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  // `index` must be below the number of lines found.
  lines[index] = edit(lines[index]);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return testing::base64(out);
}

// Reads a line through edit_line(): the callback stores the line and returns it as it was, and the
// rebuilt file is thrown away.
std::string line_of(const std::string& sig_b64, std::size_t index) {
  std::string result;
  edit_line(sig_b64, index, [&](const std::string& l) { return result = l; });
  return result;
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new testing::MinisignKey();
    other_ = new testing::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  static testing::MinisignKey* key_;
  static testing::MinisignKey* other_;
  // The zero after the seven letters is deliberate: code that took the data for a C string would
  // stop there and miss the last bytes.
  const Bytes data_ = Bytes{'p', 'a', 'c', 'k', 'a', 'g', 'e', 0, 1, 2};
};
testing::MinisignKey* Minisign::key_ = nullptr;
testing::MinisignKey* Minisign::other_ = nullptr;

TEST_F(Minisign, AcceptsWhatMinisignSigns) {
  // Both formats must pass: the current one signs a hash of the data, the legacy one the data
  // itself, hence `prehashed` is the opposite of `legacy`.
  for (bool legacy : {false, true}) {
    std::string sig = key_->sign(data_, legacy, "timestamp:1\tfile:p.tar.gz");
    auto decoded = decode_signature(sig);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->prehashed, !legacy);
    EXPECT_EQ(decoded->trusted_comment, "timestamp:1\tfile:p.tar.gz");
    auto status = verify_package(key_->pubkey(), sig, data_);
    EXPECT_TRUE(status) << (status ? "" : status.error().message);
  }
}

TEST_F(Minisign, AcceptsCrlfFiles) {
  std::string sig = testing::unbase64(key_->sign(data_));
  std::string crlf;
  // Turns each line end into CR LF. The comment line is covered by a signature, so the decoder
  // must not count the CR as part of it.
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify_package(key_->pubkey(), testing::base64(crlf), data_));
}

TEST_F(Minisign, RefusesTamperingWithItsTexts) {
  const std::string sig = key_->sign(data_);
  const std::string legacy = key_->sign(data_, true);
  Bytes truncated(data_.begin(), data_.end() - 1);
  Bytes appended = data_;
  appended.push_back('!');
  // Put the other key's id on our signature: no signature covers the id,
  // so only the id check or the signatures themselves can catch it.
  const std::string theirs = testing::unbase64(line_of(other_->sign(data_), 1));
  // The decoded line starts with two bytes for the algorithm and eight for the key id, followed by
  // the signature. Bytes 2 to 9 are replaced; the rest remains ours.
  auto relabel = [&](const std::string& line) {
    std::string raw = testing::unbase64(line);
    raw.replace(2, 8, theirs.substr(2, 8));
    return testing::base64(raw);
  };
  const std::string kFailed = "The signature verification failed";
  const std::string kOtherKey =
      "The signature was created with a different key than the one provided";
  // The relabelled signature is tried with both keys. With our key the id no longer matches, which
  // reads as a different key; with the other key the id matches, and the signature itself has to
  // fail.
  struct Case {
    const char* name;
    std::string pubkey;
    std::string sig;
    Bytes data;
    std::string expected;
  } cases[] = {
      {"wrong key", other_->pubkey(), sig, data_, kOtherKey},
      {"relabelled key id", key_->pubkey(), edit_line(sig, 1, relabel), data_, kOtherKey},
      {"relabelled for the other key", other_->pubkey(), edit_line(sig, 1, relabel), data_,
       kFailed},
      {"edited trusted comment", key_->pubkey(),
       edit_line(sig, 2, [](const std::string& l) { return l + "x"; }), data_, kFailed},
      {"truncated package", key_->pubkey(), sig, truncated, kFailed},
      {"appended package", key_->pubkey(), sig, appended, kFailed},
      {"legacy, appended package", key_->pubkey(), legacy, appended, kFailed},
      {"legacy marked prehashed", key_->pubkey(),
       edit_line(legacy, 1,
                 [](const std::string& l) {
                   std::string raw = testing::unbase64(l);
                   // The second letter tells the formats apart, 'd' for legacy and 'D' for
                   // prehashed. The verifier then checks against a hash that this signature was
                   // not made for.
                   raw[1] = 'D';
                   return testing::base64(raw);
                 }),
       data_, kFailed},
  };
  for (const auto& c : cases) {
    auto status = verify_package(c.pubkey, c.sig, c.data);
    ASSERT_FALSE(status) << c.name;
    // Compares the whole message, so a case that is refused for the wrong reason fails as well.
    EXPECT_EQ(status.error().message, c.expected) << c.name;
  }
}

TEST_F(Minisign, ExplainsUndecodableSignatures) {
  const std::string sig = key_->sign(data_);
  const std::string text = testing::unbase64(sig);
  // The last two edits shorten a Base64 line by four characters, which is three bytes. The line
  // still decodes, so the length of the result is what must be checked.
  const std::string cases[] = {
      "not base64!",
      sig.substr(0, sig.size() - 1),                          // broken padding
      testing::base64(text.substr(0, text.find("trusted"))),  // two lines only
      edit_line(sig, 2, [](const std::string& l) { return l.substr(2); }),
      edit_line(sig, 3, [](const std::string& l) { return l.substr(4); }),
      edit_line(sig, 1, [](const std::string& l) { return "RU" + l.substr(6); }),
  };
  for (const auto& bad : cases) {
    auto status = verify_package(key_->pubkey(), bad, data_);
    ASSERT_FALSE(status) << bad;
    // rfind at position 0 tests for a prefix. The message has to quote the input in full; the
    // detail that may follow is left open.
    EXPECT_EQ(status.error().message.rfind("The signature " + bad +
                                               " could not be decoded, please check if it is a "
                                               "valid base64 string. ",
                                           0),
              0u)
        << status.error().message;
  }
  EXPECT_FALSE(decode_public_key(""));
  // The file has its two lines and decodes, but three characters are far too few for a key.
  EXPECT_FALSE(decode_public_key(testing::base64("untrusted comment: x\nRWQ\n")));
}

}  // namespace
}  // namespace vqr::updater
