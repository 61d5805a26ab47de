// SPDX-License-Identifier: MIT
// The DKIM signer and verifier component (RFC 6376): adds a DKIM-Signature to a message and checks
// the DKIM-Signature fields of a message. The message calls Sign through TkrMessageSigner when the
// component is linked to it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "crypto/krCryptHash.h"
#include "crypto/krCryptSignature.h"
#include "dkim/krDkimCanonicalizer.h"
#include "dkim/krDkimConfig.h"
#include "dkim/krDkimKey.h"
#include "dkim/krDkimSignature.h"
#include "dns/krDnsQuery.h"
#include "mime/krMailMessage.h"

namespace krinet {

enum TkrDkimVerifyMode { dvmVerifyUntilFail, dvmVerifyUntilSuccess, dvmVerifyAll };

class TkrDkimDnsSettings : public TkrObject {
 public:
  TkrStringList& AcceptableHashAlgorithms() { return FAcceptableHashAlgorithms; }
  const std::string& Notes() const { return FNotes; }
  void SetNotes(const std::string& AValue) { FNotes = AValue; }
  TkrDkimKeyServiceTypes ServiceType() const { return FServiceType; }
  void SetServiceType(TkrDkimKeyServiceTypes AValue) { FServiceType = AValue; }
  TkrDkimKeyFlags Flags() const { return FFlags; }
  void SetFlags(TkrDkimKeyFlags AValue) { FFlags = AValue; }
  void Assign(const TkrDkimDnsSettings& ASource);

 private:
  TkrStringList FAcceptableHashAlgorithms;
  std::string FNotes;
  TkrDkimKeyServiceTypes FServiceType;
  TkrDkimKeyFlags FFlags;
};

using TkrDkimGetPublicKeyEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrByteArray& AKey)>;
using TkrDkimVerifyEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrStringList& AMessage,
                       TkrDkimSignatureVerifyStatus& AVerifyStatus)>;
using TkrDkimSignEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrStringList& AMessage)>;
using TkrDkimKeyEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrDkimKey* AKey)>;

class TkrDkim : public TkrMessageSigner {
 public:
  explicit TkrDkim(TkrComponent* AOwner = nullptr);
  ~TkrDkim() override;

  TkrDkimDnsSettings& DnsSettings() { return FDnsSettings; }
  void SetDnsSettings(const TkrDkimDnsSettings& AValue) { FDnsSettings.Assign(AValue); }
  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  void SetSignatureAlgorithm(const std::string& AValue) { FSignatureAlgorithm = AValue; }
  const std::string& Canonicalization() const { return FCanonicalization; }
  void SetCanonicalization(const std::string& AValue) { FCanonicalization = AValue; }
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  const std::string& Selector() const { return FSelector; }
  void SetSelector(const std::string& AValue) { FSelector = AValue; }
  TkrStringList& SignedHeaderFields() { return FSignedHeaderFields; }
  void SetSignedHeaderFields(const TkrStringList& AValue) { FSignedHeaderFields.Assign(AValue); }
  int BodyLength() const { return FBodyLength; }
  void SetBodyLength(int AValue) { FBodyLength = AValue; }
  const std::string& UserIdentity() const { return FUserIdentity; }
  void SetUserIdentity(const std::string& AValue) { FUserIdentity = AValue; }
  const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
  void SetPublicKeyLocation(const std::string& AValue) { FPublicKeyLocation = AValue; }
  TkrDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
  void SetSignatureTimestamp(TkrDateTime AValue) { FSignatureTimestamp = AValue; }
  TkrDateTime SignatureExpiration() const { return FSignatureExpiration; }
  void SetSignatureExpiration(TkrDateTime AValue) { FSignatureExpiration = AValue; }
  TkrStringList& CopiedHeaderFields() { return FCopiedHeaderFields; }
  void SetCopiedHeaderFields(const TkrStringList& AValue) { FCopiedHeaderFields.Assign(AValue); }
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  TkrDkimVerifyMode VerifyMode() const { return FVerifyMode; }
  void SetVerifyMode(TkrDkimVerifyMode AValue) { FVerifyMode = AValue; }

  TkrDkimGetPublicKeyEvent OnGetPublicKey;
  TkrDkimVerifyEvent OnVerify;
  TkrDkimSignEvent OnSign;
  TkrDkimKeyEvent OnKeyReceived;
  TkrDkimKeyEvent OnKeyRevoked;

  // The signatures of the last Sign or Verify.
  TkrDkimSignatureList& Signatures() { return FSignatures; }
  // The signing key, created by name "rsa" and initialised on first use.
  TkrRsaKey& Key();
  // The signing key of ed25519-sha256, created by name "ed25519".
  TkrEd25519Key& Ed25519Key();
  TkrConfig& Config();
  // The resolver that key records are looked up with (recursion desired); set its Server and Port
  // to use a particular name server.
  TkrDnsQuery& DnsQuery() { return *FDnsQuery; }

  static std::string GetKeyRecordName(const std::string& ASelector, const std::string& ADomain);

