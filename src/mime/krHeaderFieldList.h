// SPDX-License-Identifier: MIT
// A header field list: bound to a list of text lines, it indexes the header fields found at a start
// line and inserts, folds, reads, unfolds and removes fields and their parameters in those lines.
#pragma once

#include <string>

#include "platform/krClasses.h"

namespace krinet {

/// One header field as a header field list yields it, by value (the list holds lines, not fields).
struct TkrHeaderField {
  /// The field name as written ("Content-Type").
  std::string Name;
  /// The value unfolded and trimmed.
  std::string Value;
};

class TkrHeaderFieldList : public TkrObject {
 public:
  TkrHeaderFieldList();
  ~TkrHeaderFieldList() override = default;
  TkrHeaderFieldList(const TkrHeaderFieldList&) = delete;
  TkrHeaderFieldList& operator=(const TkrHeaderFieldList&) = delete;

  // Lower-case field names in line order, each with the index of its first line attached.
  const TkrStringList& FieldNames() const { return FFieldNames; }
  // The bound lines (not owned); nullptr before the first Parse.
  TkrStringList* Source() const { return FSource; }
  int HeaderStart() const { return FHeaderStart; }
  int HeaderEnd() const { return FHeaderEnd; }
  // Folding width; 0 or less means lines are never folded.
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  char ParameterSeparator() const { return FParameterSeparator; }
  void SetParameterSeparator(char AValue) { FParameterSeparator = AValue; }

  virtual std::string GetQuoteChars() const;
  virtual std::string GetParameterDelimiters() const;
  virtual std::string GetSpecialChars() const;
  virtual std::string GetWhitespaceChars() const;
  virtual std::string GetUnfoldedValue(int AIndex) const;
  // Locates AParamName in AValue (an empty name: the main value). APosition is 1-based and ALength
  // the length of the whole parameter text; both 0 and AText empty when it is absent.
  virtual void FindParameter(const std::string& AValue, const std::string& AParamName, int& ALength,
                             int& APosition, std::string& AText) const;
  // Inserts ALine at AIndex (clamped to the header), folded when AFold; returns the new HeaderEnd.
  virtual int InsertLine(int AIndex, const std::string& ALine, bool AFold);
  virtual void AddParameterToField(int AIndex, const std::string& AParamName, const std::string& AValue,
                                   bool ANewLine);
  // Text operations on one field value, in place.
  virtual void RemoveParameter(std::string& AValue, const std::string& AParamName) const;
  virtual void ClearParameterValue(std::string& AValue, const std::string& AParamName) const;
  virtual void InsertLines(int AIndex, const TkrStringList& ALines);
  virtual void DeleteFieldLines(int AIndex);
  // Binds the list to ALines, indexes the fields from AStartIndex and returns HeaderEnd.
  virtual int Parse(int AStartIndex, TkrStringList& ALines);
  virtual std::string GetFieldValue(int AIndex) const;
  virtual std::string GetParameterValue(const std::string& AValue, const std::string& AParamName) const;

  std::string GetFieldValue(const std::string& AName) const;
  /// Number of fields found by the last Parse (or added since).
  int Count() const { return FFieldNames.Count(); }
  /// Field AIndex, built from its lines; raises EkrListError for an index out of range.
  TkrHeaderField operator[](int AIndex) const;
  /// First field, for range-for: for (const TkrHeaderField& Field : List).
  TkrIndexIterator<TkrHeaderFieldList> begin() const { return {this, 0}; }
  /// Past the last field.
  TkrIndexIterator<TkrHeaderFieldList> end() const { return {this, Count()}; }
  int GetFieldIndex(const std::string& AName) const;
  std::string GetFieldName(int AIndex) const;
  int GetFieldStart(int AIndex) const;
  int GetFieldEnd(int AIndex) const;
  void GetFieldLines(int AIndex, TkrStringList& AList) const;

  void AddField(const std::string& AName, const std::string& AValue);
  void AddFieldIfAbsent(const std::string& AName, const std::string& AValue);
  void AddUnfoldedField(const std::string& AName, const std::string& AValue);
  void AddEmptyField(const std::string& AName);
  void InsertEmptyField(int ALineIndex, const std::string& AName);
  void AddFields(const TkrStringList& ALines);
  void AddQuotedParameter(const std::string& AFieldName, const std::string& AParamName,
                          const std::string& AValue);
  void AddParameter(const std::string& AFieldName, const std::string& AParamName, const std::string& AValue);
  void AddEmptyParameter(const std::string& AFieldName, const std::string& AParamText);
  void AddEndOfHeader();
  void RemoveField(const std::string& AName);
  void RemoveField(int AIndex);
  void RemoveFieldParameter(const std::string& AFieldName, const std::string& AParamName);
  void RemoveFieldParameter(int AIndex, const std::string& AParamName);
  void ClearFieldParameter(int AIndex, const std::string& AParamName);

  // "Name: Value", or "Name:" for an empty value.
  static std::string FormatField(const std::string& AName, const std::string& AValue);
  // "Name=Value" ("=" is not doubled when the name already ends with it).
  static std::string FormatParameter(const std::string& AName, const std::string& AValue);

  // Longest line the folding ever leaves, line break excluded.
  static constexpr int MaxLineLength = 998;

 protected:
  // Inserts AText folded at spaces, the first part after AFirstPrefix and the others after
  // ANextPrefix; returns the index after the last inserted line.
  int InsertFoldedLine(int AIndex, const std::string& AText, const std::string& AFirstPrefix,
                       const std::string& ANextPrefix);
  // Replaces the lines of field AIndex with one field line holding AValue.
  void RewriteField(int AIndex, const std::string& AValue);
  int FieldLine(int AIndex) const;
  void Reparse();

  TkrStringList FFieldNames;
  TkrStringList* FSource = nullptr;
  int FHeaderStart = 0;
  int FHeaderEnd = 0;
  int FCharsPerLine = 0;
  char FParameterSeparator = ';';
};

}  // namespace krinet
