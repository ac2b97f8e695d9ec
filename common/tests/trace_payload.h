// Self-checking trace lines for the concurrent-writer tests: each message says how long it is, so a torn
// or interleaved line is recognised.
#pragma once

#include <string>

#include "kivo/TraceLog.h"
#include "kivo/platform/text.h"

namespace kivo::test {

inline int PayloadLength(int thread, int n) { return (n * 37 + thread * 101) % 900; }

// Writes `lines` lines "<tag> t=<thread> n=<n> len=<L> xxx...x|end" with L letters x.
inline void TracePayloadLines(CTraceLog& log, const std::u16string& tag, int thread, int lines) {
    for (int n = 0; n < lines; ++n) {
        const int len = PayloadLength(thread, n);
        std::u16string fill(static_cast<size_t>(len), u'x');
        log.Trace(0, u"CPayload::Write", 7, u"%s t=%d n=%d len=%d %s|end", tag.c_str(), thread, n, len,
                  fill.c_str());
    }
}

}  // namespace kivo::test
