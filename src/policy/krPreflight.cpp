// SPDX-License-Identifier: MIT
#include "policy/krPreflight.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "dns/krDnsMessage.h"
#include "mime/krEncoder.h"
#include "policy/krDmarc.h"

namespace krinet {

namespace {

// Judges whether a domain is ready to send mail and turns each finding into a row with a verdict
// and a fix. Run calls the checks in an order that matters, because they hand state on: the server
// check yields the addresses that the SPF check evaluates, and the SPF and DKIM checks set
// FSpfPassed and FDkimUsable, which the DMARC check reads to decide alignment. Lookups go through
// the shared FResolver, and a failed one usually ends as a failing row, not an exception. Domain
// names are lowered and lose their trailing dots here, so that they can be compared as plain
// strings.
std::string Lower(std::string A) {
  for (char& C : A) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  while (!A.empty() && A.back() == '.') A.pop_back();
  return A;
}

// Takes complete literals only: inet_pton refuses short forms such as 10.1, which then go to DNS
// as names.
bool IsAddress(const std::string& AText) {
  in6_addr A6{};
  in_addr A4{};
  return ::inet_pton(AF_INET, AText.c_str(), &A4) == 1 || ::inet_pton(AF_INET6, AText.c_str(), &A6) == 1;
}

// Drops AFix for a pass, so a caller can hand over its fix whatever the verdict and a passing row
// still has an empty Fix.
TkrPreflightRow Row(const std::string& ACheck, TkrPreflightResult AResult, const std::string& ADetail,
                    const std::string& AFix = std::string()) {
  TkrPreflightRow R;
  R.Check = ACheck;
  R.Result = AResult;
  R.Detail = ADetail;
  R.Fix = AResult == prPass ? std::string() : AFix;
  return R;
}

// The separator goes before each item but the first; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& AItems, const char* ASeparator) {
  std::string R;
  for (std::size_t I = 0; I < AItems.size(); ++I) R += (I ? ASeparator : "") + AItems[I];
  return R;
}

// A tag=value list such as MTA-STS and TLS-RPT records use: the value of ATag, or empty.
std::string TagValue(const std::string& AText, const std::string& ATag) {
  // For "v=STSv1; id=7" and the tag id, the first part ends at 7, P moves to 8, and the part "
  // id=7" is trimmed and yields "7".
  std::size_t P = 0;
  while (P < AText.size()) {
    // The last part has no semicolon after it; min turns the npos of find into the end of the
    // text.
    const std::size_t End = std::min(AText.find(';', P), AText.size());
    std::string Part = AText.substr(P, End - P);
    P = End + 1;
    const std::size_t B = Part.find_first_not_of(" \t");
    // A blank part, as between two semicolons, must be skipped here, since substr would throw on
    // npos.
    if (B == std::string::npos) continue;
    Part = Part.substr(B, Part.find_last_not_of(" \t") - B + 1);
    const std::size_t Eq = Part.find('=');
    // The tag must match exactly, case included, and the first match wins. Only the first equals
    // sign splits, so a value may contain more of them.
    if (Eq != std::string::npos && Part.substr(0, Eq) == ATag) return Part.substr(Eq + 1);
  }
  return std::string();
}

}  // namespace

const char* PreflightResultName(TkrPreflightResult AResult) {
  switch (AResult) {
    case prPass:
      return "pass";
    case prWarn:
      return "warn";
    case prFail:
      return "fail";
  }
  // A value outside the enum reads as the strictest verdict.
  return "fail";
}

