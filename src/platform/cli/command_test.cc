/*
 * Runs a small command tree through Execute and compares the output, the error text and the hooks
 * that ran. Fixture builds the tree, sends both streams into strings and records each hook call in
 * a trace, which Run clears before every execution. Later tests check the argument rules on their
 * own, then add the default commands and try the generated completion script in a real bash.
 */
#include "platform/cli/command.h"

#include <stdio.h>

#include <gtest/gtest.h>

#include <sstream>

namespace vesko::platform::cli {
namespace {

// A small tree that records which hooks ran.
struct Fixture {
  std::unique_ptr<Command> root;
  std::ostringstream out;
  std::ostringstream err;
  std::vector<std::string> trace;

  Fixture() {
    root = std::make_unique<Command>("app", "An app", "The app, long help");
    root->set_version("v1.2.3");
    root->PersistentFlags().Text("config", 0, "config.yml", "config file");
    root->PersistentFlags().Text("log-level", 'l', "info", "log level");
    // The same name is used for a local flag of show below, which sets up the shadowing checks.
    root->PersistentFlags().Text("label", 0, "", "global label");
    root->set_persistent_pre_run(Record("root-pre"));
    root->SetOutput(&out, &err);

    Command& job = root->Add("job", "Manage jobs");
    Command& show = job.Add("show ID", "Show a job", "Show one job in detail");
    show.set_args(ExactArgs(1));
    show.set_pre_run(Record("show-pre"));
    show.set_run(Record("show-run"));
    show.Flags().Text("format", 'f', "text", "Output format");
    show.Flags().Bool("count", 'c', false, "only count");
    show.Flags().Bool("yes", 'y', false, "assume yes");
    show.Flags().Text("label", 0, "x", "local label");
    show.Flags().TextList("tag", 0, "tags");
    show.Flags().Text("old", 0, "", "old name");
    (void)show.Flags().MarkDeprecated("old", "use --format instead");
    show.MarkFlagsMutuallyExclusive({"count", "yes"});

    // The quiet command has no handler, only a persistent pre-run. That hook replaces the root's
    // for inner.
    Command& quiet = root->Add("quiet", "Skips start-up");
    quiet.set_persistent_pre_run(Record("quiet-pre"));
    Command& inner = quiet.Add("inner [ARG]", "Runs quietly");
    inner.set_args(MaximumArgs(1));
    inner.set_run(Record("inner-run"));

    Command& fail = root->Add("fail", "Fails");
    fail.set_run([](Command& c, Args) -> Status {
      // Usage is turned off before failing, so only the error line is printed.
      c.set_usage_off(true);
      // The partial failure is wrapped once to show that the exit status looks through the chain.
      return Fail(Error::Wrap("import", PartialFailure(2)));
    });
  }

  // The hook captures this Fixture's address, so the Fixture must stay in place while its tree is
  // in use.
  Hook Record(std::string name) {
    return [this, name](Command& c, Args args) -> Status {
      // An entry holds the hook's name, the selected command's path and the arguments, as in
      // "show-pre:app job show 7". The path shows that an inherited hook receives the selected
      // command.
      std::string entry = name + ":" + c.Path();
      for (const auto& a : args) entry += " " + a;
      trace.push_back(entry);
      return Ok();
    };
  }

