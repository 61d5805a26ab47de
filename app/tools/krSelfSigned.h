// SPDX-License-Identifier: MIT
// A self-signed server certificate for the loopback names, made once and kept in PEM files.
#pragma once

#include <string>

// Creates ACertFile and AKeyFile (the key readable by the owner only) unless both exist; returns
// True when it created them. Raises EkrException with OpenSSL's or the system's reason.
bool EnsureSelfSignedCertificate(const std::string& ACertFile, const std::string& AKeyFile,
                                 const std::string& ACommonName);
