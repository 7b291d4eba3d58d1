#include "update/trust/signed_fields.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "layout/failure.h"

namespace korvix {
namespace {

std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Failure& failure) {
    return failure.what();
  }
  return "";
}

TEST(SignedFields, ReadsMinisignsFormAndIgnoresTheUnknown) {
  const SignedFields fields = parse_signed_fields(
      "timestamp:1765000000\tfile:linux-version.txt\thashed  expires:1765604800 size:120000 version:4.8-\xc3\xbc "
      "sha256:ABC other:x:y");
  EXPECT_EQ(fields.timestamp, 1765000000u);
  EXPECT_EQ(fields.expires, 1765604800u);
  EXPECT_EQ(fields.size, 120000u);
  EXPECT_EQ(fields.version, "4.8-\xc3\xbc");
  EXPECT_EQ(fields.sha256, "ABC");
  const SignedFields none = parse_signed_fields("hello world");
  EXPECT_FALSE(none.timestamp || none.expires || none.size || none.version || none.sha256);
  EXPECT_EQ(parse_signed_fields("size:18446744073709551615").size, UINT64_MAX);
}

std::string as_text(std::uint64_t number) { return std::to_string(number); }
std::string as_text(const std::string& text) { return text; }

// Every row of the table parses, by its kind, into its own member and no other; given twice it
// is refused, and a whole number that is not one is refused by name (the updater's own rows
// excepted: TheUpdaterBuildAnnouncedBesideTheApplications).
TEST(SignedFields, EveryRowOfTheTableParses) {
  const auto sample = [](SignedKind kind) -> std::string {
    switch (kind) {
      case SignedKind::seconds: return "1765000000";
      case SignedKind::bytes: return "18446744073709551615";
      case SignedKind::percent: return "100";
      case SignedKind::text: return "4.8-\xc3\xbc";
      case SignedKind::digest: return "ABCdef0123";
    }
    return "";
  };
  EXPECT_FALSE(SIGNED_FIELDS.empty());
  for (const SignedField& row : SIGNED_FIELDS) {
    const std::string name(row.name);
    const std::string value = sample(row.kind);
    const SignedFields fields = parse_signed_fields("timestamp-less:1\tfile:linux-version.txt " + name + ":" + value + " hashed");
    int set = 0;
    for_each_signed_field(fields, [&](const SignedField& other, const auto& field) {
      if (!field) return;
      ++set;
      EXPECT_EQ(other.name, row.name);
      EXPECT_EQ(as_text(*field), value) << name;
    });
    EXPECT_EQ(set, 1) << name;
    if (row.name.starts_with("updater_")) continue;  // the updater's own: below
    EXPECT_EQ(failure_of([&] { parse_signed_fields(name + ":" + value + " " + name + ":" + value); }),
              "the signature's trusted comment has more than one " + name + " field");
    if (row.kind == SignedKind::seconds || row.kind == SignedKind::bytes || row.kind == SignedKind::percent) {
      EXPECT_EQ(failure_of([&] { parse_signed_fields(name + ":12a"); }),
                "the signature's trusted comment has a malformed " + name + " field: '12a'");
    }
    if (row.kind == SignedKind::percent) {
      EXPECT_EQ(failure_of([&] { parse_signed_fields(name + ":101"); }),
                "the signature's trusted comment has a malformed " + name + " field: '101' (a percentage from 0 to 100)");
    }
  }
}

