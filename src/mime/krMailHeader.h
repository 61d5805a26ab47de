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

// Percent encoder of RFC 2231 extended values: charset'language'encoded-bytes.
class TkrRfc2231HeaderEncoder : public TkrPercentEncoder {
 public:
  TkrRfc2231HeaderEncoder() = default;
  ~TkrRfc2231HeaderEncoder() override = default;

  // Remembered from the last extended value encoded or decoded.
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(const std::string& AValue) { FLanguage = AValue; }

  bool NeedsEncoding(std::uint8_t AByte) override;
  // Splits at the first two apostrophes; false (whole text as value) with fewer than two.
  virtual bool ParseExtendedValue(const std::string& AText, std::string& ACharSet, std::string& AValue,
                                  std::string& ALanguage);
  virtual std::string FormatExtendedValue(const std::string& AEncoded, const std::string& ACharSet,
                                          const std::string& ALanguage);

  // AValue unchanged for an empty ACharSet, else charset'language'percent-encoded bytes.
  std::string EncodeExtendedValue(const std::string& AValue, const std::string& ACharSet,
                                  const std::string& ALanguage);
  std::string DecodeExtendedValue(const std::string& AText);

 private:
  std::string FCharSet;
  std::string FLanguage;
};

class TkrMailHeaderFieldList : public TkrHeaderFieldList {
 public:
  TkrMailHeaderFieldList(const std::string& ACharSet, int ACharsPerLine, TkrEncodeMethod AEncoding);
  ~TkrMailHeaderFieldList() override = default;

  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue) { FCharSet = AValue; }
  // Encoding of encoded words; cmNone chooses per word.
  TkrEncodeMethod Encoding() const { return FEncoding; }
  void SetEncoding(TkrEncodeMethod AValue) { FEncoding = AValue; }
  // Keep CharSet for text it cannot carry (such characters become "?"); by default such a text is
  // written in UTF-8 instead.
  bool KeepCharSet() const { return FKeepCharSet; }
  void SetKeepCharSet(bool AValue) { FKeepCharSet = AValue; }
  // Set when the message goes with SMTPUTF8: address fields keep UTF-8 domains. Otherwise every
  // domain of an address field is written in ACE form.
  bool SmtpUtf8() const { return FSmtpUtf8; }
  void SetSmtpUtf8(bool AValue) { FSmtpUtf8 = AValue; }
  // CharSet, or "utf-8" when CharSet cannot carry AText and KeepCharSet is not set.
  std::string CharSetFor(const std::string& AText) const;

  // Set while an extended parameter is read: only the double quote quotes then.
  bool Rfc2231Mode() const { return FRfc2231Mode; }
  void SetRfc2231Mode(bool AValue) { FRfc2231Mode = AValue; }

  std::string GetQuoteChars() const override;
  using TkrHeaderFieldList::GetFieldValue;
  std::string GetFieldValue(int AIndex) const override;

  void AddEncodedAddress(const std::string& AName, const std::string& AAddress);
  void AddEncodedAddressList(const std::string& AName, const TkrEmailAddressList& AList);
  void AddEncodedField(const std::string& AName, const std::string& AText);
  void AddEncodedParameter(const std::string& AFieldName, const std::string& AParamName,
                           const std::string& AValue);

  std::string GetDecodedFieldValue(const std::string& AName) const;
  std::string GetDecodedParameterValue(const std::string& AValue, const std::string& AParamName);
  // A parameter as it stands, or else its RFC 2231 form (name*, or name*0, name*1, ...) decoded.
  std::string GetPlainOrExtendedParameterValue(const std::string& AValue, const std::string& AParamName);
  // Decodes the encoded words of AText; a text without any is converted from ACharSet.
  static std::string DecodeHeaderText(const std::string& AText, const std::string& ACharSet);

  // The text as encoded words, one per line (CR LF between them), or unchanged when it needs none.
  static std::string EncodeHeaderText(const std::string& AText, const std::string& ACharSet,
                                      TkrEncodeMethod AEncoding, int AMaxLength);
  static std::string EncodeAddress(const std::string& AAddress, const std::string& ACharSet,
                                   TkrEncodeMethod AEncoding, int AMaxLength);
  // One encoded word; AEncoding cmNone is replaced by the method chosen for the text.
  static std::string EncodeWord(const std::string& AText, const std::string& ACharSet,
                                TkrEncodeMethod& AEncoding);
  // Cuts AText into parts so that each encodes to about AMaxLength, never inside a character.
  static void SplitHeaderText(const std::string& AText, int AEncodedLength, int AMaxLength,
                              TkrStringList& AList);
  static std::string DecodeWord(const std::string& AText, const std::string& ACharSet,
                                TkrEncodeMethod AEncoding);
  // AText as B-encoded words of at most AMaxLength characters, one per line (CR LF between them).
  static std::string EncodeBase64Words(const std::string& AText, const std::string& ACharSet, int AMaxLength);
  static TkrEncodeMethod GetEncodingByLetter(char ALetter);
  static bool IsExtendedParameter(const std::string& AParamName);
  // RFC 2231 parameter text (sections joined by ";" CR LF when it is too long for one line).
  static std::string EncodeExtendedParameter(const std::string& AParamName, const std::string& AValue,
                                             const std::string& ACharSet, int AMaxLength);

 private:
  std::unordered_map<std::string, std::string> SectionTexts(const std::string& AValue,
                                                            const std::string& AParamName) const;
  std::string UnquotedParameter(const std::string& AText) const;
  // The address as an address field writes it: the domain in ACE form unless SmtpUtf8 is set.
  std::string HeaderAddress(const std::string& AAddress) const;
  // Inserts the lines of AText after AIndex: the first unchanged, the others after a TAB.
  void InsertTextLines(int AIndex, const std::string& AText, bool ATabFirst);

  std::string FCharSet;
  TkrEncodeMethod FEncoding = cmNone;
  bool FRfc2231Mode = false;
  bool FKeepCharSet = false;
  bool FSmtpUtf8 = false;
};

}  // namespace krinet
