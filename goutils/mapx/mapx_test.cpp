/*
 * Checks the lower-casing of map keys: full Unicode letters, keys that collide, shared values, and
 * absent or empty input.
 */
#include "goutils/mapx/mapx.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace goutils::mapx {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(LowerStringKeysTest, LowersEveryKeyWithFullUnicodeAndLeavesTheInputAlone) {
  const std::map<std::string, int> in{{"SAST", 1}, {"Sca", 2}, {"ÄRGER", 3}, {"İd", 4}, {"x", 5}};
  auto out = LowerStringKeys(in);
  EXPECT_THAT(out, UnorderedElementsAre(Pair("sast", 1), Pair("sca", 2), Pair("ärger", 3),
                                        Pair(unicode::ToLower("İd"), 4), Pair("x", 5)));
  EXPECT_EQ(in.size(), 5u);
  EXPECT_EQ(in.count("SAST"), 1u);
}

// The key that sorts first wins: "SAST" < "Sast" < "sast" in byte order.
TEST(LowerStringKeysTest, CollidingKeysKeepTheValueOfTheFirstKey) {
  auto out = LowerStringKeys(std::map<std::string, int>{{"sast", 1}, {"Sast", 2}, {"SAST", 3}});
  // The map is walked in key order, so "SAST" puts in 3 first, and the later "Sast" and "sast"
  // find the key taken.
  EXPECT_EQ(out, (std::map<std::string, int>{{"sast", 3}}));
  auto unicode = LowerStringKeys(std::map<std::string, int>{{"ärger", 1}, {"Ärger", 2}});
  // In UTF-8 Ä is C3 84 and ä is C3 A4, so the capital sorts first here as well.
  EXPECT_EQ(unicode, (std::map<std::string, int>{{"ärger", 2}}));
}

TEST(LowerStringKeysTest, ValuesAreSharedNotCopiedDeep) {
  auto block = std::make_shared<int>(7);
  std::map<std::string, std::shared_ptr<int>> in{{"SCA", block}, {"none", nullptr}};
  auto out = LowerStringKeys(in);
  EXPECT_EQ(out.at("sca").get(), block.get());
  EXPECT_EQ(out.at("none"), nullptr);
}

TEST(LowerStringKeysTest, AbsentOrEmptyMapGivesEmptyMap) {
  // Typed, because the template parameters cannot be deduced from a bare nullptr.
  const std::map<std::string, int>* absent = nullptr;
  EXPECT_TRUE(LowerStringKeys(absent).empty());
  EXPECT_TRUE(LowerStringKeys(std::map<std::string, int>{}).empty());
  const std::map<std::string, int> one{{"A", 1}};
  EXPECT_THAT(LowerStringKeys(&one), ElementsAre(Pair("a", 1)));
}

}  // namespace
}  // namespace goutils::mapx
