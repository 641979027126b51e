// The command tree's parsing and messages, on a small tree of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/command.h"

namespace dovrane::cli {
namespace {

struct Fixture {
  // Each Fixture builds its own tree, and the run callbacks capture `this`, so a Fixture must stay
  // where it was built while Run is called; a copied or moved Fixture would leave the callbacks
  // writing into the old object.
  std::unique_ptr<Command> root = std::make_unique<Command>("tool", "A tool");
  // These fields are filled only by the "one" command's callback, so after any other command they
  // keep their empty or false starting values.
  std::vector<std::string> got;
  std::string flagApp;
  std::vector<std::string> slice, array;
  bool changed = false;

  Fixture() {
    // A persistent flag on the root is accepted under every subcommand; FlagsAnywhereAndListKinds
    // gives "-c cfg.yaml" before any command word.
    root->PersistentStringFlag("config", 'c', "", "path to config.yaml");
    root->AddGroup("g", "Group:");
    // "grp" gets no run callback; the GroupsPrintHelp test shows that invoking it prints its help
    // and returns 0.
    Command& grp = root->Add("grp", "A group");
    grp.group = "g";
    Command& one = grp.Add("one <x>", "Exactly one");
    one.args = ArgRule::Exactly(1);
    // The flag builders return the command itself, which is how the five flags chain on one
    // statement.
    one.StringFlag("app", 'a', "dflt", "the app").StringSliceFlag("s", 0, "slice")
        .StringArrayFlag("k", 0, "array").DurationFlag("ttl", 0, Duration{0}, "ttl")
        .BoolFlag("yes", 'y', false, "yes");
    // The callback records what the parser produced so the tests can check positional arguments
    // and flag values after Run returns.
    one.run = [this](Command& c, const std::vector<std::string>& args) -> Status {
      got = args;
      flagApp = c.GetString("app");
      slice = c.GetStrings("s");
      array = c.GetStrings("k");
      // Changed is true whenever the flag was given, even with an empty value, and false when the
      // default "dflt" is in effect.
      changed = c.Changed("app");
      return Ok();
    };
    Command& none = root->Add("none", "No args");
    none.group = "g";
    none.args = ArgRule::None();
    none.run = [](Command&, const std::vector<std::string>&) { return Ok(); };
    Command& range = root->Add("range <a> [<b>]", "One or two");
    range.args = ArgRule::Range(1, 2);
    range.run = [](Command&, const std::vector<std::string>&) { return Ok(); };
    Command& min = root->Add("min", "At least three");
    min.args = ArgRule::Min(3);
    min.run = [](Command&, const std::vector<std::string>&) { return Ok(); };
    Command& req = root->Add("req", "Required flag");
    // Required is chained after StringFlag and names a flag declared in the same chain.
    req.StringFlag("project-id", 0, "", "id").Required("project-id");
    req.run = [](Command&, const std::vector<std::string>&) { return Ok(); };
  }