  // Output and trace are emptied first, so expectations after a Run describe that run alone. Flag
  // values are left for Execute to reset.
  Status Run(std::vector<std::string> args) {
    out.str("");
    err.str("");
    trace.clear();
    return Execute(*root, args);
  }
};

TEST(Execute, RunsHooksInOrderWithOnlyTheNearestPersistentPreRun) {
  Fixture fx;
  ASSERT_TRUE(fx.Run({"job", "show", "7"}));
  EXPECT_EQ(fx.trace, (std::vector<std::string>{"root-pre:app job show 7", "show-pre:app job show 7",
                                                "show-run:app job show 7"}));
  ASSERT_TRUE(fx.Run({"quiet", "inner"}));
  // The root's pre-run is missing from this trace because the one on quiet is nearer to inner.
  EXPECT_EQ(fx.trace, (std::vector<std::string>{"quiet-pre:app quiet inner", "inner-run:app quiet inner"}));
}

TEST(Execute, ParsesFlagsAnywhereWithShadowingAndShorthands) {
  Fixture fx;
  Command& show = *fx.root->Child("job")->Child("show");
  // The flags stand before, between and after the command words. The value a.yml is skipped in the
  // search for sub-commands, and -cf sets count and passes json to format. After "--", the text
  // --id becomes the single argument that show requires.
  ASSERT_TRUE(fx.Run({"--config", "a.yml", "job", "-lwarn", "show", "-cf", "json", "--label=y", "--tag", "a", "--tag=b",
                      "--", "--id"}));
  EXPECT_EQ(show.FlagText("config"), "a.yml");
  EXPECT_EQ(show.FlagText("log-level"), "warn");
  EXPECT_EQ(show.FlagText("format"), "json");
  EXPECT_TRUE(show.FlagBool("count"));
  EXPECT_EQ(show.FlagText("label"), "y");  // the local flag shadows the inherited one
  // The root's flag of the same name must stay untouched, not merely hidden.
  EXPECT_FALSE(fx.root->PersistentFlags().Lookup("label")->changed());
  EXPECT_EQ(show.LookupFlag("tag")->list(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fx.trace.back(), "show-run:app job show --id");

  // A second run starts from the defaults.
  ASSERT_TRUE(fx.Run({"job", "show", "1"}));
  EXPECT_EQ(show.FlagText("format"), "text");
  // The config flag belongs to the root, so this shows that the reset reaches the ancestors too.
  EXPECT_FALSE(show.FlagChanged("config"));
  EXPECT_TRUE(show.LookupFlag("tag")->list().empty());
}

TEST(Execute, ErrorsPrintMessageAndUsageAndStopBeforeHooks) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> trace;
  };
  // Each case gives the arguments, the error text and the expected trace. Only the last has trace
  // entries, because exclusive flags are checked after both pre-runs, while the other errors arise
  // before any hook.
  const Case cases[] = {
      {{"bogus"}, "unknown command \"bogus\" for \"app\"", {}},
      {{"job", "nope"}, "unknown command \"nope\" for \"app job\"", {}},
      {{"job", "show"}, "accepts 1 arg(s), received 0", {}},
      {{"job", "show", "1", "--nope"}, "unknown flag: --nope", {}},
      {{"job", "show", "1", "-z"}, "unknown shorthand flag: \"z\" in \"-z\"", {}},
      {{"job", "show", "1", "--format"}, "flag needs an argument: --format", {}},
      {{"job", "show", "1", "-f"}, "flag needs an argument: -f", {}},
      {{"job", "show", "1", "--count=maybe"}, "invalid argument \"maybe\" for --count: expected true or false", {}},
      {{"job", "show", "-v", "1"}, "unknown shorthand flag: \"v\" in \"-v\"", {}},  // --version is the root's only
      {{"quiet", "inner", "a", "b"}, "accepts at most 1 arg(s), received 2", {}},
      {{"job", "show", "1", "-c", "--yes"},
       "flags --count and --yes cannot be used together",
       {"root-pre:app job show 1", "show-pre:app job show 1"}},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps flags and streams from carrying over.
    Fixture fx;
    const Status st = fx.Run(c.args);
    ASSERT_FALSE(st) << c.args.back();
    EXPECT_EQ(st.error().text(), c.error);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The usage text must follow the message directly.
    EXPECT_EQ(fx.err.str().rfind("Error: " + c.error + "\nUsage:\n", 0), 0u) << fx.err.str();
    EXPECT_EQ(fx.trace, c.trace) << c.error;
    // Ordinary errors give 1; the value 2 is kept for partial failures.
    EXPECT_EQ(ExitStatus(st), 1);
  }
}

TEST(Execute, HelpAndVersionAndGroupsRunNoHooks) {
  Fixture fx;
  ASSERT_TRUE(fx.Run({"--version"}));
  EXPECT_EQ(fx.out.str(), "app version v1.2.3\n");
  ASSERT_TRUE(fx.Run({"-v"}));
  EXPECT_EQ(fx.out.str(), "app version v1.2.3\n");
  // The root has no handler and there is no leftover word, so help is printed and the run
  // succeeds.
  ASSERT_TRUE(fx.Run({}));
  EXPECT_EQ(fx.out.str().rfind("The app, long help\n\nUsage:\n  app [command]\n", 0), 0u) << fx.out.str();
  ASSERT_TRUE(fx.Run({"job"}));
  EXPECT_EQ(fx.out.str().rfind("Manage jobs\n\nUsage:\n  app job [command]\n", 0), 0u) << fx.out.str();
  ASSERT_TRUE(fx.Run({"job", "show", "--help"}));  // no argument needed for help
  EXPECT_EQ(fx.out.str().rfind("Show one job in detail\n\nUsage:\n  app job show ID [flags]\n", 0), 0u);
  EXPECT_TRUE(fx.trace.empty());
}

TEST(Execute, HelpLayout) {
  Fixture fx;
  ASSERT_TRUE(fx.Run({"job", "show", "-h"}));
  // The root's label is missing from the global flags because show has its own, and the deprecated
  // flag old is not listed. Defaults appear only for the text flags with a non-empty default, and
  // each section aligns its descriptions separately.
  EXPECT_EQ(fx.out.str(),
            "Show one job in detail\n"
            "\n"
            "Usage:\n"
            "  app job show ID [flags]\n"
            "\n"
            "Flags:\n"
            "  -c, --count             only count\n"
            "  -f, --format string     Output format (default \"text\")\n"
            "  -h, --help              help for show\n"
            "      --label string      local label (default \"x\")\n"
            "      --tag stringArray   tags\n"
            "  -y, --yes               assume yes\n"
            "\n"
            "Global Flags:\n"
            "      --config string      config file (default \"config.yml\")\n"
            "  -l, --log-level string   log level (default \"info\")\n");

  // Once a group exists, quiet moves under its title and the ungrouped commands follow as
  // additional ones. They are listed by name, fail before job, although job was attached first.
  fx.root->AddGroup("g", "Grouped Commands:");
  fx.root->Child("quiet")->set_group("g");
  ASSERT_TRUE(fx.Run({"--help"}));
  EXPECT_EQ(fx.out.str(),
            "The app, long help\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Grouped Commands:\n"
            "  quiet   Skips start-up\n"
            "\n"
            "Additional Commands:\n"
            "  fail    Fails\n"
            "  job     Manage jobs\n"
            "\n"
            "Flags:\n"
            "      --config string      config file (default \"config.yml\")\n"
            "  -h, --help               help for app\n"
            "      --label string       global label\n"
            "  -l, --log-level string   log level (default \"info\")\n"
            "  -v, --version            version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
}

TEST(Execute, DeprecatedFlagWorksWithNotice) {
  Fixture fx;
  ASSERT_TRUE(fx.Run({"job", "show", "1", "--old", "x"}));
  // The whole error stream is compared, so the notice must be the only output there and no usage
  // text may follow.
  EXPECT_EQ(fx.err.str(), "Flag --old has been deprecated, use --format instead\n");
  EXPECT_EQ(fx.root->Child("job")->Child("show")->FlagText("old"), "x");
}

TEST(Execute, PartialFailureExitsWithTwoAndUsageOffSkipsUsage) {
  Fixture fx;
  const Status st = fx.Run({"fail"});
  ASSERT_FALSE(st);
  EXPECT_EQ(fx.err.str(), "Error: import: processing finished with 2 error(s)\n");
  EXPECT_EQ(ExitStatus(st), 2);
  EXPECT_EQ(PartialFailure(3).text(), "processing finished with 3 error(s)");
  EXPECT_TRUE(IsPartialFailure(PartialFailure(1)));
  // The same text without the sentinel as its cause does not count as a partial failure.
  EXPECT_FALSE(IsPartialFailure(Error("processing finished with 1 error(s)")));
  EXPECT_EQ(ExitStatus(Ok()), 0);
}

TEST(ArgRules, Messages) {
  struct Case {
    ArgRule rule;
    int n;
    std::string error;
  };
  // An empty error means that the rule accepts n arguments. RangeArgs(0, 2) is expected to use the
  // "at most" wording, since a lower bound of zero cannot be missed.
  const Case cases[] = {
      {NoArgs(), 0, ""},
      {NoArgs(), 1, "accepts 0 arg(s), received 1"},
      {ExactArgs(1), 2, "accepts 1 arg(s), received 2"},
      {MaximumArgs(1), 1, ""},
      {MaximumArgs(1), 2, "accepts at most 1 arg(s), received 2"},
      {MinimumArgs(1), 0, "requires at least 1 arg(s), only received 0"},
      {MinimumArgs(1), 3, ""},
      {RangeArgs(0, 2), 3, "accepts at most 2 arg(s), received 3"},
      {RangeArgs(1, 2), 0, "accepts between 1 and 2 arg(s), received 0"},
      {AnyArgs(), 9, ""},
  };
  Command cmd("x", "");
  for (const Case& c : cases) {
    // Only the number of arguments matters to these rules, so the list is n copies of the same
    // word.
    const std::vector<std::string> args(static_cast<std::size_t>(c.n), "a");
    const Status st = c.rule(cmd, args);
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error);
  }
}

TEST(HelpCommand, PrintsTheNamedCommandsHelpAfterTheStartUp) {
  Fixture fx;
  AddDefaultCommands(*fx.root);
  ASSERT_TRUE(fx.Run({"help", "job", "show"}));
  EXPECT_EQ(fx.out.str().rfind("Show one job in detail\n", 0), 0u);
  // The help command is an ordinary command with a handler, so the root's pre-run comes first and
  // sees the topic words as arguments. The hooks of show do not run.
  EXPECT_EQ(fx.trace, (std::vector<std::string>{"root-pre:app help job show"}));
  const Status st = fx.Run({"help", "job", "zzz"});
  ASSERT_FALSE(st);
  // The message quotes all the topic words, not just the one that failed.
  EXPECT_EQ(st.error().text(), "unknown help topic \"job zzz\"");
}

// Runs the completion function in bash for the words typed so far.
std::string Complete(const std::string& script, const std::string& words) {
  // The path is a writable array because mkstemp replaces the X characters in place.
  char path[] = "/tmp/cli_completion_XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = ::fdopen(fd, "w");
  std::fputs(script.c_str(), f);
  // Closing the stream writes out the buffered script and closes fd as well, so bash can read the
  // complete file.
  std::fclose(f);
  // The variables imitate what bash sets during completion. COMP_CWORD is the index of the last
  // word: "app j" has two words, so it is 1. The words sit inside a single-quoted command and must
  // not contain single quotes.
  const std::string cmd = "bash -c 'source " + std::string(path) + "; COMP_WORDS=(" + words +
                          "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _app_complete; echo \"${COMPREPLY[*]}\"'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose waits for bash to end, so the script file is removed only after it has been read.
  if (p != nullptr) ::pclose(p);
  ::unlink(path);
  return out;
}

TEST(Completion, ScriptCompletesCommandsAndFlagsFromTheTree) {
  Fixture fx;
  AddDefaultCommands(*fx.root);
  ASSERT_TRUE(fx.Run({"completion"}));
  const std::string script = fx.out.str();
  EXPECT_NE(script.find("complete -o default -F _app_complete app"), std::string::npos);
  // The echo adds a newline to the candidates, so a result without any is a bare newline.
  EXPECT_EQ(Complete(script, "app j"), "job\n");
  // The script has to step over x.yml as the value of --config to find that job is the current
  // command.
  EXPECT_EQ(Complete(script, "app --config x.yml job s"), "show\n");
  EXPECT_EQ(Complete(script, "app job show --f"), "--format\n");
  EXPECT_EQ(Complete(script, "app job show --o"), "\n");  // deprecated flags are not offered
  EXPECT_EQ(Complete(script, "app q"), "quiet\n");
}

}  // namespace
}  // namespace vesko::platform::cli
