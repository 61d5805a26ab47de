// SPDX-License-Identifier: MIT
// Mail header fields: RFC 2047 encoded words, address fields and RFC 2231 parameters.
#pragma once

#include <string>
#include <unordered_map>

#include "mime/krEmailAddress.h"
#include "mime/krEncoder.h"
#include "mime/krHeaderFieldList.h"
#include "mime/krPercentEncoder.h"

namespace krinet {

/// Percent encoder of RFC 2231 extended values: charset'language'encoded-bytes.
class TkrRfc2231HeaderEncoder : public TkrPercentEncoder {
 public:
  TkrRfc2231HeaderEncoder() = default;
  ~TkrRfc2231HeaderEncoder() override = default;

  /// Remembered from the last extended value encoded or decoded.
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  /// The language tag of the last extended value; empty when none.
  const std::string& Language() const { return FLanguage; }
  /// Sets Language.
  void SetLanguage(const std::string& AValue) { FLanguage = AValue; }

  bool NeedsEncoding(std::uint8_t AByte) override;
  /// Splits at the first two apostrophes; false (whole text as value) with fewer than two.
  virtual bool ParseExtendedValue(const std::string& AText, std::string& ACharSet, std::string& AValue,
                                  std::string& ALanguage);
  /// "ACharSet'ALanguage'AEncoded".
  virtual std::string FormatExtendedValue(const std::string& AEncoded, const std::string& ACharSet,
                                          const std::string& ALanguage);

  /// AValue unchanged for an empty ACharSet, else charset'language'percent-encoded bytes.
  std::string EncodeExtendedValue(const std::string& AValue, const std::string& ACharSet,
                                  const std::string& ALanguage);
  /// The value of an extended value AText, decoded and converted from its charset; CharSet and Language are
  /// set.
  std::string DecodeExtendedValue(const std::string& AText);

 private:
  std::string FCharSet;
  std::string FLanguage;
};

/// A header field list that encodes and decodes mail header text: encoded words, addresses and RFC 2231
/// parameters.
class TkrMailHeaderFieldList : public TkrHeaderFieldList {
 public:
  /// An unbound list writing in ACharSet, folding at ACharsPerLine, with encoded words of AEncoding.
  TkrMailHeaderFieldList(const std::string& ACharSet, int ACharsPerLine, TkrEncodeMethod AEncoding);
  ~TkrMailHeaderFieldList() override = default;

  /// The charset header text is encoded in.
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  /// Encoding of encoded words; cmNone chooses per word.
  TkrEncodeMethod Encoding() const { return FEncoding; }
  /// Sets Encoding.
  void SetEncoding(TkrEncodeMethod AValue) { FEncoding = AValue; }
  /// Keep CharSet for text it cannot carry (such characters become "?"); by default such a text is
  /// written in UTF-8 instead.
  bool KeepCharSet() const { return FKeepCharSet; }
  /// Sets KeepCharSet.
  void SetKeepCharSet(bool AValue) { FKeepCharSet = AValue; }
  /// Set when the message goes with SMTPUTF8: address fields keep UTF-8 domains. Otherwise every
  /// domain of an address field is written in ACE form.
  bool SmtpUtf8() const { return FSmtpUtf8; }
  /// Sets SmtpUtf8.
  void SetSmtpUtf8(bool AValue) { FSmtpUtf8 = AValue; }
  /// CharSet, or "utf-8" when CharSet cannot carry AText and KeepCharSet is not set.
  std::string CharSetFor(const std::string& AText) const;

  /// Set while an extended parameter is read: only the double quote quotes then.
  bool Rfc2231Mode() const { return FRfc2231Mode; }
  /// Sets Rfc2231Mode.
  void SetRfc2231Mode(bool AValue) { FRfc2231Mode = AValue; }

  std::string GetQuoteChars() const override;
  using TkrHeaderFieldList::GetFieldValue;
  std::string GetFieldValue(int AIndex) const override;

