/*
 * Turns the configuration into YAML and builds the hooks behind the `config` subcommands and
 * `reload`. The emit helpers walk either the typed settings record or a dynamic value into one
 * YAML emitter, and the two Encode functions wrap them so that emitter failures come back as
 * errors. Showing, validating and reloading all start from InspectConfig, which keeps a validation
 * failure apart from a load failure so that each hook decides when to report it. Creating a file
 * starts from the defaults instead, and the path command only resolves a name. Success output goes
 * through WriteOut, which turns a failed stream into an error.
 */
#include "cmd/config_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <yaml-cpp/yaml.h>

#include "base/float_text.h"
#include "base/quote.h"
#include "client/client.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/style.h"
#include "config/fields.h"
#include "config/yaml.h"
#include "languages/languages.h"
#include "server/diagnostics/diagnostics.h"

namespace vesko::cmd {

namespace {

// One shared sentinel: WriteDefaultConfigFile wraps it with the path, and RunConfigCreate finds it
// again with Is() instead of comparing message text.
const Error& ErrConfigFileExists() {
  static const Error err = Error::Sentinel("file exists");
  return err;
}

// The configuration-file errors keep errno's own wording.
Error ErrnoFailure(std::string_view what, int err) { return Error(std::string(what) + ": " + std::strerror(err)); }

void EmitText(YAML::Emitter& out, const std::string& s) {
  // A text that would read back as another type (true, 12, null) is quoted.
  const config::Value plain = config::ResolvePlainScalar(s);
  // The comparison also catches a text that stays a string but would be read back changed. "0700"
  // and "null" get quotes, "langs" does not.
  if (!plain.is_string() || plain.as_string() != s) {
    out << YAML::DoubleQuoted << s;
  } else {
    out << s;
  }
}

void EmitDouble(YAML::Emitter& out, double d) {
  if (std::isnan(d)) {
    out << ".nan";
    return;
  }
  // Infinity and NaN must be dealt with before the formatting below: a text such as "inf" holds
  // neither "." nor "e" and would get ".0" appended.
  if (std::isinf(d)) {
    out << (d > 0 ? ".inf" : "-.inf");
    return;
  }
  // If the formatter gives "2" for 2.0, the text becomes "2.0"; "0.1" or a form with an exponent
  // is left alone.
  std::string text = FormatFloat(d);
  // Keep it a float when read back.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out << text;
}

// Empty containers stay on the key's line, as "[]" and "{}".
void BeginSeq(YAML::Emitter& out, bool empty) {
  // The flow setting holds for the one container that follows, so a filled container keeps the
  // block style with a line per item.
  if (empty) out << YAML::Flow;
  out << YAML::BeginSeq;
}
void BeginMap(YAML::Emitter& out, bool empty) {
  if (empty) out << YAML::Flow;
  out << YAML::BeginMap;
}

// Recurses through lists and maps. The last branch treats whatever was not matched before as a
// map, so a new kind of value has to be tested ahead of it.
void EmitValue(YAML::Emitter& out, const config::Value& v) {
  if (v.is_null()) {
    out << YAML::Null;
  } else if (v.is_bool()) {
    out << v.as_bool();
  } else if (v.is_int()) {
    out << v.as_int();
  } else if (v.is_double()) {
    EmitDouble(out, v.as_double());
  } else if (v.is_string()) {
    EmitText(out, v.as_string());
  } else if (v.is_list()) {
    BeginSeq(out, v.as_list().empty());
    for (const auto& item : v.as_list()) EmitValue(out, item);
    out << YAML::EndSeq;
  } else {
    BeginMap(out, v.as_map().empty());
    for (const auto& [k, item] : v.as_map()) {
      out << YAML::Key;
      // Keys get the same check as texts: a key "true" or "12" is quoted, or it would no longer
      // read back as a string.
      EmitText(out, k);
      out << YAML::Value;
      EmitValue(out, item);
    }
    out << YAML::EndMap;
  }
}

// Declared ahead because EmitRecord and EmitMember call each other: a member may itself be a
// record, or a list or table of records.
template <class Member>
void EmitMember(YAML::Emitter& out, const Member& m);

template <config::SettingsRecord R>
void EmitRecord(YAML::Emitter& out, const R& r) {
  out << YAML::BeginMap;
  config::ForEachField<R>([&](const auto& field) {
    // Leaves only the lambda, so the walk goes on with the next field and the key is not written
    // at all.
    if (field.flags & config::kFieldTerminalOnly) return;
    out << YAML::Key << field.key << YAML::Value;
    EmitMember(out, r.*(field.member));
  });
  out << YAML::EndMap;
}

// Picks the form at compile time from the exact member type. An `int` or `float` member matches
// none of the scalar branches and ends at the assertion.
template <class Member>
void EmitMember(YAML::Emitter& out, const Member& m) {
  if constexpr (std::is_same_v<Member, bool> || std::is_same_v<Member, std::int64_t>) {
    out << m;
  } else if constexpr (std::is_same_v<Member, double>) {
    EmitDouble(out, m);
  } else if constexpr (std::is_same_v<Member, std::string>) {
    EmitText(out, m);
  } else if constexpr (std::is_same_v<Member, std::vector<std::string>>) {
    BeginSeq(out, m.empty());
    for (const auto& s : m) EmitText(out, s);
    out << YAML::EndSeq;
  } else if constexpr (std::is_same_v<Member, config::StringMap>) {
    BeginMap(out, m.empty());
    for (const auto& [k, v] : m) {
      out << YAML::Key;
      EmitText(out, k);
      out << YAML::Value;
      EmitText(out, v);
    }
    out << YAML::EndMap;
  } else if constexpr (std::is_same_v<Member, config::Value::Map>) {
    EmitValue(out, config::Value(m));
  } else if constexpr (config::SettingsRecord<Member>) {
    EmitRecord(out, m);
  } else if constexpr (config::IsRecordList<Member>::value) {
    BeginSeq(out, m.empty());
    for (const auto& r : m) EmitRecord(out, r);
    out << YAML::EndSeq;
  } else if constexpr (config::IsRecordTable<Member>::value) {
    BeginMap(out, m.empty());
    for (const auto& [k, r] : m) {
      out << YAML::Key;
      EmitText(out, k);
      out << YAML::Value;
      EmitRecord(out, r);
    }
    out << YAML::EndMap;
  } else {
    // The condition depends on Member, so it fires only when a type really reaches this branch. A
    // new kind of setting stops the build here until it has a branch.
    static_assert(sizeof(Member) == 0, "a setting of a kind the YAML form does not know");
  }
}

// Runs `fn` on a fresh emitter. yaml-cpp can fail by a bad emitter state or by throwing; both end
// as an "encode YAML" error.
template <class Fn>
Result<std::string> Emit(int indent, Fn&& fn) {
  try {
    YAML::Emitter out;
    out.SetIndent(static_cast<std::size_t>(indent));
    // Without this the emitter would write null as "~".
    out.SetNullFormat(YAML::LowerNull);
    fn(out);
    if (!out.good()) return Fail("encode YAML: " + out.GetLastError());
    std::string text(out.c_str(), out.size());
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return Fail(std::string("encode YAML: ") + e.what());
  }
}

// Creates `dir` and every missing parent with `mode`.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  // A bare name such as "new.yml" has an empty parent path, so there is nothing to create.
  if (dir.empty()) return Ok();
  std::filesystem::path cur;
  // For "conf/a" this tries "conf", then "conf/a". Directories that already exist keep their mode;
  // `mode`, less the umask, applies to new ones only.
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int err = errno;
    struct stat st;
    // stat follows symbolic links, so a link to a directory is accepted as well.
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST left over here means that something other than a directory is in the way, which "Not
    // a directory" describes better than "File exists".
    return Fail(ErrnoFailure("mkdir " + cur.string(), err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

std::string PathOrDefaults(const std::string& path) { return path.empty() ? "(defaults)" : path; }

Status WriteOut(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed before the test, so that a failure in writing buffered text is seen here too.
  out.flush();
  if (!out) return Fail("write output: the output stream failed");
  return Ok();
}

}  // namespace

Result<InspectedConfig> InspectConfig(const cli::Command& cmd) {
  const ConfigSource source = InspectionConfigSource(cmd);
  VESKO_ASSIGN_OR_RETURN(config::Inspection inspection,
                         config::LoadForInspection(source.source, source.explicit_choice, GlobalConfigOverrides(cmd)));
  InspectedConfig out;
  out.cfg = std::move(inspection.config);
  out.path = std::move(inspection.path);
  // Stored, not returned: RunConfigValidate lists the rejected languages before it looks at this.
  // Any caller that goes on to use `cfg` must check `status` itself.
  out.status = out.cfg.Validate();
  return out;
}

Result<std::string> EncodeConfigYAML(const config::Config& cfg, int indent) {
  return Emit(indent, [&](YAML::Emitter& out) { EmitRecord(out, cfg); });
}

Result<std::string> EncodeValueYAML(const config::Value& value, int indent) {
  return Emit(indent, [&](YAML::Emitter& out) { EmitValue(out, value); });
}

std::string CommentedConfig(std::string_view yaml) {
  std::string out(kConfigHeader);
  // Each line grows by two bytes, which an eighth covers when lines average 16 bytes or more;
  // shorter lines only cost a reallocation.
  out.reserve(out.size() + yaml.size() + yaml.size() / 8);
  while (!yaml.empty()) {
    const auto nl = yaml.find('\n');
    out += "# ";
    // Without a newline `nl` is npos and substr takes the whole rest; that last line still gets a
    // newline of its own.
    out += yaml.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    yaml.remove_prefix(nl + 1);
  }
  return out;
}

Status WriteDefaultConfigFile(const std::string& path, std::string_view content) {
  if (Status st = MakeDirs(std::filesystem::path(path).parent_path(), 0700); !st) {
    return FailWrap("create config directory", st.error());
  }
  // O_EXCL makes the existence check and the creation one step, so a file that appears in between
  // is not truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return Fail(Error::Wrap("open " + path, ErrConfigFileExists()));
    return Fail(ErrnoFailure("open " + path, err));
  }
  std::string failures;
  std::string_view rest = content;
  while (!rest.empty()) {
    // A write may take only part of the data; the loop goes on with what is left, and an
    // interrupted call is repeated with the same bytes.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failures = ErrnoFailure("write " + path, errno).text();
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Runs after a failed write too, so the descriptor is released. A write error may surface only
  // on close, hence the check; if both fail, both messages are kept, one per line.
  if (::close(fd) != 0) {
    if (!failures.empty()) failures += '\n';
    failures += ErrnoFailure("close " + path, errno).text();
  }
  if (!failures.empty()) return Fail(failures);
  return Ok();
}

cli::Hook RunConfigCreate() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    cmd.set_usage_off(true);
    // Encodes the built-in defaults and loads no configuration, so a broken file does not get in
    // the way.
    VESKO_ASSIGN_OR_RETURN(std::string yaml, EncodeConfigYAML(config::CreateDefaultConfig(), 4));
    const std::string content = cmd.FlagBool("full") ? yaml : CommentedConfig(yaml);
    if (args.empty()) return WriteOut(cmd.Out(), content);
    const std::string& name = args[0];
    if (Status st = WriteDefaultConfigFile(name, content); !st) {
      // Only this case gets a message of its own. Others keep the whole chain, as in "create
      // config file: create config directory: mkdir plain: ...".
      if (st.error().Is(ErrConfigFileExists())) return Fail("config file " + Quote(name) + " already exists");
      return FailWrap("create config file", st.error());
    }
    return WriteOut(cmd.Out(), kSuccessStyle.RenderFor("\xE2\x9C\x93", STDOUT_FILENO) + " Config file created: " +
                                   kValueStyle.RenderFor(name, STDOUT_FILENO) + "\n");
  };
}

cli::Hook RunConfigPath() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    const ConfigSource source = InspectionConfigSource(cmd);
    // Resolves the name without parsing the file, so the path of a malformed file is still
    // printed.
    VESKO_ASSIGN_OR_RETURN(std::string path, config::ResolvePath(source.source, source.explicit_choice));
    return WriteOut(cmd.Out(), PathOrDefaults(path) + "\n");
  };
}

