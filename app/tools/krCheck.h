// SPDX-License-Identifier: MIT
// krsend --check: the sending preflight of the library (policy/krPreflight) for a domain, shown as a
// table of pass / warn / fail with the fix for each row, or as JSON.
#pragma once

#include <string>
#include <vector>

#include "policy/krPreflight.h"

using namespace krinet;

// Whether the command line asks for the preflight (--check before any "--").
bool KrCheckRequested(int argc, char** argv);

// Runs krsend --check with the whole command line; returns the exit status (0 when no row fails,
// 1 when one does, 2 for a usage error).
int KrCheckMain(int argc, char** argv);

// The rows as the table krsend prints: one line per row and a "fix:" line under each that is not a
// pass, wrapped at AWidth columns.
std::string KrCheckTable(const std::vector<TkrPreflightRow>& ARows, int AWidth = 100);

// The rows as a JSON array with one object per row: check, result, detail, fix.
std::string KrCheckJson(const std::vector<TkrPreflightRow>& ARows);
