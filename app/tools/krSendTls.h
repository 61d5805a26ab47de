// SPDX-License-Identifier: MIT
// krsend's own checks of a server certificate: a pinned SHA-256 fingerprint (--tls-fingerprint) and
// verification against a CA file (--ca-file) in place of the system's trust store.
#pragma once

#include <string>

#include "security/krCertificate.h"

using namespace krinet;

// "sha256:" and the 32 bytes in hex, with or without colons; returns the 64 hex digits in lower
// case. Raises std::invalid_argument for anything else.
std::string KrNormalizeFingerprint(const std::string& AText);

// The SHA-256 fingerprint of ACertificate as "sha256:ab:cd:...".
std::string KrCertificateFingerprint(const TkrCertificate& ACertificate);

// True when ACertificate has the fingerprint APinned (as KrNormalizeFingerprint returns it).
bool KrFingerprintMatches(const TkrCertificate& ACertificate, const std::string& APinned);

// Verifies ACertificate with the chain the server sent against the CA certificates of ACaFile and
// checks it names AHost (a name or an address). On failure AReason says why.
bool KrVerifyWithCaFile(const TkrCertificate& ACertificate, const std::string& ACaFile,
                        const std::string& AHost, std::string& AReason);
