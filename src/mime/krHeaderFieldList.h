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

/// An index of the header fields in a list of text lines (not owned), with the operations that edit them in
/// those lines.
class TkrHeaderFieldList : public TkrObject {
 public:
  TkrHeaderFieldList();
  ~TkrHeaderFieldList() override = default;
  TkrHeaderFieldList(const TkrHeaderFieldList&) = delete;
  TkrHeaderFieldList& operator=(const TkrHeaderFieldList&) = delete;

  /// Lower-case field names in line order, each with the index of its first line attached.
  const TkrStringList& FieldNames() const { return FFieldNames; }
  /// The bound lines (not owned); nullptr before the first Parse.
  TkrStringList* Source() const { return FSource; }
  /// Index of the first header line in Source.
  int HeaderStart() const { return FHeaderStart; }
  /// Index of the line after the header (the empty line that ends it, or Count).
  int HeaderEnd() const { return FHeaderEnd; }
  /// Folding width; 0 or less means lines are never folded.
  int CharsPerLine() const { return FCharsPerLine; }
  /// Sets CharsPerLine.
  void SetCharsPerLine(int AValue) { FCharsPerLine = AValue; }
  /// The character between a field's value and its parameters; default ';'.
  char ParameterSeparator() const { return FParameterSeparator; }
  /// Sets ParameterSeparator.
  void SetParameterSeparator(char AValue) { FParameterSeparator = AValue; }

  /// The characters that quote a parameter value ("\"'").
  virtual std::string GetQuoteChars() const;
  /// The characters that separate parameters (",;").
  virtual std::string GetParameterDelimiters() const;
  /// The characters that end an unquoted parameter value.
  virtual std::string GetSpecialChars() const;
  /// The white-space characters (tab, CR, LF, space).
  virtual std::string GetWhitespaceChars() const;
  /// The value of field AIndex with its line breaks removed (white space kept); empty for an index out of
  /// range.
  virtual std::string GetUnfoldedValue(int AIndex) const;
  /// Locates AParamName in AValue (an empty name: the main value). APosition is 1-based and ALength
  /// the length of the whole parameter text; both 0 and AText empty when it is absent.
  virtual void FindParameter(const std::string& AValue, const std::string& AParamName, int& ALength,
                             int& APosition, std::string& AText) const;
  /// Inserts ALine at AIndex (clamped to the header), folded when AFold; returns the new HeaderEnd.
  virtual int InsertLine(int AIndex, const std::string& ALine, bool AFold);
  /// Appends the parameter AParamName=AValue to field AIndex, on a line of its own when ANewLine.
  virtual void AddParameterToField(int AIndex, const std::string& AParamName, const std::string& AValue,
                                   bool ANewLine);
  /// Text operations on one field value, in place.
  virtual void RemoveParameter(std::string& AValue, const std::string& AParamName) const;
  /// Empties the value of parameter AParamName in AValue, keeping the name.
  virtual void ClearParameterValue(std::string& AValue, const std::string& AParamName) const;
  /// Inserts ALines (split at line breaks) at AIndex, clamped to the header.
  virtual void InsertLines(int AIndex, const TkrStringList& ALines);
  /// Removes the lines of field AIndex; nothing for an index out of range.
  virtual void DeleteFieldLines(int AIndex);
  /// Binds the list to ALines, indexes the fields from AStartIndex and returns HeaderEnd.
  virtual int Parse(int AStartIndex, TkrStringList& ALines);
  /// The value of field AIndex, unfolded and trimmed; empty for an index out of range.
  virtual std::string GetFieldValue(int AIndex) const;
  /// The value of parameter AParamName in the field value AValue, unquoted; empty when absent.
  virtual std::string GetParameterValue(const std::string& AValue, const std::string& AParamName) const;