  /// Appends the field AName with one address (name encoded as needed, domain in ACE form unless SmtpUtf8).
  void AddEncodedAddress(const std::string& AName, const std::string& AAddress);
  /// Appends the field AName with every address of AList; nothing when AList is empty.
  void AddEncodedAddressList(const std::string& AName, const TkrEmailAddressList& AList);
  /// Appends the field AName with AText as encoded words where needed; nothing when AText is empty.
  void AddEncodedField(const std::string& AName, const std::string& AText);
  /// Appends the parameter AParamName=AValue to AFieldName, as an encoded word or in RFC 2231 form as needed.
  void AddEncodedParameter(const std::string& AFieldName, const std::string& AParamName,
                           const std::string& AValue);

  /// The value of the first field named AName with its encoded words decoded; empty when absent.
  std::string GetDecodedFieldValue(const std::string& AName) const;
  /// The value of parameter AParamName in AValue, decoded.
  std::string GetDecodedParameterValue(const std::string& AValue, const std::string& AParamName);
  /// A parameter as it stands, or else its RFC 2231 form (name*, or name*0, name*1, ...) decoded.
  std::string GetPlainOrExtendedParameterValue(const std::string& AValue, const std::string& AParamName);
  /// Decodes the encoded words of AText; a text without any is converted from ACharSet.
  static std::string DecodeHeaderText(const std::string& AText, const std::string& ACharSet);

  /// The text as encoded words, one per line (CR LF between them), or unchanged when it needs none.
  static std::string EncodeHeaderText(const std::string& AText, const std::string& ACharSet,
                                      TkrEncodeMethod AEncoding, int AMaxLength);
  /// AAddress ("Name <mail>") with its name as encoded words where needed.
  static std::string EncodeAddress(const std::string& AAddress, const std::string& ACharSet,
                                   TkrEncodeMethod AEncoding, int AMaxLength);
  /// One encoded word; AEncoding cmNone is replaced by the method chosen for the text.
  static std::string EncodeWord(const std::string& AText, const std::string& ACharSet,
                                TkrEncodeMethod& AEncoding);
  /// Cuts AText into parts so that each encodes to about AMaxLength, never inside a character.
  static void SplitHeaderText(const std::string& AText, int AEncodedLength, int AMaxLength,
                              TkrStringList& AList);
  /// The text of one encoded word's payload AText, decoded with AEncoding and converted from ACharSet.
  static std::string DecodeWord(const std::string& AText, const std::string& ACharSet,
                                TkrEncodeMethod AEncoding);
  /// AText as B-encoded words of at most AMaxLength characters, one per line (CR LF between them).
  static std::string EncodeBase64Words(const std::string& AText, const std::string& ACharSet, int AMaxLength);
  /// cmBase64 for "B"/"b", cmQuotedPrintable for "Q"/"q", cmNone otherwise.
  static TkrEncodeMethod GetEncodingByLetter(char ALetter);
  /// Whether AParamName is an RFC 2231 name (ends with "*" or "*n").
  static bool IsExtendedParameter(const std::string& AParamName);
  /// RFC 2231 parameter text (sections joined by ";" CR LF when it is too long for one line).
  static std::string EncodeExtendedParameter(const std::string& AParamName, const std::string& AValue,
                                             const std::string& ACharSet, int AMaxLength);

 private:
  std::unordered_map<std::string, std::string> SectionTexts(const std::string& AValue,
                                                            const std::string& AParamName) const;
  /// The address as an address field writes it: the domain in ACE form unless SmtpUtf8 is set.
  std::string HeaderAddress(const std::string& AAddress) const;
  /// Inserts the lines of AText after AIndex: the first unchanged, the others after a TAB.
  void InsertTextLines(int AIndex, const std::string& AText, bool ATabFirst);

  std::string FCharSet;
  TkrEncodeMethod FEncoding = cmNone;
  bool FRfc2231Mode = false;
  bool FKeepCharSet = false;
  bool FSmtpUtf8 = false;
};

}  // namespace krinet
