// Lucene++: standard tokenizer, standard and lower-case filters, the English
// stop set and the Porter stemmer, in an FSDirectory with the default writer
// settings; title and url stored, text indexed only. Queries are a term, a
// boolean query of required terms or a phrase, top 10 with totalHits.
#include <lucene++/LuceneHeaders.h>
#include <lucene++/LowerCaseFilter.h>
#include <lucene++/NumericField.h>
#include <lucene++/PorterStemFilter.h>
#include <lucene++/StandardFilter.h>
#include <lucene++/StandardTokenizer.h>
#include <lucene++/StopAnalyzer.h>
#include <lucene++/StopFilter.h>
#include <lucene++/StringReader.h>
#include <lucene++/StringUtils.h>
#include <lucene++/TermAttribute.h>

#include <fmt/format.h>

#include "engine.h"

namespace engine_bench {
namespace {

namespace fs = std::filesystem;
namespace lc = Lucene;

// Indexes and searches the corpus with Lucene++, using one analyzer chain on both sides so that
// query words are reduced to the same terms as the page text. Pages go through an index writer
// into a directory on disk; Commit closes the writer and opens a read-only searcher over the same
// directory, and only then can Search run. The library reports errors by throwing, so each step
// that calls it catches the exception and returns a vesko error, except Close, which drops it.
class EnglishAnalyzer : public lc::Analyzer {
 public:
  // The field name is ignored: all analyzed fields share this chain. The order matters, because
  // the stop set and the Porter stemmer both expect lower-case input, and stop words are matched
  // before stemming can alter them. "The Running" loses its first word and leaves the term "run".
  lc::TokenStreamPtr tokenStream(const lc::String&, const lc::ReaderPtr& reader) override {
    lc::TokenStreamPtr s = lc::newLucene<lc::StandardTokenizer>(lc::LuceneVersion::LUCENE_30, reader);
    s = lc::newLucene<lc::StandardFilter>(s);
    s = lc::newLucene<lc::LowerCaseFilter>(s);
    s = lc::newLucene<lc::StopFilter>(true, s, lc::StopAnalyzer::ENGLISH_STOP_WORDS_SET());
    return lc::newLucene<lc::PorterStemFilter>(s);
  }
};

std::string Describe(const lc::LuceneException& e) { return lc::StringUtils::toUTF8(e.getError()); }

class LuceneEngine final : public Engine {
 public:
  ~LuceneEngine() override { Close(); }

  std::string Name() const override { return "lucene++"; }

  vesko::Status Create(const fs::path& dir) override {
    dir_ = dir;
    try {
      analyzer_ = lc::newLucene<EnglishAnalyzer>();
      directory_ = lc::FSDirectory::open(lc::StringUtils::toUnicode(dir.string()));
      // The true argument creates a new index instead of appending to one. The unlimited field
      // length matters for long pages: under a limit, words beyond it would be dropped and could
      // not be found.
      writer_ = lc::newLucene<lc::IndexWriter>(directory_, analyzer_, true, lc::IndexWriter::MaxFieldLengthUNLIMITED);
    } catch (const lc::LuceneException& e) {
      return vesko::Fail("lucene++: " + Describe(e));
    }
    return vesko::Ok();
  }

  vesko::Status Add(const Page& page, std::size_t) override {
    try {
      lc::DocumentPtr doc = lc::newLucene<lc::Document>();
      // The url is indexed whole, as a single term, and without norms because length scoring has
      // no use for it.
      doc->add(lc::newLucene<lc::Field>(L"url", lc::StringUtils::toUnicode(page.url), lc::Field::STORE_YES,
                                        lc::Field::INDEX_NOT_ANALYZED_NO_NORMS));
      doc->add(lc::newLucene<lc::Field>(L"title", lc::StringUtils::toUnicode(page.title), lc::Field::STORE_YES,
                                        lc::Field::INDEX_ANALYZED));
      doc->add(lc::newLucene<lc::Field>(L"text", lc::StringUtils::toUnicode(page.text), lc::Field::STORE_NO,
                                        lc::Field::INDEX_ANALYZED));
      lc::NumericFieldPtr updated = lc::newLucene<lc::NumericField>(L"updated", lc::Field::STORE_YES, true);
      updated->setLongValue(page.updated);
      doc->add(updated);
      writer_->addDocument(doc);
    } catch (const lc::LuceneException& e) {
      return vesko::Fail("lucene++: " + Describe(e));
    }
    return vesko::Ok();
  }

