// SPDX-License-Identifier: MIT
// DNS record and host lists read like every other list: operator[] gives a reference, range-for works.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dns/krDnsQuery.h"

using namespace krinet;

TEST(DnsListAccess, RecordAndHostLists_IndexAndRangeFor) {
  TkrDnsRecordList Records;
  Records.Add<TkrDnsARecord>()->SetName("a.test");
  Records.Add<TkrDnsTXTRecord>()->SetName("b.test");
  std::string Names;
  for (const TkrDnsRecord& R : Records) Names += R.Name() + ";";
  EXPECT_EQ(Names, "a.test;b.test;");
  EXPECT_NE(dynamic_cast<TkrDnsTXTRecord*>(&Records[1]), nullptr);
  EXPECT_THROW(Records[2], EkrListError);

  TkrHostList Hosts;
  Hosts.Add(std::make_unique<TkrHostInfo>("127.0.0.1", "one.test"));
  int Count = 0;
  for (const TkrHostInfo& H : Hosts) Count += H.Name() == "one.test";
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(&Hosts[0], Hosts.Items(0));
}
