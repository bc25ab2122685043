// The command tree in process: help texts, scopes, argument rules and the
// format check (all of which end before the start-up pre-run).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cmd/commands.h"
#include "cmd/output.h"
#include "cmd/root.h"
#include "cmd/scope.h"
#include "cmd/version.h"

namespace vesko::cmd {
namespace {

// Runs the command tree inside the test process and compares its help, errors and flag data with
// fixed expectations. Tree owns one root command and routes its output into two string streams,
// which Run empties before it executes an argument list. The text then passes through small
// parsers that cut a help section out and reduce it to command or flag names. Flag values live in
// the tree, so a test that needs untouched flags has to build a new Tree. The last two tests check
// plain functions and need no tree.
struct Tree {
  std::unique_ptr<cli::Command> root = NewRootCommand(TreeOptions{"testhost"});
  std::ostringstream out;
  std::ostringstream err;

  // The root gets the addresses of this object's own streams, so a Tree has to stay where it was
  // constructed; a moved one would still write to the old streams.
  Tree() { root->SetOutput(&out, &err); }

  // Clearing both streams first means they hold the text of the latest run alone. The status is
  // returned unchecked, because some tests expect a failure.
  Status Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    return cli::Execute(*root, args);
  }
  // Takes the path by value since it appends "--help" to it; an empty path asks for the root's
  // help. A failed run is recorded but does not stop the test, and text on the error stream is not
  // part of the result.
  std::string Help(std::vector<std::string> path) {
    path.push_back("--help");
    EXPECT_TRUE(Run(path));
    return out.str();
  }
};

// Visits a parent before its children, in the order of children(). The golden file is laid out in
// this order. The pointers stay owned by the tree and must not outlive it.
void Collect(cli::Command& c, std::vector<cli::Command*>& out) {
  out.push_back(&c);
  for (const auto& child : c.children()) Collect(*child, out);
}

// Climbs from the command to the root and puts each name in front of the earlier ones: for `crawl
// show` it inserts "show", then "crawl" before it. The root has no parent and is left out, so its
// own path is empty, which is what Run expects.
std::vector<std::string> PathWords(const cli::Command& c) {
  std::vector<std::string> words;
  for (const cli::Command* p = &c; p->parent() != nullptr; p = p->parent()) words.insert(words.begin(), std::string(p->Name()));
  return words;
}

// The text between `title` and the next blank line.
std::string Section(const std::string& help, const std::string& title) {
  // The newline on either side makes the title match as a whole line. Without them "Flags:" would
  // also be found inside "Global Flags:".
  const auto start = help.find("\n" + title + "\n");
  if (start == std::string::npos) return "";
  // The 2 stands for the newlines around the title: for "Flags:", six characters long, the body
  // begins at start + 8.
  const auto body = start + title.size() + 2;
  // When no blank line follows, find returns npos and the length becomes huge; substr then clips
  // it to the end of the help.
  return help.substr(body, help.find("\n\n", body) - body);
}

// Keeps the first word of each line and drops the description after it. An empty section gives an
// empty list, so a missing heading shows up as a mismatch in the caller.
std::vector<std::string> Names(const std::string& section) {
  std::vector<std::string> names;
  std::istringstream in(section);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    names.push_back(first);
  }
  return names;
}

// Names of the flags listed in a flag section ("--config", ...).
std::vector<std::string> FlagNames(const std::string& section) {
  std::vector<std::string> names;
  std::istringstream in(section);
  std::string line;
  while (std::getline(in, line)) {
    // Starting at "--" skips a shorthand: in "  -f, --format string" the dash is at 6 and the next
    // space at 14, which gives "--format". Each line must contain "--", since substr throws when
    // its start is npos.
    const auto dash = line.find("--");
    names.push_back(line.substr(dash, line.find(' ', dash) - dash));
  }
  return names;
}

using Strings = std::vector<std::string>;

