/*
 * Checks that a signature verifies only with its own message and key, and that malformed hex is
 * refused.
 */
#include "updater/signature.h"

#include <gtest/gtest.h>

namespace {

TEST(SignatureTest, OnlyTheMatchingKeyAndMessageVerify) {
  novrel::KeyPair pair, other;
  ASSERT_TRUE(novrel::MakeKeyPair(pair));
  ASSERT_TRUE(novrel::MakeKeyPair(other));
  const std::string message = "<OnlineUpdateConfig/>";
  std::string signature = novrel::Sign(message, pair.secret_hex);
  ASSERT_EQ(signature.size(), 128u);

  // The added newline stands for a signature read from a file.
  EXPECT_TRUE(novrel::Verify(message, signature + "\n", pair.public_hex));
  EXPECT_FALSE(novrel::Verify(message + " ", signature, pair.public_hex));
  EXPECT_FALSE(novrel::Verify(message, signature, other.public_hex));
  EXPECT_FALSE(novrel::Verify(message, "", pair.public_hex));
  EXPECT_FALSE(novrel::Verify(message, signature, ""));
  // Keeps the full 128 characters, so the bad digits cause the refusal, not the length.
  EXPECT_FALSE(novrel::Verify(message, signature.substr(0, 126) + "zz", pair.public_hex));
  EXPECT_TRUE(novrel::Sign(message, "beef").empty());
}

}  // namespace
