// The log manager: the one destination of every event line of the process.
//
// A change of level, format or file is first prepared (checked, file opened)
// and only then applied under the manager's lock, so a change that cannot be
// prepared leaves logging as it was, and no line is lost, torn or written to
// a closed file while the destination switches.
#ifndef VESKO_LOGGING_MANAGER_H_
#define VESKO_LOGGING_MANAGER_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/log.h"

namespace vesko::logging {

// A destination of log lines.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view bytes) = 0;
  // True when the destination is a terminal that shows colour.
  virtual bool IsColorTerminal() const { return false; }
};

// Writes to a file descriptor it does not own (standard error).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view bytes) override;
  bool IsColorTerminal() const override;

 private:
  int fd_;
};

// A log file opened by a Change; closed by whoever owns it last.
class LogFile : public Writer {
 public:
  // Opens `path` for appending, creating it with mode 0640.
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path);
  ~LogFile() override;
  Status Write(std::string_view bytes) override;
  // Closes the file; later writes fail. A second Close does nothing.
  Status Close();
  const std::string& path() const { return path_; }

 private:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Turns each event line (one JSON object) into one line of human-readable
// text: time, "| LEVEL  |", caller " >", message, fields. Colour is decided
// once, here: it is used unless `color_off`, NO_COLOR is present in the
// environment (any value), or the destination is not a colour terminal.
std::shared_ptr<Writer> NewConsoleWriter(std::shared_ptr<Writer> destination, bool color_off);
// As NewConsoleWriter, with colour given outright (for tests).
std::shared_ptr<Writer> NewConsoleWriterForTest(std::shared_ptr<Writer> destination, bool color);

// The logging settings of the configuration (`app.log_level`,
// `app.log_format`, `app.log_file`).
struct LogSettings {
  std::string level;
  std::string format;
  std::string file;
};

class Manager;

// One prepared logging configuration, owned by its caller until it is
// applied or closed. Destroying an unapplied change closes its file.
class Change {
 public:
  Change(Change&&) noexcept = default;
  Change& operator=(Change&&) noexcept;
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  ~Change();

  // Switches the manager to this change. The error is that of closing the
  // previous log file; the switch has happened all the same. Fails with
  // "logging change already applied or closed" the second time.
  Status Apply();
  // Discards the change, closing the file it opened. Does nothing after Apply.
  Status Close();

  Level level() const { return level_; }

 private:
  friend class Manager;
  Change() = default;

  Manager* manager_ = nullptr;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<LogFile> file_;
  Level level_ = Level::kInfo;
};

class Manager : public Writer {
 public:
  // A manager writing console text to `stderr_writer`, with colour when it
  // is a colour terminal.
  explicit Manager(std::shared_ptr<Writer> stderr_writer);
  ~Manager() override;

  // Writes one event line to the current destination, whole.
  Status Write(std::string_view bytes) override;

  // Checks the settings and opens the log file, touching nothing of the
  // manager. Errors: "invalid app.log_level", "invalid app.log_format" (the
  // level is checked first), or the file's open error.
  Result<Change> Prepare(const LogSettings& settings);

  // Returns to console text on standard error and closes the log file; the
  // level stays as it is.
  Status Close();

 private:
  friend class Change;

  std::mutex mu_;  // guards out_ and file_
  const std::shared_ptr<Writer> stderr_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<LogFile> file_;
};

// The process's manager, writing to standard error until a change is applied.
Manager& DefaultManager();

}  // namespace vesko::logging

#endif  // VESKO_LOGGING_MANAGER_H_
