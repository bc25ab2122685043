/*
 * Turns a table of byte ranges built into the program into a list of files, made once on first
 * use, then groups that list by language code and hands each group to the model registry.
 */
#include "lexota/models/embedded.h"

#include <map>
#include <mutex>
#include <string>

#include "lexota/model.h"

namespace lexota {

namespace {

struct EmbeddedFile {
  const char* code;
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};

#include "embedded_models_table.inc"

}  // namespace

const std::vector<EmbeddedModelFile>& EmbeddedModelFiles() {
  static const std::vector<EmbeddedModelFile> files = [] {
    std::vector<EmbeddedModelFile> out;
    // A null code ends the table, so no real row may have one.
    for (const EmbeddedFile* f = kEmbeddedFiles; f->code != nullptr; ++f) {
      out.push_back({f->code, f->name,
                     vesko::Bytes(reinterpret_cast<const std::byte*>(f->begin), static_cast<std::size_t>(f->end - f->begin))});
    }
    return out;
  }();
  return files;
}

void RegisterEmbeddedModels() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::map<std::string, ModelFileSet> sets;
    // Indexing creates a code's set at its first file.
    for (const auto& f : EmbeddedModelFiles()) sets[std::string(f.code)].AddFile(std::string(f.name), f.contents);
    for (auto& [code, files] : sets) Register(code, std::move(files));
  });
}

}  // namespace lexota