// The six global flags among those of a flag section.
Strings GlobalFlagNames(const std::string& section) {
  static const Strings kGlobal = {"--client-timeout", "--config",     "--log-level",
                                  "--search-url",     "--server-url", "--token"};
  Strings names = FlagNames(section);
  // Removes the flags outside the list but keeps the section's order, so callers compare the order
  // as well as the set.
  std::erase_if(names, [](const std::string& n) { return std::find(kGlobal.begin(), kGlobal.end(), n) == kGlobal.end(); });
  return names;
}

TEST(Tree, HasFiftyCommandsWithoutTheFrameworksOwn) {
  Tree t;
  std::vector<cli::Command*> all;
  Collect(*t.root, all);
  // Full paths are compared, so a command named "help" deeper in the tree would still be counted.
  // The root itself is one of the 50.
  std::erase_if(all, [](cli::Command* c) { return c->Path() == "vesko help" || c->Path() == "vesko completion"; });
  EXPECT_EQ(all.size(), 50u);
}

// One file holds the help of every command; VESKO_UPDATE_GOLDEN=1 rewrites it.
TEST(Tree, HelpOfEveryCommandMatchesGolden) {
  Tree t;
  std::vector<cli::Command*> all;
  Collect(*t.root, all);
  std::string got;
  for (cli::Command* c : all) {
    got += "=== " + c->Path() + " --help\n";
    got += t.Help(PathWords(*c));
  }
  const std::string path = std::string(VESKO_SOURCE_DIR) + "/src/cmd/testdata/help.golden";
  // Being set is enough, even to an empty value. The temporary stream is closed at the end of its
  // statement, so the text is on disk before it is read back below.
  if (std::getenv("VESKO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream want;
  // If the file can't be opened nothing is inserted, and the comparison fails against an empty
  // string.
  want << in.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST(Tree, RootAndGroupHelpListCommandsByScope) {
  Tree t;
  const std::string root = t.Help({});
  EXPECT_EQ(Names(Section(root, "Local Commands:")), (Strings{"config", "crawl", "list-files", "listen"}));
  EXPECT_EQ(Names(Section(root, "Remote Commands:")),
            (Strings{"cleanup", "companion", "delete", "export", "reindex", "reload", "search", "update"}));
  EXPECT_EQ(Names(Section(root, "Hybrid Commands:")), (Strings{"doctor", "import", "index", "list-urls", "user"}));
  EXPECT_EQ(Names(Section(root, "Additional Commands:")), (Strings{"check-update", "completion", "help", "purge"}));
  EXPECT_LT(root.find("Local Commands:"), root.find("Remote Commands:"));
  EXPECT_LT(root.find("Remote Commands:"), root.find("Hybrid Commands:"));
  EXPECT_LT(root.find("Hybrid Commands:"), root.find("Additional Commands:"));

  const std::string user = t.Help({"user"});
  EXPECT_EQ(Names(Section(user, "Remote Commands:")), (Strings{"delete", "show", "update"}));
  EXPECT_EQ(Names(Section(user, "Hybrid Commands:")), (Strings{"create"}));
  EXPECT_LT(user.find("Remote Commands:"), user.find("Hybrid Commands:"));

  const std::string import = t.Help({"import"});
  EXPECT_EQ(Names(Section(import, "Remote Commands:")),
            (Strings{"karakeep", "linkding", "linkwarden", "readeck", "readwise", "shaarli", "wallabag"}));
  EXPECT_EQ(Names(Section(import, "Hybrid Commands:")),
            (Strings{"browser", "file", "raindrop", "rss", "sitemap", "zim"}));
  // Feeds are imported by `rss`, whatever the kind of feed: the help says so.
  std::string flowing = import;
  // Help text is wrapped, so a phrase may be split over two lines; turning newlines into spaces
  // lets the search match it wherever the break falls.
  std::replace(flowing.begin(), flowing.end(), '\n', ' ');
  EXPECT_NE(flowing.find("feeds (vesko import rss)"), std::string::npos) << import;
  EXPECT_NE(flowing.find("vesko import rss FEED_URL"), std::string::npos) << import;
}

TEST(Tree, ScopedHelpHidesInapplicableGlobalFlags) {
  struct Case {
    Strings path;
    Strings globals;
    std::string paragraph;  // the end of the long help
  };
  // Ending in "Usage:" pins the paragraph as the last thing before the usage block, not just
  // somewhere in the help.
  const std::string local =
      "Execution scope:\n  Local. Runs against configured files and local Vesko data without contacting the Vesko "
      "HTTP server.\n\nUsage:";
  const Case cases[] = {
      {{"config", "path"}, {"--config", "--log-level"}, "The file does not need to contain valid YAML.\n\n" + local},
      {{"config", "show"}, {"--config", "--log-level", "--search-url", "--server-url", "--token"}, local},
      {{"search"}, {"--client-timeout", "--config", "--log-level", "--search-url", "--server-url", "--token"}, ""},
      {{"import", "linkding"}, {"--config", "--log-level", "--server-url", "--token"}, ""},
      {{"purge"},
       {"--client-timeout", "--config", "--log-level", "--search-url", "--server-url", "--token"},
       "only previews\nthem.\n\nUsage:"},
      {{"config"},
       {"--config", "--log-level", "--search-url", "--server-url", "--token"},
       "Create, inspect, and validate configuration\n\n" + local},
  };
  // All cases share one tree, so flags hidden for `config path` must be visible again when
  // `search` is asked next.
  Tree t;
  for (int round = 0; round < 2; ++round) {  // a second help shows the same set
    for (const Case& c : cases) {
      const std::string help = t.Help(c.path);
      EXPECT_EQ(GlobalFlagNames(Section(help, "Global Flags:")), c.globals) << c.path.back();
      if (!c.paragraph.empty()) {
        EXPECT_NE(help.find(c.paragraph), std::string::npos) << help;
      }
    }
  }
  // `purge` carries no scope, which is why its case above expects all six global flags.
  EXPECT_EQ(t.Help({"purge"}).find("Execution scope:"), std::string::npos);
  // The root's own help lists its persistent flags, never hidden.
  EXPECT_EQ(FlagNames(Section(t.Help({}), "Flags:")),
            (Strings{"--client-timeout", "--config", "--help", "--log-level", "--search-url", "--server-url", "--token",
                     "--version"}));
}

TEST(Tree, ScopeParagraphHasExactlyOneBlankLine) {
  cli::Command c("x", "short", "long text\n\n\n");
  SetCommandScope(c, kScopeHybrid, {"client-timeout"});
  // The three trailing newlines of the long text shrink to the single blank line before the scope
  // paragraph.
  EXPECT_EQ(c.long_help(),
            "long text\n\nExecution scope:\n  Hybrid. Uses or can use both local Vesko state and the configured Vesko "
            "HTTP server.");
  // The flags that come with the scope are listed first and the extra ones passed by the caller
  // are appended.
  EXPECT_EQ(*c.Annotation(kApplicableGlobalFlagsAnnotation), "config,log-level,server-url,token,client-timeout");
  cli::Command d("y", "short only");
  SetCommandScope(d, kScopeLocal, {});
  // With no long text the short one takes its place. rfind with position 0 tests for a prefix.
  EXPECT_EQ(d.long_help().rfind("short only\n\nExecution scope:\n  Local.", 0), 0u);
  EXPECT_EQ(*d.Annotation(kApplicableGlobalFlagsAnnotation), "config,log-level");
  // A command without a scope yields no value, which differs from a scope with an empty list.
  EXPECT_FALSE(ApplicableGlobalFlags(cli::Command("z", "")).has_value());
}

TEST(Tree, DeprecatedAliasIsHiddenAndReadsAsInput) {
  Tree t;
  cli::Command& index = *t.root->Child("index");
  ASSERT_TRUE(index.Flags().Lookup("url-list")->Set("urls.txt"));
  EXPECT_EQ(IndexInput(index).value(), "urls.txt");
  // No arguments are accepted here because the alias already supplies the input; a bare `index` is
  // refused for lacking one.
  EXPECT_TRUE(ValidateIndexArgs(index, {}));
  const std::string help = t.Help({"index"});
  EXPECT_EQ(help.find("url-list"), std::string::npos);
  EXPECT_NE(help.find("--input string"), std::string::npos);
}

TEST(Tree, ArgumentRulesAndFormatCheckFailBeforeAnyPreRun) {
  struct Case {
    Strings args;
    std::string error;
  };
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"vesko\""},
      {{"crawl", "show"}, "accepts 1 arg(s), received 0"},
      {{"crawl", "show", "X", "--format", "xml"}, "invalid --format \"xml\": expected text, json, jsonl, or csv"},
      {{"crawl", "show", "--format", "xml"}, "accepts 1 arg(s), received 0"},  // the earlier rule wins
      {{"search", "-f", "JSON", "q"}, "invalid --format \"JSON\": expected text, json, jsonl, or csv"},
      {{"config", "create", "a", "b"}, "accepts at most 1 arg(s), received 2"},
      {{"user", "create", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"import", "browser", "a", "b", "c"}, "accepts at most 2 arg(s), received 3"},
      {{"export"}, "requires at least 1 arg(s), only received 0"},
      {{"index"}, "requires at least 1 arg(s), only received 0"},
      {{"index", "--job-id", "j", "--input", "f"}, "--job-id and --input cannot be used together"},
      {{"index", "--input", "f", "--url-list", "g"}, "--input and --url-list cannot be used together"},
      {{"index", "--format", "yaml", "https://example.com/"},
       "invalid --format \"yaml\": expected text, json, jsonl, or csv"},
      {{"crawl", "urls", "J", "--status", "in_progress"},
       "invalid --status \"in_progress\": expected pending, failed, done, or skipped"},
      {{"crawl", "urls"}, "accepts 1 arg(s), received 0"},
      {{"purge", "x"}, "accepts 0 arg(s), received 1"},
      {{"crawl", "-v"}, "unknown shorthand flag: \"v\" in \"-v\""},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps flag values parsed in one from reaching the next.
    Tree t;
    const Status st = t.Run(c.args);
    // Stops the test if the run succeeded, so error() is read only from a failed status.
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_NE(t.err.str().find("Error: " + c.error + "\nUsage:\n"), std::string::npos) << t.err.str();
  }
}

TEST(Tree, VersionOnlyOnTheRoot) {
  Tree t;
  ASSERT_TRUE(t.Run({"--version"}));
  EXPECT_EQ(t.out.str().rfind("vesko version v0.22.0", 0), 0u);
  // `delete -v` is verbose, not version.
  EXPECT_TRUE(t.root->Child("delete")->Flags().Lookup("verbose")->shorthand() == 'v');
}

TEST(Tree, FormatValidation) {
  for (const char* ok : {"text", "json", "jsonl", "csv"}) EXPECT_TRUE(ValidateOutputFormat(ok)) << ok;
  // Matching is exact: case and a leading space count, and an empty string is not taken as a
  // default.
  for (const char* bad : {"", "JSON", "xml", " csv"}) {
    const Status st = ValidateOutputFormat(bad);
    ASSERT_FALSE(st) << bad;
  }
  Tree t;
  EXPECT_EQ(CommandOutputFormat(*t.root->Child("search")), "text");
  // `purge` gives an empty format, which ValidateOutputFormat refuses, so a caller must tell this
  // case apart before validating.
  EXPECT_EQ(CommandOutputFormat(*t.root->Child("purge")), "");
}

TEST(Tree, ConfigFlagOverridesOnlyForGivenBoundFlags) {
  Tree t;
  cli::Command& listen = *t.root->Child("listen");
  ASSERT_TRUE(t.root->PersistentFlags().Lookup("log-level")->Set("info"));  // the default's text, given
  ASSERT_TRUE(t.root->PersistentFlags().Lookup("config")->Set("x.yml"));    // not bound
  ASSERT_TRUE(listen.Flags().Lookup("public")->Set("true"));
  ASSERT_TRUE(listen.Flags().Lookup("address")->Set("0.0.0.0:1"));

  const auto global = GlobalConfigOverrides(listen);
  // One entry although two persistent flags were given: `config` has no setting bound to it. The
  // size is asserted first because the entries are indexed next.
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].path, "app.log_level");
  EXPECT_EQ(global[0].value, config::Value("info"));
  EXPECT_EQ(global[0].source, config::ValueSource::Of("flag", "--log-level"));

  const auto all = ListenConfigOverrides(listen);
  // The global override comes first, then the command's own. `address` precedes `public` although
  // it was set later, so the result does not follow the order of setting.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].path, "server.address");
  EXPECT_EQ(all[1].value, config::Value("0.0.0.0:1"));
  EXPECT_EQ(all[2].path, "app.public");
  // The flag's text "true" arrives as a boolean value, not as a string.
  EXPECT_EQ(all[2].value, config::Value(true));

  // A name is taken once across the sets.
  const cli::FlagSet* twice[] = {&t.root->PersistentFlags(), &t.root->PersistentFlags()};
  EXPECT_EQ(ConfigFlagOverrides(twice).size(), 1u);
}

