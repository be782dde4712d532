// The trace file's lines: every access and service call of a boot as JSON lines, with repeated
// polls folded (a run of reads of one port or address by one image is one line with a count, the
// first and last value and the time of the last read), and marks where each phase begins and ends
// and where SMM is entered and left (for a software SMI, with its command and residency).
#ifndef BOARD_TOOLS_BOARDSIM_TRACE_LINES_H_
#define BOARD_TOOLS_BOARDSIM_TRACE_LINES_H_

#include <string>
#include <vector>

#include "sim/core/trace.h"
#include "tools/boardsim/facts.h"

namespace boardsim {

std::string FoldedTraceLines(const sim::Trace& trace, const std::vector<PhaseSpan>& phases);

}  // namespace boardsim

#endif  // BOARD_TOOLS_BOARDSIM_TRACE_LINES_H_