  /// The value of the first field named AName (case ignored), unfolded and trimmed; empty when absent.
  std::string GetFieldValue(const std::string& AName) const;
  /// Number of fields found by the last Parse (or added since).
  int Count() const { return FFieldNames.Count(); }
  /// Field AIndex, built from its lines; raises EkrListError for an index out of range.
  TkrHeaderField operator[](int AIndex) const;
  /// First field, for range-for: for (const TkrHeaderField& Field : List).
  TkrIndexIterator<TkrHeaderFieldList> begin() const { return {this, 0}; }
  /// Past the last field.
  TkrIndexIterator<TkrHeaderFieldList> end() const { return {this, Count()}; }
  /// Index of the first field named AName (case ignored); -1 when absent.
  int GetFieldIndex(const std::string& AName) const;
  /// The name of field AIndex as written; empty for an index out of range.
  std::string GetFieldName(int AIndex) const;
  /// Index in Source of the first line of field AIndex; -1 for an index out of range.
  int GetFieldStart(int AIndex) const;
  /// Index in Source of the last line of field AIndex; -1 for an index out of range.
  int GetFieldEnd(int AIndex) const;
  /// Replaces AList with the lines of field AIndex.
  void GetFieldLines(int AIndex, TkrStringList& AList) const;

  /// Appends "AName: AValue", folded; nothing when AValue is empty.
  void AddField(const std::string& AName, const std::string& AValue);
  /// AddField unless a field named AName is already there.
  void AddFieldIfAbsent(const std::string& AName, const std::string& AValue);
  /// Appends "AName: AValue" unfolded; nothing when AValue is empty.
  void AddUnfoldedField(const std::string& AName, const std::string& AValue);
  /// Appends "AName:" with no value.
  void AddEmptyField(const std::string& AName);
  /// Inserts "AName:" at line ALineIndex.
  void InsertEmptyField(int ALineIndex, const std::string& AName);
  /// Appends each line of ALines as a field line, folded.
  void AddFields(const TkrStringList& ALines);
  /// Appends AParamName="AValue" to field AFieldName, quoted with quotes and backslashes escaped (a value
  /// already in quotes is kept).
  void AddQuotedParameter(const std::string& AFieldName, const std::string& AParamName,
                          const std::string& AValue);
  /// Appends AParamName=AValue to field AFieldName; nothing when the field is absent or AValue empty.
  void AddParameter(const std::string& AFieldName, const std::string& AParamName, const std::string& AValue);
  /// Appends the parameter text AParamText with no value to field AFieldName.
  void AddEmptyParameter(const std::string& AFieldName, const std::string& AParamText);
  /// Ends the header with an empty line unless one is there.
  void AddEndOfHeader();
  /// Removes the first field named AName; nothing when absent.
  void RemoveField(const std::string& AName);
  /// Removes field AIndex; nothing for an index out of range.
  void RemoveField(int AIndex);
  /// Removes parameter AParamName from the first field named AFieldName.
  void RemoveFieldParameter(const std::string& AFieldName, const std::string& AParamName);
  /// Removes parameter AParamName from field AIndex.
  void RemoveFieldParameter(int AIndex, const std::string& AParamName);
  /// Empties the value of parameter AParamName in field AIndex.
  void ClearFieldParameter(int AIndex, const std::string& AParamName);

  /// "Name: Value", or "Name:" for an empty value.
  static std::string FormatField(const std::string& AName, const std::string& AValue);
  /// "Name=Value" ("=" is not doubled when the name already ends with it).
  static std::string FormatParameter(const std::string& AName, const std::string& AValue);

  /// Longest line the folding ever leaves, line break excluded.
  static constexpr int MaxLineLength = 998;

 protected:
  /// A parameter text as GetParameterValue gives it: trimmed, one pair of quotes removed and, inside
  /// double quotes, backslash escapes undone.
  std::string UnquotedParameter(const std::string& AText) const;
  /// Inserts AText folded at spaces, the first part after AFirstPrefix and the others after
  /// ANextPrefix; returns the index after the last inserted line.
  int InsertFoldedLine(int AIndex, const std::string& AText, const std::string& AFirstPrefix,
                       const std::string& ANextPrefix);
  /// Replaces the lines of field AIndex with one field line holding AValue.
  void RewriteField(int AIndex, const std::string& AValue);
  /// Index in Source of the first line of field AIndex; -1 for an index out of range.
  int FieldLine(int AIndex) const;
  /// Indexes the fields again after the lines changed.
  void Reparse();

  /// Lower-case field names (see FieldNames).
  TkrStringList FFieldNames;
  /// The bound lines (see Source).
  TkrStringList* FSource = nullptr;
  /// See HeaderStart.
  int FHeaderStart = 0;
  /// See HeaderEnd.
  int FHeaderEnd = 0;
  /// See CharsPerLine.
  int FCharsPerLine = 0;
  /// See ParameterSeparator.
  char FParameterSeparator = ';';
};

}  // namespace krinet
