/*
 * Checks case mapping and comparison on ASCII and non-ASCII text.
 */
#include "goutils/unicode/unicode.h"

#include <gtest/gtest.h>

namespace goutils::unicode {
namespace {

TEST(UnicodeTest, CaseMappingCoversNonAscii) {
  EXPECT_EQ(ToLower("SAST"), "sast");
  EXPECT_EQ(ToLower("ÄÖÜ ΣΑΣ"), "äöü σασ");
  EXPECT_EQ(ToUpper("sca"), "SCA");
  // The literal is split because B is a hex digit and would otherwise extend the \xff escape.
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xff" "b");  // invalid byte survives
}

TEST(UnicodeTest, EqualFold) {
  EXPECT_TRUE(EqualFold("scaSignature", "SCASIGNATURE"));
  EXPECT_TRUE(EqualFold("Σ", "σ"));
  EXPECT_FALSE(EqualFold("sast", "sas"));
  EXPECT_FALSE(EqualFold("sast", "sca"));
}

}  // namespace
}  // namespace goutils::unicode
