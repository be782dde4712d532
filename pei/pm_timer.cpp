// Busy wait on the ACPI power-management timer: a free-running 24-bit counter at 3.579545 MHz, read
// as a 32-bit port at PmBase + 8, counted at 358 ticks per 100 microseconds.
#include "common/hw.h"
#include "common/platform.h"
#include "pei/board_pei.h"

#define PM_TIMER_MASK 0x00FFFFFFu
#define PM_TIMER_BITS 24u
#define PM_TICKS_PER_100_US 358u

// Microseconds * 358 / 100 in full width. The product overflows 32 bits above 11997115 us, so it is
// split as (us / 100) * 358 + (us % 100) * 358 / 100: exact, equal to the 32-bit formula wherever
// that one does not wrap, and needing only 32-bit divisions (IA32 has no 64-bit division without
// helpers).
static inline UINT64 PmTimerTicks(UINT32 Microseconds) {
  UINT32 Hundreds = Microseconds / 100u;
  UINT32 Rest = Microseconds % 100u;
  return (UINT64)Hundreds * PM_TICKS_PER_100_US + (Rest * PM_TICKS_PER_100_US) / 100u;
}

static inline UINT32 PmTimerRead(UINT16 Port) { return PortRead32(Port) & PM_TIMER_MASK; }

extern "C" EFI_STATUS PmTimerDelay(UINT32 Microseconds, UINT32 PmBase) {
  UINT64 Ticks = PmTimerTicks(Microseconds);
  UINT16 Port = (UINT16)(PmBase + PM_TIMER_OFFSET);
  // Whole counter periods still to wait; the remainder is reached after them.
  UINT32 Wraps = (UINT32)(Ticks >> PM_TIMER_BITS);
  UINT32 Last = PmTimerRead(Port);
  UINT32 Target = Last + ((UINT32)Ticks & PM_TIMER_MASK);
  Wraps += Target >> PM_TIMER_BITS;
  Target &= PM_TIMER_MASK;

  while (Wraps != 0) {
    UINT32 Now = PmTimerRead(Port);
    if (Now < Last) {
      Wraps--;
    }
    Last = Now;
  }
  while (Target > Last) {
    UINT32 Now = PmTimerRead(Port);
    if (Now < Last) {
      break;  // wrapped past the target
    }
    Last = Now;
  }
  return EFI_SUCCESS;
}
