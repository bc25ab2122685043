// Xapian: the term generator with the English stemmer (its default stemming
// strategy: unstemmed terms with positions plus prefixed stemmed terms),
// title under its own prefix, url as a boolean term, url and title as the
// document data. Term and AND queries use the stemmed terms, phrases the
// unstemmed ones with positions, as Xapian's own query parser does.
#include <xapian.h>

#include <fmt/format.h>

#include "engine.h"

namespace engine_bench {
namespace {

namespace fs = std::filesystem;

// Expects Create, then Add for each page, then Commit, then Search, since Commit builds the
// Enquire object that Search uses.
class XapianEngine final : public Engine {
 public:
  ~XapianEngine() override { Close(); }

  std::string Name() const override { return "xapian"; }
  std::vector<std::string> ExtraSearchModes() const override { return {"xapian-est"}; }
  // Mode 0 counts exactly and any other number takes estimates. Only a flag changes, so both modes
  // search the same index.
  vesko::Status UseSearchMode(std::size_t mode) override {
    exact_ = mode == 0;
    return vesko::Ok();
  }

  vesko::Status Create(const fs::path& dir) override {
    dir_ = dir;
    try {
      db_ = std::make_unique<Xapian::WritableDatabase>(dir.string(), Xapian::DB_CREATE_OR_OVERWRITE);
      tg_.set_stemmer(stemmer_);
      // Search depends on this strategy: it decides that stemmed terms carry a "Z" and that only
      // unstemmed ones have positions.
      tg_.set_stemming_strategy(Xapian::TermGenerator::STEM_SOME);
    } catch (const Xapian::Error& e) {
      return vesko::Fail(fmt::format("xapian: {}", e.get_description()));
    }
    return vesko::Ok();
  }

  vesko::Status Add(const Page& page, std::size_t) override {
    try {
      Xapian::Document doc;
      tg_.set_document(doc);
      tg_.index_text(page.title, 1, "S");
      // Title and body share one position counter; the gap keeps the last title word and the first
      // body word from counting as neighbours.
      tg_.increase_termpos();
      tg_.index_text(page.text);
      std::string url_term = "U";
      // Xapian refuses overlong terms (the limit is about 245 bytes), so the url is cut to keep
      // this one within 201. The full url still goes into the document data.
      url_term.append(page.url, 0, 200);
      doc.add_boolean_term(url_term);
      // The serialised form sorts bytewise in numeric order, as value slots are compared as
      // strings.
      doc.add_value(0, Xapian::sortable_serialise(static_cast<double>(page.updated)));
      doc.set_data(page.url + "\n" + page.title);
      db_->add_document(doc);
    } catch (const Xapian::Error& e) {
      return vesko::Fail(fmt::format("xapian: {}", e.get_description()));
    }
    return vesko::Ok();
  }

  vesko::Status Commit() override {
    try {
      db_->commit();
      // Search passes this count as the number of matches to check, so pages added later need
      // another Commit before totals are exact again.
      doc_count_ = db_->get_doccount();
      enquire_ = std::make_unique<Xapian::Enquire>(*db_);
    } catch (const Xapian::Error& e) {
      return vesko::Fail(fmt::format("xapian: {}", e.get_description()));
    }
    return vesko::Ok();
  }

  std::uint64_t DiskBytes() const override { return DirectoryBytes(dir_); }

  vesko::Result<QueryResult> Search(const Query& query) override {
    try {
      std::vector<std::string> terms;
      terms.reserve(query.words.size());
      const bool phrase = query.cls == QueryClass::kPhrase2;
      for (const auto& w : query.words) {
        if (phrase) {
          terms.push_back(w);
        } else {
          std::string t = "Z";
          // "running" becomes "Zrun". The title's "S" prefix is absent, so a word found only in a
          // title does not match.
          t.append(stemmer_(w));
          terms.push_back(std::move(t));
        }
      }
      // The phrase window equals the number of words, so two words must be adjacent and in order.
      Xapian::Query q = terms.size() == 1 ? Xapian::Query(terms[0])
                        : phrase ? Xapian::Query(Xapian::Query::OP_PHRASE, terms.begin(), terms.end(), terms.size())
                                 : Xapian::Query(Xapian::Query::OP_AND, terms.begin(), terms.end());
      enquire_->set_query(q);
      // Exact totals only when every match is checked.
      Xapian::MSet mset = enquire_->get_mset(0, 10, exact_ ? doc_count_ : 0);
      // The first number is the total for the whole index, the second the hits actually returned,
      // at most 10.
      return QueryResult{mset.get_matches_estimated(), mset.size()};
    } catch (const Xapian::Error& e) {
      return vesko::Fail(fmt::format("xapian: {}", e.get_description()));
    }
  }

  // Can be called repeatedly, and the destructor relies on that. The Enquire object goes first
  // because it refers to the database; errors from close() are swallowed, as one escaping the
  // destructor would end the program.
  void Close() override {
    enquire_.reset();
    if (db_) {
      try {
        db_->close();
      } catch (const Xapian::Error&) {
      }
      db_.reset();
    }
  }

  std::string Note() const override {
    return "xapian: STEM_SOME, data = url + title; get_mset(0, 10, doccount) for exact totals; "
           "xapian-est: the same index with get_mset(0, 10), estimated totals";
  }

 private:
  bool exact_ = true;
  fs::path dir_;
  Xapian::Stem stemmer_{"english"};
  Xapian::TermGenerator tg_;
  std::unique_ptr<Xapian::WritableDatabase> db_;
  std::unique_ptr<Xapian::Enquire> enquire_;
  Xapian::doccount doc_count_ = 0;
};

}  // namespace

std::unique_ptr<Engine> NewXapianEngine() { return std::make_unique<XapianEngine>(); }

}  // namespace engine_bench
