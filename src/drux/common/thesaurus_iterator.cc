#include "drux/common/thesaurus_iterator.h"

#include <optional>
#include <string_view>

namespace drux::common {
namespace {

// Walks a segment automaton as a transducer automaton.
class ThesaurusAutomatonAdapter final : public tormel::Automaton {
 public:
  explicit ThesaurusAutomatonAdapter(const segment::Automaton* a) : a_(a) {}
  std::int64_t Start() const override { return a_->Start(); }
  bool IsMatch(std::int64_t s) const override { return a_->IsMatch(static_cast<int>(s)); }
  bool CanMatch(std::int64_t s) const override { return a_->CanMatch(static_cast<int>(s)); }
  bool WillAlwaysMatch(std::int64_t s) const override { return a_->WillAlwaysMatch(static_cast<int>(s)); }
  std::int64_t Accept(std::int64_t s, std::uint8_t b) const override { return a_->Accept(static_cast<int>(s), b); }

 private:
  const segment::Automaton* a_;
};

class ThesaurusIterator final : public segment::ThesaurusIterator {
 public:
  ThesaurusIterator(const tormel::FST* fst, const segment::Automaton* automaton, const std::string* start,
                    const std::string* end)
      : adapter_(automaton) {
    if (fst == nullptr) return;
    const tormel::Automaton* aut = &tormel::internal::kAlwaysMatch;
    if (automaton != nullptr) {
      aut = dynamic_cast<const tormel::Automaton*>(automaton);
      if (aut == nullptr) aut = &adapter_;
    }
    std::optional<std::string_view> e;
    if (end != nullptr) e = *end;
    itr_.emplace();
    auto st = itr_->Reset(fst, start != nullptr ? std::string_view(*start) : std::string_view(), e, aut);
    if (!st) {
      if (!st.error().Is(tormel::ErrIteratorDone)) err_ = st.error();
      itr_.reset();
    }
  }

  vesko::Result<const korvi::ThesaurusEntry*> Next() override {
    if (err_) return vesko::Fail(*err_);
    if (!itr_ || done_) return nullptr;
    entry_.Term.assign(itr_->Current().first);
    if (auto st = itr_->Next(); !st) {
      if (st.error().Is(tormel::ErrIteratorDone)) {
        done_ = true;
      } else {
        err_ = st.error();
      }
    }
    return &entry_;
  }

 private:
  ThesaurusAutomatonAdapter adapter_;
  std::optional<tormel::FSTIterator<tormel::Automaton>> itr_;
  std::optional<vesko::Error> err_;
  bool done_ = false;
  korvi::ThesaurusEntry entry_;
};

}  // namespace

std::unique_ptr<segment::ThesaurusIterator> NewThesaurusIterator(const tormel::FST* fst,
                                                                 const segment::Automaton* automaton,
                                                                 const std::string* start, const std::string* end) {
  return std::make_unique<ThesaurusIterator>(fst, automaton, start, end);
}

}  // namespace drux::common
