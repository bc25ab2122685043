/*
 * Compares CastIfKind with dynamic_cast on objects of eleven classes, three more than its
 * per-thread table holds. Repeated passes make answers come both from the table and from fresh
 * casts.
 */
#include "base/type_cast.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vesko {
namespace {

struct Root {
  virtual ~Root() = default;
};
struct Shape {
  virtual ~Shape() = default;
  int sides = 0;
};
struct Other {
  virtual ~Other() = default;
};
template <int N>
struct Plain : Root {};
// Shape comes after two other polymorphic bases, so its pointer differs from the Root pointer, and
// a cast that kept the address would be noticed.
template <int N>
struct WithShape : Root, Other, Shape {
  WithShape() { sides = N; }
};

// Over more classes than a thread remembers, in an order that evicts them,
// the answers and the adjusted pointers are dynamic_cast's.
TEST(CastIfKindTest, AgreesWithDynamicCast) {
  std::vector<std::unique_ptr<Root>> objects;
  objects.push_back(std::make_unique<Plain<0>>());
  objects.push_back(std::make_unique<WithShape<3>>());
  objects.push_back(std::make_unique<Plain<1>>());
  objects.push_back(std::make_unique<Plain<2>>());
  objects.push_back(std::make_unique<WithShape<4>>());
  objects.push_back(std::make_unique<Plain<3>>());
  objects.push_back(std::make_unique<Plain<4>>());
  objects.push_back(std::make_unique<Plain<5>>());
  objects.push_back(std::make_unique<Plain<6>>());
  objects.push_back(std::make_unique<WithShape<5>>());
  objects.push_back(std::make_unique<Plain<7>>());
  for (int round = 0; round < 3; ++round) {
    // After round 0 the table holds the classes of objects 3 to 10. In round 1, objects 0, 2 and 4
    // miss and push out the oldest entries, while 6, 8 and 10 hit.
    for (std::size_t i = 0; i < objects.size(); i += (round == 1 ? 2 : 1)) {
      Root* r = objects[i].get();
      Shape* want = dynamic_cast<Shape*>(r);
      Shape* got = CastIfKind<Shape>(r);
      EXPECT_EQ(got, want) << i;
      if (got != nullptr) {
        EXPECT_EQ(got->sides, want->sides);
      }
      EXPECT_EQ(CastIfKind<Other>(r), dynamic_cast<Other*>(r)) << i;
    }
  }
  // The static_cast gives the null a type from which U can be deduced.
  EXPECT_EQ(CastIfKind<Shape>(static_cast<Root*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace vesko