std::vector<TkrPreflightRow> TkrPreflight::Run() {
  // Both flags are cleared so that a second Run, perhaps for another domain or signer, does not
  // inherit alignment from the first.
  FSpfPassed = false;
  FDkimUsable = false;
  std::vector<TkrPreflightRow> Rows;
  Rows.push_back(CheckMx());
  // Filled by CheckServer as a side result of its row, so that call must come before CheckSpf.
  std::vector<std::string> ServerAddresses;
  Rows.push_back(CheckServer(ServerAddresses));
  for (TkrPreflightRow& R : CheckSpf(ServerAddresses)) Rows.push_back(std::move(R));
  Rows.push_back(CheckDkim());
  // Must follow CheckSpf and CheckDkim: before them both flags are false and the row would report
  // that nothing aligns.
  Rows.push_back(CheckDmarc());
  const std::string D = Lower(FDomain);
  Rows.push_back(CheckTxtPolicy("mta-sts", "_mta-sts." + D, "v=STSv1", "id", "v=STSv1; id=<policy id>",
                                "the policy itself is at https://mta-sts." + D +
                                    "/.well-known/mta-sts.txt; fetching it needs HTTPS, which this check "
                                    "does not do"));
  Rows.push_back(CheckTxtPolicy("tls-rpt", "_smtp._tls." + D, "v=TLSRPTv1", "rua",
                                "v=TLSRPTv1; rua=mailto:tlsrpt@" + D,
                                "reports are sent to the rua address by the receivers"));
  return Rows;
}

// Gathers the IPv4 addresses, then the IPv6 ones. AProblem is written only when a lookup ends in
// an error, so callers pass it in empty; an error for one type does not discard the addresses
// found for the other.
std::vector<std::string> TkrPreflight::Addresses(const std::string& AHost, std::string& AProblem) {
  std::vector<std::string> Result;
  // A literal address is returned as written, without a lookup.
  if (IsAddress(AHost)) return {AHost};
  for (int Type : {KR_DNS_TYPE_A, KR_DNS_TYPE_AAAA}) {
    std::vector<TkrPolicyRecord> Records;
    if (FResolver.Lookup(Lower(AHost), Type, Records) == plsError) AProblem = FResolver.LastError();
    for (const TkrPolicyRecord& R : Records) Result.push_back(R.Text);
  }
  return Result;
}

TkrPreflightRow TkrPreflight::CheckMx() {
  const std::string D = Lower(FDomain);
  std::vector<TkrPolicyRecord> Mx;
  const TkrPolicyLookupStatus S = FResolver.Lookup(D, KR_DNS_TYPE_MX, Mx);
  if (S == plsError)
    return Row("mx", prFail, "the MX lookup of " + D + " failed: " + FResolver.LastError(),
               "make the domain's name servers answer, then check again");
  if (S == plsNoSuchName)
    return Row("mx", prFail, D + " does not exist in DNS",
               "register the domain or send from one that exists");
  // Without an MX record, SMTP falls back to the address of the domain itself, so an address here
  // lowers the verdict from fail to warn.
  if (S == plsNoRecords) {
    std::string Problem;
    const std::vector<std::string> A = Addresses(D, Problem);
    if (A.empty())
      return Row("mx", prFail,
                 D + " has no MX record and no address: replies and bounces cannot be delivered",
                 "publish an MX record for " + D + " (e.g. \"" + D + ". MX 10 mail." + D + ".\")");
    return Row("mx", prWarn, D + " has no MX record; mail for it goes to its address " + Join(A, ", "),
               "publish an MX record for " + D + " naming the host that receives its mail");
  }
  // The lowest preference is tried first by senders, so the row lists the hosts in that order; the
  // order among equal preferences is not fixed.
  std::sort(Mx.begin(), Mx.end(),
            [](const TkrPolicyRecord& A, const TkrPolicyRecord& B) { return A.Preference < B.Preference; });
  // A null MX counts only when it is the sole record. The root name is recognised both as an empty
  // text and as a single dot.
  if (Mx.size() == 1 && (Mx[0].Text.empty() || Mx[0].Text == "."))
    return Row("mx", prWarn, D + " publishes a null MX (RFC 7505): it receives no mail, so bounces are lost",
               "publish a real MX record if replies and bounces should arrive");
  // Hosts describes each MX for the row, while Missing keeps only those without an address. With
  // two MX hosts, two missing fail the check and one missing only warns.
  std::vector<std::string> Hosts, Missing;
  for (const TkrPolicyRecord& R : Mx) {
    std::string Problem;
    const std::vector<std::string> A = Addresses(R.Text, Problem);
    Hosts.push_back(std::to_string(R.Preference) + " " + Lower(R.Text) + " (" +
                    (A.empty() ? "no address" : Join(A, ", ")) + ")");
    if (A.empty()) Missing.push_back(Lower(R.Text));
  }
  if (Missing.size() == Mx.size())
    return Row(
        "mx", prFail, "MX " + Join(Hosts, "; ") + ": no MX host has an address",
        "give " + Join(Missing, ", ") + " an A or AAAA record, or point the MX at a host that has one");
  if (!Missing.empty())
    return Row("mx", prWarn, "MX " + Join(Hosts, "; "),
               "give " + Join(Missing, ", ") + " an A or AAAA record or remove its MX record");
  return Row("mx", prPass, "MX " + Join(Hosts, "; "));
}

