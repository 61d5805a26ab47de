// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "client/krFirewallUtils.h"
#include "platform/krFiler.h"

using namespace krinet;

namespace {

class TOtherSettings : public TkrPersistent {
 public:
  std::string ClassName() const override { return "TOtherSettings"; }
};

}  // namespace

TEST(FirewallSettings, AssignCopiesAllSixValuesAndRefusesOtherSources) {
  TkrFirewallSettings Source;
  EXPECT_EQ(Source.FirewallType(), ftSocks4);
  EXPECT_EQ(Source.Port(), 1080);
  EXPECT_TRUE(Source.NeedResolveIP());
  EXPECT_TRUE(Source.Server().empty());

  Source.SetFirewallType(ftSocks4a);
  Source.SetUserName("user");
  Source.SetPassword("secret");
  Source.SetServer("proxy.local");
  Source.SetPort(1081);
  Source.SetNeedResolveIP(false);
  TkrFirewallSettings Target;
  Target.Assign(Source);
  EXPECT_EQ(Target.FirewallType(), ftSocks4a);
  EXPECT_EQ(Target.UserName(), "user");
  EXPECT_EQ(Target.Password(), "secret");
  EXPECT_EQ(Target.Server(), "proxy.local");
  EXPECT_EQ(Target.Port(), 1081);
  EXPECT_FALSE(Target.NeedResolveIP());

  // Shares only the base class with the settings, so the call compiles and the refusal has to come
  // at run time, with both class names in the message.
  TOtherSettings Other;
  try {
    Target.Assign(Other);
    ADD_FAILURE() << "assigned from an unrelated class";
  } catch (const EkrConvertError& E) {
    EXPECT_EQ(E.Message(), "Cannot assign a TOtherSettings to a TkrFirewallSettings");
  }
  // A refused Assign leaves the earlier values in place.
  EXPECT_EQ(Target.Server(), "proxy.local");
}
