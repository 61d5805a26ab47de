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

/// What Verify does with several DKIM-Signature fields: stop at the first failure (raising it), stop at the
/// first success, or check all (raising nothing).
enum TkrDkimVerifyMode { dvmVerifyUntilFail, dvmVerifyUntilSuccess, dvmVerifyAll };

/// The tags of the key record to publish for the signing key (h=, n=, s=, t=).
class TkrDkimDnsSettings : public TkrObject {
 public:
  /// The hash algorithms the record allows (h=); empty allows all.
  TkrStringList& AcceptableHashAlgorithms() { return FAcceptableHashAlgorithms; }
  /// Notes for people (n=); empty by default.
  const std::string& Notes() const { return FNotes; }
  /// Sets Notes.
  void SetNotes(const std::string& AValue) { FNotes = AValue; }
  /// The services the key may be used for (s=).
  TkrDkimKeyServiceTypes ServiceType() const { return FServiceType; }
  /// Sets ServiceType.
  void SetServiceType(TkrDkimKeyServiceTypes AValue) { FServiceType = AValue; }
  /// The key's flags (t=: testing, no subdomains).
  TkrDkimKeyFlags Flags() const { return FFlags; }
  /// Sets Flags.
  void SetFlags(TkrDkimKeyFlags AValue) { FFlags = AValue; }
  /// Copies every setting of ASource.
  void Assign(const TkrDkimDnsSettings& ASource);

 private:
  TkrStringList FAcceptableHashAlgorithms;
  std::string FNotes;
  TkrDkimKeyServiceTypes FServiceType;
  TkrDkimKeyFlags FFlags;
};

/// Asks the application for the public key of ASignature instead of looking up DNS: AKey gets
/// SubjectPublicKeyInfo DER, or its PEM text ("-----BEGIN PUBLIC KEY-----"), for ed25519-sha256 also the
/// raw 32-byte key; left empty, the key record is looked up. Other PEM raises EkrDkimError
/// KR_DKIM_E_KEY_INVALID.
using TkrDkimGetPublicKeyEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrByteArray& AKey)>;
/// Raised after a signature was checked; AVerifyStatus may be changed.
using TkrDkimVerifyEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrStringList& AMessage,
                       TkrDkimSignatureVerifyStatus& AVerifyStatus)>;
/// Raised after ASignature was added to AMessage by Sign.
using TkrDkimSignEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrStringList& AMessage)>;
/// Raised for a key record received (OnKeyReceived) or found revoked (OnKeyRevoked); AKey is owned by the
/// component.
using TkrDkimKeyEvent =
    std::function<void(TkrObject* Sender, TkrDkimSignature* ASignature, TkrDkimKey* AKey)>;

/// The DKIM component: signs a message (Sign) and verifies the DKIM-Signature fields of a message (Verify).
class TkrDkim : public TkrMessageSigner {
 public:
  /// A component owned by AOwner (may be nullptr) with the default signed header fields.
  explicit TkrDkim(TkrComponent* AOwner = nullptr);
  ~TkrDkim() override;

