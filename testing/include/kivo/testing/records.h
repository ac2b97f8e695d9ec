// The store's records as text, for tests and drivers that compare them (part of the test-support core).
#pragma once

#include <string>

#include "KIVOLog.h"

namespace kivo::testing {

// A totals record of the power log in one line: "yyyy/mm/dd hh:mm s0=.. s3=.. s5=.. pc=.. mon=.. ac=..
// dc=.. chg=.. [plan 1]seconds [plan 2]seconds idle=.. kivo=.. red=.." (names in UTF-8).
std::string RecordText(const KivoLogReadData& r);

}  // namespace kivo::testing
