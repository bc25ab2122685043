// The outside PDF text command: a program that reads the PDF on its standard
// input and writes UTF-8 text to its standard output.
#include <chrono>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "files/extract/handlers.h"
#include "platform/process/process.h"

namespace vesko::files::extract {

namespace {

// The command's standard output, refused once it would pass 32 MiB; the
// refusal stops the command.
struct pdfTextOutput {
  std::string buffer;
  bool exceeded = false;

  Status Write(std::string_view p) {
    if (buffer.size() + p.size() > kContentLimit) {
      exceeded = true;
      return Fail(ErrExternalOutputTooLarge);
    }
    buffer.append(p);
    return Ok();
  }
};

}  // namespace

vesko::Result<std::string> extractExternalPDFText(const CancelToken& cancel, std::string_view bytes,
                                                  const std::string& command,
                                                  const std::vector<std::string>& args, std::int64_t timeout) {
  if (timeout == 0) timeout = 30;
  config::PDFParser settings{command, args, timeout};
  VESKO_RETURN_IF_ERROR(settings.Validate());

  CancelSource run = CancelSource::WithTimeout(cancel, std::chrono::seconds(timeout));
  pdfTextOutput out;
  platform::process::Command cmd{command, args};
  Status st = platform::process::Run(run.token(), cmd, bytes, [&out](std::string_view p) { return out.Write(p); });
  if (out.exceeded) return Fail(ErrExternalOutputTooLarge);
  if (run.token().Done()) return FailWrap("external PDF parser", *run.token().Err());
  if (!st) return FailWrap("external PDF parser", std::move(st).error());
  if (!ValidUTF8(out.buffer)) return Fail("external PDF parser output is not valid UTF-8");
  return std::move(out.buffer);
}

}  // namespace vesko::files::extract