  /// The key record tags to publish with the signing key (owned by this component).
  TkrDkimDnsSettings& DnsSettings() { return FDnsSettings; }
  /// Copies AValue into DnsSettings.
  void SetDnsSettings(const TkrDkimDnsSettings& AValue) { FDnsSettings.Assign(AValue); }
  /// The signing algorithm: "rsa-sha256" (the default), "rsa-sha1" or "ed25519-sha256".
  const std::string& SignatureAlgorithm() const { return FSignatureAlgorithm; }
  /// Sets SignatureAlgorithm.
  void SetSignatureAlgorithm(const std::string& AValue) { FSignatureAlgorithm = AValue; }
  /// Header and body canonicalization ("relaxed/relaxed", "simple", ...); empty (the default) means
  /// "simple/simple".
  const std::string& Canonicalization() const { return FCanonicalization; }
  /// Sets Canonicalization.
  void SetCanonicalization(const std::string& AValue) { FCanonicalization = AValue; }
  /// The signing domain (d=); required for Sign.
  const std::string& Domain() const { return FDomain; }
  /// Sets Domain.
  void SetDomain(const std::string& AValue) { FDomain = AValue; }
  /// The selector (s=): the key record is published at selector._domainkey.domain; required for Sign.
  const std::string& Selector() const { return FSelector; }
  /// Sets Selector.
  void SetSelector(const std::string& AValue) { FSelector = AValue; }
  /// The names of the header fields Sign signs (h=), one per line (owned by this component).
  TkrStringList& SignedHeaderFields() { return FSignedHeaderFields; }
  /// Copies AValue into SignedHeaderFields.
  void SetSignedHeaderFields(const TkrStringList& AValue) { FSignedHeaderFields.Assign(AValue); }
  /// The number of body bytes signed (l=); 0 (the default) signs the whole body and writes no l= tag.
  int BodyLength() const { return FBodyLength; }
  /// Sets BodyLength.
  void SetBodyLength(int AValue) { FBodyLength = AValue; }
  /// The agent or user identity (i=); empty (the default) writes none.
  const std::string& UserIdentity() const { return FUserIdentity; }
  /// Sets UserIdentity.
  void SetUserIdentity(const std::string& AValue) { FUserIdentity = AValue; }
  /// The key query method (q=); default "dns/txt".
  const std::string& PublicKeyLocation() const { return FPublicKeyLocation; }
  /// Sets PublicKeyLocation.
  void SetPublicKeyLocation(const std::string& AValue) { FPublicKeyLocation = AValue; }
  /// The signature time (t=) as a TkrDateTime; 0 (the default) writes none.
  TkrDateTime SignatureTimestamp() const { return FSignatureTimestamp; }
  /// Sets SignatureTimestamp.
  void SetSignatureTimestamp(TkrDateTime AValue) { FSignatureTimestamp = AValue; }
  /// The expiry time (x=) as a TkrDateTime; 0 (the default) writes none.
  TkrDateTime SignatureExpiration() const { return FSignatureExpiration; }
  /// Sets SignatureExpiration.
  void SetSignatureExpiration(TkrDateTime AValue) { FSignatureExpiration = AValue; }
  /// The header fields whose copies Sign puts in z=, one name per line; empty by default.
  TkrStringList& CopiedHeaderFields() { return FCopiedHeaderFields; }
  /// Copies AValue into CopiedHeaderFields.
  void SetCopiedHeaderFields(const TkrStringList& AValue) { FCopiedHeaderFields.Assign(AValue); }
  /// Line width the DKIM-Signature field is folded to; default 76.
  int CharsPerLine() const { return FCharsPerLine; }
  /// Sets CharsPerLine.
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  /// What Verify does with several signatures; default dvmVerifyUntilFail.
  TkrDkimVerifyMode VerifyMode() const { return FVerifyMode; }
  /// Sets VerifyMode.
  void SetVerifyMode(TkrDkimVerifyMode AValue) { FVerifyMode = AValue; }
  /// Seconds a signature's x= may lie in the past and still verify, for clocks that differ; default 300.
  int ClockSkew() const { return FClockSkew; }
  /// Sets ClockSkew (seconds, not below 0).
  void SetClockSkew(int AValue) { FClockSkew = AValue < 0 ? 0 : AValue; }

  /// Supplies the key of a signature instead of DNS: SubjectPublicKeyInfo DER or its PEM text ("-----BEGIN
  /// PUBLIC KEY-----"; for ed25519-sha256 also the raw 32-byte key); other PEM raises KR_DKIM_E_KEY_INVALID.
  TkrDkimGetPublicKeyEvent OnGetPublicKey;
  /// Raised after each signature was checked.
  TkrDkimVerifyEvent OnVerify;
  /// Raised after Sign added its signature.
  TkrDkimSignEvent OnSign;
  /// Raised for each key record received.
  TkrDkimKeyEvent OnKeyReceived;
  /// Raised for a key record that is revoked (empty p=).
  TkrDkimKeyEvent OnKeyRevoked;

