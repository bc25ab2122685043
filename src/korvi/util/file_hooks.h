// Hooks through which an embedding program may transform the bytes of the
// engine's metadata files (root file, segment files, index metadata).
//
// Both hooks are unset unless a program sets them before any index is opened;
// this system never sets them, so the writers and readers pass data through.
#ifndef KORVI_UTIL_FILE_HOOKS_H_
#define KORVI_UTIL_FILE_HOOKS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace korvi::util {

using WriterProcessor = std::function<std::string(std::string_view data)>;
using ReaderProcessor = std::function<vesko::Result<std::string>(std::string_view data)>;

struct WriterHookResult {
  std::string id;
  WriterProcessor processor;
};

// Given the path of the file being written: the id to store beside the
// processed data and the processor.
using WriterHookFn = std::function<vesko::Result<WriterHookResult>(std::string_view context)>;
// Given the stored id and the path of the file being read: the processor.
using ReaderHookFn = std::function<vesko::Result<ReaderProcessor>(std::string_view id, std::string_view context)>;

// The process-wide hooks; set once before use, read-only afterwards.
extern WriterHookFn WriterHook;
extern ReaderHookFn ReaderHook;

// The root-file keys whose values (and every value inside buckets of these
// names) pass through the file processors: "d", "i", "stats", "fields".
const std::unordered_set<std::string_view>& ProcessedRootFileEntries();

class FileWriter {
 public:
  FileWriter(std::string id, WriterProcessor processor) : id_(std::move(id)), processor_(std::move(processor)) {}
  const std::string& Id() const { return id_; }
  // The processor's output, or `data` unchanged when there is none.
  std::string Process(std::string_view data) const;

 private:
  std::string id_;
  WriterProcessor processor_;
};

class FileReader {
 public:
  FileReader(std::string id, ReaderProcessor processor) : id_(std::move(id)), processor_(std::move(processor)) {}
  const std::string& Id() const { return id_; }
  // The processor's result, or `data` unchanged when there is none.
  vesko::Result<std::string> Process(std::string_view data) const;

 private:
  std::string id_;
  ReaderProcessor processor_;
};

// A writer with an empty id and no processor, or the hook's id and processor
// when WriterHook is set (its error is returned instead).
vesko::Result<std::unique_ptr<FileWriter>> NewFileWriter(std::string_view context);
// A reader for data stored with `id`. With ReaderHook set, its processor (or
// error); without it, an empty id passes data through and any other id fails
// with "reader callback id %s provided but no ReaderHook is set".
vesko::Result<std::unique_ptr<FileReader>> NewFileReader(std::string_view id, std::string_view context);

}  // namespace korvi::util

#endif  // KORVI_UTIL_FILE_HOOKS_H_