  vesko::Status Commit() override {
    try {
      writer_->commit();
      // Closing waits for running merges and releases the write lock, so the size measured
      // afterwards is that of a settled index. The reset keeps Close from closing the writer
      // twice.
      writer_->close();
      writer_.reset();
      // A searcher sees the index as it was when opened, so it has to be opened after the commit.
      searcher_ = lc::newLucene<lc::IndexSearcher>(directory_, true);
    } catch (const lc::LuceneException& e) {
      return vesko::Fail("lucene++: " + Describe(e));
    }
    return vesko::Ok();
  }

  std::uint64_t DiskBytes() const override { return DirectoryBytes(dir_); }

  vesko::Result<QueryResult> Search(const Query& query) override {
    try {
      std::vector<lc::String> terms;
      for (const auto& w : query.words) {
        lc::TokenStreamPtr ts =
            analyzer_->tokenStream(L"text", lc::newLucene<lc::StringReader>(lc::StringUtils::toUnicode(w)));
        // The stream refills this one attribute object on each incrementToken, so the loop has to
        // copy the term out before moving on.
        lc::TermAttributePtr term = ts->addAttribute<lc::TermAttribute>();
        ts->reset();
        while (ts->incrementToken()) terms.push_back(term->term());
        ts->end();
        ts->close();
      }
      // Reached when each query word is a stop word; the answer is then zero hits, not an error.
      if (terms.empty()) return QueryResult{};
      lc::QueryPtr q;
      // Chosen by the terms left after analysis, not by the words given: a two-word phrase with
      // one stop word has a single term and runs as a plain term query.
      if (terms.size() == 1) {
        q = lc::newLucene<lc::TermQuery>(lc::newLucene<lc::Term>(L"text", terms[0]));
      } else if (query.cls == QueryClass::kPhrase2) {
        lc::PhraseQueryPtr pq = lc::newLucene<lc::PhraseQuery>();
        for (const auto& t : terms) pq->add(lc::newLucene<lc::Term>(L"text", t));
        q = pq;
      } else {
        lc::BooleanQueryPtr bq = lc::newLucene<lc::BooleanQuery>();
        for (const auto& t : terms) {
          bq->add(lc::newLucene<lc::TermQuery>(lc::newLucene<lc::Term>(L"text", t)), lc::BooleanClause::MUST);
        }
        q = bq;
      }
      // The 10 limits only the hits returned. With 250 matching pages totalHits is 250 and
      // scoreDocs holds 10 entries.
      lc::TopDocsPtr top = searcher_->search(q, 10);
      return QueryResult{static_cast<std::uint64_t>(top->totalHits), static_cast<std::size_t>(top->scoreDocs.size())};
    } catch (const lc::LuceneException& e) {
      return vesko::Fail("lucene++: " + Describe(e));
    }
  }

  // The destructor calls this too, and an exception leaving a destructor would end the process, so
  // errors stop here. The directory closes last because the searcher and writer work through it.
  // The resets run even after an exception, and a second call finds null pointers and does
  // nothing.
  void Close() override {
    try {
      if (searcher_) searcher_->close();
      if (writer_) writer_->close();
      if (directory_) directory_->close();
    } catch (const lc::LuceneException&) {
    }
    searcher_.reset();
    writer_.reset();
    directory_.reset();
  }

  std::string Note() const override {
    return "lucene++: StandardTokenizer + lower case + English stop set + Porter stemmer; url and title stored";
  }

 private:
  fs::path dir_;
  lc::AnalyzerPtr analyzer_;
  lc::DirectoryPtr directory_;
  lc::IndexWriterPtr writer_;
  lc::IndexSearcherPtr searcher_;
};

}  // namespace

std::unique_ptr<Engine> NewLuceneEngine() { return std::make_unique<LuceneEngine>(); }

}  // namespace engine_bench
