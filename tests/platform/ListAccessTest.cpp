// SPDX-License-Identifier: MIT
// Every list reads the same way: Count(), operator[] giving a reference, range-for over the items.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/krClasses.h"

using namespace krinet;

namespace {

class TNumber : public TkrCollectionItem {
 public:
  using TkrCollectionItem::TkrCollectionItem;
  int Value = 0;
};

}  // namespace

TEST(ListAccess, StringList_RangeForAndIndexSeeTheSameLines) {
  TkrStringList L{"a", "b", "c"};
  std::string Seen;
  for (const std::string& S : L) Seen += S;
  EXPECT_EQ(Seen, "abc");
  EXPECT_EQ(&L[1], &L.Strings(1));
  EXPECT_THROW(L[3], EkrListError);
  TkrStringList Empty;
  EXPECT_EQ(Empty.begin(), Empty.end());
  EXPECT_EQ(std::count(L.begin(), L.end(), "b"), 1);
}

TEST(ListAccess, TypedCollection_IndexGivesTheOwnedItemByReference) {
  TkrTypedCollection<TNumber> C;
  for (int I = 1; I <= 3; ++I) C.Add()->Value = I;
  C[1].Value = 20;  // through the reference, not a copy
  EXPECT_EQ(C.Items(1)->Value, 20);
  EXPECT_EQ(&C[2], C.Items(2));
  std::vector<int> Values;
  for (TNumber& N : C) Values.push_back(N.Value);
  EXPECT_EQ(Values, (std::vector<int>{1, 20, 3}));
  EXPECT_THROW(C[-1], EkrListError);
  EXPECT_THROW(C[3], EkrListError);
}
