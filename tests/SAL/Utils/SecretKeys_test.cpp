/*
 * Checks which configuration keys count as secret and that displayConfigValue shows the size of a
 * secret value in place of its text.
 */
#include <gtest/gtest.h>

#include <string>

#include "SAL/Utils/SecretKeys.h"

TEST(SecretKeys, NamesThatHoldSecrets) {
  for (const char* key : {"OverridePass", "ftHTTPCSPwd", "Sso.Token", "client.SECRET", "SRTP.MasterKey", "RCSe.OTP",
                          "passcode"})
    EXPECT_TRUE(SAL::isSecretConfigKey(key)) << key;
  for (const char* key : {"SIP.Transport.T1", "ulmar_domain", "AuthUser", "", "Client.Presence"})
    EXPECT_FALSE(SAL::isSecretConfigKey(key)) << key;
  EXPECT_FALSE(SAL::isSecretConfigKey(nullptr));
}

TEST(SecretKeys, DisplayedValues) {
  EXPECT_EQ("(set, 6 bytes)", std::string(SAL::displayConfigValue("UserPwd", "s3cret").c_str()));
  EXPECT_EQ("(empty)", std::string(SAL::displayConfigValue("UserPwd", "").c_str()));
  // Null reads like an empty value: a secret key still shows "(empty)", while an ordinary key
  // shows an empty text.
  EXPECT_EQ("(empty)", std::string(SAL::displayConfigValue("UserPwd", nullptr).c_str()));
  EXPECT_EQ("2000", std::string(SAL::displayConfigValue("SIP.Transport.T1", "2000").c_str()));
  EXPECT_EQ("", std::string(SAL::displayConfigValue("SIP.Transport.T1", nullptr).c_str()));
}