  /// The signatures of the last Sign or Verify.
  TkrDkimSignatureList& Signatures() { return FSignatures; }
  /// The signing key, created by name "rsa" and initialised on first use.
  TkrRsaKey& Key();
  /// The signing key of ed25519-sha256, created by name "ed25519".
  TkrEd25519Key& Ed25519Key();
  /// The configuration (the algorithm registry) Sign and Verify create keys and hashes from; created on first
  /// use.
  TkrConfig& Config();
  /// The resolver that key records are looked up with (recursion desired); set its Server and Port
  /// to use a particular name server.
  TkrDnsQuery& DnsQuery() { return *FDnsQuery; }

  /// The DNS name of a key record: "ASelector._domainkey.ADomain".
  static std::string GetKeyRecordName(const std::string& ASelector, const std::string& ADomain);
  /// Loads the signing key from PEM text: an RSA key (PKCS #1 or #8) signs with rsa-sha256, an
  /// ed25519 key (PKCS #8) with ed25519-sha256. Raises EkrCryptError for text that is neither.
  void LoadKeyFromPem(const std::string& APem);
  /// LoadKeyFromPem with the text of a file; raises EkrException when the file cannot be read.
  void LoadKeyFromFile(const std::string& AFileName);
  /// The public half of the loaded signing key as a key record's p= carries it (RSA: the DER
  /// SubjectPublicKeyInfo; ed25519: the 32 key bytes), per SignatureAlgorithm.
  TkrByteArray PublicKeyBytes();

  /// Creates the configuration Config returns.
  virtual std::unique_ptr<TkrConfig> CreateConfig();
  /// Fills SignedHeaderFields with the fields signed by default (From, To, Subject, Date, ...).
  virtual void SetDefaultSignedHeaderFields();
  /// Creates the signature object Sign and Verify fill in (owned by Signatures).
  virtual TkrDkimSignature* CreateSignature();
  /// Raises OnGetPublicKey.
  virtual void DoGetPublicKey(TkrDkimSignature* ASignature, TkrByteArray& AKey);
  /// Raises OnVerify.
  virtual void DoVerify(TkrDkimSignature* ASignature, TkrStringList& AMessage,
                        TkrDkimSignatureVerifyStatus& AVerifyStatus);
  /// Raises OnSign.
  virtual void DoSign(TkrDkimSignature* ASignature, TkrStringList& AMessage);
  /// Raises OnKeyReceived.
  virtual void DoKeyReceived(TkrDkimSignature* ASignature, TkrDkimKey* AKey);
  /// Raises OnKeyRevoked.
  virtual void DoKeyRevoked(TkrDkimSignature* ASignature, TkrDkimKey* AKey);
  /// Inserts a DKIM-Signature field as the first header line.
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
  /// Checks every DKIM-Signature field; raises as VerifyMode says.
  virtual void Verify(TkrStringList& AMessageLines);
  /// Verify over a message as it arrived (the bytes after the SMTP data's dot-unstuffing): lines
  /// end only at CR LF, so a lone CR or LF stays in its line and is hashed as received.
  void VerifyBytes(const std::string& AData);
  /// VerifyBytes over the rest of AStream, read from its position.
  void VerifyStream(TkrStream& AStream);
  /// AData split at CR LF only; a final piece without CR LF is a line of its own.
  static void SplitReceivedLines(const std::string& AData, TkrStringList& ALines);

 protected:
  /// The TXT records published under AName, in answer order. A name that does not exist raises -15
  /// (no key); a failed lookup (time-out, server failure) raises the resolver's own error, so it is
  /// never mistaken for a missing key.
  virtual void ResolveKeyRecords(const std::string& AName, TkrStringList& ARecords);
  /// The keys to try for ASignature: the application's (OnGetPublicKey) or the key records found in DNS.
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
  int FClockSkew = 300;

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