  virtual std::unique_ptr<TkrConfig> CreateConfig();
  virtual void SetDefaultSignedHeaderFields();
  virtual TkrDkimSignature* CreateSignature();
  virtual void DoGetPublicKey(TkrDkimSignature* ASignature, TkrByteArray& AKey);
  virtual void DoVerify(TkrDkimSignature* ASignature, TkrStringList& AMessage,
                        TkrDkimSignatureVerifyStatus& AVerifyStatus);
  virtual void DoSign(TkrDkimSignature* ASignature, TkrStringList& AMessage);
  virtual void DoKeyReceived(TkrDkimSignature* ASignature, TkrDkimKey* AKey);
  virtual void DoKeyRevoked(TkrDkimSignature* ASignature, TkrDkimKey* AKey);
  // Inserts a DKIM-Signature field as the first header line.
  void Sign(TkrStringList& AMessageLines) override;
  /// A message linked to this signer is streamed when sent: its body is hashed line by line on the
  /// measuring pass (BeginBody, AddBodyLine) and SignHeader then signs the header alone.
  bool CanSignStreamed() const override { return true; }
  /// Starts the body hash of a streamed signing (with the settings as they are now).
  void BeginBody() override;
  /// One body line, without its line break.
  void AddBodyLine(const char* AData, std::size_t ASize) override;
  /// Inserts the DKIM-Signature field as the first line of AHeader (the header lines up to the empty
  /// line that ends them) for the body given since BeginBody; raises EkrDkimError as Sign does.
  void SignHeader(TkrStringList& AHeader) override;
  // Checks every DKIM-Signature field; raises as VerifyMode says.
  virtual void Verify(TkrStringList& AMessageLines);

 protected:
  // The TXT records published under AName, in answer order. A name that does not exist raises -15
  // (no key); a failed lookup (time-out, server failure) raises the resolver's own error, so it is
  // never mistaken for a missing key.
  virtual void ResolveKeyRecords(const std::string& AName, TkrStringList& ARecords);
  virtual void GetPublicKeys(TkrDkimSignature* ASignature, TkrDkimKeyList& AKeys);

 private:
  template <class T>
  std::unique_ptr<T> CreateByName(const std::string& AName, int AErrorCode);
  TkrByteArray ComputeBodyHash(TkrStringList& AMessageLines, TkrDkimSignature& ASignature);
  std::unique_ptr<TkrSignature> CreateSigner();
  // Sign after the body hash: the copied fields, the field, the header hash and its signature.
  void SignWithBodyHash(TkrStringList& ALines, TkrDkimSignature& ASignature, TkrSignature& ASigner,
                        const std::function<TkrByteArray()>& ABodyHash);
  // Hashes what AddBodyLine collected, up to the body length limit.
  void FlushStreamedBody();
  std::string HeaderHashInput(TkrStringList& AMessageLines, TkrDkimSignature& ASignature,
                              const std::string& AOwnField);
  void VerifySignatureField(TkrStringList& AMessageLines, TkrDkimHeaderFieldList& AList, int AFieldIndex);
  void VerifyWithKeys(TkrStringList& AMessageLines, TkrDkimSignature& ASignature, TkrDkimKeyList& AKeys,
                      const std::string& AOwnField);
  void VerifyRsa(TkrStringList& AMessageLines, TkrDkimSignature& ASignature, const TkrByteArray& AKeyBytes,
                 const std::string& AOwnField);
  void VerifyEd25519(TkrStringList& AMessageLines, TkrDkimSignature& ASignature,
                     const TkrByteArray& AKeyBytes, const std::string& AOwnField);

  TkrDkimDnsSettings FDnsSettings;
  std::string FSignatureAlgorithm = "rsa-sha256";
  std::string FCanonicalization;
  std::string FDomain;
  std::string FSelector;
  TkrStringList FSignedHeaderFields;
  int FBodyLength = 0;
  std::string FUserIdentity;
  std::string FPublicKeyLocation = "dns/txt";
  TkrDateTime FSignatureTimestamp = 0;
  TkrDateTime FSignatureExpiration = 0;
  TkrStringList FCopiedHeaderFields;
  int FCharsPerLine = 76;
  TkrDkimVerifyMode FVerifyMode = dvmVerifyUntilFail;

  TkrDkimSignatureList FSignatures;
  std::unique_ptr<TkrRsaKey> FKey;
  std::unique_ptr<TkrEd25519Key> FEd25519Key;
  std::unique_ptr<TkrConfig> FConfig;
  std::unique_ptr<TkrDnsQuery> FDnsQuery;

  // The body hash of a streamed signing, from BeginBody to SignHeader.
  struct TStreamedBody {
    TkrDkimSignature* Signature = nullptr;  // owned by FSignatures
    std::unique_ptr<TkrHash> Hash;
    std::unique_ptr<TkrDkimCanonicalizer> Canonicalizer;
    std::string Line, Buffer;
    std::int64_t Limit = -1, Sent = 0, Total = 0, PendingEmpty = 0;
  };
  std::unique_ptr<TStreamedBody> FStreamed;
};

}  // namespace krinet
