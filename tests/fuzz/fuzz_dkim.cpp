// SPDX-License-Identifier: MIT
// DKIM on any bytes: tag lists, key records, dkim-quoted-printable, both canonicalizations, and
// verification of whatever signatures the input carries. A message the signer accepts must verify.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dkim/krDkim.h"

using namespace krinet;

namespace {

TkrEd25519Key& FuzzKey() {
  // Built once on the first call and deliberately never deleted, so each input reuses the same key
  // and no destructor runs at exit.
  static TkrEd25519Key* Key = [] {
    auto* K = new TkrEd25519Key;
    K->SetPrivateKey(TkrByteArray(32, 7));
    return K;
  }();
  return *Key;
}

// Splits at LF and drops one CR before it: "a\r\n\r\nb" gives "a", "" and "b". The E > P test
// keeps an empty line from looking at the character before its start.
TkrStringList SplitLines(const std::string& AText) {
  TkrStringList L;
  std::size_t P = 0;
  for (std::size_t E; (E = AText.find('\n', P)) != std::string::npos; P = E + 1)
    L.Add(AText.substr(P, E > P && AText[E - 1] == '\r' ? E - P - 1 : E - P));
  if (P < AText.size()) L.Add(AText.substr(P));
  return L;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* AData, std::size_t ASize) {
  const std::string Text(reinterpret_cast<const char*>(AData), ASize);

  TkrDkimSignature Signature;
  try {
    Signature.Parse(Text);
  } catch (const EkrDkimError&) {
  }
  TkrDkimKey Key;
  Key.Parse(Text);
  Key.Build();
  if (TkrDkimQuotedPrintableEncoder::Decode(TkrDkimQuotedPrintableEncoder::Encode(Text)) != Text)
    __builtin_trap();
  TkrDkimSignature::ClearSignatureValue(Text);

  TkrStringList Lines = SplitLines(Text);
  const TkrStringList Names{"From", "to", "Subject", "from"};
  TkrDkimSimpleCanonicalizer Simple;
  TkrDkimRelaxedCanonicalizer Relaxed;
  Simple.CanonicalizeHeader(Lines, Names);
  Relaxed.CanonicalizeHeader(Lines, Names);
  Simple.CanonicalizeBody(Lines);
  Relaxed.CanonicalizeBody(Lines);

  auto MakeVerifier = [](TkrDkim& ADkim) {
    ADkim.SetVerifyMode(dvmVerifyAll);
    // Hands out the same public key whatever domain and selector a signature names.
    ADkim.OnGetPublicKey = [](TkrObject*, TkrDkimSignature*, TkrByteArray& AKey) {
      AKey = FuzzKey().GetPublicKey();
    };
  };
  TkrDkim Verifier;
  MakeVerifier(Verifier);
  Verifier.Verify(Lines);

  TkrDkim Signer;
  Signer.SetDomain("example.com");
  Signer.SetSelector("fuzz");
  Signer.SetSignatureAlgorithm("ed25519-sha256");
  // The parity of the input size picks the form: 7 bytes sign relaxed, 8 bytes simple.
  Signer.SetCanonicalization(ASize % 2 ? "relaxed/relaxed" : "simple/simple");
  Signer.Ed25519Key().SetPrivateKey(FuzzKey().GetPrivateKey());
  try {
    Signer.Sign(Lines);
  } catch (const EkrDkimError&) {
    return 0;
  }
  TkrDkim Check;
  MakeVerifier(Check);
  // Sign added its signature to Lines, so the same list is verified here. Items(0) has to be that
  // new signature, even when the input brought others.
  Check.Verify(Lines);
  if (Check.Signatures().Count() == 0 || Check.Signatures().Items(0)->VerifyStatus().Status() != vsVerified)
    __builtin_trap();
  return 0;
}
