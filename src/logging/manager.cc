/*
 * Carries finished log lines to standard error or an appended file, and lets the destination
 * change while threads are writing. Prepare builds a complete replacement without taking the lock;
 * Apply then swaps it in under the manager's mutex, which Write holds for a whole line. An active
 * file is referenced both through out_ and through file_, so that it can be closed explicitly and
 * its error returned.
 */
#include "logging/manager.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"

namespace vesko::logging {

Status FdWriter::Write(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take only part of the bytes: if 60 of 100 go out, p moves on by 60 and the loop
    // sends the other 40.
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write log", errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

bool FdWriter::IsColorTerminal() const {
  if (::isatty(fd_) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return std::shared_ptr<LogFile>(new LogFile(fd, path));
}

LogFile::~LogFile() { (void)Close(); }

Status LogFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Fail("write " + path_ + ": file already closed");
  return FdWriter(fd_).Write(bytes);
}

Status LogFile::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  // Cleared before closing, even if that fails, so a second Close or the destructor cannot close a
  // descriptor number that has since been reused.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close " + path_, errno));
  return Ok();
}

Change& Change::operator=(Change&& other) noexcept {
  if (this != &other) {
    (void)Close();
    manager_ = other.manager_;
    out_ = std::move(other.out_);
    file_ = std::move(other.file_);
    level_ = other.level_;
  }
  return *this;
}

Change::~Change() { (void)Close(); }

Status Change::Apply() {
  if (!out_ || manager_ == nullptr) return Fail("logging change already applied or closed");
  std::shared_ptr<LogFile> previous;
  Status closed = Ok();
  {
    std::lock_guard lock(manager_->mu_);
    // Keeps the old file alive while out_ is replaced, so its close error can be returned instead
    // of being lost in the destructor.
    previous = std::move(manager_->file_);
    manager_->out_ = std::move(out_);
    manager_->file_ = std::move(file_);
    SetGlobalLevel(level_);
    out_.reset();
    file_.reset();
    // Closed under the lock: no writer can be inside the old file now.
    if (previous) closed = previous->Close();
  }
  return closed;
}

Status Change::Close() {
  out_.reset();
  std::shared_ptr<LogFile> file = std::move(file_);
  file_.reset();
  if (file) return file->Close();
  return Ok();
}

Manager::Manager(std::shared_ptr<Writer> stderr_writer)
    : stderr_(std::move(stderr_writer)), out_(NewConsoleWriter(stderr_, false)) {}

Manager::~Manager() {
  if (file_) (void)file_->Close();
}

Status Manager::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  return out_->Write(bytes);
}

Result<Change> Manager::Prepare(const LogSettings& settings) {
  std::string_view level_text = settings.level;
  // The aliases match in lower case only: "ERR" reaches ParseLevel unchanged and fails there.
  if (level_text.empty()) {
    level_text = "debug";
  } else if (level_text == "err") {
    level_text = "error";
  } else if (level_text == "warning") {
    level_text = "warn";
  }
  VESKO_ASSIGN_OR_RETURN(const Level level, ParseLevel(level_text));
  const std::string& format = settings.format;
  // Checked before the file is opened, so a bad format creates no file.
  if (!format.empty() && format != "text" && format != "json") return Fail("invalid app.log_format");

  Change change;
  change.manager_ = this;
  change.level_ = level;
  change.out_ = stderr_;
  if (!settings.file.empty()) {
    VESKO_ASSIGN_OR_RETURN(change.file_, LogFile::Open(settings.file));
    change.out_ = change.file_;
  }
  if (format != "json") change.out_ = NewConsoleWriter(change.out_, change.file_ != nullptr);
  return change;
}

Status Manager::Close() {
  std::lock_guard lock(mu_);
  // Writers must be off the file before it is closed, or their next line would fail.
  out_ = NewConsoleWriter(stderr_, false);
  std::shared_ptr<LogFile> previous = std::move(file_);
  file_.reset();
  if (previous) return previous->Close();
  return Ok();
}

Manager& DefaultManager() {
  // Never destroyed: threads may still log while the process exits.
  static Manager* manager = new Manager(std::make_shared<FdWriter>(STDERR_FILENO));
  return *manager;
}

}  // namespace vesko::logging