TEST(SignedFields, TheUpdaterBuildAnnouncedBesideTheApplications) {
  const SignedFields fields = parse_signed_fields("timestamp:1 updater_version:2.0.0\tupdater_sha256:ABC updater_size:42");
  EXPECT_EQ(fields.updater_version, "2.0.0");
  EXPECT_EQ(fields.updater_sha256, "ABC");
  EXPECT_EQ(fields.updater_size, 42u);
  const std::optional<AnnouncedUpdater> updater = announced_updater(fields);
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->version, "2.0.0");
  EXPECT_EQ(updater->sha256, "abc");
  EXPECT_EQ(updater->size, 42u);
  // Without a version nothing is announced; without the others, an announcement the updater
  // does not follow.
  EXPECT_FALSE(announced_updater(parse_signed_fields("updater_sha256:abc updater_size:1")));
  const std::optional<AnnouncedUpdater> bare = announced_updater(parse_signed_fields("updater_version:2"));
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->sha256 || bare->size);
  // Malformed or repeated, the updater's fields announce a build that is not followed, and the
  // manifest is believed all the same.
  for (const char* comment : {"updater_version:2 updater_sha256:abc updater_size:1k",
                              "updater_version:2 updater_sha256:abc updater_size:99999999999999999999",
                              "updater_version:2 updater_sha256:abc updater_size:1 updater_size:1",
                              "updater_version:2 updater_sha256:abc updater_sha256:abc updater_size:1",
                              "updater_version:2 updater_version:3 updater_sha256:abc updater_size:1"}) {
    SignedFields unusable;
    EXPECT_EQ(failure_of([&] { unusable = parse_signed_fields(std::string("size:5 ") + comment); }), "") << comment;
    EXPECT_EQ(unusable.size, 5u) << comment;
    const std::optional<AnnouncedUpdater> announced = announced_updater(unusable);
    ASSERT_TRUE(announced) << comment;
    EXPECT_EQ(announced->version, "2") << comment;
    EXPECT_FALSE(announced->sha256 || announced->size) << comment;
  }
}

TEST(SignedFields, MalformedOrRepeatedKnownFieldsAreRefused) {
  const std::string malformed = "the signature's trusted comment has a malformed ";
  const struct {
    const char* comment;
    std::string failure;
  } cases[] = {
      {"timestamp:", malformed + "timestamp field: ''"},
      {"timestamp:-5", malformed + "timestamp field: '-5'"},
      {"expires:1e9", malformed + "expires field: '1e9'"},
      {"size:18446744073709551616", malformed + "size field: '18446744073709551616'"},
      {"size:0x10", malformed + "size field: '0x10'"},
      {"timestamp:1 timestamp:2", "the signature's trusted comment has more than one timestamp field"},
      {"version:4.8\tversion:4.8", "the signature's trusted comment has more than one version field"},
      {"rollout_max:101", malformed + "rollout_max field: '101' (a percentage from 0 to 100)"},
      {"rollout_max:30%", malformed + "rollout_max field: '30%'"},
      {"rollout_max:0.3", malformed + "rollout_max field: '0.3'"},
      {"rollout_start:1 rollout_start:1", "the signature's trusted comment has more than one rollout_start field"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { parse_signed_fields(c.comment); }), c.failure) << c.comment;
  }
}

TEST(SignedFields, TimesDecideAgainstTheClockAndTheNewestAccepted) {
  const RemoteMeta manifest{"4.8", "abc", std::nullopt};
  const std::int64_t now = 1765000000;  // 2025-12-06 05:46:40 UTC
  const auto check = [&](const SignedFields& fields, std::optional<std::uint64_t> newest) {
    return failure_of([&] { check_signed_fields(fields, manifest, newest, now); });
  };
  const auto at = [](std::uint64_t timestamp) {
    SignedFields fields;
    fields.timestamp = timestamp;
    return fields;
  };
  EXPECT_EQ(check(at(now - 100), now - 100), "") << "the same signature again";
  EXPECT_EQ(check(at(now - 100), std::nullopt), "") << "nothing accepted yet";
  EXPECT_EQ(check(SignedFields{}, std::nullopt), "") << "untimed, nothing accepted yet";
  EXPECT_EQ(check(at(now + CLOCK_TOLERANCE), std::nullopt), "") << "a day ahead";
  EXPECT_EQ(check(at(now - 101), now - 100),
            "the manifest is signed at 2025-12-06 05:44:59 UTC, before the one accepted before (2025-12-06 05:45:00 "
            "UTC): an older manifest served again");
  EXPECT_EQ(check(SignedFields{}, now - 100),
            "the manifest's signature has no signing time, but one signed at 2025-12-06 05:45:00 UTC was accepted "
            "before");
  EXPECT_EQ(check(at(now + CLOCK_TOLERANCE + 1), std::nullopt),
            "the manifest is signed at 2025-12-07 05:46:41 UTC, more than a day after the clock here (2025-12-06 "
            "05:46:40 UTC)");
  SignedFields expiring = at(now - 100);
  expiring.expires = now + 1;
  EXPECT_EQ(check(expiring, std::nullopt), "");
  expiring.expires = now;
  EXPECT_EQ(check(expiring, std::nullopt),
            "the manifest expired at 2025-12-06 05:46:40 UTC (the clock here says 2025-12-06 05:46:40 UTC): the "
            "server serves a stale manifest, or this clock is wrong");
}