TEST(Tree, SharedFlagGroupsAndLabels) {
  Tree t;
  cli::Command& import = *t.root->Child("import");
  EXPECT_EQ(import.Child("sitemap")->LookupFlag("label")->DefaultText(), "\"sitemap\"");
  EXPECT_EQ(import.Child("rss")->LookupFlag("label")->DefaultText(), "\"rss\"");
  // Compares pointers: `file` uses the very flag object that `import` holds, so both share one
  // value. `sitemap` and `rss` show different defaults and so can't both be using it.
  EXPECT_EQ(import.Child("file")->LookupFlag("label"), import.PersistentFlags().Lookup("label"));
  // The value is the host name that Tree passes in TreeOptions, which keeps the result independent
  // of the machine.
  EXPECT_EQ(import.Child("file")->LookupFlag("source")->text(), "testhost");
  EXPECT_EQ(import.Child("shaarli")->LookupFlag("api-token")->usage(),
            "Shaarli API token (default: VESKO_IMPORT_SHAARLI_SECRET)");
  const std::vector<std::string> order = {"file",     "zim",      "sitemap",    "rss",      "browser",
                                          "linkding", "linkwarden", "karakeep", "raindrop", "readeck",
                                          "readwise", "shaarli",  "wallabag"};
  std::vector<std::string> got;
  for (const auto& c : import.children()) got.emplace_back(c->Name());
  // children() is not sorted, while the help test above expects names in alphabetical order.
  EXPECT_EQ(got, order);
}

TEST(WrapText, WrapsLongLinesAndKeepsIndentedOnes) {
  // The width is inclusive: "aaa bbb" is exactly 7 characters and stays whole, and the newline
  // replaces the space at the break.
  EXPECT_EQ(WrapText("aaa bbb ccc", 7), "aaa bbb\nccc");
  EXPECT_EQ(WrapText("one\n\n  keep this long indented line", 7), "one\n\n  keep this long indented line");
  EXPECT_EQ(WrapText("short", 80), "short");
}

}  // namespace
}  // namespace vesko::cmd

namespace vesko::cmd {
namespace {

TEST(ProcessValues, DefaultUserAgentNamesVersionAndProject) {
  EXPECT_EQ(UserAgent(), "Mozilla/5.0 (compatible; Vesko/" + ProgramVersion() + "; +" + std::string(ProjectURL()) + ")");
  // The comparison above would still hold if the URL were empty on both sides, so that is ruled
  // out separately.
  EXPECT_FALSE(ProjectURL().empty());
  EXPECT_FALSE(ReleaseEndpoint().empty());
}

}  // namespace
}  // namespace vesko::cmd