// Returns the row for the server and, through AAddresses, the addresses SPF is to be evaluated
// for. The two can differ: mail may leave from another address than the server's.
TkrPreflightRow TkrPreflight::CheckServer(std::vector<std::string>& AAddresses) {
  // Set before the early return below, so SPF can still be evaluated for a given source address
  // when no server is configured.
  if (!FSourceAddress.empty()) AAddresses = {FSourceAddress};
  if (FServer.empty())
    return Row("server", prWarn, "no SMTP server is configured",
               "name the server mail is handed to (krsend --server HOST)");
  std::string Problem;
  const std::vector<std::string> A = Addresses(FServer, Problem);
  // The addresses of the server stand in only when no source address was given; an explicit one is
  // never overwritten.
  if (FSourceAddress.empty()) AAddresses = A;
  if (A.empty())
    return Row("server", prFail,
               "the server " + FServer + " has no address" + (Problem.empty() ? "" : " (" + Problem + ")"),
               "check the server's name, or publish an A or AAAA record for it");
  return Row("server", prPass, FServer + " (" + Join(A, ", ") + ")");
}

// Gives one row per address, because a server with both an IPv4 and an IPv6 address may pass for
// one and fail for the other.
std::vector<TkrPreflightRow> TkrPreflight::CheckSpf(const std::vector<std::string>& AAddresses) {
  std::vector<TkrPreflightRow> Rows;
  const std::string D = Lower(FDomain);
  const std::string Sender = FSender.empty() ? "postmaster@" + D : FSender;
  // FSpfPassed stays false on this path, so the DMARC row can then only align through DKIM.
  if (AAddresses.empty()) {
    Rows.push_back(Row("spf", prWarn, "no address to evaluate SPF for (no server, or it has no address)",
                       "configure the server, or give the address mail leaves from (--source-ip)"));
    return Rows;
  }
  TkrSpfEvaluator Spf(FResolver);
  for (const std::string& IP : AAddresses) {
    // The server name doubles as the HELO identity, which the evaluator needs for its macros.
    const TkrSpfOutcome O = Spf.CheckHost(IP, D, Sender, FServer);
    std::string Detail = O.Record.empty() ? D + " publishes no SPF record" : "\"" + O.Record + "\"";
    Detail += ": " + std::string(SpfResultName(O.Result)) + " for " + IP;
    // The decider is empty when the evaluation ended before a term decided, for example when there
    // is no record.
    if (!O.Decider.empty())
      Detail += " (" + (O.Decider == "default" ? "no term matched" : "by " + O.Decider) + ")";
    Detail += "; " + std::to_string(O.Lookups) + " of 10 DNS lookups";
    if (!O.Problem.empty()) Detail += "; " + O.Problem;
    const std::string Mechanism = std::string(IP.find(':') != std::string::npos ? "ip6:" : "ip4:") + IP;
    switch (O.Result) {
      case srPass:
        // One passing address is enough to set the flag; a later address that fails does not clear
        // it.
        FSpfPassed = true;
        // With 9 or 10 lookups SPF still passes but the row warns, since one more include would
        // break the record. With 8 or fewer the row passes and Row drops the fix.
        Rows.push_back(
            Row("spf", O.Lookups > 8 ? prWarn : prPass, Detail,
                "the record is near the limit of 10 DNS lookups: flatten includes into ip4:/ip6:"));
        break;
      case srNone:
        Rows.push_back(Row("spf", prFail, Detail,
                           "publish a TXT record at " + D + ": \"v=spf1 " + Mechanism +
                               " -all\" (or mx, a, include: "
                               "of your provider)"));
        break;
      case srNeutral:
      case srSoftFail:
        Rows.push_back(
            Row("spf", prWarn, Detail,
                "add " + Mechanism + " (or an include: of the provider that sends) before the all term"));
        break;
      case srFail:
        Rows.push_back(Row("spf", prFail, Detail,
                           "add " + Mechanism + " to the SPF record of " + D +
                               " before the all term, or send through a server it allows"));
        break;
      case srPermError:
        Rows.push_back(
            Row("spf", prFail, Detail,
                "correct the SPF record of " + D + " (one record, valid terms, at most 10 DNS lookups)"));
        break;
      case srTempError:
        Rows.push_back(
            Row("spf", prFail, Detail, "make the name servers answer the SPF lookups, then check again"));
        break;
    }
  }
  return Rows;
}

