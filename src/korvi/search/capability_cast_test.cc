#include "korvi/search/capability_cast.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace korvi::search {
namespace {

// An interface every object has, and capabilities some have, at different
// places in different types (so that the offset from the interface to a
// capability differs from type to type), once through a shared virtual
// base as well.
struct Reader {
  virtual ~Reader() = default;
  int reader_tag = 1;
};
struct Counts {
  virtual ~Counts() = default;
  virtual int Count() const = 0;
};
struct Names {
  virtual ~Names() = default;
  virtual char Name() const = 0;
};
struct Shared {
  virtual ~Shared() = default;
  long shared_tag = 7;
};

struct CountsOnly final : Reader, Counts {
  int Count() const override { return 10; }
};
struct NamesThenCounts final : Names, Reader, Counts {
  char Name() const override { return 'b'; }
  int Count() const override { return 20; }
  long padding[3] = {};
};
struct CountsThenNames final : Counts, Names, Reader {
  int Count() const override { return 30; }
  char Name() const override { return 'c'; }
};
struct Neither final : Reader {};
struct ViaShared : virtual Shared, Reader, Names {
  char Name() const override { return 'v'; }
};
struct ViaSharedCounting final : ViaShared, Counts, virtual Shared {
  int Count() const override { return 40; }
};

std::vector<std::unique_ptr<Reader>> Objects() {
  std::vector<std::unique_ptr<Reader>> out;
  out.push_back(std::make_unique<CountsOnly>());
  out.push_back(std::make_unique<NamesThenCounts>());
  out.push_back(std::make_unique<CountsThenNames>());
  out.push_back(std::make_unique<Neither>());
  out.push_back(std::make_unique<ViaShared>());
  out.push_back(std::make_unique<ViaSharedCounting>());
  out.push_back(std::make_unique<NamesThenCounts>());
  return out;
}

// Every cast gives what dynamic_cast gives, in every order of types: the
// same type twice in a row (the remembered offset), a type after another,
// an object of a type seen before, const and not.
TEST(CapabilityCastTest, GivesWhatTheCastThroughTheTypeGives) {
  const auto objects = Objects();
  std::vector<std::size_t> order;
  for (std::size_t round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      order.push_back(i);
      order.push_back(i);
      order.push_back((i * 5 + round) % objects.size());
    }
  }
  for (std::size_t i : order) {
    Reader* r = objects[i].get();
    const Reader* cr = r;
    SCOPED_TRACE(i);
    EXPECT_EQ(CapabilityCast<Counts>(r), dynamic_cast<Counts*>(r));
    EXPECT_EQ(CapabilityCast<Names>(r), dynamic_cast<Names*>(r));
    EXPECT_EQ(CapabilityCast<const Counts>(cr), dynamic_cast<const Counts*>(cr));
    EXPECT_EQ(CapabilityCast<Shared>(r), dynamic_cast<Shared*>(r));
    if (auto* c = CapabilityCast<Counts>(r)) {
      EXPECT_EQ(c->Count(), dynamic_cast<Counts*>(r)->Count());
    }
    if (auto* n = CapabilityCast<Names>(r)) {
      EXPECT_EQ(n->Name(), dynamic_cast<Names*>(r)->Name());
    }
    // And back from a capability to the interface.
    if (auto* n = dynamic_cast<Names*>(r)) {
      EXPECT_EQ(CapabilityCast<Reader>(n), r);
    }
  }
  EXPECT_EQ(CapabilityCast<Counts>(static_cast<Reader*>(nullptr)), nullptr);
}

// What a thread remembers is its own: threads casting objects of different
// types at once each get their own objects' parts.
TEST(CapabilityCastTest, EachThreadRemembersItsOwnType) {
  CountsOnly a;
  NamesThenCounts b;
  CountsThenNames c;
  Reader* objects[] = {&a, &b, &c};
  std::vector<int> wrong(3, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 20000; ++k) {
        Reader* r = objects[(t + (k % 7 == 0 ? 1 : 0)) % 3];
        if (CapabilityCast<Counts>(r) != dynamic_cast<Counts*>(r)) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(3, 0));
}

}  // namespace
}  // namespace korvi::search
