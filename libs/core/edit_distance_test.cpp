/*
 * Checks edit_distance on strings, where a character is the unit, and on vectors, where a whole
 * word is.
 */
#include "core/edit_distance.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(EditDistance, CountsInsertionsDeletionsAndSubstitutions) {
  struct Case {
    std::string_view a, b;
    std::size_t distance;
  };
  // Swapped neighbours get no discount: "shwo" to "show" costs two. The word lists differ by
  // removing "brown" and adding "jumps".
  const Case cases[] = {{"", "", 0},         {"", "abc", 3},     {"abc", "", 3},          {"show", "show", 0},
                        {"shwo", "show", 2}, {"tre", "tree", 1}, {"kitten", "sitting", 3}};
  for (const Case& c : cases) EXPECT_EQ(core::edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
  const std::vector<std::string> spoken{"the", "quick", "brown", "fox"}, heard{"the", "quick", "fox", "jumps"};
  EXPECT_EQ(core::edit_distance(spoken, heard), 2u);
}

}  // namespace
