/*
 * Checks how the vesk-open command line is parsed, both for what it accepts and for how it ends on
 * anything else. Each case goes through one helper that builds an argv and returns either the
 * parsed options or an OpenEnd. The tests then compare the options field by field, or the kind,
 * text and exit status of the end. The helper's argv is static and rebuilt by each call, so a
 * result has to be examined before the next parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recipient/recipient.hpp"

namespace vesk {
namespace {

// Runs the parser over a fresh copy of `args`, as getopt_long permutes it.
std::expected<ParsedOpenOptions, OpenEnd> parse(std::vector<std::string> args) {
  // Static, so that pointers into the arguments still hold after the return, until the next call
  // overwrites them.
  static std::vector<std::string> storage;
  storage = std::move(args);
  // The program name goes in before any pointer is taken: inserting shifts the strings, which
  // would leave earlier pointers stale.
  storage.insert(storage.begin(), "vesk-open");
  static std::vector<char*> argv;
  argv.clear();
  for (std::string& arg : storage) argv.push_back(arg.data());
  // The closing null is not counted in argc: for {"-o", "x"} argc is 3 and argv has 4 entries.
  argv.push_back(nullptr);
  return parseOpenCommandLine(static_cast<int>(storage.size()), argv.data());
}

TEST(OpenCommandLine, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::string link, output, passphraseFile;
    bool force, quiet;
    OpenTask task = OpenTask::open;
  };
  // --pass and --stat are unambiguous prefixes, which getopt_long takes for the full names. After
  // "--" even "-o" is a link, and a repeated --status is no conflict.
  const Case cases[] = {
      {{}, "", "", "", false, false},
      {{"http://h/s/ID#k1.K"}, "http://h/s/ID#k1.K", "", "", false, false},
      {{"-"}, "-", "", "", false, false},
      {{"-o", "out.bin", "L"}, "L", "out.bin", "", false, false},
      {{"L", "--output=-"}, "L", "-", "", false, false},
      {{"-oout", "-fq"}, "", "out", "", true, true},
      {{"--passphrase-file", "pw.txt", "--force", "--quiet", "L"}, "L", "", "pw.txt", true, true},
      {{"--pass=pw.txt"}, "", "", "pw.txt", false, false},
      {{"--", "-o"}, "-o", "", "", false, false},
      {{"--status"}, "", "", "", false, false, OpenTask::status},
      {{"L", "--stat", "-q", "--status"}, "L", "", "", false, true, OpenTask::status},
      {{"--delete", "-"}, "-", "", "", false, false, OpenTask::remove},
      {{"--", "--delete"}, "--delete", "", "", false, false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    ASSERT_TRUE(parsed) << where << ": " << parsed.error().text;
    const OpenOptions& got = parsed->options;
    EXPECT_EQ(got.link.text(), c.link) << where;
    EXPECT_EQ(got.output, c.output) << where;
    EXPECT_EQ(got.passphraseFile, c.passphraseFile) << where;
    EXPECT_EQ(got.force, c.force) << where;
    EXPECT_EQ(got.quiet, c.quiet) << where;
    EXPECT_EQ(got.task, c.task) << where;
    // "-" counts as a link argument too; the pointer is null only when none was given.
    EXPECT_EQ(parsed->linkArgument != nullptr, !c.link.empty()) << where;
  }
}

TEST(OpenCommandLine, RejectedWithStatus2) {
  // Short options are named as typed, but the prefix --pass is reported as --passphrase-file. In
  // "-qf" with --delete the complaint is about -f, as -q goes with every task.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"-fx"}, "unknown option -x"},
      {{"--force", "-xf"}, "unknown option -x"},
      {{"-o"}, "option -o needs a value"},
      {{"--output"}, "option --output needs a value"},
      {{"--passphrase-file"}, "option --passphrase-file needs a value"},
      {{"--force=yes"}, "option --force takes no value"},
      {{"L1", "L2"}, "one link at the most"},
      {{"--status", "--delete"}, "--status and --delete cannot go together"},
      {{"--delete", "L", "--status"}, "--status and --delete cannot go together"},
      {{"--status", "-o", "x"}, "option -o is for opening and cannot go with --status"},
      {{"--output=x", "--status"}, "option --output is for opening and cannot go with --status"},
      {{"--delete", "--pass", "pw.txt"}, "option --passphrase-file is for opening and cannot go with --delete"},
      {{"-qf", "--delete"}, "option -f is for opening and cannot go with --delete"},
  };
  for (const auto& [args, problem] : cases) {
    const auto parsed = parse(args);
    const std::string where = ::testing::PrintToString(args);
    ASSERT_FALSE(parsed) << where;
    EXPECT_EQ(parsed.error().kind, OpenEnd::Kind::usage) << where;
    EXPECT_EQ(parsed.error().text,
              "vesk-open: " + problem + "\nTry 'vesk-open --help' for more information.\n")
        << where;
    EXPECT_EQ(statusOf(parsed.error().kind), OpenStatus::usage) << where;
  }
}

TEST(OpenCommandLine, HelpAndVersionEndWithStatus0) {
  for (const char* flag : {"-h", "--help", "--version"}) {
    // The unknown option after the flag must not turn the result into a usage error.
    const auto parsed = parse({flag, "--bogus"});
    ASSERT_FALSE(parsed) << flag;
    EXPECT_EQ(statusOf(parsed.error().kind), OpenStatus::opened) << flag;
  }
  const auto help = parse({"--help"});
  EXPECT_TRUE(help.error().text.starts_with("Usage: vesk-open [OPTION]... [LINK]\n"));
  EXPECT_NE(help.error().text.find("513 MiB"), std::string::npos) << "the answer limit is told";
}

}  // namespace
}  // namespace vesk
