/*
 * Builds the writers and readers that metadata bytes pass through, asking the process-wide hooks
 * for a processor once, at creation. An object without a processor copies its input, so callers
 * use the same calls with or without hooks. The writer's id links the two sides, since the reader
 * hook receives it to choose the matching processor.
 */
#include "korvi/util/file_hooks.h"

#include <fmt/format.h>

namespace korvi::util {

WriterHookFn WriterHook;
ReaderHookFn ReaderHook;

const std::unordered_set<std::string_view>& ProcessedRootFileEntries() {
  // Built on first call and then shared; the views stay valid because they point at string
  // literals.
  static const std::unordered_set<std::string_view> entries{"d", "i", "stats", "fields"};
  return entries;
}

std::string FileWriter::Process(std::string_view data) const {
  if (!processor_) return std::string(data);
  return processor_(data);
}

vesko::Result<std::string> FileReader::Process(std::string_view data) const {
  if (!processor_) return std::string(data);
  return processor_(data);
}

vesko::Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string_view context) {
  if (!WriterHook) return std::make_unique<FileWriter>(std::string(), nullptr);
  VESKO_ASSIGN_OR_RETURN(auto hooked, WriterHook(context));
  return std::make_unique<FileWriter>(std::move(hooked.id), std::move(hooked.processor));
}

vesko::Result<std::unique_ptr<FileReader>> NewFileReader(std::string_view id, std::string_view context) {
  // A set hook is asked even when the id is empty, so it must cope with data stored without one.
  if (ReaderHook) {
    VESKO_ASSIGN_OR_RETURN(auto processor, ReaderHook(id, context));
    return std::make_unique<FileReader>(std::string(id), std::move(processor));
  }
  // An id means the data went through a processor; passing it through would return bytes still in
  // their processed form.
  if (!id.empty()) {
    return vesko::Fail(fmt::format("reader callback id {} provided but no ReaderHook is set", id));
  }
  return std::make_unique<FileReader>(std::string(), nullptr);
}

}  // namespace korvi::util
