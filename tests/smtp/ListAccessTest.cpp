// SPDX-License-Identifier: MIT
// The refused recipients read like every other list: Count(), operator[], range-for.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "smtp/krSmtp.h"

using namespace krinet;

TEST(SmtpListAccess, FailedRecipientList_IndexAndRangeFor) {
  TkrFailedRecipientList L;
  L.Add(std::make_unique<TkrFailedRecipient>("no such user", "a@example.org", 550, "5.1.1"));
  L.Add(std::make_unique<TkrFailedRecipient>("mailbox full", "b@example.org", 452));
  std::string Seen;
  for (const TkrFailedRecipient& R : L) Seen += R.Email() + ";";
  EXPECT_EQ(Seen, "a@example.org;b@example.org;");
  EXPECT_EQ(&L[1], &L.Items(1));
  EXPECT_EQ(L[0].EnhancedCode(), "5.1.1");
  EXPECT_THROW(L[2], EkrListError);
}