cli::Hook RunConfigShow() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    VESKO_ASSIGN_OR_RETURN(InspectedConfig inspected, InspectConfig(cmd));
    VESKO_RETURN_IF_ERROR(inspected.status);
    // Redaction comes before encoding, so the YAML text is built from the redacted value alone.
    VESKO_ASSIGN_OR_RETURN(config::Value redacted, inspected.cfg.Redacted());
    VESKO_ASSIGN_OR_RETURN(std::string yaml, EncodeValueYAML(redacted, 2));
    return WriteOut(cmd.Out(), yaml);
  };
}

cli::Hook RunConfigValidate() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    // The command line was understood: what it reports is a fault of the
    // configuration, which the usage text does not help with.
    cmd.set_usage_off(true);
    VESKO_ASSIGN_OR_RETURN(InspectedConfig inspected, InspectConfig(cmd));
    // Every unsupported language is named, not only the first one that the
    // validation stops at.
    const languages::Candidates candidates = languages::NormalizeCandidates(inspected.cfg.indexer.languages);
    // Has to come before the `status` check below, which would otherwise return first and hide the
    // full list.
    if (!candidates.rejected.empty()) {
      std::string list;
      for (const auto& r : candidates.rejected) {
        if (!list.empty()) list += ", ";
        list += r;
      }
      return Fail("unsupported language(s) in indexer.languages: " + list);
    }
    VESKO_RETURN_IF_ERROR(inspected.status);
    // An extra check on top of Validate, made only once that has passed.
    VESKO_RETURN_IF_ERROR(server::diagnostics::Extractors(inspected.cfg));
    return WriteOut(cmd.Out(), "Configuration valid: " + PathOrDefaults(inspected.path) + "\n");
  };
}

