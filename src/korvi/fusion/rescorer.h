// The rescorer of a search that asks for score fusion: it widens the request
// to the fusion window before collection (from 0, size = window), takes the
// query boost out of the raw scores (the boost becomes the text component's
// weight instead), fuses the collected hits, and puts the request back.
#ifndef KORVI_FUSION_RESCORER_H_
#define KORVI_FUSION_RESCORER_H_

#include <cstdint>
#include <vector>

#include "korvi/fusion/fusion.h"
#include "korvi/request/search_request.h"

namespace korvi {

class Rescorer {
 public:
  // Works on `request`, which must outlive the rescorer. Not yet prepared.
  explicit Rescorer(SearchRequest& request) : req_(request) {}
  // Restores the request when that has not happened yet, so that every way
  // out of a search leaves the request as the caller gave it.
  ~Rescorer() { RestoreSearchRequest(); }
  Rescorer(const Rescorer&) = delete;
  Rescorer& operator=(const Rescorer&) = delete;

  // Gives the request default fusion parameters when it has none ({60,
  // From + Size}), sets From 0 and Size to the window, and sets a boostable
  // query's boost to 1 (remembering it as the text weight).
  void PrepareSearchRequest();
  // Undoes PrepareSearchRequest; only the first call acts, and only after
  // preparation. Parameters added by preparation stay.
  void RestoreSearchRequest();

  // Merges the vector hits into `hits` and fuses them by the request's
  // score mode ("rrf" or "rsf"); any other mode leaves the hits as they are.
  FusionResult Rescore(search::DocumentMatchList hits, search::DocumentMatchList knn_hits);

  // Folds vector hits into the text hits by ID (see .cc); without vector
  // hits `hits` is returned unchanged.
  search::DocumentMatchList MergeDocs(search::DocumentMatchList hits, search::DocumentMatchList knn_hits) const;

  const std::vector<double>& SavedBoosts() const { return saved_boosts_; }

 private:
  SearchRequest& req_;
  std::int64_t saved_from_ = 0;
  std::int64_t saved_size_ = 0;
  std::vector<double> saved_boosts_;
  bool prepared_ = false;
  bool restored_ = false;
};

}  // namespace korvi

#endif  // KORVI_FUSION_RESCORER_H_
