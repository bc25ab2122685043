// pdf_text: extracts the text of PDF files the way the file indexer does
// (every page's plain text followed by a form feed) and reports, per file,
// one tab-separated line on standard output:
//
//   file  pages  producer  seconds  error
//
// With --out DIR the text of each file is written to DIR/<index>.txt, the
// index counting the files from 0 in the order given. Used by
// scripts/pdf-compare; not part of the product.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "pdf/failure.h"
#include "pdf/page.h"
#include "pdf/reader.h"

namespace {

std::string Clean(std::string s) {
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

struct Outcome {
  std::int64_t pages = 0;
  std::string producer;
  std::string text;
  std::string error;
};

Outcome Extract(const std::string& path) {
  Outcome o;
  auto f = pdf::FileReaderAt::Open(path);
  if (!f) {
    o.error = f.error().text();
    return o;
  }
  std::int64_t size = (*f)->size();
  try {
    auto r = pdf::Reader::NewReader(*f, size);
    if (!r) {
      o.error = r.error().text();
      return o;
    }
    o.producer = (*r)->Trailer().Key("Info").Key("Producer").Text();
    o.pages = (*r)->NumPage();
    for (std::int64_t i = 1; i <= o.pages; ++i) {
      auto t = (*r)->Page(i).GetPlainText(nullptr);
      if (!t) {
        o.error = "page " + std::to_string(i) + ": " + t.error().text();
        return o;
      }
      o.text += *t;
      o.text += '\f';
    }
  } catch (const pdf::Failure& e) {
    o.error = e.what();
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string outDir;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) {
      outDir = argv[++i];
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: pdf_text [--out DIR] FILE...\n");
    return 2;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto start = std::chrono::steady_clock::now();
    Outcome o = Extract(files[i]);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!outDir.empty()) {
      std::ofstream out(outDir + "/" + std::to_string(i) + ".txt", std::ios::binary);
      out << o.text;
    }
    std::printf("%s\t%lld\t%s\t%.4f\t%s\n", files[i].c_str(), static_cast<long long>(o.pages),
                Clean(o.producer).c_str(), secs, Clean(o.error).c_str());
  }
  return 0;
}