// Compares the published key record with the key of the signer. The tests run from the lookup
// through the record syntax and the key type to the match and the key size, and the first one that
// fails makes the row, so later steps may rely on the earlier ones.
TkrPreflightRow TkrPreflight::CheckDkim() {
  // The null test must stay first, as the other two read through the pointer.
  if (!FSigner || FSigner->Selector().empty() || FSigner->Domain().empty())
    return Row("dkim", prWarn, "messages are not signed: no DKIM key is configured",
               "sign with --dkim-key FILE --dkim-selector S --dkim-domain " + Lower(FDomain) +
                   " and publish the key at S._domainkey." + Lower(FDomain));
  const std::string Name = TkrDkim::GetKeyRecordName(FSigner->Selector(), Lower(FSigner->Domain()));
  std::vector<TkrPolicyRecord> Records;
  const TkrPolicyLookupStatus S = FResolver.Lookup(Name, KR_DNS_TYPE_TXT, Records);
  std::string Published;
  // An unreadable private key is not reported yet: Published stays empty, which puts a placeholder
  // in the suggested record and is turned into a failure after the published key itself has been
  // judged.
  try {
    Published = TkrEncoder::EncodeBytes(FSigner->PublicKeyBytes(), cmBase64);
  } catch (const EkrException&) {
  }
  // The record that should be published, quoted in most of the fixes below. The rfind call with
  // position 0 is a prefix test on the algorithm name.
  const std::string Record =
      "\"v=DKIM1; k=" +
      std::string(FSigner->SignatureAlgorithm().rfind("ed25519", 0) == 0 ? "ed25519" : "rsa") +
      "; p=" + (Published.empty() ? "<public key>" : Published) + "\"";
  const std::string Publish = "publish the TXT record " + Name + " " + Record;
  if (S == plsError)
    return Row("dkim", prFail, "the lookup of " + Name + " failed: " + FResolver.LastError(),
               "make the name servers answer, then check again");
  if (S != plsFound) return Row("dkim", prFail, "no key record at " + Name, Publish);
  if (Records.size() > 1)
    return Row("dkim", prFail, Name + " has " + std::to_string(Records.size()) + " TXT records",
               "keep one key record at " + Name);
  TkrDkimKey Key;
  Key.Parse(Records[0].Text);
  // The k= tag is optional in DKIM and defaults to rsa.
  const std::string KeyType = Key.KeyType().empty() ? "rsa" : Key.KeyType();
  if (Key.Malformed() || (!Key.Version().empty() && Key.Version() != "DKIM1"))
    return Row("dkim", prFail, "the key record at " + Name + " does not parse", "replace it with " + Record);
  if (Key.PublicKey().empty())
    return Row("dkim", prFail, "the key at " + Name + " is revoked (empty p=)", Publish);
  TkrByteArray KeyBytes;
  // Text that is not base64 leaves KeyBytes empty instead of ending the check; the ed25519 branch
  // then refuses it by its length.
  try {
    KeyBytes = TkrEncoder::DecodeToBytes(RemoveDkimWhitespace(Key.PublicKey()), cmBase64);
  } catch (const EkrException&) {
  }
  // Stays 0 for ed25519, which keeps such keys out of the RSA size limits below, as these ask for
  // Bits > 0.
  int Bits = 0;
  std::string KeyText = KeyType;
  if (KeyType == "rsa") {
    try {
      TkrCryptApiRsaKey Rsa;
      Rsa.Init();
      Rsa.SetPublicKeyInfo(KeyBytes);
      Bits = Rsa.KeyLength();
      KeyText = "RSA " + std::to_string(Bits) + " bits";
    } catch (const EkrException&) {
      return Row("dkim", prFail, "the p= of " + Name + " is not an RSA public key",
                 "replace it with " + Record);
    }
  } else if (KeyType == "ed25519") {
    // An ed25519 public key is published as its 32 raw bytes, with no structure around it to
    // parse.
    if (KeyBytes.size() != 32)
      return Row("dkim", prFail, "the p= of " + Name + " is not an ed25519 public key",
                 "replace it with " + Record);
    KeyText = "ed25519";
  } else {
    return Row("dkim", prFail, Name + " has the unknown key type k=" + KeyType, "replace it with " + Record);
  }
  const std::string Found = Name + ": " + KeyText;
  // Encoding the decoded bytes again removes any whitespace inside p=, so the comparison is
  // between keys, not between ways of writing them.
  if (!Published.empty() && Published != TkrEncoder::EncodeBytes(KeyBytes, cmBase64))
    return Row("dkim", prFail, Found + ", but not the public half of the configured private key",
               "publish the configured key: " + Record + ", or sign with the key that is published");
  if (Published.empty())
    return Row("dkim", prFail, Found + "; the configured private key could not be read",
               "give a readable PEM private key (--dkim-key)");
  // The limit is exclusive: 1023 bits fail here, while 1024 to 2047 bits get the warning further
  // down.
  if (Bits > 0 && Bits < 1024)
    return Row(
        "dkim", prFail, Found + ": receivers ignore keys under 1024 bits",
        "make a 2048-bit key (openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048) and publish it");
  // From here on the published key matches the signer. The warnings that follow do not take the
  // flag back, so CheckDmarc can still count DKIM as aligned.
  FDkimUsable = true;
  if (Key.Flags().Contains(ddfTestingDomain))
    return Row("dkim", prWarn,
               Found + "; t=y marks it testing-only, so receivers treat signatures as unsigned",
               "remove t=y from " + Name + " once signing works");
  if (Bits > 0 && Bits < 2048)
    return Row(
        "dkim", prWarn, Found + ": under the 2048 bits receivers expect today",
        "make a 2048-bit key (openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048) and publish it");
  return Row("dkim", prPass, Found + ", matches the configured private key");
}

