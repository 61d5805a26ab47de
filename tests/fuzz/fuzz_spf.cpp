// SPDX-License-Identifier: MIT
// SPF and DMARC records on any bytes: the input is the TXT record of every name, so includes and
// redirects evaluate it again until the lookup limit ends them; addresses and MX hosts are fixed.
// The evaluation must end with one of the result names, and the DMARC reader must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dns/krDnsMessage.h"
#include "policy/krDmarc.h"
#include "policy/krSpf.h"

using namespace krinet;

namespace {

class TEchoResolver : public TkrPolicyResolver {
 public:
  explicit TEchoResolver(std::string AText) : FText(std::move(AText)) {}
  TkrPolicyLookupStatus Lookup(const std::string& AName, int AType,
                               std::vector<TkrPolicyRecord>& ARecords) override {
    ARecords.clear();
    if (AName.size() > 300) std::abort();  // names are bounded before they are looked up
    TkrPolicyRecord R;
    R.Type = AType;
    switch (AType) {
      case KR_DNS_TYPE_TXT:
        R.Text = FText;
        break;
      case KR_DNS_TYPE_A:
        R.Text = "192.0.2.1";
        break;
      case KR_DNS_TYPE_AAAA:
        R.Text = "2001:db8::1";
        break;
      case KR_DNS_TYPE_MX:
      case KR_DNS_TYPE_PTR:
        R.Text = "mx.example.com";
        break;
      default:
        return plsNoRecords;
    }
    ARecords.push_back(R);
    return plsFound;
  }

 private:
  std::string FText;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string Text(reinterpret_cast<const char*>(AData), ASize);
  TEchoResolver Resolver("v=spf1 " + Text);
  TkrSpfEvaluator Spf(Resolver);
  for (const char* IP : {"192.0.2.1", "2001:db8::2"}) {
    const TkrSpfOutcome O = Spf.CheckHost(IP, "example.com", "user@example.com", "mail.example.com");
    if (std::strlen(SpfResultName(O.Result)) == 0 || O.Lookups > 11) std::abort();
  }
  TkrDmarcRecord Dmarc;
  std::string Problem;
  Dmarc.Parse(Text, Problem);
  return 0;
}