cli::Hook RunReload() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    cmd.set_usage_off(true);
    VESKO_ASSIGN_OR_RETURN(InspectedConfig inspected, InspectConfig(cmd));
    // An invalid local configuration ends the command before a request is sent.
    VESKO_RETURN_IF_ERROR(inspected.status);
    std::vector<client::Option> extra;
    // Draining requests may take the server up to 30 seconds.
    if (!cmd.FlagChanged("client-timeout")) extra.push_back(client::WithTimeout(std::chrono::milliseconds(0)));
    const client::Client c = NewClientForConfig(inspected.cfg, cmd, std::move(extra));
    client::Client::ReloadOutcome outcome;
    if (Status st = c.Reload(CancelToken(), &outcome); !st) return FailWrap("reload failed", st.error());
    // The server may read another file than this command (another working
    // directory, --config or VESKO_CONFIG given to one of them only).
    std::string other;
    // `reported` guards both comparisons: without a report there is no file or change to speak of,
    // and the plain message at the end is used.
    if (outcome.reported && outcome.file != inspected.path) {
      other = "; this command read " + PathOrDefaults(inspected.path) + ", which the server does not use";
    }
    // The server reloads in any case (rules, directories and the index are
    // opened again); an unchanged configuration is only said alongside.
    if (outcome.reported && !outcome.changed) {
      return WriteOut(cmd.Out(), "Server, database, and indexer reloaded; the server's configuration (" +
                                     PathOrDefaults(outcome.file) + ") is unchanged" + other + ".\n");
    }
    // `other` is set only from a report, so here the server reported a changed configuration from
    // a different file.
    if (!other.empty()) {
      return WriteOut(cmd.Out(), "Server, database, and indexer reloaded with " + PathOrDefaults(outcome.file) +
                                     other + ".\n");
    }
    // Reached when the server reported nothing, or a change in the same file that this command
    // read.
    return WriteOut(cmd.Out(), "Server, database, and indexer reloaded.\n");
  };
}

}  // namespace vesko::cmd
