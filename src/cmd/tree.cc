// The command tree: every command with its usage line, short and long help,
// argument rule, flags and handler.
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "cmd/companion_command.h"
#include "cmd/config_commands.h"
#include "cmd/crawl_commands.h"
#include "cmd/doctor_command.h"
#include "cmd/document_commands.h"
#include "cmd/export_command.h"
#include "cmd/import/browser.h"
#include "cmd/import/feed.h"
#include "cmd/import/file.h"
#include "cmd/import/service/karakeep.h"
#include "cmd/import/service/linkding.h"
#include "cmd/import/service/linkwarden.h"
#include "cmd/import/service/raindrop.h"
#include "cmd/import/service/readeck.h"
#include "cmd/import/service/readwise.h"
#include "cmd/import/service/shaarli.h"
#include "cmd/import/sitemap.h"
#include "cmd/import/service/wallabag.h"
#include "cmd/import/zim.h"
#include "cmd/index_command.h"
#include "cmd/listen.h"
#include "cmd/maintenance_commands.h"
#include "cmd/output.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/scope.h"
#include "cmd/search_command.h"
#include "cmd/update_command.h"
#include "cmd/user_commands.h"
#include "cmd/version.h"
#include "config/config.h"

namespace vesko::cmd {
namespace {

// One row of the service importers.
struct ServiceImport {
  // Compared in AddImportCommands to find the place for raindrop. The command itself is created
  // from the usage line alone, so this name has to agree with the first word there.
  std::string_view name;           // sub-command
  // A space in this string decides the argument rule. "linkding INSTANCE_URL" has one, so the
  // command takes exactly one argument; "readwise" has none, so it takes no argument. Words added
  // here just for display would change what the command accepts.
  std::string_view use;            // usage line
  std::string_view short_help;
  std::string_view display_name;   // "Linkding"
  // Has to begin with VESKO_, because ServiceLongHelp cuts off that many characters to form the
  // name of the legacy variable.
  std::string_view variable;       // credential variable
  std::string_view credential;     // "token" or "secret"
  std::string_view what;           // "bookmarks", "documents", "saved entries"
  std::string_view extra;          // service-specific paragraph
  // When this is not empty it replaces the text of ServiceLongHelp completely, and the fields
  // what, credential and extra then have no effect, since they are used only there.
  std::string_view long_help;      // the whole long help, when it has its own
  // A factory and not the handler itself: it is called while the tree is built and returns the
  // hook to install. With a null pointer the command is still listed, but gets NotAvailableYet()
  // as its hook and no extractor pre-run.
  cli::Hook (*run)();              // the run function; null: not built yet
};

// Each row becomes a sub-command of import, in this order, through the loop at the end of
// AddImportCommands. The table is constexpr, so it can hold only constant strings and function
// addresses; no factory runs until the loop calls it.
constexpr ServiceImport kServiceImports[] = {
    {"linkding", "linkding INSTANCE_URL", "Import bookmarks from Linkding", "Linkding", "VESKO_IMPORT_LINKDING_TOKEN",
     "token", "bookmarks", "", kLinkdingLongHelp, RunImportLinkding},
    {"linkwarden", "linkwarden INSTANCE_URL", "Import bookmarks from Linkwarden", "Linkwarden",
     "VESKO_IMPORT_LINKWARDEN_TOKEN", "token", "bookmarks", "", kLinkwardenLongHelp, RunImportLinkwarden},
    {"karakeep", "karakeep INSTANCE_URL", "Import bookmarks from Karakeep", "Karakeep", "VESKO_IMPORT_KARAKEEP_TOKEN",
     "token", "bookmarks", "", kKarakeepLongHelp, RunImportKarakeep},
    {"readeck", "readeck INSTANCE_URL", "Import bookmarks from Readeck", "Readeck", "VESKO_IMPORT_READECK_TOKEN",
     "token", "bookmarks", "", kReadeckLongHelp, RunImportReadeck},
    {"readwise", "readwise", "Import documents from Readwise Reader", "Readwise", "VESKO_IMPORT_READWISE_TOKEN",
     "token", "documents", "", kReadwiseLongHelp, RunImportReadwise},
    {"shaarli", "shaarli INSTANCE_URL", "Import bookmarks from Shaarli", "Shaarli", "VESKO_IMPORT_SHAARLI_SECRET",
     "secret", "bookmarks", "", kShaarliLongHelp, RunImportShaarli},
    {"wallabag", "wallabag INSTANCE_URL", "Import saved entries from wallabag", "wallabag",
     "VESKO_IMPORT_WALLABAG_TOKEN", "token", "saved entries", "", kWallabagLongHelp, RunImportWallabag},
};

// Puts together the help of a service row that brings no long help of its own. With the words
// "documents" and "Readwise" and no instance, the first line reads "Import documents from Readwise
// into Vesko."; with an instance, "at INSTANCE_URL" stands before "into Vesko".
std::string ServiceLongHelp(std::string_view display_name, std::string_view what, std::string_view variable,
                            std::string_view credential, bool instance, std::string_view extra) {
  // Swaps the prefix: VESKO_IMPORT_LINKDING_TOKEN loses its first 6 characters and becomes
  // MARVIK_IMPORT_LINKDING_TOKEN. The prefix is assumed and not compared, and a name shorter than
  // 6 characters would make substr throw std::out_of_range.
  std::string legacy = "MARVIK_" + std::string(variable.substr(std::string_view("VESKO_").size()));
  std::string text = "Import " + std::string(what) + " from " + std::string(display_name);
  text += instance ? " at INSTANCE_URL into Vesko.\n\n" : " into Vesko.\n\n";
  text += "The API " + std::string(credential) + " is read from --api-token or " + std::string(variable) +
          "; the legacy " + legacy + " is also read, and the VESKO_ variable takes precedence even when empty. " +
          "Missing page content is downloaded with the configured crawler backend (override with --backend and "
          "--backend-option). The global --token remains the token of the destination Vesko server.";
  // The extra paragraph is joined before WrapText runs, so it is laid out like the rest. An empty
  // one is skipped, or the help would end in a blank line.
  if (!extra.empty()) text += "\n\n" + std::string(extra);
  return WrapText(text);
}

// Attaches a command to its parent and returns a reference for adding flags, pre-runs or children.
// The command lives in the tree, so the reference is good only while the tree exists. Callers keep
// such references while they attach further commands, for example history while bookmarks is
// added, so the parent must not move commands it already holds.
cli::Command& Add(cli::Command& parent, std::string use, std::string short_help, std::string long_help,
                  cli::ArgRule args, cli::Hook run) {
  cli::Command& c = parent.Add(std::move(use), std::move(short_help), std::move(long_help));
  // An empty rule or hook is not passed on, and the command then keeps what parent.Add gave it.
  if (args) c.set_args(std::move(args));
  if (run) c.set_run(std::move(run));
  return c;
}

// A group command: no handler, so it prints its help.
cli::Command& Group(cli::Command& parent, std::string use, std::string short_help, std::string long_help) {
  // Calls the member function directly, as there is neither an argument rule nor a hook to set.
  // The groups config, import, user, crawl and companion are made this way.
  return parent.Add(std::move(use), std::move(short_help), std::move(long_help));
}

// Declares the flags shared by the whole tree, in the persistent set of the root. Their short
// forms l, s, u and t are thereby taken for the sub-commands as well. The URLs shown as defaults
// come from the built-in configuration, so the help and the configuration cannot drift apart.
void AddGlobalFlags(cli::Command& root, const config::Config& defaults) {
  cli::FlagSet& f = root.PersistentFlags();
  // The default is a text the user may also type, so the value alone does not tell an explicit
  // --config config.yml from an absent flag. Code that cares about the difference has to ask
  // whether the flag was set.
  f.Text("config", 0, "config.yml", "config file (searches ./config.yml, then Vesko and legacy Marvik locations)");
  f.Text("log-level", 'l', "info", "set log level (possible options: error, warning, info, debug, trace)");
  f.Text("search-url", 's', defaults.app.search_url, "set default search engine url");
  f.Text("server-url", 'u', defaults.server.base_url, "Vesko server URL");
  f.Text("token", 't', "", "access token (overrides config access_token)");
  // Declared as 0 although the help names 10 seconds, because an explicit 0 has a meaning of its
  // own: no timeout. Whoever reads this flag has to check whether it was set, and not only its
  // value.
  f.Int("client-timeout", 0, 0,
        "HTTP client timeout in seconds (default 10; explicitly set 0 to disable the timeout)");
  // Each binding ties a flag to a dotted configuration key, and the first name has to match a flag
  // declared above in the same set. The names may differ, as token and app.access_token do. The
  // flags config and client-timeout get no binding here.
  BindConfigFlag(f, "log-level", "app.log_level");
  BindConfigFlag(f, "search-url", "app.search_url");
  BindConfigFlag(f, "server-url", "server.base_url");
  BindConfigFlag(f, "token", "app.access_token");
}

// Builds the config group. Its four sub-commands deal with the configuration itself, so they share
// the group's pre-run and do not depend on a configuration that loads.
void AddConfigCommands(cli::Command& root) {
  cli::Command& config = Group(root, "config", "Create, inspect, and validate configuration", "");
  // Set as the persistent hook of the group, so that it covers create, path, show and validate, in
  // place of the Initialize hook the root carries. These commands are needed most when the file is
  // absent or broken: path promises to work on invalid YAML, and validate exists to report it.
  config.set_persistent_pre_run(SkipRuntimeInitialization);
  cli::Command& create = Add(config, "create [FILENAME]", "Create a commented default configuration reference",
                             "Write all default settings as commented YAML to FILENAME, or print them to standard "
                             "output when no filename is given. Uncomment a section and selected settings to "
                             "activate them, leaving unrelated settings commented. Use --full to write active YAML "
                             "values for all defaults. Existing files are never overwritten.",
                             cli::MaximumArgs(1), RunConfigCreate());
  // Declared in the command's own set, so path, show and validate do not accept it.
  create.Flags().Bool("full", 0, false, "Write all default settings as active YAML values");
  Add(config, "path", "Print the selected configuration file path",
      "Print the absolute path of the selected main configuration file, or (defaults) when no file is present. "
      "Without an explicit selection, search ./config.yml, then Vesko locations, then legacy Marvik locations. The "
      "file does not need to contain valid YAML.",
      cli::NoArgs(), RunConfigPath());
  Add(config, "show", "Print effective configuration with credentials redacted",
      "Print effective main configuration as YAML after applying defaults, environment variables, and global "
      "flags. Credentials, header and cookie values, URL credentials and query values, database connection "
      "strings, and external command arguments are redacted. Separate rules and TUI configuration are not "
      "included.",
      cli::NoArgs(), RunConfigShow());
  Add(config, "validate", "Validate configuration without creating runtime files", "", cli::NoArgs(),
      RunConfigValidate());
}

// Builds the import group in the order files, ZIM archives, sitemaps, feeds, browsers, services.
// The two persistent flags of the group, --label and --ignore-rules, are meant for every importer
// below it. The source name is handed to the flags of the file importer and of the service rows;
// zim, sitemap, rss, browser and raindrop do not receive it.
void AddImportCommands(cli::Command& root, const std::string& source_name) {
  // The variable shares its name with a contextual keyword of C++20. A source line that starts
  // with this word followed by another name, a quote or an angle bracket would be read as a module
  // import. Here a comma or a dot follows it, which keeps it an ordinary identifier; keep that in
  // mind when reflowing these calls.
  cli::Command& import = Group(
      root, "import", "Import documents from files, feeds, sitemaps, browsers, or services",
      WrapText("Import documents into Vesko from files, feeds (vesko import rss), sitemaps, browsers, or services.\n\n"
               "Sources: Vesko JSON exports, saved HTML pages and local documents (file), Kiwix ZIM archives (zim), "
               "XML sitemaps (sitemap), RSS, Atom and JSON feeds (rss: vesko import rss FEED_URL), browser history "
               "and bookmarks (browser), and the "
               "bookmarking and read-later services Linkding, Linkwarden, Karakeep, Raindrop.io, Readeck, Readwise "
               "Reader, Shaarli and wallabag.\n\n"
               "Remote commands use the configured Vesko server without opening the local database or search "
               "index. Hybrid commands access local files or state and also use the server: the file importer "
               "prepares local files before submitting them, and the browser importers read the local history or "
               "bookmarks, keep resumable crawl state locally, fetch the page contents and submit them.\n\n"
               "Both vesko import browser history and vesko import browser bookmarks accept --browser and --db."));
  import.PersistentFlags().Text("label", 0, "", "Label to attach to all imported documents");
  import.PersistentFlags().Bool("ignore-rules", 0, false,
                                "Bypass URL indexing rules and preserve submitted documents during reindexing");

  // Zero paths is a valid call and stands for the configured directories, so the argument rule
  // must not demand one.
  cli::Command& file = Add(
      import, "file [INPUT_FILE_OR_DIR...]", "Import documents and local file snapshots",
      WrapText(
          "Import documents and local file snapshots.\n\n"
          "JSON files are read line by line: each line starting with \"{\" is one document, submitted without "
          "reprocessing, and the array brackets and separating commas must stand on lines of their own. Compact "
          "or indented layouts are not supported. Each line must be smaller than 64 MiB; indexer.max_file_size_mb "
          "does not change this limit. JSON files without the export's array shape are imported as file "
          "snapshots. An export may be read directly or from a 7z archive (.7z) holding a single JSON file.\n\n"
          "HTML files (.html or .htm) with URL metadata (a canonical link, Open Graph or Twitter meta tags) are "
          "submitted to the server for processing. HTML without URL metadata, PDF, DOCX, Markdown, Org mode and "
          "valid UTF-8 files are extracted locally and submitted through the normal add endpoint as remote file "
          "snapshots.\n\n"
          "Several files are imported in order and reported as one total; directories are imported recursively. "
          "Files under indexer.directories need this command only when the server cannot reach them, since the "
          "server scans and watches those itself. With no input, the configured directories are imported with "
          "their file type, pattern, exclusion, hidden path and label rules.\n\n"
          "--watch keeps importing created or changed files until interrupted. It skips exports, 7z archives and "
          "HTML with source URL metadata, applies --skip-existing only to the first scan, never synchronises "
          "removals, rescans everything on restart, retries temporary server failures and prints one combined "
          "summary on exit.\n\n"
          "--start-date and --end-date keep only documents whose \"added\" time falls in the range."),
      cli::AnyArgs(), RunImportFile());
  // The source name is the one from the tree options or, when that was empty, the result of
  // DefaultSourceName().
  AddDocumentImportFlags(file, source_name);
  file.Flags().Bool("watch", 0, false, "Keep importing created and changed file snapshots until interrupted");

  // This long help is passed on without WrapText, unlike the ones written out here, so its line
  // breaks have to be in the constant. The browser commands and raindrop do the same.
  cli::Command& zim = Add(import, "zim ARCHIVE", "Import HTML and text from a Kiwix ZIM archive",
                          std::string(kZIMLongHelp), cli::ExactArgs(1), RunImportZIM());
  AddZIMImportFlags(zim);

  // The rule checks only that there is one argument. Telling a path, a URL and "-" for standard
  // input apart is left to the run hook.
  cli::Command& sitemap = Add(
      import, "sitemap FILE_OR_URL", "Import pages listed in an XML sitemap",
      WrapText("Import pages listed in an XML sitemap.\n\n"
               "The sitemap is read from a local file, an HTTP or HTTPS URL, or standard input (\"-\"), plain or "
               "gzip-compressed. Sitemap indexes are expanded. Every loc must be an absolute HTTP or HTTPS URL; "
               "duplicates are visited once, and only the listed pages are indexed. Pages already in the index are "
               "skipped unless --force is given. Robots rules and the crawler settings apply.\n\n"
               "Sitemap XML is always fetched over plain HTTP; --backend selects how the pages are fetched. The "
               "pages are indexed through a persistent crawl job, created once discovery has finished; resume an "
               "interrupted import with vesko index --job-id ID.\n\n"
               "Examples:\n"
               "  vesko import sitemap https://example.com/sitemap.xml\n"
               "  vesko import sitemap --label docs sitemap.xml.gz\n"
               "  curl -s https://example.com/sitemap.xml | vesko import sitemap -"),
      cli::ExactArgs(1), RunImportSitemap());
  // The rss command uses the same helper, so a flag changed there changes both commands.
  AddURLInputFlags(sitemap);
  // Declares --label again, although the import group already has it as a persistent flag with an
  // empty default. The default here is "sitemap", so pages get a label even when the user names
  // none. Without this line the group's flag and its empty default would be what remains.
  sitemap.Flags().Text("label", 0, "sitemap", "Label to attach to imported pages");

  cli::Command& rss = Add(
      import, "rss FEED_URL", "Import articles linked from an RSS or Atom feed",
      WrapText("Import articles linked from an RSS or Atom feed.\n\n"
               "The feed is fetched over HTTP or HTTPS and only the articles it links are indexed; links on those "
               "pages are not followed. Duplicates are visited once, and documents already in the index are skipped "
               "unless --force is given. Articles are labelled rss unless --label says otherwise. The crawler "
               "settings and robots rules apply. The feed is always fetched over plain HTTP; --backend selects how "
               "the articles are fetched. The command imports once and exits; the articles are indexed through a "
               "persistent crawl job, and an interrupted import is resumed with vesko index --job-id ID.\n\n"
               "Examples:\n"
               "  vesko import rss https://example.com/feed.xml\n"
               "  vesko import rss --label news https://example.com/atom.xml"),
      cli::ExactArgs(1), RunImportRSS());
  AddURLInputFlags(rss);
  // Overrides the group's empty default in the same way as for sitemap; the help above promises
  // this label, so the two have to change together.
  rss.Flags().Text("label", 0, "rss", "Label to attach to imported articles");

  // Has sub-commands and still a handler of its own, unlike the commands made with Group. It takes
  // the browser type and the database path as up to two positional words, while history and
  // bookmarks take no words and offer --browser and --db for the same choices.
  cli::Command& browser = Add(import, "browser [BROWSER_TYPE] [DB_PATH]",
                              "Import browsing history or bookmarks from a supported browser",
                              std::string(kImportBrowserLongHelp), cli::RangeArgs(0, 2), RunImportBrowser());
  // A flag of this command alone, so history declares its own copy below; a change to the default
  // or the text belongs in both. The default of 1 filters nothing that was visited at all.
  browser.Flags().Int("min-visit", 'm', 1, "only import URLs visited at least this many times");
  browser.Flags().Text("start-date", 0, "", "only import URLs visited on or after this date (YYYY-MM-DD)");
  AddCrawlerBackendFlags(browser);

  cli::Command& history = Add(browser, "history", "Import browsing history",
                              std::string(kImportBrowserHistoryLongHelp), cli::NoArgs(), RunImportBrowserHistory());
  // Empty means that no browser was chosen and autodetection is not narrowed. The argument rule
  // refuses positional words here, so this flag and --db are the only way to choose.
  history.Flags().Text("browser", 0, "", "limit autodetection to a supported browser");
  history.Flags().Text("db", 0, "", "browser history database path");
  history.Flags().Int("min-visit", 'm', 1, "only import URLs visited at least this many times");
  history.Flags().Text("start-date", 0, "", "only import URLs visited on or after this date (YYYY-MM-DD)");
  AddCrawlerBackendFlags(history);

  cli::Command& bookmarks = Add(browser, "bookmarks", "Import browser bookmarks",
                                std::string(kImportBrowserBookmarksLongHelp), cli::NoArgs(),
                                RunImportBrowserBookmarks());
  // There is no --min-visit or --start-date on this command, since both filter by visits and this
  // one reads bookmarks.
  bookmarks.Flags().Text("browser", 0, "", "limit autodetection to a supported browser");
  bookmarks.Flags().Text("db", 0, "", "bookmark store path (places.sqlite, Bookmarks, or Bookmarks.json)");
  // Set on each of the three because set_pre_run is the non-persistent form, in contrast to the
  // hook on the config group. A further browser sub-command has to be added to this list to get
  // the same preparation.
  for (cli::Command* c : {&browser, &history, &bookmarks}) c->set_pre_run(BrowserImportPreRun());
  AddCrawlerBackendFlags(bookmarks);

  // Turns each row into a command. The pass for karakeep adds raindrop as well, so the seven rows
  // give eight commands.
  for (const ServiceImport& s : kServiceImports) {
    // Derived from the usage line so that the text shown and the rule enforced cannot disagree. It
    // also picks the wording when the help is generated.
    const bool instance = s.use.find(' ') != std::string_view::npos;
    // The null test has to stand before the call of run, since calling a null function pointer is
    // undefined behaviour. The help follows the same pattern: a row's own text wins, and the
    // generated one is built only when that is empty.
    cli::Command& c = Add(import, std::string(s.use), std::string(s.short_help),
                          !s.long_help.empty()
                              ? std::string(s.long_help)
                              : ServiceLongHelp(s.display_name, s.what, s.variable, s.credential, instance, s.extra),
                          instance ? cli::ExactArgs(1) : cli::NoArgs(), s.run != nullptr ? s.run() : NotAvailableYet());
    // A row without a handler downloads nothing, so it needs no extractor.
    if (s.run != nullptr) {
      // The extractor chain processes the downloaded and stored pages.
      c.set_pre_run([](cli::Command&, cli::Args) -> Status {
        // Placed in the pre-run so that the work is done when a service import is really started.
        // Done while the tree is built, it would burden every command, even one that only prints
        // help. The hook reports success in any case.
        InitExtractor();
        return Ok();
      });
    }
    // The display name and the variable are used here too, so both fields matter even for a row
    // whose own long help replaces the generated one.
    AddServiceImportFlags(c, source_name, s.display_name, s.variable);
    // True for one row only, so raindrop is added once. The match is by text: if the karakeep row
    // were renamed or removed, raindrop would vanish from the tree without any compile error.
    if (s.name == "karakeep") {
      // Keep the service rows in the order the import group lists them:
      // raindrop has its own flag set and sits between karakeep and readeck.
      cli::Command& raindrop = Add(import, "raindrop", "Import bookmarks from Raindrop.io",
                                   std::string(kRaindropLongHelp), cli::NoArgs(), RunImportRaindrop());
      // The same hook as for the rows, set again because the call above reaches only the command
      // made from the row.
      raindrop.set_pre_run([](cli::Command&, cli::Args) -> Status {
        InitExtractor();
        return Ok();
      });
      // Raindrop does not go through AddServiceImportFlags; its set is put together here from two
      // shared helpers and two flags of its own. A flag added for the service rows therefore does
      // not appear on raindrop by itself.
      AddCommonImportFlags(raindrop);
      AddCrawlerBackendFlags(raindrop);
      raindrop.Flags().Text("api-token", 0, "", "Raindrop API token (default: VESKO_IMPORT_RAINDROP_TOKEN)");
      raindrop.Flags().Text("input", 0, "", "Read a Raindrop CSV export instead of the API (- for stdin)");
      // The two flags name different sources, the API and a CSV file, so giving both is refused,
      // as in --input export.csv --api-token T. The rule is about flags only: a token in the
      // environment does not clash with --input. The names refer to the flags declared just above,
      // so this call has to come after them.
      raindrop.MarkFlagsMutuallyExclusive({"input", "api-token"});
    }
  }
}

// Builds the user group. None of its commands sets a pre-run of its own, so what applies to them
// is the Initialize hook of the root, for create --offline as well.
void AddUserCommands(cli::Command& root) {
  cli::Command& user = Group(root, "user", "Manage user accounts",
                             "Create, show, update, or delete user accounts on the configured Vesko server. Use user "
                             "create --offline with the server stopped to create an account directly in its "
                             "database.");
  cli::Command& create =
      Add(user, "create USERNAME", "Create a user on the server",
          "Create a user account on the configured running Vesko server. Requires user handling on that server and "
          "an administrator token. Use --offline to create an account directly in the configured database with the "
          "server stopped. Offline administrator creation prints the new access token for bootstrap or recovery.",
          cli::ExactArgs(1), RunUserCreate());
  create.Flags().Bool("admin", 0, false, "create user with admin privileges");
  // Solves the problem of the first administrator: creating a user through the server needs an
  // administrator token, and a new database has none yet.
  create.Flags().Bool("offline", 0, false,
                      "create user directly in the configured database (server must be stopped); prints the new "
                      "token with --admin");
  // The variable is called del because delete is a C++ keyword; the same goes for the crawl and
  // document commands of that name.
  cli::Command& del = Add(user, "delete USERNAME", "Delete a user on the server",
                          "Delete a user account on the configured running Vesko server. Requires user handling on "
                          "that server and an administrator token. Use --purge to also remove all indexed documents "
                          "belonging to the user.",
                          cli::ExactArgs(1), RunUserDelete());
  // Off by default, so removing the documents as well has to be asked for.
  del.Flags().Bool("purge", 0, false, "also delete all indexed documents belonging to the user");
  cli::Command& show = Add(user, "show USERNAME", "Show user information from the server",
                           "Display information about a user account on the configured running Vesko server. "
                           "Requires user handling on that server and an administrator token. Use --show-token to "
                           "also retrieve and display the user's access token.",
                           cli::ExactArgs(1), RunUserShow());
  // The token is a credential, so printing it takes an explicit flag.
  show.Flags().Bool("show-token", 0, false, "retrieve and display the user's access token");
  // The argument names the existing account and --username the new name: "vesko user update old
  // --username new" renames old to new.
  cli::Command& update = Add(
      user, "update USERNAME", "Update a user on the server",
      "Update a user account on the configured running Vesko server. Requires user handling on that server and an "
      "administrator token. Combine flags to change the username or password, regenerate the token, or toggle "
      "administrator status in one update. Concurrent account changes are rejected; review the account before "
      "retrying.",
      cli::ExactArgs(1), RunUserUpdate());
  update.Flags().Text("username", 0, "", "new username");
  // A switch and not a value: the flag only asks for a change, and the new password does not
  // travel in the command line, where shell history and process lists would show it.
  update.Flags().Bool("password", 0, false, "change password");
  update.Flags().Bool("regen-token", 0, false, "regenerate access token");
  // Carries no target state, only the wish to flip it. A script that needs a certain state has to
  // look up the current one first.
  update.Flags().Bool("toggle-admin", 0, false, "toggle admin status");
}

// Builds the crawl group. Five of its commands print job data and share an output format flag and
// a pre-run; delete is the one that changes data and is set up apart from them.
void AddCrawlCommands(cli::Command& root) {
  cli::Command& crawl = Group(root, "crawl", "Manage persistent crawl jobs", "Manage persistent crawl jobs");
  cli::Command& list = Add(crawl, "list", "List persistent crawl jobs",
                           "Display all persistent crawl jobs with their status and URL counts", cli::NoArgs(),
                           RunCrawlList());
  AddOutputFormatFlag(list);
  cli::Command& show = Add(crawl, "show JOB_ID", "Show detailed persistent crawl job state",
                           "Display detailed information about a persistent crawl job and its queued URL state",
                           cli::ExactArgs(1), RunCrawlShow());
  AddOutputFormatFlag(show);
  cli::Command& errors = Add(crawl, "errors JOB_ID", "List failed crawl URLs",
                             "List failed crawl URL error codes and URLs for a persistent crawl job", cli::ExactArgs(1),
                             RunCrawlErrors());
  AddOutputFormatFlag(errors);
  cli::Command& queue = Add(crawl, "queue JOB_ID", "List crawl queue URLs",
                            "List crawl URL status, depth, and URL rows for a persistent crawl job", cli::ExactArgs(1),
                            RunCrawlQueue());
  AddOutputFormatFlag(queue);
  // Declared separately here and on urls with the same short form; list, show and errors have no
  // count.
  queue.Flags().Bool("count", 'c', false, "only print the number of queued URLs");
  // Has an argument rule of its own, where the other commands that take a JOB_ID use
  // cli::ExactArgs(1).
  cli::Command& urls = Add(crawl, "urls JOB_ID", "List crawl job URLs",
                           "List crawl job URL status, depth, and URL rows, optionally filtered by status",
                           ValidateCrawlURLsArgs, RunCrawlURLs());
  AddOutputFormatFlag(urls);
  // Empty means no filter. The flag is plain text, so its type does not refuse a word outside the
  // four states; that check has to happen where the value is read.
  urls.Flags().Text("status", 0, "", "filter URLs by status (pending, failed, done, or skipped)");
  urls.Flags().Bool("count", 'c', false, "only print the number of matching URLs");
  cli::Command& del = Add(crawl, "delete JOB_ID", "Delete a persistent crawl job",
                          "Delete a crawl job and all its associated URL tracking data", cli::ExactArgs(1),
                          RunCrawlDelete());
  // The commands that only read get one pre-run and delete, which writes, gets another. Nothing on
  // the crawl group itself supplies either, so a new sub-command has to be entered here or given
  // its own.
  for (cli::Command* c : {&list, &show, &errors, &queue, &urls}) c->set_pre_run(CrawlReadPreRun());
  del.set_pre_run(CrawlWritePreRun());
}

}  // namespace

// Builds a new tree on each call and hands it to the caller, who owns it. Handlers do not run
// here: calls such as RunListen() only produce the hooks, and one of them runs later when its
// command is chosen. The local references point into the tree, which stays in place when the
// pointer is returned.
std::unique_ptr<cli::Command> NewRootCommand(const TreeOptions& options) {
  // An empty option means "use the default", so a caller cannot ask for an empty source name. The
  // result is used for the import commands only.
  const std::string source_name = options.source_name.empty() ? DefaultSourceName() : options.source_name;
  // These are the built-in values and not the user's settings. The configuration file cannot be
  // known yet, since --config is itself a flag of the tree being built. The defaults shown in the
  // help are therefore the same whatever the user has configured.
  const config::Config defaults = config::CreateDefaultConfig();

  auto root = std::make_unique<cli::Command>("vesko", "Your own search engine", "Vesko, your own search engine");
  root->set_version(ProgramVersion());
  AddGlobalFlags(*root, defaults);

  cli::Command& listen = Add(*root, "listen", "Start the Vesko HTTP server",
                             "Start the Vesko HTTP server and watch configured directories for file changes.",
                             cli::AnyArgs(), RunListen());
  listen.Flags().Text("address", 'a', defaults.server.address,
                      "Listen address (host:port or unix:/absolute/path; Unix sockets require --server-url or "
                      "server.base_url)");
  listen.Flags().Bool("public", 0, false, "allow unauthenticated access to public search interfaces");
  // The name comes from a constant, so code that looks the flag up through it follows a rename.
  // Unlike --address and --public it gets no configuration key here: a rollback is asked for on
  // one start and should not become a lasting setting.
  listen.Flags().Bool(std::string(kRepairIndexFlag), 0, false,
                      "roll a damaged search index back to its last intact snapshot record; the files taken out "
                      "are kept in the data directory's quarantine");
  // The set passed in is the one of listen and not the persistent one of the root, so both names
  // have to be flags declared on this command.
  BindConfigFlag(listen.Flags(), "address", "server.address");
  BindConfigFlag(listen.Flags(), "public", "app.public");

  AddConfigCommands(*root);

  cli::Command& doctor = Add(
      *root, "doctor", "Diagnose configuration, connectivity, authentication, and index compatibility",
      "Check local configuration, extractor dependencies and the search indexes in the data directory, then "
      "contact the configured server to verify "
      "authentication, index metadata, and server extractor dependencies. Does not repair data, run extractors, or "
      "contact an embedding provider. Server diagnostics require admin access in multi user mode.",
      cli::NoArgs(), RunDoctor());
  // A diagnosis is wanted most when normal start-up fails, so doctor takes the same hook as the
  // config group and does not depend on Initialize.
  doctor.set_persistent_pre_run(SkipRuntimeInitialization);
  AddOutputFormatFlag(doctor);

  cli::Command& list_urls = Add(*root, "list-urls", "List indexed URLs",
                                "List all indexed URLs by fetching them from the running server", cli::AnyArgs(),
                                RunListURLs());
  // Goes to the index in this process, past the server. The help asks for a stopped server because
  // both would otherwise use the same index at once.
  list_urls.Flags().Bool("offline", 0, false,
                         "connect to the indexer directly without using the HTTP API (server should be stopped)");

  cli::Command& list_files = Add(
      *root, "list-files", "List files matching configured directory watch rules",
      WrapText("List all files that match the configured directory watch patterns.\n\n"
               "The listed files are indexing candidates, including files that the sensitive-content, size or "
               "format checks reject. Compressed files (.gz, .zip and the like) are not listed: they are never "
               "indexed. The command does not report whether a file is indexed. Rejected files stay "
               "watched and are checked again when they change."),
      cli::AnyArgs(), RunListFiles());
  // The directory itself is left out of the output, so files from two directories can print alike:
  // /a/x.md and /b/x.md both come out as x.md.
  list_files.Flags().Bool("relative", 0, false, "print paths relative to each configured indexing directory");

  // Whether a URL is needed depends on the flags, since --input and --job-id bring their own. A
  // plain count cannot express that, hence the separate argument rule.
  cli::Command& index = Add(*root, "index [URL...]", "Index URLs or resume a persistent crawl job",
                            "Index one or more URLs. Use --recursive to crawl linked pages, --input to create a "
                            "persistent job from a file or standard input, or --job-id to resume a persistent job.",
                            ValidateIndexArgs, RunIndex());
  AddIndexFlags(index);
  index.set_pre_run(IndexPreRun());

  // The variable is called exp because export is a C++ keyword. The first argument is the file and
  // the words after it form the query, so a query may be typed without quotes, unlike for delete
  // and update.
  cli::Command& exp = Add(
      *root, "export OUTPUT_FILE [QUERY...]", "Export indexed documents to a JSON file",
      WrapText("Export indexed documents to a JSON file.\n\n"
               "All indexed documents, or those matching a search query, are exported to a JSON file. Each "
               "document is written as a single JSON line; lines that do not start with '{' are structural markers "
               "('[', ']', ',') that parsers can skip.\n\n"
               "\".json\" is appended when OUTPUT_FILE has no extension; explicit extensions stay. The \".json\" "
               "extension lets vesko import file recognise the export. An existing export is replaced only after "
               "the new one has been written successfully; symbolic links and other destinations that are not "
               "regular files are rejected.\n\n"
               "--start-date and --end-date (YYYY-MM-DD) export only the documents updated within that range. Use "
               "\"-\" as OUTPUT_FILE to write to standard output."),
      cli::MinimumArgs(1), RunExport());
  // Both bounds are inclusive: the same day in --start-date and --end-date selects that one day.
  exp.Flags().Text("start-date", 0, "", "only export documents updated on or after this date (YYYY-MM-DD)");
  exp.Flags().Text("end-date", 0, "", "only export documents updated on or before this date (YYYY-MM-DD)");

  AddImportCommands(*root, source_name);

  // Only the second part goes through WrapText. The first keeps the line breaks written in it,
  // which separate its two sentences.
  cli::Command& search = Add(
      *root, "search [search terms]", "Search indexed documents",
      "Search indexed documents using the running server.\n"
      "Run without search terms to open the terminal interface, or provide terms to print results to standard "
      "output.\n\n" +
          WrapText("Text output shows only the title and URL of each result by default; --fields text prints the "
                   "complete stored text. JSON, JSONL and CSV include the complete text by default. --fields selects "
                   "the fields to print; HTML is printed only with --fields html."),
      cli::AnyArgs(), RunSearch());
  AddOutputFormatFlag(search);
  search.Flags().Text("fields", 'F', "",
                      "comma-separated list of document fields to display (id, url, title, domain, score, added, "
                      "updated, language, type, text, favicon, favicon_key, user_id, html)");
  // The short form is a capital because the small l already belongs to the global --log-level.
  search.Flags().Int("limit", 'L', 0, "maximum number of results to display (0 means no limit)");
  search.Flags().Text("sort", 0, "relevance", "result order: relevance, date, domain, or visits");

  cli::Command& reindex = Add(*root, "reindex", "Rebuild the search index",
                              "Rebuild the search index from all stored documents using the running server.",
                              cli::AnyArgs(), RunReindex());
  // The name is easily read the wrong way round. It leaves out the check for sensitive content and
  // not the sensitive documents, so with this flag more documents reach the index, not fewer.
  reindex.Flags().Bool("exclude-sensitive", 'x', false,
                       "skip sensitive content checks during reindexing, allowing matching documents to be indexed");

  // The reference is dropped because there are no flags to add. In contrast to purge and delete,
  // there is neither a preview nor a confirmation flag here.
  Add(*root, "cleanup", "Remove stale local documents and orphaned data",
      "Remove indexed local documents that no longer match configured directories, and remove HTML and favicon "
      "files that are no longer referenced by any document in the index",
      cli::AnyArgs(), RunCleanup());

  // The tree only refuses positional words. That at least one of the selecting flags is present is
  // not declared here with a flag rule, so the run hook has to see to it.
  cli::Command& purge = Add(
      *root, "purge", "Permanently remove selected retained data",
      WrapText("Permanently remove selected retained data.\n\n"
               "Purges stored document versions, unpinned opened-result history or completed crawl records from "
               "before an explicit cutoff. At least one of --versions, --history, --crawl-jobs and --before is "
               "required. Current documents, pinned history and resumable crawls are preserved.\n\n"
               "The purge applies to all users and needs administrator access in multi-user mode. Matching counts "
               "are previewed before confirmation; --dry only previews them."),
      cli::NoArgs(), RunPurge());
  // The cutoff day itself is not included, unlike the inclusive --end-date of export. A bare date
  // is taken in UTC, so for a user in another time zone the cut does not fall on local midnight.
  purge.Flags().Text("before", 0, "", "exclusive cutoff date (YYYY-MM-DD in UTC) or RFC3339 timestamp");
  purge.Flags().Bool("versions", 0, false, "purge stored document versions created before the cutoff");
  purge.Flags().Bool("history", 0, false, "purge old unpinned opened result history and unreferenced query and URL records");
  purge.Flags().Bool("crawl-jobs", 0, false, "purge old completed crawl jobs and their URL records");
  purge.Flags().Bool("dry", 0, false, "preview matching counts without deleting records");
  // Needed for unattended runs, where nobody can answer the prompt.
  purge.Flags().Bool("yes", 'y', false, "purge without prompting for confirmation");

  cli::Command& reload = Add(
      *root, "reload", "Reload the running server's configuration and rules",
      "Apply updated settings to the running server, including rules and logging. You can also reload after "
      "rotating a log file. Expect a brief interruption and refresh open Vesko web pages afterwards. Requires an "
      "admin token in multi user mode.",
      cli::NoArgs(), RunReload());
  // The work is done by the running server, so this command only has to reach it and leaves out
  // the runtime set-up of its own process.
  reload.set_persistent_pre_run(SkipRuntimeInitialization);

  Add(*root, "check-update", "Check whether a new Vesko version is available", "", cli::NoArgs(), RunCheckUpdate());

  // The query has to arrive as a single argument. 'language:de domain:example.com' in quotes is
  // one word for the shell; without them it is two, and the rule of exactly one argument refuses
  // the call. That keeps a part of a query from being taken for the whole in a command that
  // deletes.
  cli::Command& del = Add(
      *root, "delete QUERY", "Remove documents from the index",
      WrapText("Remove the documents matching QUERY from the index. QUERY uses the search query language.\n\n"
               "Examples:\n"
               "  vesko delete 'url:\"https://example.com/page\"'\n"
               "  vesko delete 'url:\"file:///home/me/notes/old.md\"'\n"
               "  vesko delete domain:example.com\n"
               "  vesko delete 'language:de domain:example.com'\n"
               "  vesko delete --dry 'updated:>90d'\n\n"
               "The server limits users who are not administrators to their own documents; dry runs and "
               "confirmation counts use the server's deletion scope. Administrators can restrict a deletion with "
               "user_id:ID.\n\n"
               "--verbose lists the matching URLs visible in search, which may differ from the documents selected "
               "for deletion."),
      cli::ExactArgs(1), RunDelete());
  del.Flags().Bool("dry", 0, false, "display the number of documents that would be deleted without actually deleting them");
  // The list comes from the search and the count from the deletion scope, so the number of lines
  // need not equal the number reported by --dry.
  del.Flags().Bool("verbose", 'v', false,
                   "list matching URLs visible in search; these may differ from deletion matches. Can be used with "
                   "--dry");
  del.Flags().Bool("yes", 'y', false, "delete without prompting for confirmation");

  // Takes exactly one argument for the same reason as delete: a query of several terms has to be
  // quoted.
  cli::Command& update = Add(
      *root, "update QUERY", "Update attributes of documents matching a query",
      WrapText("Update attributes of the documents matching QUERY: the owner user ID, the label, the title and the "
               "language. An empty label or title clears it. A language is pinned across reindexing and "
               "resubmission: unknown pins the default analyzer, and auto clears the pin so that the language is "
               "detected again.\n\n"
               "User ID 0 stands for global documents: user_id:0 selects them, and --user-id 0 makes documents "
               "global. Changing the owner needs administrator access; a document is skipped when the destination "
               "user already owns its URL, and local files need a matching watched-directory owner.\n\n"
               "Examples:\n"
               "  vesko update domain:example.com --label reading\n"
               "  vesko update 'url:\"https://example.com/a\"' --title \"A better title\"\n"
               "  vesko update domain:example.de --language de\n"
               "  vesko update 'language:unknown' --language auto\n"
               "  vesko update user_id:0 --user-id 2 --dry"),
      cli::ExactArgs(1), RunUpdate());
  // 0 is the default and also a real choice, global documents. The value alone does not show
  // whether an owner change was asked for, so the reader has to check that the flag was set. The
  // same holds for --label and --title, where an empty text means "clear".
  update.Flags().Uint("user-id", 0, 0, "new owner user ID; 0 makes documents global");
  update.Flags().Text("label", 0, "", "new label; an empty value clears the label");
  update.Flags().Text("title", 0, "", "new title; an empty value clears the title");
  // Resuming detection takes the word auto, so here, unlike for the label and the title, an empty
  // text is not the documented way to clear the value.
  update.Flags().Text("language", 0, "", "pin a language tag such as en-US, nb, or unknown; use auto to resume detection");
  update.Flags().Bool("dry", 0, false, "display the number of affected documents without updating them");
  update.Flags().Bool("yes", 'y', false, "update without prompting for confirmation");

  AddUserCommands(*root);
  AddCrawlCommands(*root);

  cli::Command& companion = Group(*root, "companion", "Run browser integration companions", "");
  // This help is not passed through WrapText; its lines are broken by hand, so an edit has to keep
  // them short itself.
  cli::Command& qutebrowser = Add(
      companion, "qutebrowser", "Index rendered qutebrowser pages through DevTools",
      "Index rendered qutebrowser pages through DevTools.\n\n"
      "Watch qutebrowser tabs through a local Qt WebEngine DevTools endpoint.\n"
      "The command submits rendered page content to the configured Vesko server.\n"
      "Destination settings come from the global --server-url, --token, and\n"
      "--client-timeout options.",
      cli::NoArgs(), RunQutebrowserCompanion());
  AddQutebrowserCompanionFlags(qutebrowser);

  cli::AddDefaultCommands(*root);
  // Receives the root after the last command has been attached. A command added below this call
  // would not be in the tree yet when the scopes are set, so new ones belong above it.
  ConfigureCommandScopes(*root);
  // The general start-up hook for the tree. The commands config, doctor and reload carry
  // SkipRuntimeInitialization in the same slot, so a new command that has to work without a usable
  // configuration needs that hook too.
  root->set_persistent_pre_run(Initialize);
  return root;
}

}  // namespace vesko::cmd