TEST(SignedFields, ARolloutHasARampWithBothEndsACapOrBoth) {
  const SignedFields fields =
      parse_signed_fields("timestamp:1765000000\trollout_start:1765000000\trollout_duration:86400\trollout_max:0");
  EXPECT_EQ(fields.rollout_start, 1765000000u);
  EXPECT_EQ(fields.rollout_duration, 86400u);
  EXPECT_EQ(fields.rollout_max, 0u);
  EXPECT_EQ(parse_signed_fields("rollout_max:100").rollout_max, 100u);
  const RemoteMeta manifest{"4.8", "abc", std::nullopt};
  const auto check = [&](const char* comment) {
    return failure_of([&] { check_signed_fields(parse_signed_fields(comment), manifest, std::nullopt, 1765000000); });
  };
  EXPECT_EQ(check("rollout_start:1 rollout_duration:2"), "");
  EXPECT_EQ(check("rollout_max:30"), "");
  EXPECT_EQ(check("rollout_start:1"), "the signature's trusted comment has rollout_start without rollout_duration");
  EXPECT_EQ(check("rollout_duration:5 rollout_max:3"),
            "the signature's trusted comment has rollout_duration without rollout_start");
}

TEST(SignedFields, VersionAndDigestMustAgreeWithTheManifest) {
  const RemoteMeta manifest{"4.8", "abc", std::nullopt};
  SignedFields fields;
  fields.version = "4.8";
  fields.sha256 = "ABC";
  EXPECT_EQ(failure_of([&] { check_signed_fields(fields, manifest, std::nullopt, 0); }), "");
  fields.version = "4.7";
  EXPECT_EQ(failure_of([&] { check_signed_fields(fields, manifest, std::nullopt, 0); }),
            "the signed version 4.7 differs from the manifest's 4.8");
  fields.version.reset();
  fields.sha256 = "abd";
  EXPECT_EQ(failure_of([&] { check_signed_fields(fields, manifest, std::nullopt, 0); }),
            "the signed digest abd differs from the manifest's abc");
}

// A list of patches that cannot be read costs the client its patches, never the build.
TEST(SignedFields, PatchesAreAListOfDigestsAndLengths) {
  const std::string a(64, 'a');
  const std::string b = std::string(63, 'B') + "c";
  const std::vector<SignedPatch> two = signed_patches(parse_signed_fields("patches:" + a + ":38552," + b + ":1 xz_size:356904"));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].from, a);
  EXPECT_EQ(two[0].size, 38552u);
  EXPECT_EQ(two[1].from, std::string(63, 'b') + "c");
  EXPECT_EQ(two[1].size, 1u);
  EXPECT_EQ(parse_signed_fields("xz_size:356904").xz_size, 356904u);
  EXPECT_TRUE(signed_patches(parse_signed_fields("size:1")).empty());
  std::string seventeen;
  for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string(62, 'a') + (i < 10 ? "0" : "1") + std::to_string(i % 10) + ":5";
  for (const std::string& list : {a + ":0", a + ":", a + ":12a", a + ":123456789012345678901", a.substr(1) + ":5", a + "0:5",
                                  std::string(63, 'a') + "g:5", a + ":5,", "," + a + ":5", a + ":5," + a + ":6", a, seventeen}) {
    EXPECT_TRUE(signed_patches(parse_signed_fields("patches:" + list)).empty()) << list;
  }
}

}  // namespace
}  // namespace korvix
