#include "status/status_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "layout/failure.h"
#include "status/outcome.h"
#include "update/download.h"
#include "update/remote_meta.h"
#include "update/trust/signed_fields.h"

namespace korvix {
namespace {

std::optional<std::string> no_version_file() { return std::nullopt; }
std::optional<std::string> version_file_says_5() { return std::string("5.0"); }

TEST(StatusRecord, LabelValuesAreEscapedBoundedAndPrintable) {
  EXPECT_EQ(label_value("4.7"), "4.7");
  EXPECT_EQ(label_value("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  // Other control characters, and bytes that are not UTF-8, become U+FFFD.
  EXPECT_EQ(label_value("a\rb\tc\x1b"), "a\uFFFDb\uFFFDc\uFFFD");
  EXPECT_EQ(label_value("\xff\xfe"), "\uFFFD\uFFFD");
  EXPECT_EQ(label_value("v\u00e9"), "v\u00e9");
  EXPECT_EQ(label_value(std::string(1000, 'x')), std::string(MAX_LABEL_BYTES, 'x'));
  // The bound never splits a character, and applies before escaping.
  EXPECT_EQ(label_value(std::string(MAX_LABEL_BYTES - 1, 'x') + "\u00e9"), std::string(MAX_LABEL_BYTES - 1, 'x'));
  std::string quotes;
  for (std::size_t i = 0; i < MAX_LABEL_BYTES; ++i) quotes += "\\\"";
  EXPECT_EQ(label_value(std::string(1000, '"')), quotes);
}

TEST(StatusRecord, RenderedRecordReadsBack) {
  StatusRecord record;
  record.run_time = 1765000100;
  record.outcome = Outcome::failed;
  record.failure = FailureKind::expired;
  record.installed = "4.7 \"beta\"\\\n";
  record.announced = "4.8";
  record.updater = "1.0.0";
  record.last_check_time = 1765000000;
  record.consecutive_failures = 3;
  const std::string text = render_status_record(record);
  EXPECT_NE(text.find("\nkorvix_updater_last_run_timestamp_seconds 1765000100\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkorvix_updater_outcome{outcome=\"failed\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkorvix_updater_outcome{outcome=\"up_to_date\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkorvix_updater_failure{kind=\"expired\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkorvix_updater_failure{kind=\"network\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkorvix_updater_version_info{installed=\"4.7 \\\"beta\\\"\\\\\\n\",announced=\"4.8\",updater=\"1.0.0\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nkorvix_updater_consecutive_failures 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkorvix_updater_build_way{way=\"patch\"} 0\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nkorvix_updater_build_fetched_bytes 0\n")) << text;
  record.outcome = Outcome::staged;
  record.build_way = "compressed download";
  record.build_fetched = 356904;
  const std::string staged = render_status_record(record);
  EXPECT_NE(staged.find("\nkorvix_updater_build_way{way=\"compressed download\"} 1\n"), std::string::npos) << staged;
  EXPECT_NE(staged.find("\nkorvix_updater_build_way{way=\"full download\"} 0\n"), std::string::npos) << staged;
  EXPECT_TRUE(staged.ends_with("\nkorvix_updater_build_fetched_bytes 356904\n")) << staged;

  const PreviousRecord previous = parse_previous_record(text);
  EXPECT_EQ(previous.last_check_time, 1765000000);
  EXPECT_EQ(previous.consecutive_failures, 3u);
  EXPECT_EQ(previous.installed, "4.7 \"beta\"\\\n");
  EXPECT_EQ(previous.announced, "4.8");
}

TEST(StatusRecord, AnythingElseReadsAsNoRecordBefore) {
  for (const char* text : {"", "garbage", "korvix_updater_consecutive_failures x\n",
                           "korvix_updater_version_info{installed=\"4.7} 1\n", "korvix_updater_version_info{installed=\"unknown\"} 1\n"}) {
    const PreviousRecord previous = parse_previous_record(text);
    EXPECT_EQ(previous.last_check_time, 0) << text;
    EXPECT_EQ(previous.consecutive_failures, 0u) << text;
    EXPECT_FALSE(previous.installed) << text;
    EXPECT_FALSE(previous.announced) << text;
  }
}

TEST(StatusRecord, OneOutcomePerRun) {
  RunOutcome run;
  EXPECT_EQ(final_outcome(run), Outcome::up_to_date);
  run.checked = Outcome::up_to_date;
  run.installed = true;
  EXPECT_EQ(final_outcome(run), Outcome::installed);
  // An installation and then a staging, or a wait: the later one.
  for (const Outcome later : {Outcome::staged, Outcome::waiting_metered, Outcome::waiting_rollout, Outcome::halted}) {
    run.checked = later;
    EXPECT_EQ(final_outcome(run), later);
  }
  run.failure = FailureKind::network;
  EXPECT_EQ(final_outcome(run), Outcome::failed);
}

TEST(StatusRecord, TheFirstFailureGivesTheKind) {
  reset_run_outcome();
  // The stopper failed, the copy went through: installed, and failed.
  note_install_failure(Failure("pgrep: not found"));
  note_installed();
  EXPECT_TRUE(run_outcome().installed);
  EXPECT_FALSE(run_outcome().install_failed);
  EXPECT_EQ(final_outcome(run_outcome()), Outcome::failed);
  reset_run_outcome();
  note_install_failure(system_failure("cannot copy", EACCES));
  note_failure(Failure(FailureKind::network, "GET failed"), FailureKind::system);
  EXPECT_EQ(run_outcome().failure, FailureKind::install);
  reset_run_outcome();
  note_install_failure(system_failure("cannot copy", ENOSPC));
  EXPECT_EQ(run_outcome().failure, FailureKind::disk);
  reset_run_outcome();
  note_failure(Failure("unclassified"), FailureKind::platform);
  EXPECT_EQ(run_outcome().failure, FailureKind::platform);
  reset_run_outcome();
  note_failure(Failure(FailureKind::status, "GET failed: HTTP status 404"), FailureKind::system);
  EXPECT_EQ(run_outcome().failure, FailureKind::status);
  reset_run_outcome();
}

// The kind a failure is raised with, or `unclassified` when it raises none.
template <typename Operation>
FailureKind kind_raised(Operation operation) {
  try {
    operation();
  } catch (const Failure& failure) {
    return failure.kind;
  }
  return FailureKind::unclassified;
}

TEST(StatusRecord, FailuresCarryTheirCause) {
  EXPECT_EQ(system_failure("cannot write", ENOSPC).kind, FailureKind::disk);
  EXPECT_EQ(system_failure("cannot write", EDQUOT).kind, FailureKind::disk);
  EXPECT_EQ(system_failure("cannot write", EACCES).kind, FailureKind::system);
  EXPECT_EQ(BuildLongerThanSigned(10).kind, FailureKind::size);
  EXPECT_EQ(kind_raised([] { parse_remote_meta("no bar"); }), FailureKind::manifest);
  const RemoteMeta meta{"4.8", std::string(64, 'a'), std::nullopt};
  const auto checked = [&](std::string_view comment, std::optional<std::uint64_t> newest) {
    return kind_raised([&] { check_signed_fields(parse_signed_fields(comment), meta, newest, 1000000); });
  };
  EXPECT_EQ(checked("expires:999999", std::nullopt), FailureKind::expired);
  EXPECT_EQ(checked("timestamp:500000", 600000), FailureKind::replay);
  EXPECT_EQ(checked("", 600000), FailureKind::replay);
  EXPECT_EQ(checked("timestamp:" + std::to_string(1000000 + 2 * CLOCK_TOLERANCE), std::nullopt), FailureKind::clock);
  EXPECT_EQ(checked("version:4.9", std::nullopt), FailureKind::signature);
  EXPECT_EQ(kind_raised([] { parse_signed_fields("size:x"); }), FailureKind::signature);
}

TEST(StatusRecord, WhatANewRecordTakesOver) {
  PreviousRecord previous{.last_check_time = 1000, .consecutive_failures = 2, .installed = "4.6", .announced = "4.7"};

  RunOutcome checked;
  checked.checked = Outcome::up_to_date;
  checked.local_version = "4.7";
  checked.announced = "4.7";
  StatusRecord record = next_status_record(checked, previous, 2000, "1.0.0", &no_version_file);
  EXPECT_EQ(record.outcome, Outcome::up_to_date);
  EXPECT_EQ(record.last_check_time, 2000);
  EXPECT_EQ(record.consecutive_failures, 0u);
  EXPECT_EQ(record.installed, "4.7");
  EXPECT_EQ(record.announced, "4.7");

  // A failed check keeps the time of the last completed one and the versions, and counts on.
  RunOutcome failed;
  failed.failure = FailureKind::network;
  record = next_status_record(failed, previous, 2000, "1.0.0", &version_file_says_5);
  EXPECT_EQ(record.outcome, Outcome::failed);
  EXPECT_EQ(record.failure, FailureKind::network);
  EXPECT_EQ(record.last_check_time, 1000);
  EXPECT_EQ(record.consecutive_failures, 3u);
  EXPECT_EQ(record.installed, "4.6");
  EXPECT_EQ(record.announced, "4.7");

  // Installed, then the check failed: version.txt names what was installed.
  failed.installed = true;
  record = next_status_record(failed, previous, 2000, "1.0.0", &version_file_says_5);
  EXPECT_EQ(record.installed, "5.0");

  // An installation that failed leaves the version installed before, whatever the check read.
  RunOutcome install_failed;
  install_failed.install_failed = true;
  install_failed.failure = FailureKind::install;
  install_failed.local_version = "4.8";
  install_failed.announced = "4.8";
  install_failed.checked = Outcome::up_to_date;
  record = next_status_record(install_failed, previous, 2000, "1.0.0", &version_file_says_5);
  EXPECT_EQ(record.installed, "4.6");
  EXPECT_EQ(record.last_check_time, 2000);

  // The first record of all.
  record = next_status_record(failed, PreviousRecord{}, 2000, "1.0.0", &no_version_file);
  EXPECT_EQ(record.installed, "unknown");
  EXPECT_EQ(record.announced, "unknown");
  EXPECT_EQ(record.last_check_time, 0);
  EXPECT_EQ(record.consecutive_failures, 1u);
}

}  // namespace
}  // namespace korvix