  // Returns stdout on success and stderr on failure, so a failing case's text is exactly the error
  // line, e.g. rc 1 with "error: unknown flag: --nope\n".
  std::pair<int, std::string> run(std::vector<std::string> args) {
    std::ostringstream out, err;
    int rc = Run(*root, args, out, err);
    return {rc, rc == 0 ? out.str() : err.str()};
  }
};

TEST(CommandTree, ArgumentRulesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  } cases[] = {
      {{"grp", "one", "x"}, 0, ""},
      {{"grp", "one"}, 1, "error: accepts 1 arg(s), received 0\n"},
      {{"grp", "one", "x", "y"}, 1, "error: accepts 1 arg(s), received 2\n"},
      {{"none", "extra"}, 1, "error: unknown command \"extra\" for \"tool none\"\n"},
      {{"range"}, 1, "error: accepts between 1 and 2 arg(s), received 0\n"},
      {{"range", "a", "b", "c"}, 1, "error: accepts between 1 and 2 arg(s), received 3\n"},
      {{"min", "a", "b"}, 1, "error: requires at least 3 arg(s), only received 2\n"},
      {{"req"}, 1, "error: required flag(s) \"project-id\" not set\n"},
      {{"req", "--project-id", "7"}, 0, ""},
      {{"grp", "one", "x", "--nope"}, 1, "error: unknown flag: --nope\n"},
      {{"grp", "one", "x", "-z"}, 1, "error: unknown shorthand flag: 'z' in -z\n"},
      {{"grp", "one", "x", "--app"}, 1, "error: flag needs an argument: --app\n"},
      {{"grp", "one", "x", "--ttl", "x"}, 1,
       "error: invalid argument \"x\" for \"--ttl\" flag: time: invalid duration \"x\"\n"},
      {{"grp", "one", "x", "--yes=maybe"}, 1,
       "error: invalid argument \"maybe\" for \"-y, --yes\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax\n"},
      {{"nosuch"}, 1, "error: unknown command \"nosuch\" for \"tool\"\n"},
  };
  for (auto& c : cases) {
    // A fresh fixture per case keeps values recorded by one case from leaking into the next.
    Fixture f;
    auto [rc, text] = f.run(c.args);
    EXPECT_EQ(rc, c.rc) << c.args[0];
    // Text is compared only for failures; successful runs print nothing the cases check.
    if (c.rc) EXPECT_EQ(text, c.err);
  }
}

TEST(CommandTree, FlagsAnywhereAndListKinds) {
  Fixture f;
  // "--app=a1" comes before "one" yet is still read as one's flag; "--" ends flag parsing, so
  // "--not-a-flag" arrives as the only positional argument.
  auto [rc, text] = f.run({"-c", "cfg.yaml", "grp", "--app=a1", "one", "-y", "--s", "x,y",
                           "--s", "z", "--k", "p:q,r", "--", "--not-a-flag"});
  ASSERT_EQ(rc, 0) << text;
  EXPECT_EQ(f.got, (std::vector<std::string>{"--not-a-flag"}));
  EXPECT_EQ(f.flagApp, "a1");
  EXPECT_TRUE(f.changed);
  // The slice flag splits each value at commas and joins repeats: "x,y" then "z" gives x, y, z;
  // the array flag keeps "p:q,r" whole.
  EXPECT_EQ(f.slice, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(f.array, (std::vector<std::string>{"p:q,r"}));

  Fixture g;
  ASSERT_EQ(g.run({"grp", "one", "v", "-a", ""}).first, 0);
  EXPECT_EQ(g.flagApp, "");
  EXPECT_TRUE(g.changed);  // given, even though empty
  Fixture h;
  // A shorthand with its value attached, "-adef", reads as "-a def".
  ASSERT_EQ(h.run({"grp", "one", "v", "-adef"}).first, 0);
  EXPECT_EQ(h.flagApp, "def");
  Fixture i;
  ASSERT_EQ(i.run({"grp", "one", "v"}).first, 0);
  EXPECT_EQ(i.flagApp, "dflt");
  EXPECT_FALSE(i.changed);
}

TEST(CommandTree, GroupsPrintHelp) {
  Fixture f;
  auto [rc, out] = f.run({"grp"});
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("Usage:\n  tool grp [command]"), std::string::npos) << out;
  EXPECT_NE(out.find("  one         Exactly one"), std::string::npos) << out;
  // An unknown word after a group prints the group's help too.
  Fixture g;
  auto [rc2, out2] = g.run({"grp", "bogus"});
  EXPECT_EQ(rc2, 0);
  // An unknown word under a group is not an error: the output is identical to the group's own
  // help.
  EXPECT_EQ(out2, out);
}

// A help group shows its heading only once some command belongs to it.
TEST(CommandTree, HelpShowsOnlyGroupsWithCommands) {
  Fixture f;
  // This group has no commands, so its heading must not appear in the help.
  f.root->AddGroup("later", "Coming later:");
  auto [rc, out] = f.run({"--help"});
  ASSERT_EQ(rc, 0);
  EXPECT_NE(out.find("Group:\n  grp"), std::string::npos) << out;
  EXPECT_EQ(out.find("Coming later:"), std::string::npos) << out;

  // In the real tree, every heading of a command list is followed by a
  // command, whichever groups have commands today.
  auto root = NewRoot("0.0.0");
  std::istringstream help(root->Help());
  std::vector<std::string> lines;
  for (std::string line; std::getline(help, line);) lines.push_back(line);
  // If "Usage:" is missing, find returns end() and the index equals lines.size(), which the ASSERT
  // catches.
  size_t usage = std::find(lines.begin(), lines.end(), "Usage:") - lines.begin();
  ASSERT_LT(usage, lines.size());
  // Stopping at i + 1 < size keeps lines[i + 1] in range.
  for (size_t i = usage + 1; i + 1 < lines.size(); ++i) {
    const std::string& l = lines[i];
    // A heading is an unindented line ending in ':' other than the three fixed section titles.
    bool heading = !l.empty() && l[0] != ' ' && l.back() == ':' && l != "Usage:" &&
                   l != "Flags:" && l != "Global Flags:";
    if (heading) {
      // rfind("  ", 0) == 0 means the next line starts with two spaces, i.e. a listed command.
      EXPECT_EQ(lines[i + 1].rfind("  ", 0), 0u) << l << "\n" << root->Help();
    }
  }
}

}  // namespace
}  // namespace dovrane::cli