// Needs the flags of CheckSpf and CheckDkim from the same run. A pass in either counts for DMARC
// only when its domain also aligns with the From domain.
TkrPreflightRow TkrPreflight::CheckDmarc() {
  const std::string D = Lower(FDomain);
  const TkrDmarcDiscovery Found = DiscoverDmarc(FResolver, D);
  const std::string Publish = "publish a TXT record at _dmarc." + D +
                              ": \"v=DMARC1; p=none; rua=mailto:dmarc@" + D +
                              "\", then move to p=quarantine or p=reject";
  if (Found.Status == plsError)
    return Row("dmarc", prFail, Found.Problem, "make the name servers answer, then check again");
  if (Found.Status != plsFound) return Row("dmarc", prWarn, "no DMARC record at _dmarc." + D, Publish);
  // A record was found but cannot be used. The substr call cuts the eight characters of "publish "
  // so that the rest of the advice reads on after "correct the record: ".
  if (!Found.Problem.empty())
    return Row("dmarc", prFail, Found.Name + ": " + Found.Problem,
               "correct the record: " + Publish.substr(8));
  const TkrDmarcRecord& R = Found.Record;
  const std::string Sender = FSender.empty() ? "postmaster@" + D : FSender;
  // SPF vouches for the envelope domain, so that is what must align. A sender without an at sign
  // is taken whole, since npos + 1 is 0.
  const std::string EnvelopeDomain = Lower(Sender.substr(Sender.rfind('@') + 1));
  const bool SpfAligned = FSpfPassed && DmarcAligned(EnvelopeDomain, D, R.StrictSpf);
  // Without a signer this is empty, but FDkimUsable is then false and the alignment test is not
  // reached.
  const std::string SigningDomain = FSigner ? Lower(FSigner->Domain()) : std::string();
  const bool DkimAligned = FDkimUsable && DmarcAligned(SigningDomain, D, R.StrictDkim);
  // Discovery may return a record from a name other than the domain's own; the subdomain policy
  // then takes precedence if there is one. For news.example.org with the record at
  // _dmarc.example.org holding p=none and sp=reject, the row shows p=reject.
  const bool FromSubdomain = Found.Name != "_dmarc." + D;
  const std::string Policy = FromSubdomain && !R.SubdomainPolicy.empty() ? R.SubdomainPolicy : R.Policy;
  std::string Detail = Found.Name + ": p=" + Policy +
                       (R.Percent != 100 ? " pct=" + std::to_string(R.Percent) : "") +
                       ", adkim=" + (R.StrictDkim ? "s" : "r") + ", aspf=" + (R.StrictSpf ? "s" : "r") +
                       "; SPF " + (SpfAligned ? "aligns" : "does not align") + ", DKIM " +
                       (DkimAligned ? "aligns (d=" + SigningDomain + ")" : "does not align");
  // DMARC needs just one aligned pass, so only the lack of both fails the row. This comes before
  // the policy test because it weighs more than p=none.
  if (!SpfAligned && !DkimAligned)
    return Row(
        "dmarc", prFail, Detail + ": DMARC fails for this From",
        "sign with d=" + D + " (or a domain aligned with it) and make SPF pass for the sending address");
  if (Policy == "none")
    return Row("dmarc", prWarn, Detail + "; p=none asks receivers to do nothing",
               "once reports show all mail aligned, change p=none to p=quarantine, then p=reject");
  if (!DkimAligned)
    return Row("dmarc", prWarn, Detail + "; only SPF aligns, which forwarding breaks",
               "sign with d=" + D + " so that DKIM aligns too");
  return Row("dmarc", prPass, Detail);
}

