// Org notes, rendered by the Org renderer with every read of another file
// refused: extraction sees only the bytes it was given.
#include <memory>
#include <string>
#include <utility>

#include "files/extract/handlers.h"
#include "platform/org/org.h"
#include "platform/sanitizer/sanitizer.h"
#include "base/ascii.h"

namespace vesko::files::extract {

namespace {

class orgFileType final : public fileTypeHandler {
 public:
  bool Match(std::string_view path) const override { return hasExtension(path, {".org"}); }
  Status Prepare(const CancelToken&, Result& result, std::string_view bytes) const override {
    if (IsBlankASCII(bytes)) return Fail("org file empty");
    // Set by the callback through a reference, so the flag must outlive the render call.
    bool referenced = false;
    const platform::org::ReadFileFunc refuse = [&referenced](std::string_view) -> vesko::Result<std::string> {
      referenced = true;
      return Fail(ErrReferencedFiles);
    };
    auto doc = platform::org::Render(bytes, refuse);
    // Tested before the document, so a refused read fails extraction even if the renderer carries
    // on without the file and returns a result. It also gives the same error whichever way the
    // renderer reports the refusal.
    if (referenced) return FailWrap("rendering org", ErrReferencedFiles);
    if (!doc) return FailWrap("rendering org", std::move(doc).error());
    result.HTML = std::move(doc->html);
    // The plain text is made from the HTML just stored, so this has to follow the move above; what
    // the renderer leaves out of the HTML is missing from the text too.
    result.Text = platform::sanitizer::SanitizeText(result.HTML);
    result.Title = std::move(doc->title);
    result.Format = "org";
    return Ok();
  }
};

}  // namespace

std::unique_ptr<fileTypeHandler> newOrgFileType() { return std::make_unique<orgFileType>(); }

}  // namespace vesko::files::extract
