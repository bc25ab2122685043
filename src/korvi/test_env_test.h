// Test support: registers the engine's components once per test program and
// builds the mappings, documents and indexes the tests share.
#ifndef KORVI_TEST_ENV_TEST_H_
#define KORVI_TEST_ENV_TEST_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvi/analysis/datetime/datetime.h"
#include "korvi/analysis/lang/all/catalogue.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index_impl.h"
#include "korvi/mapping/mapping.h"
#include "korvi/mapping/value.h"
#include "korvi/search/highlight/highlighter/html/html.h"

namespace korvi::testenv {

// The work sits in the initializer of a function-local static, so it runs on the first call, later
// calls return at once, and concurrent first calls wait for it. The language registration is
// checked with a non-fatal EXPECT; no other result is looked at.
inline void RegisterAll() {
  static const bool done = [] {
    EXPECT_TRUE(analysis::lang::RegisterLanguageAnalyzers().has_value());
    (void)analysis::datetime::RegisterDateTimeParsers();
    (void)mapping::RegisterMappingComponents();
    (void)search::highlight::highlighter::html::RegisterHighlightComponents();
    brenix::dru::RegisterSegmentPlugins();
    (void)brenix::RegisterBrenixIndexType();
    return true;
  }();
  (void)done;
}

// A mapping for articles: "title" and "body" English-free standard text with
// term vectors, "category" as one keyword term, "date" a date, "rank" a
// number; all stored.
inline std::shared_ptr<mapping::IndexMappingImpl> ArticleMapping() {
  auto m = std::make_shared<mapping::IndexMappingImpl>();
  mapping::DocumentMapping doc;
  // Returns a fresh mapping by value for title, body and category, so category can turn term
  // vectors off below without touching the other two.
  auto text = [](std::string analyzer) {
    auto f = mapping::NewTextFieldMapping();
    f.Analyzer = std::move(analyzer);
    f.Store = true;
    f.Index = true;
    f.IncludeTermVectors = true;
    f.DocValues = true;
    return f;
  };
  doc.AddFieldMappingsAt("title", {text("standard")});
  doc.AddFieldMappingsAt("body", {text("standard")});
  auto category = text("keyword");
  category.IncludeTermVectors = false;
  doc.AddFieldMappingsAt("category", {category});
  auto date = mapping::NewDateTimeFieldMapping();
  date.Store = true;
  date.Index = true;
  date.DocValues = true;
  doc.AddFieldMappingsAt("date", {date});
  auto rank = mapping::NewNumericFieldMapping();
  rank.Store = true;
  rank.Index = true;
  rank.DocValues = true;
  doc.AddFieldMappingsAt("rank", {rank});
  doc.Dynamic = false;
  m->DefaultMapping = std::move(doc);
  return m;
}

struct Article {
  std::string id;
  std::string title;
  std::string body;
  std::string category;
  std::int64_t day = 0;  // days after 2020-01-01, as the date
  double rank = 0;
};

// The keys must match the field names in ArticleMapping. The id is not part of the map.
inline mapping::Value ArticleValue(const Article& a) {
  using mapping::Value;
  const auto base = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1};
  // Day 31 gives 2020-02-01 and day -1 gives 2019-12-31, both at midnight UTC.
  const vesko::TimePoint t = std::chrono::time_point_cast<vesko::TimePoint::duration>(
      base + std::chrono::days{a.day});
  return Value::Map({{"title", Value::Text(a.title)},
                     {"body", Value::Text(a.body)},
                     {"category", Value::Text(a.category)},
                     {"date", Value::Time(analysis::datetime::Instant::FromTimePoint(t))},
                     {"rank", Value::Float(a.rank)}});
}

// The default argument is evaluated on each call, so two indexes made without an explicit mapping
// don't share one. Registration comes first because the index type is asked for by name.
inline std::unique_ptr<IndexImpl> NewMemoryIndex(std::shared_ptr<mapping::IndexMappingImpl> m = ArticleMapping()) {
  RegisterAll();
  auto index = NewIndexUsing("", std::move(m), "brenix", "lindel", nullptr);
  // The streamed message is evaluated only on failure, when error() has something to report.
  // EXPECT doesn't end the test, so a failed open goes on to return null.
  EXPECT_TRUE(index.has_value()) << index.error().text();
  return index ? std::move(*index) : nullptr;
}

}  // namespace korvi::testenv

#endif  // KORVI_TEST_ENV_TEST_H_