// Serves both MTA-STS and TLS-RPT, which differ only in name, version and required tag. A missing
// record only warns, while a lookup error, several records or an incomplete one fail.
TkrPreflightRow TkrPreflight::CheckTxtPolicy(const std::string& ACheck, const std::string& AName,
                                             const std::string& AVersion, const std::string& ARequiredTag,
                                             const std::string& AFormat, const std::string& ANote) {
  std::vector<TkrPolicyRecord> Records;
  const TkrPolicyLookupStatus S = FResolver.Lookup(AName, KR_DNS_TYPE_TXT, Records);
  if (S == plsError)
    return Row(ACheck, prFail, "the lookup of " + AName + " failed: " + FResolver.LastError(),
               "make the name servers answer, then check again");
  // Other TXT records at the same name are ignored; only those starting with the version count
  // towards the limit of one.
  std::vector<std::string> Found;
  for (const TkrPolicyRecord& R : Records)
    if (R.Text.rfind(AVersion, 0) == 0) Found.push_back(R.Text);
  if (Found.empty())
    return Row(ACheck, prWarn, "no " + AVersion + " record at " + AName,
               "publish a TXT record at " + AName + ": \"" + AFormat + "\" (" + ANote + ")");
  if (Found.size() > 1)
    return Row(ACheck, prFail, AName + " has " + std::to_string(Found.size()) + " " + AVersion + " records",
               "keep one record at " + AName);
  const std::string Version = TagValue(Found[0], "v");
  const std::string Value = TagValue(Found[0], ARequiredTag);
  // The prefix test above also lets "v=STSv10" through. Reading the whole tag and comparing it
  // with "v=STSv1" refuses it here.
  if ("v=" + Version != AVersion || Value.empty())
    return Row(ACheck, prFail, "\"" + Found[0] + "\" at " + AName + " has no " + ARequiredTag + "=",
               "write it as \"" + AFormat + "\"");
  return Row(ACheck, prPass, "\"" + Found[0] + "\"; " + ANote);
}

}  // namespace krinet
