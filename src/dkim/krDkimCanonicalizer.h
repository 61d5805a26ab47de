// SPDX-License-Identifier: MIT
// The "simple" and "relaxed" canonicalizations of RFC 6376 3.4 for header fields and bodies. A
// message is a list of lines without terminators; each line stands for the line and its CR LF.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "crypto/krConfig.h"
#include "dkim/krDkimUtils.h"

namespace krinet {

/// A DKIM canonicalization ("simple" or "relaxed") of header fields and body.
class TkrDkimCanonicalizer : public TkrConfigObject {
 public:
  /// One body line canonicalized (without its line break).
  virtual std::string CanonicalizeBodyLine(const std::string& ALine) = 0;
  /// The value part of one field with its final CR LF.
  virtual std::string CanonicalizeHeaderValue(TkrDkimHeaderFieldList& AFieldList, int AFieldIndex) = 0;
  /// A field name canonicalized.
  virtual std::string CanonicalizeHeaderName(const std::string& AName) = 0;
  /// The canonical body of the message lines (after the header), with its final CR LF.
  virtual std::string CanonicalizeBody(TkrStringList& AMessageLines);
  /// The fields named in AFieldNames, in that order; a repeated name takes the next occurrence
  /// upwards. A name without a (further) occurrence adds nothing.
  virtual std::string CanonicalizeHeader(TkrStringList& AMessageLines, const TkrStringList& AFieldNames);
  /// The canonical text of the next occurrence of AFieldName upwards; empty when there is none.
  std::string CanonicalizeHeaderField(TkrStringList& AMessageLines, const std::string& AFieldName);

  /// Receives the canonical body piece by piece (ACount bytes at AData).
  using TkrBodySink = std::function<void(const char* AData, std::size_t ACount)>;
  /// The canonical body in pieces, at most ALimit bytes of it when ALimit >= 0. Returns the length
  /// of the whole canonical body, so a caller can tell a limit larger than the body.
  std::int64_t CanonicalizeBodyTo(TkrStringList& AMessageLines, const TkrBodySink& ASink,
                                  std::int64_t ALimit = -1);
  /// Appends the canonical form of one body line (no terminator) to AOut, for a body read line by
  /// line; trailing empty lines are the caller's to drop.
  void AppendCanonicalBodyLine(const std::string& ALine, std::string& AOut) { AppendBodyLine(ALine, AOut); }
  /// The canonical form of a body without content.
  const char* EmptyBodyForm() const { return EmptyBody(); }

 protected:
  /// Appends the canonical form of one body line (no terminator).
  virtual void AppendBodyLine(const std::string& ALine, std::string& AOut) {
    AOut += CanonicalizeBodyLine(ALine);
  }
  /// The canonical form of a body without content.
  virtual const char* EmptyBody() const = 0;
};

/// The "simple" canonicalization: everything as it stands.
class TkrDkimSimpleCanonicalizer : public TkrDkimCanonicalizer {
 public:
  /// ALine unchanged.
  std::string CanonicalizeBodyLine(const std::string& ALine) override { return ALine; }
  std::string CanonicalizeHeaderValue(TkrDkimHeaderFieldList& AFieldList, int AFieldIndex) override;
  /// AName unchanged.
  std::string CanonicalizeHeaderName(const std::string& AName) override { return AName; }

 protected:
  void AppendBodyLine(const std::string& ALine, std::string& AOut) override { AOut += ALine; }
  const char* EmptyBody() const override { return "\r\n"; }
};

/// The "relaxed" canonicalization: white space runs cut to one space, names in lower case.
class TkrDkimRelaxedCanonicalizer : public TkrDkimCanonicalizer {
 public:
  /// ALine with white space runs cut to one space and trailing white space removed.
  std::string CanonicalizeBodyLine(const std::string& ALine) override;
  std::string CanonicalizeHeaderValue(TkrDkimHeaderFieldList& AFieldList, int AFieldIndex) override;
  /// AName in lower case, white space removed.
  std::string CanonicalizeHeaderName(const std::string& AName) override;

 protected:
  void AppendBodyLine(const std::string& ALine, std::string& AOut) override;
  /// The empty string (RFC 6376 errata 1376), not CR LF.
  const char* EmptyBody() const override { return ""; }
};

}  // namespace krinet
