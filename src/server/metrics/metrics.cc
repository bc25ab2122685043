/*
 * Renders counters, histograms and gauges in the Prometheus text or OpenMetrics format and answers
 * scrapes with the result. A scrape enters at Handle, which refreshes the two gauges from the
 * source, then lets Expose pick the format and Gather write the process values and the registered
 * entries in order of registration. Counter families and histograms have a mutex of their own,
 * gauge values are atomic, and a refresh runs under size_mu_ because the size tracker keeps state
 * between scrapes. dirSize measures a tree in full through Walk, independently of that tracker.
 */
#include "server/metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/file.h"
#include "logging/log.h"

namespace vesko::server::metrics {
namespace {

constexpr std::string_view kNamespace = "marvik_";

std::string Number(double v) {
  // NaN and the infinities are caught first because fmt would write them as "nan" and "inf", not
  // in the spelling of the exposition formats.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  // Whole numbers below 1e15 are written with neither fraction nor exponent, so 120.0 becomes
  // "120"; 0.25 goes on to the next line and stays "0.25".
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);
}

// A quote or newline would end the quoted label value early and a backslash would start an escape,
// so these three are escaped: a"b becomes a\"b.
std::string EscapeLabel(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void Header(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Process statistics from /proc/self; missing values are left out.
void AppendProcess(std::string& out, Format format) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or a ')', so splitting
  // starts after the last ')'. An unreadable file gives an empty string, no match, and none of the
  // values below.
  const auto close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // Fields after the command name start at field 3 (state).
    if (f.size() > 21) {
      // f[0] is field 3, so f[n] is field n + 3: utime and stime are fields 14 and 15, the start
      // time 22, vsize 23 and rss 24. The size check above covers f[21], the highest index used.
      const double utime = std::stod(f[11]), stime = std::stod(f[12]);
      const double start_ticks = std::stod(f[19]);
      const double vsize = std::stod(f[20]), rss = std::stod(f[21]);
      // Only the family name in the header loses "_total" under OpenMetrics; the sample line keeps
      // it in both formats.
      const std::string cpu = format == Format::kOpenMetrics ? "process_cpu_seconds" : "process_cpu_seconds_total";
      Header(out, cpu, "Total user and system CPU time spent in seconds.", "counter");
      // The times are in clock ticks: 250 ticks at 100 per second give 2.5 seconds.
      out += fmt::format("process_cpu_seconds_total {}\n", Number((utime + stime) / static_cast<double>(ticks)));
      Header(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
      out += fmt::format("process_virtual_memory_bytes {}\n", Number(vsize));
      Header(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
      // rss is counted in pages, unlike vsize, which is already in bytes.
      out += fmt::format("process_resident_memory_bytes {}\n", Number(rss * static_cast<double>(page)));
      std::ifstream uptime_file("/proc/stat");
      std::string line;
      // Stays 0 when no btime line is found, and the start time is then left out.
      double btime = 0;
      while (std::getline(uptime_file, line)) {
        if (line.starts_with("btime ")) btime = std::stod(line.substr(6));
      }
      if (btime > 0) {
        Header(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
        // The start time counts ticks since boot, and btime is the boot time in epoch seconds, so
        // their sum is an epoch time.
        out += fmt::format("process_start_time_seconds {}\n", Number(btime + start_ticks / static_cast<double>(ticks)));
      }
    }
  }
  std::error_code ec;
  std::size_t fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++fds;
  }
  // An error part way through the listing also leaves ec set, so a partial count is not shown.
  if (!ec) {
    Header(out, "process_open_fds", "Number of open file descriptors.", "gauge");
    out += fmt::format("process_open_fds {}\n", fds);
  }
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    Header(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge");
    out += fmt::format("process_max_fds {}\n",
                       rl.rlim_cur == RLIM_INFINITY ? std::string("+Inf") : std::to_string(rl.rlim_cur));
  }
}

// Adds to `total` while it descends, so after an error `total` holds a partial sum. Every level
// keeps its directory open while its children are walked, so a deep tree uses one descriptor per
// level. Errors leave the loop by break, not return, so that closedir still runs.
Status Walk(const std::string& path, std::uint64_t& total) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return Fail(ErrnoError("open " + path, errno));
  Status result = Ok();
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared on every round because the calls made for the previous entry may have set it.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) result = Fail(ErrnoError("read " + path, errno));
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string child = path + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links: a link counts with its own size, and a link to a directory is
    // not entered, so links cannot lead the walk in a circle.
    if (::lstat(child.c_str(), &st) != 0) {
      result = Fail(ErrnoError("lstat " + child, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      result = Walk(child, total);
      if (!result) break;
    } else {
      total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(dir);
  return result;
}

}  // namespace

CounterFamily::CounterFamily(std::string name, std::string help, std::string label)
    : name_(std::move(name)), help_(std::move(help)), label_(std::move(label)) {}

void CounterFamily::Inc(std::string_view label_value, double by) {
  std::lock_guard lock(mu_);
  // The map's transparent comparison looks up the string_view directly; a string is built only for
  // a label value not seen before.
  auto it = values_.find(label_value);
  if (it == values_.end()) it = values_.emplace(std::string(label_value), 0.0).first;
  it->second += by;
}

double CounterFamily::Value(std::string_view label_value) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(label_value);
  // An unknown label value reads as 0 without being added, so asking for it puts no new line into
  // a scrape.
  return it == values_.end() ? 0 : it->second;
}

Histogram::Histogram(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

void Histogram::Observe(double value) {
  // Count and sum change under one lock, so that Gather cannot show one without the other.
  std::lock_guard lock(mu_);
  ++count_;
  sum_ += value;
}

std::uint64_t Histogram::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double Histogram::Sum() const {
  std::lock_guard lock(mu_);
  return sum_;
}

Gauge::Gauge(std::string name, std::string help) : name_(std::move(name)), help_(std::move(help)) {}

// Entries are plain pointers, so the registered metrics must outlive the registry's use. Each
// Register overload sets exactly one of the three, which is why the last branch can take the gauge
// without a check.
std::string Registry::Gather(Format format) const {
  std::string out;
  if (process_) AppendProcess(out, format);
  for (const Entry& e : entries_) {
    if (e.counter != nullptr) {
      const CounterFamily& c = *e.counter;
      // OpenMetrics names the family without its "_total" suffix.
      std::string family = c.name_;
      // Six is the length of "_total": marvik_queries_total becomes marvik_queries in the header,
      // while the sample lines below keep the full name.
      if (format == Format::kOpenMetrics && family.ends_with("_total")) family.resize(family.size() - 6);
      Header(out, family, c.help_, "counter");
      std::lock_guard lock(c.mu_);
      for (const auto& [value, n] : c.values_) {
        // Doubled braces are literal ones in fmt, giving marvik_queries_total{result="hit"} 1. A
        // family without values shows only its header.
        out += fmt::format("{}{{{}=\"{}\"}} {}\n", c.name_, c.label_, EscapeLabel(value), Number(n));
      }
    } else if (e.histogram != nullptr) {
      const Histogram& h = *e.histogram;
      Header(out, h.name_, h.help_, "histogram");
      // The fields are read directly because Count() and Sum() would lock the same mutex again.
      std::lock_guard lock(h.mu_);
      // The +Inf bucket takes in every observation, so it equals the count.
      out += fmt::format("{}_bucket{{le=\"+Inf\"}} {}\n", h.name_, h.count_);
      out += fmt::format("{}_sum {}\n", h.name_, Number(h.sum_));
      out += fmt::format("{}_count {}\n", h.name_, h.count_);
    } else {
      const Gauge& g = *e.gauge;
      Header(out, g.name_, g.help_, "gauge");
      out += fmt::format("{} {}\n", g.name_, Number(g.Get()));
    }
  }
  // OpenMetrics requires this closing line; a body without it counts as cut short.
  if (format == Format::kOpenMetrics) out += "# EOF\n";
  return out;
}

Exposition Expose(const Registry& registry, std::string_view accept) {
  // A substring test, so order and weights in the header play no part; an empty header gets the
  // text format.
  if (accept.find("application/openmetrics-text") != std::string_view::npos) {
    return {"application/openmetrics-text; version=1.0.0; charset=utf-8", registry.Gather(Format::kOpenMetrics)};
  }
  return {"text/plain; version=0.0.4; charset=utf-8", registry.Gather(Format::kText)};
}

Result<std::uint64_t> dirSize(const std::string& dir) {
  std::uint64_t total = 0;
  VESKO_RETURN_IF_ERROR(Walk(dir, total));
  return total;
}

Metrics::Metrics(const CancelToken& parent, GaugeSource* source)
    : QueriesTotal(std::string(kNamespace) + "queries_total", "Total number of search queries executed.", "result"),
      SearchDuration(std::string(kNamespace) + "search_duration_seconds",
                     "Histogram of search query latency in seconds."),
      DocumentsIndexedTotal(std::string(kNamespace) + "documents_indexed_total", "Total number of documents indexed.",
                            "type"),
      IndexingDuration(std::string(kNamespace) + "indexing_duration_seconds",
                       "Histogram of single-document indexing latency in seconds."),
      DatastoreSizeBytes(std::string(kNamespace) + "datastore_size_bytes", "Total size of the data directory in bytes."),
      IndexDocumentCount(std::string(kNamespace) + "index_document_count",
                         "Number of documents currently in the search index."),
      gauge_source_(source),
      cancel_(parent) {
  // The registry keeps the addresses of the members registered below. They stay valid because a
  // Metrics cannot be copied and New places it on the heap.
  registry_.RegisterProcessCollector();
  registry_.Register(&QueriesTotal);
  registry_.Register(&SearchDuration);
  registry_.Register(&DocumentsIndexedTotal);
  registry_.Register(&IndexingDuration);
  registry_.Register(&DatastoreSizeBytes);
  registry_.Register(&IndexDocumentCount);
}

std::unique_ptr<Metrics> Metrics::New(const CancelToken& parent, GaugeSource* source) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Metrics> m(new Metrics(parent, source));
  // The first refresh runs before the set is handed out, so the gauges
  // hold the indexer's values at once.
  m->refreshGauges();
  return m;
}

Metrics::~Metrics() { Stop(); }

Exposition Metrics::Handle(std::string_view accept) {
  // Refreshed when asked for rather than on a timer: an idle server with
  // nobody scraping does no work for its gauges, and a scrape sees the
  // values of that moment. The size is kept up to date by change watches,
  // so a scrape of an unchanged data directory lists nothing.
  refreshGauges();
  return Expose(registry_, accept);
}

void Metrics::refreshGauges() {
  if (gauge_source_ == nullptr) return;
  std::lock_guard lock(size_mu_);
  // Checked under size_mu_, the mutex Stop takes to set stopped_, so no refresh touches the source
  // once Stop has returned.
  if (stopped_ || cancel_.token().Done()) return;
  // Set before the size is attempted, so a failed size still leaves a current document count.
  IndexDocumentCount.Set(static_cast<double>(gauge_source_->Total()));
  const std::string dir = gauge_source_->DataDir();
  if (dir.empty()) return;
  // A tracker's saved state belongs to one root, so a changed data directory gets a new tracker
  // and a full first walk.
  if (!size_ || size_->root() != dir) size_ = std::make_unique<DirSizeTracker>(dir);
  auto size = size_->Size();
  if (!size) {
    logging::Debug().Err(size.error()).Msg("metrics: failed to compute datastore size");
    // The gauge keeps its last good value instead of dropping to 0.
    return;
  }
  DatastoreSizeBytes.Set(static_cast<double>(*size));
}

void Metrics::Stop() {
  // Cancelling before taking the lock makes a refresh still waiting for size_mu_ return at once;
  // taking the lock then waits for one already running. A second call repeats these steps without
  // effect.
  cancel_.Cancel();
  std::lock_guard lock(size_mu_);
  stopped_ = true;
  size_.reset();
}

}  // namespace vesko::server::metrics
