#include "error/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvik {
namespace {

// Counts how often it was copied and moved on its way.
struct Counted {
  int copies = 0;
  int moves = 0;
  Counted() = default;
  Counted(const Counted& other) : copies(other.copies + 1), moves(other.moves) {}
  Counted(Counted&& other) noexcept : copies(other.copies), moves(other.moves + 1) {}
};

using CountedResult = Result<Counted, std::string>;

CountedResult from_local() {
  Counted value;
  return value;
}
CountedResult from_temporary() { return Counted{}; }
CountedResult from_kept(const Counted& kept) { return kept; }

// A record read into a local and returned, as the readers do, reaches the
// caller moved once; a value that stays with its owner is copied once.
TEST(Result, AValueIsMovedOrCopiedOnceIntoPlace) {
  Counted kept;
  Counted given;
  struct Case {
    const char* what;
    CountedResult result;
    int copies;
    int moves;
  };
  const Case cases[] = {
      {"a local returned", from_local(), 0, 1},
      {"a temporary returned", from_temporary(), 0, 1},
      {"an lvalue returned", from_kept(kept), 1, 0},
      {"an lvalue given", CountedResult(kept), 1, 0},
      {"an rvalue given", CountedResult(std::move(given)), 0, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.result) << c.what;
    EXPECT_EQ(c.result->copies, c.copies) << c.what;
    EXPECT_EQ(c.result->moves, c.moves) << c.what;
  }
  const CountedResult failed = fail(std::string("no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
}  // namespace brenvik
