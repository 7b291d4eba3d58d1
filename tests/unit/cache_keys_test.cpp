/*
 * Tests the cache-key helpers, which name a URL by a digest so that caches tell builds apart.
 * url_naming_digest adds a sha256 query parameter only for text of 64 hex digits, in lower case.
 * url_naming_content adds the SHA-256 of content it is given, plus an edition parameter taken from
 * a validator when one is passed. url_past_caches adds a fresh random nonce on each call.
 */
#include "update/net/cache_keys.h"

#include <gtest/gtest.h>

#include <set>

namespace korvix {
namespace {

// 64 hex digits in all, the length of a SHA-256 digest.
const std::string DIGEST = "ab12" + std::string(60, '0');

TEST(CacheKeys, TheDigestIsTheQueryOrJoinsOne) {
  EXPECT_EQ(url_naming_digest("https://h/updates/Korvix.lin", DIGEST), "https://h/updates/Korvix.lin?sha256=" + DIGEST);
  // An existing query is kept, and the digest is joined to it with "&".
  EXPECT_EQ(url_naming_digest("https://h/u/Korvix.lin?x=1", DIGEST), "https://h/u/Korvix.lin?x=1&sha256=" + DIGEST);
}

TEST(CacheKeys, ADigestInCapitalsIsNamedInLowerCase) {
  EXPECT_EQ(url_naming_digest("https://h/Korvix.lin", "AB12" + std::string(60, 'F')),
            "https://h/Korvix.lin?sha256=ab12" + std::string(60, 'f'));
}

TEST(CacheKeys, TextThatIsNoDigestNeverReachesTheUrl) {
  // Empty text, a wrong length (63 or 65), a non-hex letter, a space, a line break, "&" or "#":
  // each leaves the URL untouched, so no separator or line break from the text enters it.
  for (const std::string& text : {std::string(), std::string("abc|def"), std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "g", std::string(31, 'a') + " " + std::string(32, 'a'),
                                  std::string(62, 'a') + "\r\n", std::string(60, 'a') + "&x=1", std::string(63, 'a') + "#"}) {
    EXPECT_EQ(url_naming_digest("https://h/Korvix.lin", text), "https://h/Korvix.lin") << text;
  }
}

TEST(CacheKeys, ContentIsNamedByItsSha256) {
  EXPECT_EQ(url_naming_content("https://h/s", ""),
            "https://h/s?sha256=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(url_naming_content("https://h/s", "abc"),
            "https://h/s?sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CacheKeys, TheManifestsValidatorJoinsTheContentsDigest) {
  // The first 16 digits of the SHA-256 of the ETag "65f1-4c", quotes included.
  const std::string url = url_naming_content("https://h/s", "abc", "\"65f1-4c\"");
  EXPECT_EQ(url,
            "https://h/s?sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad&edition=2833a5d37d7bbf00");
  // Another ETag gives another edition, so a rewritten manifest gets a URL of its own.
  EXPECT_NE(url, url_naming_content("https://h/s", "abc", "\"65f2-4c\"")) << "a manifest written anew";
  EXPECT_EQ(url, url_naming_content("https://h/s", "abc", "\"65f1-4c\""));
  // The edition has a fixed width, so even a 5000-byte validator of line breaks adds the same
  // number of characters.
  EXPECT_EQ(url_naming_content("https://h/s", "abc", std::string(5000, '\n')).size(), url.size()) << "any header";
}

TEST(CacheKeys, EachWayPastTheCachesIsNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string url = url_past_caches("https://h/m?sha256=ab");
    ASSERT_EQ(url.rfind("https://h/m?sha256=ab&fresh=", 0), 0u) << url;
    const std::string nonce = url.substr(url.find("fresh=") + 6);
    // The nonce is 24 lower-case hex digits.
    EXPECT_EQ(nonce.size(), 24u);
    EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
    seen.insert(url);
  }
  // All 100 URLs differ, so no two calls share a nonce.
  EXPECT_EQ(seen.size(), 100u);
  // With no query, the nonce starts one with "?".
  EXPECT_EQ(url_past_caches("https://h/m").rfind("https://h/m?fresh=", 0), 0u);
}

}  // namespace
}  // namespace korvix
